// SPDX-License-Identifier: GPL-2.0-or-later
// wattprobe-exporter's command line, with the flag names of Prometheus' own
// exporters.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "run/sources.h"

namespace exporter {

constexpr const char* kProgram = "wattprobe-exporter";
// Exit statuses, said in the page: a usage error, and a failure to serve.
constexpr int kUsage = 2;
constexpr int kFailed = 1;

constexpr long kMinIntervalMs = 100;
constexpr long kMaxIntervalMs = 3600L * 1000;

struct Options {
    run::Interface interface = run::Interface::automatic;
    long interval_ms = 1000;
    // Loopback: the counters are root-only because of a power side channel,
    // so who else may read them is the operator's choice.
    std::string listen_address = "127.0.0.1:9877";
    std::string telemetry_path = "/metrics";
    std::string textfile; // non-empty: write metrics there, serve no HTTP
    // Energy by cgroup: off by default, since it needs more privilege and adds series.
    bool cgroups = false;
    int cgroup_depth = 2;       // deeper cgroups are counted in their ancestor at this depth
    long cgroup_max = 1000;     // cgroups with series of their own; the rest are "other"
};

constexpr int kMaxCgroupDepth = 64;
constexpr long kMaxCgroups = 1000000;

enum class Parsed { serve, help, version, error };

// getopt_long over every argument; an error is one line on standard error.
Parsed parse_options(int argc, char** argv, Options& options);

// Where to listen: a host name or IPv4 address, an IPv6 address (given in
// brackets, kept here without them), or "" for every IPv4 address; and a
// port of 1 to 65535 in decimal.
struct ListenAddress {
    std::string host;
    std::string port;
};
// "HOST:PORT", "[IPv6]:PORT" or ":PORT"; nothing when the text is none of
// those. Names are looked up when the exporter listens.
std::optional<ListenAddress> parse_listen_address(const std::string& text);

void print_usage(std::FILE* out);

} // namespace exporter
