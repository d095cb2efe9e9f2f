// SPDX-License-Identifier: GPL-2.0-or-later
#include "measure.h"

#include <algorithm>
#include <cerrno>
#include <csignal>

#include <spawn.h>
#include <sys/wait.h>

#include "platform.h"

extern char** environ;

namespace run {
namespace {

// What the waits answer: the child's end, and the signals passed on to it.
sigset_t waited_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

// The spawn's attributes: the signal mask as it was before the guard, and
// SIGINT and SIGQUIT back to their default unless the caller ignored them
// (an ignored signal stays ignored across exec, as a shell's `cmd &` wants).
class SpawnAttributes {
public:
    explicit SpawnAttributes(const SignalGuard& guard)
    {
        posix_spawnattr_init(&attr_);
        sigset_t defaults;
        sigemptyset(&defaults);
        if (!guard.int_ignored())
            sigaddset(&defaults, SIGINT);
        if (!guard.quit_ignored())
            sigaddset(&defaults, SIGQUIT);
        posix_spawnattr_setsigdefault(&attr_, &defaults);
        posix_spawnattr_setsigmask(&attr_, &guard.old_mask());
        posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
    const posix_spawnattr_t* get() const { return &attr_; }

private:
    posix_spawnattr_t attr_{};
};

int status_of(int wstatus, bool& signalled)
{
    signalled = WIFSIGNALED(wstatus);
    if (signalled)
        return 128 + WTERMSIG(wstatus);
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 125;
}

timespec span(std::int64_t ns)
{
    ns = std::max<std::int64_t>(ns, 0);
    return {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

double seconds(std::int64_t ns)
{
    return static_cast<double>(ns) / 1e9;
}

} // namespace

void Totals::reset(std::size_t channels)
{
    joules.assign(channels, 0.0);
    error.assign(channels, {});
    resets.assign(channels, 0);
}

void Totals::add(const Step& step)
{
    for (std::size_t i = 0; i < step.size() && i < joules.size(); ++i) {
        if (step[i].reset)
            ++resets[i];
        else if (step[i].joules)
            joules[i] += *step[i].joules;
        else if (error[i].empty())
            error[i] = step[i].reason.empty() ? "counter unreadable" : step[i].reason;
    }
}

SignalGuard::SignalGuard()
{
    const sigset_t set = waited_signals();
    sigprocmask(SIG_BLOCK, &set, &old_mask_);
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGINT, &ignore, &old_int_);
    sigaction(SIGQUIT, &ignore, &old_quit_);
}

SignalGuard::~SignalGuard()
{
    sigaction(SIGINT, &old_int_, nullptr);
    sigaction(SIGQUIT, &old_quit_, nullptr);
    sigprocmask(SIG_SETMASK, &old_mask_, nullptr);
}

RunResult measure_run(Source& source, const std::vector<std::string>& command, const RunSettings& settings,
                      const SignalGuard& guard)
{
    RunResult result;
    result.totals.reset(source.channels().size());
    const SpawnAttributes attributes(guard);

    std::vector<std::string> words = command;
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    const std::int64_t started = platform::monotonic_ns();
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv[0], nullptr, attributes.get(), argv.data(), environ);
    if (spawned != 0) {
        result.launch_error = spawned;
        return result;
    }
    result.launched = true;

    IntervalRow row;
    row.run = settings.run;
    row.totals.reset(source.channels().size());
    std::int64_t row_start = started;
    std::int64_t next_sample = started + settings.sample_ns;
    std::int64_t next_report = settings.interval_ns > 0 ? started + settings.interval_ns : INT64_MAX;
    Step step;

    const auto sample = [&](std::int64_t now) {
        source.advance(step);
        result.totals.add(step);
        row.totals.add(step);
        if (settings.interval_ns > 0 && now >= next_report) {
            row.time_s = seconds(now - started);
            row.length_s = seconds(now - row_start);
            if (settings.on_interval)
                settings.on_interval(row);
            row.totals.reset(source.channels().size());
            row_start = now;
            while (next_report <= now)
                next_report += settings.interval_ns;
        }
        next_sample = now + settings.sample_ns;
    };

    const sigset_t waited = waited_signals();
    int wstatus = 0;
    for (;;) {
        const std::int64_t now = platform::monotonic_ns();
        const std::int64_t due = std::min(next_sample, next_report);
        if (now >= due) {
            sample(now);
            continue;
        }
        const timespec timeout = span(due - now);
        siginfo_t info{};
        const int sig = platform::wait_signal(&waited, &info, &timeout);
        if (sig == SIGCHLD) {
            const pid_t reaped = ::waitpid(pid, &wstatus, WNOHANG);
            if (reaped == pid)
                break;
        } else if (sig == SIGTERM || sig == SIGHUP) {
            // Ours to pass on: the command decides how it ends.
            ::kill(pid, sig);
        }
        // A timeout or an interruption: the loop looks at the clock again.
    }
    const std::int64_t ended = platform::monotonic_ns();
    source.advance(step);
    result.totals.add(step);
    row.totals.add(step);
    if (settings.interval_ns > 0 && settings.on_interval) {
        row.time_s = seconds(ended - started);
        row.length_s = seconds(ended - row_start);
        settings.on_interval(row);
    }
    result.elapsed_s = seconds(ended - started);
    result.status = status_of(wstatus, result.signalled);
    return result;
}

} // namespace run
