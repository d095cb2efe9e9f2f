// SPDX-License-Identifier: GPL-2.0-or-later
// The whitespace-separated decimal numbers of a kernel file (a cgroup's
// cpuacct.usage_percpu, its cgroup.procs), read in chunks: on a large machine
// a line runs to tens of kilobytes.
#pragma once

#include <array>
#include <cerrno>
#include <cstdint>
#include <string>

#include <fcntl.h>

#include "meter/platform.h"

namespace attribution {

// Calls `take(n)` for each number in the file at `path`, in order; false
// when it cannot be read, or holds anything but digits and white space, or
// a number beyond int64.
template <typename Take>
bool read_numbers(const std::string& path, Take&& take)
{
    namespace platform = meter::platform;
    const platform::Fd fd(platform::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return false;
    std::array<char, 8192> chunk{};
    std::int64_t number = 0;
    bool in_number = false;
    for (;;) {
        const ssize_t got = platform::read(fd.get(), chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            break;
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
    }
    if (in_number)
        take(number);
    return true;
}

} // namespace attribution
