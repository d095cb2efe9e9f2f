// SPDX-License-Identifier: GPL-2.0-or-later
/* The command of the launch benchmark: prints CLOCK_MONOTONIC in
   nanoseconds as it starts, so the launch's end is the command's exec. */
#include <stdio.h>
#include <time.h>

int main(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    printf("%lld\n", (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
    return 0;
}
