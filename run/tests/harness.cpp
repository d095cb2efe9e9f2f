// SPDX-License-Identifier: GPL-2.0-or-later
#include "run/tests/harness.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string_view>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/argv.h"
#include "meter/platform.h"
#include "replay/fakes/msr_fake.h"
#include "run/run.h"
#include "tests/support/moved_counters.h"
#include "tests/support/temp_dir.h"

namespace run_test {
namespace {

// Runs the tool's entry point in a child process whose platform calls are replaced, then gives
// tests its outcome and helpers to check the report. The order inside the child matters: layers,
// the case's own setup, then the script, whose clock, signal wait and child wait share one state.
// Each fake copies the current call table, changes some entries and puts the table back, so a
// later fake wraps or replaces an earlier one. The timeouts come back through a log file.
struct ScriptState {
    std::int64_t now = 1000000000; // CLOCK_MONOTONIC is far from 0 on a real machine too
    int run = 0;
    int tick = 0;
    bool ended = false;
    bool fronted = false;
    std::FILE* log = nullptr;
};

// The child's script, for fakes that make time pass (a slow sample).
std::weak_ptr<ScriptState> g_script;

// The scripted clock and waits, installed in the child.
void install_script(const Script& script, const test_kit::MovedLayers* after, const std::string& log)
{
    auto state = std::make_shared<ScriptState>();
    // The installed calls own the state; this weak pointer only lets advance_clock reach it.
    g_script = state;
    state->log = std::fopen(log.c_str(), "w");
    auto calls = meter::platform::syscalls();
    calls.monotonic_ns = [state] { return state->now; };
    calls.wait_signal = [state, script, after](const sigset_t* set, siginfo_t* info, const timespec* timeout) {
        const std::int64_t ns = std::int64_t{timeout->tv_sec} * 1000000000 + timeout->tv_nsec;
        if (state->tick < script.ticks) {
            // A signal sent to the tool is answered at once, scripted time or not.
            sigset_t passed_on = *set;
            // A command that really ended early leaves its SIGCHLD for the real wait below, so it
            // cannot cut the scripted ticks short.
            sigdelset(&passed_on, SIGCHLD);
            const timespec now{0, 0};
            const int sig = ::sigtimedwait(&passed_on, info, &now);
            if (sig > 0)
                return sig;
            if (state->log != nullptr) {
                std::fprintf(state->log, "%lld\n", static_cast<long long>(ns));
                // Flushed line by line, so the parent can read the timeouts however the child
                // ends.
                std::fflush(state->log);
            }
            ++state->tick;
            // The callback runs before the clock moves: with a first timeout of 1 s, tick 1 sees
            // 1000000000 and the sample after it is taken at 2000000000 or later.
            if (script.before_tick)
                script.before_tick(state->run, state->tick);
            state->now += ns;
            // What sigtimedwait reports when its time runs out, so the caller takes this as an
            // ordinary timeout.
            errno = EAGAIN;
            return -1;
        }
        // The final wait may be entered several times in a run; the flag makes at_end and the tail
        // happen once.
        if (!state->ended) {
            state->ended = true;
            if (script.at_end)
                script.at_end(state->run);
            // Unlike ended, fronted is not cleared between runs: the counters move at the end of
            // the first run only.
            if (after != nullptr && !state->fronted) {
                state->fronted = true;
                if (!after->move())
                    std::fprintf(stderr, "the after layers could not be written in place\n");
            }
            state->now += script.tail_ns;
        }
        return ::sigtimedwait(set, info, timeout);
    };
    // The command runs until its scripted waits are over, whenever it
    // really ends.
    calls.wait_child = [state](pid_t pid, int* status, int options) {
        // Zero is waitpid's answer for a child still running. A blocking wait is not held back and
        // goes straight to the real call.
        if (!state->ended && (options & WNOHANG) != 0)
            return pid_t{0};
        const pid_t reaped = ::waitpid(pid, status, options);
        if (reaped == pid) {
            // The run is over: the next one is scripted afresh.
            ++state->run;
            state->tick = 0;
            state->ended = false;
        }
        return reaped;
    };
    meter::platform::set_syscalls(std::move(calls));
}

} // namespace

Outcome run(const Case& c)
{
    const test_kit::TempDir dir;
    const std::string log = dir / "timeouts";
    // The counters of the after layers move in place, as the tool keeps
    // its counter files open.
    const std::string moved_root = dir / "moved";
    std::filesystem::create_directory(moved_root);
    const test_kit::MovedLayers moved(moved_root, test_kit::fixtures(c.layers), test_kit::fixtures(c.after_layers));
    Outcome outcome;
    // Fills only the base part of the outcome; timeouts_ns is read from the log afterwards.
    static_cast<test_kit::Outcome&>(outcome) = test_kit::run_in_child("", [&c, &log, &moved] {
        meter::platform::reset();
        meter::platform::set_layers(c.after_layers.empty() ? test_kit::fixtures(c.layers) : moved.layers());
        if (c.setup)
            c.setup();
        // Installed after setup, so the scripted clock and waits replace any that setup put in,
        // while its other fakes stay.
        install_script(c.script, c.after_layers.empty() ? nullptr : &moved, log);
        std::vector<std::string> args{"wattprobe-run"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        return run::run_main(static_cast<int>(args.size()), common::argv_of(args).data());
    });
    std::ifstream in(log);
    long long ns = 0;
    while (in >> ns)
        outcome.timeouts_ns.push_back(ns);
    return outcome;
}

void advance_clock(std::int64_t ns)
{
    // Does nothing where no script is installed.
    if (const auto state = g_script.lock())
        state->now += ns;
}

Json parse_report(const std::string& text)
{
    // Parsing without exceptions yields a discarded value on bad text, which is returned after the
    // failure is noted.
    Json report = Json::parse(text, nullptr, false);
    EXPECT_FALSE(report.is_discarded()) << "not JSON:\n" << text;
    return report;
}

// The pointer returned points into the report, which must outlive it.
const Json* find_domain(const Json& report, int package, const std::string& domain)
{
    if (!report.is_object() || !report.contains("packages"))
        return nullptr;
    for (const Json& p : report["packages"])
        if (p["package"] == package)
            for (const Json& d : p["domains"])
                if (d["domain"] == domain)
                    return &d;
    return nullptr;
}

void expect_joules(const Json& report, const Expected& expected)
{
    std::size_t domains = 0;
    for (const Json& p : report["packages"])
        domains += p["domains"].size();
    // The lookups below find only missing domains; this count catches extra ones, such as six
    // reported where five are expected.
    EXPECT_EQ(domains, expected.size()) << report.dump(2);
    for (const auto& [key, joules] : expected) {
        const Json* d = find_domain(report, key.first, key.second);
        ASSERT_NE(d, nullptr) << "package " << key.first << " " << key.second << " missing:\n" << report.dump(2);
        ASSERT_TRUE((*d)["joules"].is_number()) << key.first << " " << key.second << ": " << d->dump();
        EXPECT_DOUBLE_EQ((*d)["joules"].get<double>(), joules) << key.first << " " << key.second;
    }
}

std::shared_ptr<fakes::PerfKernel>& perf_kernel()
{
    // Empty until a test assigns it, which must happen before perf_counts_move runs.
    static std::shared_ptr<fakes::PerfKernel> kernel;
    return kernel;
}

void perf_counts_move(int)
{
    for (auto& [fd, answer] : perf_kernel()->counters)
        answer.count *= 2;
}

void fake_task_clocks()
{
    auto calls = meter::platform::syscalls();
    calls.perf_event_open = [](perf_event_attr*, pid_t, int, int, unsigned long) -> long {
        // Every perf event opens this way, whatever its attributes, with a real descriptor that
        // can be read and closed.
        return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    };
    // The busy time is the host's: fixture layers have no /proc/stat.
    calls.open = [inner = calls.open](const char* path, int flags) {
        if (std::string_view(path) == "/proc/stat")
            return ::open(path, flags);
        return inner ? inner(path, flags) : meter::platform::open_layered(path, flags);
    };
    meter::platform::set_syscalls(std::move(calls));
}

std::uint32_t package_count = 0;

void scripted_package_register(std::uint32_t start, const bool* fails)
{
    // Must precede the copy of the table, so that reads at other offsets go on to the pread in
    // place after it.
    fakes::install_msr();
    package_count = start;
    auto calls = meter::platform::syscalls();
    calls.pread = [inner = calls.pread, fails](int fd, void* buf, std::size_t count, off_t offset) {
        if (offset != 0x611)
            return inner(fd, buf, count, offset);
        // Looked up at each read, so a test can switch failures on and off during a run; the flag
        // must outlive the fake.
        if (fails != nullptr && *fails) {
            errno = EIO;
            return ssize_t{-1};
        }
        const std::uint64_t value = package_count;
        std::memcpy(buf, &value, sizeof value);
        return static_cast<ssize_t>(sizeof value);
    };
    meter::platform::set_syscalls(std::move(calls));
}

void refuse_paths(const std::string& suffix, int error)
{
    auto calls = meter::platform::syscalls();
    calls.open = [inner = calls.open, suffix, error](const char* path, int flags) {
        const std::string p = path;
        // The length test comes first because the subtraction would wrap for a path shorter than
        // the suffix.
        if (p.size() >= suffix.size() && p.compare(p.size() - suffix.size(), suffix.size(), suffix) == 0) {
            errno = error;
            return -1;
        }
        return inner ? inner(path, flags) : meter::platform::open_layered(path, flags);
    };
    meter::platform::set_syscalls(std::move(calls));
}

} // namespace run_test
