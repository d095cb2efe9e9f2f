// SPDX-License-Identifier: GPL-2.0-or-later
// One run of the command under measurement: spawned in the same terminal
// and process group, sampled at its start, at least once a second while it
// runs, and at its end. Its end is looked for before every sample, so a
// slow sample delays the report of the end by no more than itself.
#pragma once

#include <csignal>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "run/share.h"
#include "run/sources.h"

namespace run {

// Energy by channel over a stretch of time.
struct Totals {
    std::vector<double> joules;
    std::vector<std::string> error; // non-empty: the channel has no figure, and why
    std::vector<int> resets;        // counter resets seen, whose steps add nothing

    void reset(std::size_t channels);
    void add(const Step& step);
};

// One interval report of -I: the energy between two report times.
struct IntervalRow {
    int run = 0;           // 0-based
    double time_s = 0.0;   // since the command started, at the row's end
    double length_s = 0.0; // the row's own span
    Totals totals;
    ShareTotals share = {}; // with --share
};

// The status of a failure of wattprobe-run itself, as env, nohup and
// timeout give it.
inline constexpr int kToolFailed = 125;

struct RunResult {
    bool launched = false;
    int launch_error = 0; // errno of the spawn when not launched
    int status = 0;       // exit status, or 128 + the signal that ended it
    bool signalled = false;
    double elapsed_s = 0.0;
    Totals totals;
    ShareTotals share;                         // with --share
    std::optional<ShareRefusal> share_refused; // not launched: the counters could not be opened
    std::string share_note;                    // how the share's times were had, where it costs the command
    // -I report times that passed while a sample was being taken: skipped,
    // not caught up.
    long skipped_intervals = 0;
};

struct RunSettings {
    std::int64_t sample_ns = kLongestSampleNs;
    std::int64_t interval_ns = 0;        // 0: no interval rows
    int run = 0;
    std::function<void(const IntervalRow&)> on_interval;
    // With --share: the command's counters on every CPU of these packages.
    const Machine* share_machine = nullptr;
};

// Blocks the signals the measuring waits for, ignores SIGINT and SIGQUIT
// (they are the command's, from the terminal), makes SIGCHLD default (an
// ignored one has the kernel reap the command, its status lost) and puts
// all back as it was. Held across every run, so that a signal between two
// runs waits for the next instead of ending the tool before its report.
class SignalGuard {
public:
    SignalGuard();
    SignalGuard(const SignalGuard&) = delete;
    SignalGuard& operator=(const SignalGuard&) = delete;
    ~SignalGuard();

    const sigset_t& old_mask() const { return old_mask_; }
    // The signals the caller ignored, which the command ignores too;
    // SIGCHLD is never among them.
    const sigset_t& ignored() const { return ignored_; }

private:
    sigset_t old_mask_{};
    sigset_t ignored_{};
    struct sigaction old_int_{};
    struct sigaction old_quit_{};
    struct sigaction old_chld_{};
};

// Spawns the command and measures it until it ends. The source has taken
// its first sample already.
RunResult measure_run(Source& source, const std::vector<std::string>& command, const RunSettings& settings,
                      const SignalGuard& guard);

} // namespace run
