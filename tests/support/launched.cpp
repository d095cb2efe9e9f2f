// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/support/launched.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/argv.h"
#include "tests/support/mount_ns.h"
#include "tests/support/runner.h"
#include "common/wait_status.h"

namespace test_kit {

bool enter_machine(const std::string& root)
{
    // This comes first because it moves the process into a private mount namespace; the tmpfs
    // mounts below would otherwise land on the host's own paths.
    if (!enter_fixture(root))
        return false;
    // A path the host lacks has nothing to hide and could not serve as a mount point, so it is
    // skipped.
    for (const char* hidden : {"/sys/bus/event_source/devices", "/dev/cpu"})
        if (std::filesystem::exists(hidden) && ::mount("tmpfs", hidden, "tmpfs", 0, "mode=0755") != 0)
            return false;
    return true;
}

Launched::Launched(const std::string& program, const std::string& machine_root, const std::vector<std::string>& args,
                   const Start& start)
{
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    // fork copies unwritten stdio buffers, and a flush in the child, say from `prepare`, would
    // write them twice.
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ != 0)
        return;
    if (start.own_group)
        ::setpgid(0, 0);
    // An ignored signal stays ignored across execv, unlike a handler, so the program starts with
    // it.
    if (start.sigchld_ignored)
        ::signal(SIGCHLD, SIG_IGN);
    // The streams are opened before the machine is mounted, so a bind_mount message ends up in the
    // error file. dup2 clears close-on-exec on its copies, which therefore survive execv.
    const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || err < 0 || in < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0)
        std::_Exit(kChildSetupFailed);
    if (!enter_machine(machine_root) || (start.prepare && !start.prepare()))
        std::_Exit(kPrepareFailed);
    // The test's own blocked signals must not reach the program blocked.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Only the standard streams, as from a shell: the test's own descriptors
    // are not the program's (and some tests count the program's).
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execv(program.c_str(), common::argv_of(argv).data());
    // Reached just when execv fails. _Exit skips the exit handlers and static destructors
    // inherited from the test process.
    std::_Exit(kExecFailed);
}

// The test on pid_ also covers a failed fork: kill with pid -1 would signal every process the
// caller may signal.
Launched::~Launched()
{
    if (pid_ > 0 && !reaped_)
        stop(SIGKILL);
}

int Launched::wait()
{
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return common::exit_code(status);
}

// Polls every 5 ms, asking for the child before looking at the clock, so a child that has already
// ended is reported even with a limit of zero. On -1 the child is still unreaped, and wait(),
// stop() or the destructor can still collect it.
int Launched::wait_for(std::chrono::milliseconds limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    reaped_ = true;
    return common::exit_code(status);
}

// Blocks until the child ends, however long that takes if the program handles or ignores `signal`.
int Launched::stop(int signal)
{
    ::kill(pid_, signal);
    return wait();
}

bool Launched::running() const
{
    // waitpid takes no WNOWAIT: waitid looks without reaping.
    siginfo_t info{};
    // waitid also returns 0 when the child has not ended; si_pid then stays 0, and it holds the
    // child's pid once there is an exit to collect.
    return !reaped_ && ::waitid(P_PID, static_cast<id_t>(pid_), &info, WNOHANG | WNOWAIT | WEXITED) == 0 &&
           info.si_pid == 0;
}

std::string Launched::out() const
{
    bool found = false;
    return read_file(out_, found);
}

std::string Launched::err() const
{
    bool found = false;
    return read_file(err_, found);
}

} // namespace test_kit
