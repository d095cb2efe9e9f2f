// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/support/system_calls.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test_kit {
namespace {

// The child's mark before and after the body: a call the code measured has
// no reason to make.
void mark()
{
    ::syscall(SYS_getppid);
}

bool is_mark(unsigned long long nr)
{
    return nr == SYS_getppid;
}

bool is_exec(unsigned long long nr)
{
    return nr == SYS_execve || nr == SYS_execveat;
}

bool makes_a_process(unsigned long long nr)
{
    return nr == SYS_clone || nr == SYS_clone3 || nr == SYS_fork || nr == SYS_vfork;
}

constexpr int kTraceRefused = 3;

// Waits for the first stop of a child that asked to be traced.
bool stopped(pid_t pid, std::string& why)
{
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid && WIFSTOPPED(status))
        return true;
    why = WIFEXITED(status) && WEXITSTATUS(status) == kTraceRefused ? "ptrace(PTRACE_TRACEME) refused"
                                                                      : "the child did not stop to be traced";
    return false;
}

// Traces the stopped child `pid` from its first system call that `starts`
// to the next that `ends`, neither counted, and lets it go on untraced at
// that one. Nothing when it ended first or could not be traced.
std::optional<long> count_between(pid_t pid, bool (*starts)(unsigned long long), bool (*ends)(unsigned long long),
                                  std::string& why)
{
    ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL);
    bool counting = false;
    long calls = 0;
    int deliver = 0;
    int status = 0;
    for (;;) {
        if (::ptrace(PTRACE_SYSCALL, pid, nullptr, deliver) != 0) {
            why = std::string("ptrace(PTRACE_SYSCALL): ") + std::strerror(errno);
            ::kill(pid, SIGKILL);
            return std::nullopt;
        }
        deliver = 0;
        if (::waitpid(pid, &status, 0) != pid || WIFEXITED(status) || WIFSIGNALED(status))
            break;
        if ((status >> 16) != 0)
            continue; // an event (the exec), no signal of the child's
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            deliver = WSTOPSIG(status); // the child's own signal, passed on
            continue;
        }
        __ptrace_syscall_info info{};
        if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0 || info.op != PTRACE_SYSCALL_INFO_ENTRY)
            continue;
        if (!counting) {
            counting = starts(info.entry.nr);
        } else if (ends(info.entry.nr)) {
            ::ptrace(PTRACE_DETACH, pid, nullptr, 0);
            return calls;
        } else {
            ++calls;
        }
    }
    why = "the traced child ended before the end of what was counted (status " + std::to_string(status) + ")";
    return std::nullopt;
}

} // namespace

std::optional<long> count_system_calls(const std::function<void()>& body, std::string& why)
{
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        why = std::string("fork: ") + std::strerror(errno);
        return std::nullopt;
    }
    if (pid == 0) {
        if (!stop_to_be_traced())
            std::_Exit(kTraceRefused);
        mark();
        body();
        mark();
        std::_Exit(0);
    }
    std::optional<long> calls;
    if (stopped(pid, why))
        calls = count_between(pid, is_mark, is_mark, why);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return calls;
}

bool stop_to_be_traced()
{
    return ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0 && ::raise(SIGSTOP) == 0;
}

std::optional<long> count_start_up(pid_t pid, std::string& why)
{
    if (!stopped(pid, why))
        return std::nullopt;
    return count_between(pid, is_exec, makes_a_process, why);
}

} // namespace test_kit
