// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/support/spawn.h"

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "common/argv.h"
#include "common/wait_status.h"

// Starts a program by fork and exec with redirected standard streams, optionally under seccomp
// filters, and gathers its output as it runs. The Child constructor opens the descriptors and
// builds the arguments and filters before forking, then waits on a report pipe: a full record
// means that startup failed, while end of file normally means that exec succeeded. After that,
// read_until() moves data from the descriptors into the text buffers, and reap() or stop()
// collects the status. run_to_end() joins these steps for the simple case.
extern char** environ;

namespace test_kit {
namespace {

// Call it straight after the failing call, since it takes the reason from errno.
[[noreturn]] void fail(const char* what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

// Storing -1 makes a second close harmless and marks the stream as ended for read_until().
void close_fd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}


// seccomp filter: clone3 reports ENOSYS, so that the C library falls back to
// clone, whose flags a filter can see. Then a clone without CLONE_VM is a
// fork, one with CLONE_THREAD a thread; the refused kind fails with EAGAIN,
// as at a process limit. Sanitizer helpers (CLONE_VM, no CLONE_THREAD) pass.
using Filter = std::array<sock_filter, 12>;

Filter make_filter(Refuse refuse)
{
    // Refuse::nothing also builds the threads variant here, but the constructor does not install
    // it.
    const bool forks = refuse == Refuse::forks;
    constexpr auto allow = SECCOMP_RET_ALLOW;
    // The action sits in the high bits and the errno to return in the low 16, which
    // SECCOMP_RET_DATA masks.
    constexpr auto again = SECCOMP_RET_ERRNO | (EAGAIN & SECCOMP_RET_DATA);
    constexpr auto nosys = SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA);
    // Jump offsets count from the next instruction: ALLOW is at 9, EAGAIN at 10, ENOSYS at 11.
    return Filter{{
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),                    // 0
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 7),                        // 1
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),                      // 2
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 7, 0),                              // 3
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fork, static_cast<std::uint8_t>(forks ? 5 : 4), 0), // 4
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_vfork, static_cast<std::uint8_t>(forks ? 4 : 3), 0), // 5
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 0, 2),                               // 6
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),                 // 7: low word of flags
        // 8: forks are refused when CLONE_VM is clear, threads when CLONE_THREAD is set.
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, static_cast<std::uint32_t>(forks ? CLONE_VM : CLONE_THREAD),
                 static_cast<std::uint8_t>(forks ? 0 : 1), static_cast<std::uint8_t>(forks ? 1 : 0)),
        BPF_STMT(BPF_RET | BPF_K, allow),                                                    // 9
        BPF_STMT(BPF_RET | BPF_K, again),                                                    // 10
        BPF_STMT(BPF_RET | BPF_K, nosys),                                                    // 11
    }};
}

// A second filter, stacked on the first: the sleep calls return 0 at once
// without sleeping, so a program's fixed sleeps cost a test nothing.
using SleepFilter = std::array<sock_filter, 7>;

// The jumps work as in make_filter(): at 3, an offset of 2 counts from 4 and lands on 6. An errno
// of 0 makes the kernel skip the call and report success. Other architectures go from 1 to 5 and
// are allowed, as their call numbers differ.
constexpr SleepFilter kInstantSleeps{{
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),     // 0
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 3),         // 1
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),       // 2
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clock_nanosleep, 2, 0),      // 3
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_nanosleep, 1, 0),            // 4
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),                         // 5
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (0 & SECCOMP_RET_DATA)), // 6: returns 0
}};

// What the child reports through its close-on-exec pipe when it cannot
// run the program; nothing arrives when exec succeeds.
enum Stage : int { stage_redirect = 1, stage_refusal = 2, stage_exec = 3 };
// Small enough for a pipe to take in one piece, so the parent gets a whole record or none.
struct StartFailure {
    int stage;
    int error;
};

[[noreturn]] void child_fails(int report_fd, Stage stage)
{
    // errno is copied before write() can change it.
    const StartFailure failure{stage, errno};
    [[maybe_unused]] const auto written = ::write(report_fd, &failure, sizeof failure);
    ::_exit(127);
}

} // namespace

