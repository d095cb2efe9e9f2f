// SPDX-License-Identifier: GPL-2.0-or-later
// wattprobe-run's whole program run in a forked child over fixture layers,
// with its clock and timed waits scripted through the platform seam: a run
// of an hour takes no time, and every sample lands where the test says.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "replay/fakes/perf_fake.h"
#include "tests/support/golden.h"

namespace run_test {

using Json = nlohmann::json;

// The waits of each run. The first `ticks` timed waits of a run run out
// (the clock moves on by their timeout and the sampler takes a sample);
// then `at_end` runs, the clock moves on by `tail_ns`, and the real wait
// sees the command end. Until then the command is running, whenever it
// really ended; a SIGTERM or SIGHUP sent to the tool is seen at the next
// wait, ticking or not.
struct Script {
    int ticks = 0;
    std::function<void(int run, int tick)> before_tick; // tick 1..ticks, before its sample
    std::function<void(int run)> at_end;                // before the run's last sample
    std::int64_t tail_ns = 500000000;
};

struct Case {
    std::vector<std::string> layers;       // under tests/fixtures, or absolute; first wins
    std::vector<std::string> after_layers; // written in place at the end (counters that moved; moved_counters.h)
    std::vector<std::string> args;         // argv[1..]
    std::function<void()> setup = {};      // in the child: fakes on the seam
    Script script = {};
};

// The timeouts the sampler asked for, in the child; written to a file the
// test reads back, as the child's memory is gone when it ends.
struct Outcome : test_kit::Outcome {
    std::vector<std::int64_t> timeouts_ns;
};

Outcome run(const Case& c);

// In the child, from a fake: the scripted clock moves on (a read that
// takes its time).
void advance_clock(std::int64_t ns);

// The report, parsed; a failure names the text that did not parse.
Json parse_report(const std::string& text);

// A domain's object in a JSON report, or null when absent.
const Json* find_domain(const Json& report, int package, const std::string& domain);

// The joules a report should hold: every domain it has, and no other.
using Expected = std::map<std::pair<int, std::string>, double>; // (package, domain) -> joules
void expect_joules(const Json& report, const Expected& expected);

// The perf fake of the child, so that the end of a run can move its counts.
std::shared_ptr<fakes::PerfKernel>& perf_kernel();
// An end of a run (Script::at_end) at which every counter of perf_kernel()
// has counted as much again.
void perf_counts_move(int run);

// Task-clock counters that open on any host, whatever its CPUs: each a
// descriptor of /dev/null, whose reads count nothing; /proc/stat the
// host's. For --share runs that test the launch, not the times.
void fake_task_clocks();

// The laptop's register devices (fakes::install_msr), with the package
// counter (0x611) answering `package_count`, set to `start`; while `*fails`
// is set, its reads fail with EIO. Tests move the count from their script.
extern std::uint32_t package_count;
void scripted_package_register(std::uint32_t start, const bool* fails = nullptr);

// A fake open that refuses the paths ending in `suffix` with `error`,
// over whatever open the seam had.
void refuse_paths(const std::string& suffix, int error);

} // namespace run_test
