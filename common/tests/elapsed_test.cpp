// SPDX-License-Identifier: GPL-2.0-or-later
// The elapsed time of a timed run, from its two time-of-day stamps.
#include <cstdint>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "common/elapsed.h"

namespace {

struct Span {
    timeval start;
    timeval end;
    double seconds;
};

// Stamps where each term changes the result: the microseconds difference is
// a fraction (integer division would drop it), may be negative (a borrow
// from the seconds), and the seconds do not fit 32 bits.
const Span kSpans[] = {
    {{10, 900000}, {12, 130000}, 1.23},
    {{0, 0}, {0, 130000}, 0.13},
    {{100, 0}, {103, 0}, 3.0},
    {{7, 999999}, {8, 0}, 0.000001},
    {{5, 250000}, {5, 250000}, 0.0},
    {{0, 0}, {5000000000, 0}, 5000000000.0},
    {{12, 130000}, {10, 900000}, -1.23},
};

TEST(Elapsed, SecondsAndMicrosecondsEachCount)
{
    for (const auto& span : kSpans) {
        SCOPED_TRACE(std::to_string(span.seconds));
        EXPECT_NEAR(common::elapsed_seconds(span.start, span.end), span.seconds, 1e-9);
    }
}

TEST(Elapsed, ReportLineUsesThePairAndSixDecimals)
{
    common::tv1 = {10, 900000};
    common::tv2 = {12, 130000};
    testing::internal::CaptureStdout();
    common::report_elapsed();
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Time elapsed = 1.230000 seconds\n");

    common::clear_elapsed();
    EXPECT_EQ(common::tv1.tv_sec, 0);
    EXPECT_EQ(common::tv1.tv_usec, 0);
    EXPECT_EQ(common::tv2.tv_sec, 0);
    EXPECT_EQ(common::tv2.tv_usec, 0);
}

TEST(Elapsed, StampReadsTheWallClock)
{
    timeval before{};
    gettimeofday(&before, nullptr);
    timeval stamp{};
    common::stamp_now(stamp);
    EXPECT_GE(common::elapsed_seconds(before, stamp), 0.0);
    EXPECT_LT(common::elapsed_seconds(before, stamp), 60.0);
}

} // namespace
