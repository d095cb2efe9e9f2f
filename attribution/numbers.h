// SPDX-License-Identifier: GPL-2.0-or-later
// The whitespace-separated decimal numbers of a kernel file (a cgroup's
// cpuacct.usage_percpu, its cgroup.procs), read in chunks: on a large machine
// a line runs to tens of kilobytes.
#pragma once

#include <array>
#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

#include <fcntl.h>

#include "meter/platform.h"

namespace attribution {

// Calls `take(n)` for each number of the file open at `fd`, in order, read
// from its start (a kernel file answers afresh at each read from 0); false
// when it cannot be read, or holds anything but digits and white space, or
// a number beyond int64.
template <typename Take>
bool read_numbers_from(int fd, Take&& take)
{
    namespace platform = meter::platform;
    std::array<char, 8192> chunk{};
    std::int64_t number = 0;
    bool in_number = false;
    off_t offset = 0;
    for (;;) {
        const ssize_t got = platform::pread(fd, chunk.data(), chunk.size(), offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            break;
        offset += got;
        // A kernel file fills what is asked while it has more, so a short
        // read ending a line is the end: no second call to be told so.
        const bool last = static_cast<std::size_t>(got) < chunk.size() && chunk[static_cast<std::size_t>(got) - 1] == '\n';
        for (ssize_t i = 0; i < got; ++i) {
            const char c = chunk[static_cast<std::size_t>(i)];
            if (c >= '0' && c <= '9') {
                const std::int64_t digit = c - '0';
                if (number > (INT64_MAX - digit) / 10)
                    return false;
                number = number * 10 + digit;
                in_number = true;
            } else if (c == ' ' || c == '\n' || c == '\t') {
                if (in_number)
                    take(number);
                number = 0;
                in_number = false;
            } else {
                return false;
            }
        }
        if (last)
            break;
    }
    if (in_number)
        take(number);
    return true;
}

// The same, of the file at `path`.
template <typename Take>
bool read_numbers(const std::string& path, Take&& take)
{
    const meter::platform::Fd fd(meter::platform::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return fd.valid() && read_numbers_from(fd.get(), std::forward<Take>(take));
}

} // namespace attribution
