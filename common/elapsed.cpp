// SPDX-License-Identifier: GPL-2.0-or-later
#include "common/elapsed.h"

#include <cstdint>
#include <cstdio>

namespace common {

// Keeps one unlocked pair of stamps for the whole process; stamp_now fills whichever stamp it is
// given, and report_elapsed reads both.
timeval tv1{};
timeval tv2{};

void clear_elapsed()
{
    tv1 = timeval{};
    tv2 = timeval{};
}

void stamp_now(timeval& tv)
{
    gettimeofday(&tv, nullptr);
}

double elapsed_seconds(const timeval& start, const timeval& end)
{
    const auto seconds = static_cast<std::int64_t>(end.tv_sec) - static_cast<std::int64_t>(start.tv_sec);
    // Negative when the end's microseconds are smaller: 10.9 s to 12.13 s gives 2 and -770000, so
    // 1.23.
    const auto micros = static_cast<std::int64_t>(end.tv_usec) - static_cast<std::int64_t>(start.tv_usec);
    return static_cast<double>(seconds) + static_cast<double>(micros) / 1000000.0;
}

void report_elapsed()
{
    std::printf("Time elapsed = %f seconds\n", elapsed_seconds(tv1, tv2));
}

} // namespace common
