// SPDX-License-Identifier: GPL-2.0-or-later
// A child's end as a shell reports it: its exit status, or 128 + the number
// of the signal that ended it.
#pragma once

#include <cerrno>

#include <sys/types.h>
#include <sys/wait.h>

namespace common {

inline int exit_code(int wait_status)
{
    if (WIFEXITED(wait_status))
        return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status))
        return 128 + WTERMSIG(wait_status);
    return -1;
}

// Waits for the child to end (through interruptions); -1 when it cannot.
inline int wait_exit_code(pid_t pid)
{
    int wait_status = 0;
    while (::waitpid(pid, &wait_status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return exit_code(wait_status);
}

} // namespace common
