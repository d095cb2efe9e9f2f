// SPDX-License-Identifier: GPL-2.0-or-later
#include "run/measure.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <array>
#include <initializer_list>
#include <optional>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/argv.h"
#include "meter/platform.h"
#include "common/unique_fd.h"
#include "common/wait_status.h"

extern char** environ;

namespace run {
namespace {

// A held child that was never released, or whose exec failed: its status
// is never reported.
constexpr int kNotReleased = 127;

sigset_t signal_set(std::initializer_list<int> signals)
{
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : signals)
        sigaddset(&set, sig);
    return set;
}

// What the waits answer: the child's end, and the signals passed on to it.
sigset_t waited_signals()
{
    return signal_set({SIGCHLD, SIGTERM, SIGHUP});
}

// The spawn's attributes: the signal mask as it was before the guard, and
// every signal at its default disposition except those the caller ignored
// (an ignored signal stays ignored across exec, as a shell's `cmd &` wants).
class SpawnAttributes {
public:
    explicit SpawnAttributes(const SignalGuard& guard)
    {
        posix_spawnattr_init(&attr_);
        // Every bit, the C library's own signals (32 and 33) included: it
        // leaves them ignored in the child unless they are in this set, and
        // sigfillset and sigaddset refuse them.
        sigset_t defaults;
        std::memset(&defaults, 0xff, sizeof defaults);
        for (int sig = 1; sig < NSIG; ++sig)
            if (sigismember(&guard.ignored(), sig) == 1)
                sigdelset(&defaults, sig);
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

// The file a PATH search finds for `name` to run: the first regular file
// with execute permission; the name itself when it has a slash.
std::string find_program(const std::string& name)
{
    if (name.find('/') != std::string::npos)
        return name;
    const char* path = std::getenv("PATH");
    const std::string dirs = path != nullptr ? path : "/bin:/usr/bin"; // the C library's default
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string dir = end > start ? dirs.substr(start, end - start) : "."; // empty: the current one
        const std::string candidate = dir + "/" + name;
        struct stat st{};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (end >= dirs.size())
            return {};
        start = end + 1;
    }
}

// posix_spawnp, and as execvp does, a file the kernel cannot run
// (ENOEXEC: a script without "#!") run by /bin/sh. 0 or the errno.
int spawn_command(pid_t& pid, std::vector<std::string> words, const posix_spawnattr_t* attributes)
{
    const int spawned =
        posix_spawnp(&pid, words[0].c_str(), nullptr, attributes, common::argv_of(words).data(), environ);
    if (spawned != ENOEXEC)
        return spawned;
    std::string script = find_program(words[0]);
    if (script.empty())
        return spawned;
    words[0] = std::move(script);
    words.insert(words.begin(), "/bin/sh");
    return posix_spawn(&pid, "/bin/sh", nullptr, attributes, common::argv_of(words).data(), environ);
}

// The raw call: the C library refuses its own signals (32 and 33), which
// posix_spawn's default set puts back to their default too.
void default_disposition(int sig)
{
    struct KernelAction {
        void (*handler)(int);
        unsigned long flags;
        void (*restorer)();
        unsigned long mask;
    };
    const KernelAction action{SIG_DFL, 0, nullptr, 0};
    ::syscall(SYS_rt_sigaction, sig, &action, nullptr, sizeof action.mask);
}

// With --share the command's counters must be opened on its pid before it
// runs: a fork that waits for a byte on `go`, then execs as spawn_command
// does (the signals as the spawn attributes set them, execvp's PATH search
// and /bin/sh for a file without "#!"). An exec that fails sends its errno
// on `failed`, which the exec closes. The end of `go` without the byte
// ends the child unrun.
//
// A Ctrl-C while the counters are opened (long on a large machine) is the
// command's: the child is born with SIGINT and SIGQUIT blocked and puts
// them back to their default at once, so one that comes stays pending and
// ends it as its mask is restored, before the exec.
pid_t fork_held(std::vector<std::string> words, const SignalGuard& guard, int go, int failed, int go_other,
                int failed_other)
{
    std::vector<char*> argv = common::argv_of(words);
    // The terminal's, which the guard has the tool ignore.
    const sigset_t terminal = signal_set({SIGINT, SIGQUIT});
    sigset_t before;
    ::sigprocmask(SIG_BLOCK, &terminal, &before);
    const pid_t pid = ::fork();
    if (pid != 0) {
        // Ignored here: one that came meanwhile is dropped as it is unblocked.
        ::sigprocmask(SIG_SETMASK, &before, nullptr);
        return pid;
    }
    for (const int sig : {SIGINT, SIGQUIT})
        if (sigismember(&guard.ignored(), sig) != 1)
            default_disposition(sig);
    ::close(go_other);
    ::close(failed_other);
    char byte = 0;
    ssize_t got = 0;
    while ((got = ::read(go, &byte, 1)) < 0 && errno == EINTR) {
    }
    if (got != 1)
        ::_exit(kNotReleased);
    ::close(go);
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP && sigismember(&guard.ignored(), sig) != 1)
            default_disposition(sig);
    ::sigprocmask(SIG_SETMASK, &guard.old_mask(), nullptr);
    restore_descriptor_limit();
    ::execvp(argv[0], argv.data());
    const int error = errno;
    [[maybe_unused]] const ssize_t sent = ::write(failed, &error, sizeof error);
    ::_exit(kNotReleased);
}

// The held child: created, its counters opened, then released to exec.
// 0 or the errno of the fork or the exec; `refused` set when the counters
// could not be opened (the child then ends without running anything).
int spawn_held(pid_t& pid, const std::vector<std::string>& words, const SignalGuard& guard, ShareMeter& meter,
               std::optional<ShareRefusal>& refused)
{
    std::array<int, 2> go{};
    std::array<int, 2> failed{};
    if (::pipe2(go.data(), O_CLOEXEC) != 0)
        return errno;
    const common::UniqueFd go_read(go[0]);
    common::UniqueFd go_write(go[1]);
    if (::pipe2(failed.data(), O_CLOEXEC) != 0)
        return errno;
    const common::UniqueFd failed_read(failed[0]);
    common::UniqueFd failed_write(failed[1]);
    pid = fork_held(words, guard, go[0], failed[1], go[1], failed[0]);
    if (pid < 0)
        return errno;
    failed_write.reset();
    refused = meter.open(pid);
    const char byte = 1;
    if (refused || ::write(go_write.get(), &byte, 1) != 1) {
        go_write.reset();
        common::wait_exit_code(pid); // reaped: it never ran the command
        return refused ? 0 : EPIPE;
    }
    go_write.reset();
    int error = 0;
    ssize_t got = 0;
    while ((got = ::read(failed_read.get(), &error, sizeof error)) < 0 && errno == EINTR) {
    }
    if (got == static_cast<ssize_t>(sizeof error)) {
        common::wait_exit_code(pid); // reaped: its exec failed
        return error;
    }
    return 0; // the end of the pipe without a word: the exec closed it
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
    sigemptyset(&ignored_);
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction action{};
        if (sig != SIGCHLD && sigaction(sig, nullptr, &action) == 0 && action.sa_handler == SIG_IGN)
            sigaddset(&ignored_, sig);
    }
    const sigset_t set = waited_signals();
    sigprocmask(SIG_BLOCK, &set, &old_mask_);
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGINT, &ignore, &old_int_);
    sigaction(SIGQUIT, &ignore, &old_quit_);
    // Without SA_NOCLDWAIT too: the command stays ours to reap.
    struct sigaction default_action{};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    sigaction(SIGCHLD, &default_action, &old_chld_);
}

