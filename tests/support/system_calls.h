// SPDX-License-Identifier: GPL-2.0-or-later
// The system calls a piece of code or a program makes, counted by the
// kernel rather than by the seam: every system call the traced process
// enters between two points is counted, whichever layer (the seam, the C
// library, the allocator, the dynamic loader) made it.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <sys/types.h>

namespace test_kit {

// The number of system calls `body` made in a traced child; nothing, with
// the reason in `why`, when the child could not be traced (ptrace refused:
// a seccomp profile, Yama's ptrace_scope 3) or ended before its second mark.
std::optional<long> count_system_calls(const std::function<void()>& body, std::string& why);

// In a child about to exec a program (a Launched's Start::prepare): asks
// its parent to trace it and stops until it does. False when refused.
bool stop_to_be_traced();

// A program's start-up: the system calls of the child `pid` (stopped by
// stop_to_be_traced) from its exec to its first clone, clone3, fork or
// vfork, the thread or command it starts; the exec and that call are not
// counted. The child then goes on untraced, for its parent to wait for.
// Nothing, with the reason in `why`, when it could not be traced or ended
// before starting anything.
std::optional<long> count_start_up(pid_t pid, std::string& why);

} // namespace test_kit