Child::Child(const std::string& path, const std::vector<std::string>& args, const SpawnOptions& options)
{
    // Built before the fork, because allocating memory is not async-signal-safe in the child.
    std::vector<std::string> words{path};
    words.insert(words.end(), args.begin(), args.end());
    const std::vector<char*> argv = common::argv_of(words);

    Filter filter = make_filter(options.refuse);
    const sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
    // sock_fprog wants a pointer to non-const, hence a copy of the constant. Both arrays must
    // outlive the prctl() calls that read them.
    SleepFilter sleeps = kInstantSleeps;
    const sock_fprog instant{static_cast<unsigned short>(sleeps.size()), sleeps.data()};

    std::array<int, 2> out{-1, -1};
    std::array<int, 2> err{-1, -1};
    std::array<int, 2> report{-1, -1};
    // dup2() clears close-on-exec on its copies, so the program keeps only descriptors 0 to 2 of
    // these, and a successful exec closes the report pipe.
    if (::pipe2(err.data(), O_CLOEXEC) != 0 || ::pipe2(report.data(), O_CLOEXEC) != 0)
        fail("pipe2");
    if (options.out == Stdout::terminal) {
        // A raw terminal: no "\r\n" for "\n", so the text reads as written.
        out[0] = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        std::array<char, 128> name{};
        if (out[0] < 0 || ::grantpt(out[0]) != 0 || ::unlockpt(out[0]) != 0 ||
            ::ptsname_r(out[0], name.data(), name.size()) != 0)
            fail("pseudo-terminal");
        out[1] = ::open(name.data(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios mode{};
        if (out[1] < 0 || ::tcgetattr(out[1], &mode) != 0)
            fail("terminal");
        ::cfmakeraw(&mode);
        if (::tcsetattr(out[1], TCSANOW, &mode) != 0)
            fail("tcsetattr");
    } else if (options.out == Stdout::full) {
        // out[0] stays -1, so read_until() treats stdout as already ended.
        out[1] = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
        if (out[1] < 0)
            fail("/dev/full");
    } else if (::pipe2(out.data(), O_CLOEXEC) != 0) {
        fail("pipe2");
    } else if (options.out == Stdout::closed_pipe) {
        // Closed before the fork, so that neither process holds a read end.
        close_fd(out[0]);
    }
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd < 0)
        fail("/dev/null");

    pid_ = ::fork();
    if (pid_ < 0)
        fail("fork");
    if (pid_ == 0) {
        // Only async-signal-safe calls from here to exec.
        if (::dup2(null_fd, STDIN_FILENO) < 0 || ::dup2(out[1], STDOUT_FILENO) < 0 ||
            ::dup2(err[1], STDERR_FILENO) < 0)
            child_fails(report[1], stage_redirect);
        // An ignored SIGPIPE stays ignored across exec: a write to the
        // closed pipe then fails with EPIPE instead of ending the program.
        struct sigaction ignore{};
        ignore.sa_handler = SIG_IGN;
        if (options.out == Stdout::closed_pipe && ::sigaction(SIGPIPE, &ignore, nullptr) != 0)
            child_fails(report[1], stage_redirect);
        // Without CAP_SYS_ADMIN the kernel accepts a filter only from a process that has set
        // no_new_privs.
        if ((options.refuse != Refuse::nothing || options.instant_sleeps) &&
            ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
            child_fails(report[1], stage_refusal);
        if (options.refuse != Refuse::nothing && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
            child_fails(report[1], stage_refusal);
        // When both filters are installed, each sees every call and the stricter result wins, so
        // an ALLOW from one does not undo an errno from the other.
        if (options.instant_sleeps && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &instant) != 0)
            child_fails(report[1], stage_refusal);
        ::execve(argv[0], argv.data(), environ);
        // Reached only when execve() fails, since on success it does not return.
        child_fails(report[1], stage_exec);
    }

    ::close(null_fd);
    // The parent must drop its write ends, or its own copies would keep the streams and the report
    // pipe from ever reaching end of file.
    close_fd(out[1]);
    ::close(err[1]);
    ::close(report[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];

    StartFailure failure{};
    ssize_t got = 0;
    // Blocks until the child reports or its end of the pipe closes.
    do
        got = ::read(report[0], &failure, sizeof failure);
    while (got < 0 && errno == EINTR);
    ::close(report[0]);
    if (got == static_cast<ssize_t>(sizeof failure)) {
        static constexpr std::array<const char*, 4> stages{"", "redirect", "seccomp filter", "exec"};
        // Stages run from 1 to 3, so the empty first entry only fills index 0.
        start_error_ = std::string(stages[static_cast<std::size_t>(failure.stage)]) + ": " +
                       std::strerror(failure.error);
        refusal_unavailable_ = failure.stage == stage_refusal;
        // The child is ending by itself; reaping it now leaves the destructor nothing to kill.
        reap();
    }
}

Child::~Child()
{
    // Once reaped, the pid may belong to another process, so it must not be signalled again.
    if (pid_ > 0 && !reaped_)
        stop(SIGKILL);
    close_fd(out_fd_);
    close_fd(err_fd_);
}

// Text accumulates across calls, and `done` sees all stdout so far, not just the new part. It is
// tested before any wait, so a condition that already holds returns without reading.
bool Child::read_until(const std::function<bool(const std::string&)>& done, milliseconds limit)
{
    // Fixed once, so that a program writing steadily cannot extend the limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done(out_) && (out_fd_ >= 0 || err_fd_ >= 0)) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        // Less than a whole millisecond left truncates to 0 and ends the wait; a negative timeout
        // would make poll() wait for ever.
        if (left.count() <= 0)
            break;
        // poll() ignores a negative descriptor and sets its revents to 0, so an ended stream keeps
        // its slot and index 0 stays stdout.
        std::array<pollfd, 2> fds{{{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}}};
        const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR)
            fail("poll");
        for (std::size_t k = 0; ready > 0 && k < fds.size(); ++k) {
            if (fds[k].fd < 0 || fds[k].revents == 0)
                continue;
            int& fd = k == 0 ? out_fd_ : err_fd_;
            std::string& text = k == 0 ? out_ : err_;
            std::array<char, 4096> buf{};
            // One read for each ready stream, since a second could block. Any remainder makes the
            // next poll() return at once.
            const ssize_t n = ::read(fd, buf.data(), buf.size());
            if (n > 0)
                text.append(buf.data(), static_cast<std::size_t>(n));
            else if (n == 0 || errno != EINTR) // a terminal whose last writer closed reports EIO
                close_fd(fd);
        }
    }
    return done(out_);
}

bool Child::read_to_end(milliseconds limit)
{
    // The predicate never holds, so reading stops only at both ends or at the limit; the
    // descriptors tell which.
    read_until([](const std::string&) { return false; }, limit);
    return out_fd_ < 0 && err_fd_ < 0;
}

// Call it once for each child: the status is gone after the first wait, and a failed waitpid()
// throws.
int Child::reap()
{
    int status = 0;
    pid_t got = 0;
    do
        got = ::waitpid(pid_, &status, 0);
    while (got < 0 && errno == EINTR);
    if (got != pid_)
        fail("waitpid");
    reaped_ = true;
    return common::exit_code(status);
}

int Child::stop(int signal)
{
    ::kill(pid_, signal);
    // A child that ended before the signal keeps its own exit status.
    return reap();
}

SpawnOutcome run_to_end(const std::string& path, const std::vector<std::string>& args, milliseconds limit)
{
    Child child(path, args);
    // The constructor has already reaped a child that failed to start.
    if (!child.start_error().empty())
        return {"", "", -1, child.start_error()};
    const bool ended = child.read_to_end(limit);
    const int status = ended ? child.reap() : child.stop(SIGKILL);
    return {child.out(), child.err(), status, ""};
}

Subreaper::Subreaper()
{
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0)
        fail("PR_SET_CHILD_SUBREAPER");
}

Subreaper::~Subreaper()
{
    // -1 matches any child, so reap each Child before this runs, or its status may be taken here.
    // WNOHANG ends the loop when the remaining children still run.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
}

} // namespace test_kit
