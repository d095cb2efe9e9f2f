// SPDX-License-Identifier: GPL-2.0-or-later
#include "common/finish_stdout.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <stdio_ext.h>

namespace common {

int finish_stdout(const char* program, int status)
{
    const bool failed_before = std::ferror(stdout) != 0;
    const bool pending = __fpending(stdout) != 0;
    errno = 0;
    const bool close_failed = std::fclose(stdout) != 0;
    const int error = close_failed ? errno : 0;
    // A standard output closed before the start (EBADF) loses nothing when
    // nothing was written to it.
    if (!failed_before && (!close_failed || (error == EBADF && !pending)))
        return status;
    // An earlier failed write leaves no reason behind when nothing was left
    // to write at the end.
    if (error != 0)
        std::fprintf(stderr, "%s: write error: %s\n", program, std::strerror(error));
    else
        std::fprintf(stderr, "%s: write error\n", program);
    return status == 0 ? 1 : status;
}

} // namespace common
