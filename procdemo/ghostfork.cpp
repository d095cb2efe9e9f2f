// SPDX-License-Identifier: GPL-2.0-or-later
// ghostfork: the child exits at once while the parent sleeps without waiting
// for it, so the child stays a zombie for the length of the sleep.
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
        std::fprintf(stderr, "ghostfork: fork: %s\n", std::strerror(errno));
        return 1;
    }

    if (pid > 0) {
        std::puts("parent");
        sleep(50);
    }
    return 0;
}

} // namespace

int main()
{
    return common::finish_stdout("ghostfork", run());
}
