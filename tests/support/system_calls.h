// SPDX-License-Identifier: GPL-2.0-or-later
// The system calls a piece of code makes, counted by the kernel rather than
// by the seam: the code runs in a forked child that this process traces,
// and every system call it enters between two marks is counted, whichever
// layer (the seam, the C library, the allocator) made it.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace test_kit {

// The number of system calls `body` made in a traced child; nothing, with
// the reason in `why`, when the child could not be traced (ptrace refused:
// a seccomp profile, Yama's ptrace_scope 3) or ended before its second mark.
std::optional<long> count_system_calls(const std::function<void()>& body, std::string& why);

} // namespace test_kit
