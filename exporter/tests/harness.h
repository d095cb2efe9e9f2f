// SPDX-License-Identifier: GPL-2.0-or-later
// The built wattprobe-exporter on made machines: a powercap tree whose
// counters the test sets, the exporter started in a private mount
// namespace in front of it, and a plain HTTP client to scrape it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include "common/unique_fd.h"

#include "tests/support/launched.h"
#include "tests/support/temp_dir.h"

namespace exporter_test {

namespace fs = std::filesystem;

// One zone of the made machine, its counter set by the test.
struct Zone {
    std::string dir; // beneath sys/class/powercap/intel-rapl
    std::string name;
    int package = 0;
    std::string domain; // as the exporter names it
};

// CPUs and cpuinfo of a real machine (a Kaby Lake laptop, or a made 16-package
// server), with zones of a given range in microjoules.
class Machine {
public:
    // packages: 1 uses the laptop's CPUs; more uses a made machine of
    // `cpus` CPUs. Each package has a package, core and dram zone.
    explicit Machine(std::uint64_t range_uj, int packages = 1, int cpus = 4);

    const std::string& root() const { return root_; }
    const std::vector<Zone>& zones() const { return zones_; }
    std::uint64_t range_uj() const { return range_uj_; }

    // Writes the counter as the kernel shows it, in place and whole
    // (tests/support/moved_counters.h), so that a reader never sees half a
    // number and the exporter's open file shows it.
    void set(std::size_t zone, std::uint64_t uj) const;
    void set_range(std::size_t zone, std::uint64_t uj) const;
    // Any text in place of the counter.
    void write_counter(std::size_t zone, const std::string& text) const;
    // The counter gone (its file emptied in place: no counter to read), and
    // back at the next set.
    void hide(std::size_t zone) const;
    // Links at the top of the class directory, as the kernel lists zones
    // there too (node exporter reads them).
    void add_class_links() const;

private:
    // A file of the zone's directory, e.g. "energy_uj".
    std::string zone_file(std::size_t zone, const std::string& leaf) const;

    test_kit::TempDir dir_;
    std::string root_;
    std::uint64_t range_uj_;
    std::vector<Zone> zones_;
};

// The exporter, started on the machine with `args`; stdout and stderr in
// files. A child still running at the end is killed.
class Exporter : public test_kit::Launched {
public:
    // `prepare` runs in the child's namespace, after the machine is in place.
    Exporter(const std::string& machine_root, const std::vector<std::string>& args,
             const std::function<bool()>& prepare = {});
};

// 127.0.0.1:port; port 0 for the kernel's choice at a bind.
sockaddr_in loopback(int port = 0);

// A port nobody listens on now (bound by the kernel's choice, then closed).
int free_port();

// One GET on 127.0.0.1:port: the body of a 200 answer, or nothing (and why
// in `error`).
std::optional<std::string> http_get(int port, const std::string& path, std::string* error = nullptr);

// One HTTP answer as read off a connection.
struct Answer {
    std::string status;  // the status line, e.g. "HTTP/1.1 200 OK"
    std::string headers; // every header line, each with its "\r\n"
    std::string body;
    // A header's value (its name in any case), or nothing.
    std::optional<std::string> header(const std::string& name) const;
};

// A connection to 127.0.0.1 or [::1] that a test writes requests to as
// bytes and reads answers from one at a time (the answer's own length says
// where it ends), so that keep-alive and pipelining can be seen.
class Client {
public:
    explicit Client(int port, int family = AF_INET);
    // Why it could not connect; "" when connected.
    const std::string& error() const { return error_; }
    bool send(const std::string& bytes);
    // The next answer; nothing (and why in `why`) when the connection ended
    // or `limit_ms` passed first. `head`: an answer to HEAD, without a body.
    std::optional<Answer> read(bool head = false, int limit_ms = 10000, std::string* why = nullptr);
    // Whether the server ended the connection within `limit_ms`, with nothing more sent.
    bool ended_within(int limit_ms);

private:
    // More bytes into buffer_ before `until`; false at the end or the limit.
    bool fill(std::chrono::steady_clock::time_point until, std::string* why);
    common::UniqueFd fd_;
    std::string buffer_;
    std::string error_;
};

// "GET target HTTP/1.1" with a Host and `extra` header lines ("Name: value\r\n").
std::string request(const std::string& target, const std::string& extra = "", const char* method = "GET");

// Polls until the exporter answers on port and path, or the time is up.
std::optional<std::string> scrape_when_up(int port, const std::string& path = "/metrics", int limit_ms = 10000);

// Scrapes one exporter, and waits for its sampler.
class Scraper {
public:
    explicit Scraper(int port) : port_(port) {}

    // The metrics; a failed GET fails the test and gives "".
    std::string scrape();
    // Until the sampler has read every counter at least once after now: two
    // samples more, as one may have been under way.
    std::string settle();

    double energy(const std::string& text, const Zone& zone) const;
    double up(const std::string& text, const Zone& zone) const;

private:
    int port_;
};

// The text a gzip stream holds, or "(...)" saying why it could not be read.
std::string gunzip(const std::string& packed);

// How many descriptors a process holds; of them, how many are sockets.
std::size_t open_descriptors(pid_t pid);
std::size_t open_sockets(pid_t pid);

// A number field of /proc/PID/status ("Threads", "VmRSS" in KiB); -1 when absent.
long status_field(pid_t pid, const std::string& field);

// Debian's node exporter with only its RAPL collector, reading the made
// machine's sysfs, on 127.0.0.1:port; ended (SIGTERM) when destroyed.
class NodeExporter {
public:
    static constexpr const char* kPath = "/usr/bin/prometheus-node-exporter";
    NodeExporter(const std::string& machine_root, int port);
    ~NodeExporter();
    NodeExporter(const NodeExporter&) = delete;
    NodeExporter& operator=(const NodeExporter&) = delete;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// The value of one series of an exposition, given as written there, e.g.
// wattprobe_domain_up{domain="package",package="0"}.
std::optional<double> value(const std::string& text, const std::string& series);

// A series of the exporter's per-channel metrics.
std::string series(const char* metric, int package, const std::string& domain);

} // namespace exporter_test
