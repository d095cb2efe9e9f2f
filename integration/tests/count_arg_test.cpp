// SPDX-License-Identifier: GPL-2.0-or-later
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

#include "integration/count_arg.h"

namespace {

TEST(ReadCount, ReadsInRangeTextExactlyAsAtoi)
{
    // Within the 32-bit range atoi is well defined and is the reference.
    const char* const texts[] = {
        "0", "42", "-42", "+42", " \t\n\v\f\r42", "42 rectangles", "42abc", "abc", "", "-", "+",
        "- 5", "--5", "+-5", "0x1A", "1e3", "007", "000000000000000000000000000042", "2147483647",
        "-2147483648", "-0", "3.9", "\t-17\n",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        const auto count = integration::readCount(text);
        ASSERT_TRUE(count.has_value());
        EXPECT_EQ(*count, std::atoi(text));
    }
}

TEST(ReadCount, RefusesValuesBeyondTheThirtyTwoBitRange)
{
    // Among them values that a 32-bit accumulator would wrap into range.
    const char* const texts[] = {
        "2147483648", "-2147483649", "4294967296", "4294967297", "21474836470",
        "99999999999999999999999999999", "  -99999999999999999999", "+2147483648x",
        // Whose digits reach 2^31 in magnitude before their last one: the
        // value read so far must go on growing, not stop at INT_MIN.
        "-21474836480", "-21474836489", "21474836480",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        EXPECT_EQ(integration::readCount(text), std::nullopt);
    }
}

TEST(FitsSinglePrecisionIndex, EndsWhereTheCountRoundsToTwoToTheThirtyOne)
{
    // Floats near 2^31 lie 128 apart: from 2^31 - 64 on a count rounds up to 2^31.
    struct Case {
        std::int32_t count;
        bool fits;
    };
    const Case cases[] = {
        {0, true},
        {16777217, true},
        {2147483520, true},
        {2147483583, true},
        {2147483584, false},
        {std::numeric_limits<std::int32_t>::max(), false},
        {std::numeric_limits<std::int32_t>::min(), true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(integration::fitsSinglePrecisionIndex(c.count), c.fits) << c.count;
}

} // namespace
