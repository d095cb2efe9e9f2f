// SPDX-License-Identifier: GPL-2.0-or-later
// strayfork: the parent exits at once while its child sleeps, so the child is
// orphaned and adopted; the child shows its parent before and after.
//
// Output stays on buffered stdout with no flush: redirected, the child's
// lines come out together when it exits.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "common/finish_stdout.h"

namespace {

// Parent and child both return from here, so each checks its own output.
int run()
{
    const pid_t pid = fork();
    if (pid == -1) {
        std::fprintf(stderr, "strayfork: fork: %s\n", std::strerror(errno));
        return 1;
    }

    if (pid == 0) {
        std::printf("I am the child, my process id is %d\n", static_cast<int>(getpid()));
        std::printf("the child\u2019s parent process id is %d\n", static_cast<int>(getppid()));
        sleep(20);
        std::printf("I am the child, my process id is %d\n", static_cast<int>(getpid()));
        std::printf("I am the child, parent's  process id is %d\n", static_cast<int>(getppid()));
        return 0;
    }

    std::printf("I am the parent, my process id is %d\n", static_cast<int>(getpid()));
    std::printf("the parents parent process id is %d\n", static_cast<int>(getppid()));
    return 0;
}

} // namespace

int main()
{
    return common::finish_stdout("strayfork", run());
}