SignalGuard::~SignalGuard()
{
    sigaction(SIGINT, &old_int_, nullptr);
    sigaction(SIGQUIT, &old_quit_, nullptr);
    sigaction(SIGCHLD, &old_chld_, nullptr);
    sigprocmask(SIG_SETMASK, &old_mask_, nullptr);
}

RunResult measure_run(Source& source, const std::vector<std::string>& command, const RunSettings& settings,
                      const SignalGuard& guard)
{
    RunResult result;
    result.totals.reset(source.channels().size());
    const SpawnAttributes attributes(guard);

    std::optional<ShareMeter> share;
    CpuTimes times;
    if (settings.share_machine != nullptr) {
        share.emplace(*settings.share_machine);
        result.share.reset(source.channels().size());
    }

    const std::int64_t started = meter::platform::monotonic_ns();
    pid_t pid = -1;
    const int spawned = share ? spawn_held(pid, command, guard, *share, result.share_refused)
                              : spawn_command(pid, command, attributes.get());
    if (spawned != 0 || result.share_refused) {
        result.launch_error = spawned;
        return result;
    }
    result.launched = true;
    if (share)
        result.share_note = share->note();

    IntervalRow row;
    row.run = settings.run;
    row.totals.reset(source.channels().size());
    row.share.reset(share ? source.channels().size() : 0);
    std::int64_t row_start = started;
    std::int64_t next_sample = started + settings.sample_ns;
    std::int64_t next_report = settings.interval_ns > 0 ? started + settings.interval_ns : INT64_MAX;
    // Report times are started + k * interval; those passed by `t`.
    const auto slots_by = [&](std::int64_t t) { return (t - started) / settings.interval_ns; };
    Step step;
    // Only -I reports rows: without it a sample adds to the run's totals alone.
    const bool rows = settings.interval_ns > 0;
    // The energy's sample, and the command's CPU time at the same point.
    const auto take = [&] {
        source.advance(step);
        result.totals.add(step);
        if (rows)
            row.totals.add(step);
        if (share) {
            share->advance(times);
            result.share.add(step, source.channels(), times);
            if (rows)
                row.share.add(step, source.channels(), times);
        }
    };

    const auto sample = [&](std::int64_t now) {
        take();
        if (settings.interval_ns > 0 && now >= next_report) {
            row.time_s = seconds(now - started);
            row.length_s = seconds(now - row_start);
            if (settings.on_interval)
                settings.on_interval(row);
            row.totals.reset(source.channels().size());
            row.share.reset(share ? source.channels().size() : 0);
            row_start = now;
        }
        // The next times count from the sample's end: a sample slower than
        // the interval skips the report times it overran instead of
        // sampling back to back, blind to the command's end and to signals.
        const std::int64_t after = meter::platform::monotonic_ns();
        if (settings.interval_ns > 0) {
            result.skipped_intervals += slots_by(after) - slots_by(now);
            next_report = started + (slots_by(after) + 1) * settings.interval_ns;
        }
        next_sample = after + settings.sample_ns;
    };

    const sigset_t waited = waited_signals();
    int wstatus = 0;
    bool lost = false;
    for (;;) {
        // Looked for at every pass, not only when SIGCHLD says so: a signal
        // can be merged with another or never come.
        const pid_t reaped = meter::platform::wait_child(pid, &wstatus, WNOHANG);
        if (reaped == pid)
            break;
        if (reaped < 0 && errno != EINTR) {
            lost = true; // reaped by someone else: no status to give
            break;
        }
        const std::int64_t now = meter::platform::monotonic_ns();
        const std::int64_t due = std::min(next_sample, next_report);
        if (now >= due) {
            sample(now);
            continue;
        }
        const timespec timeout = span(due - now);
        siginfo_t info{};
        const int sig = meter::platform::wait_signal(&waited, &info, &timeout);
        if (sig == SIGTERM || sig == SIGHUP) {
            // Ours to pass on: the command decides how it ends. Only this
            // loop reaps it, and it had not ended a moment ago, so the pid
            // is still the command's (a zombie at most).
            ::kill(pid, sig);
        }
        // The command's end, a timeout or an interruption: the loop looks
        // again.
    }
    const std::int64_t ended = meter::platform::monotonic_ns();
    take();
    if (settings.interval_ns > 0 && settings.on_interval) {
        row.time_s = seconds(ended - started);
        row.length_s = seconds(ended - row_start);
        settings.on_interval(row);
    }
    result.elapsed_s = seconds(ended - started);
    // A failure of the tool when the end was never seen.
    const int code = lost ? -1 : common::exit_code(wstatus);
    result.status = code < 0 ? kToolFailed : code;
    result.signalled = !lost && WIFSIGNALED(wstatus);
    return result;
}

} // namespace run
