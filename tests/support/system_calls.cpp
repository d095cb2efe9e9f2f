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

constexpr int kTraceRefused = 3;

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
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            std::_Exit(kTraceRefused);
        ::raise(SIGSTOP);
        mark();
        body();
        mark();
        std::_Exit(0);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) {
        why = WIFEXITED(status) && WEXITSTATUS(status) == kTraceRefused ? "ptrace(PTRACE_TRACEME) refused"
                                                                          : "the child did not stop to be traced";
        return std::nullopt;
    }
    ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
    int marks = 0;
    long calls = 0;
    int deliver = 0;
    for (;;) {
        if (::ptrace(PTRACE_SYSCALL, pid, nullptr, deliver) != 0) {
            why = std::string("ptrace(PTRACE_SYSCALL): ") + std::strerror(errno);
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return std::nullopt;
        }
        deliver = 0;
        if (::waitpid(pid, &status, 0) != pid || WIFEXITED(status) || WIFSIGNALED(status))
            break;
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            deliver = WSTOPSIG(status); // the child's own signal, passed on
            continue;
        }
        __ptrace_syscall_info info{};
        if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0 || info.op != PTRACE_SYSCALL_INFO_ENTRY)
            continue;
        if (info.entry.nr == SYS_getppid)
            ++marks;
        else if (marks == 1)
            ++calls;
    }
    if (marks < 2) {
        why = "the traced child ended before its second mark (status " + std::to_string(status) + ")";
        return std::nullopt;
    }
    return calls;
}

} // namespace test_kit
