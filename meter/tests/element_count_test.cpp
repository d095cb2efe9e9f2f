// SPDX-License-Identifier: GPL-2.0-or-later
// The element count answer, as the "%i" conversion would take it.
#include <cstdint>

#include <gtest/gtest.h>

#include "meter/wattprobe/meter.h"

namespace {

using wattprobe::CountParse;

// The count starts at 12345, a value no row expects, so a parser that returned ok without storing
// its result would fail the second check.
TEST(ElementCount, AcceptsWhatPercentIReadsWithinThe32BitRange)
{
    // The prefix picks the base: 0x10 is 1*16 = 16, 0X1f is 16 + 15 = 31, and 010 is octal, 1*8 =
    // 8.
    const struct {
        const char* text;
        std::int32_t count;
    } cases[] = {
        {"16", 16},
        {"0x10", 16},
        {"0X1f", 31},
        {"010", 8},
        {"0", 0},
        {"-7", -7},
        {"+5", 5},
        {"2147483647", 2147483647},
        {"-2147483648", INT32_MIN},
        {"0x7fffffff", 2147483647},
        {"12abc", 12}, // the conversion stops at the first other character
        {"09", 0},     // octal: the 9 is not a digit
    };
    for (const auto& c : cases) {
        std::int32_t count = 12345;
        EXPECT_EQ(wattprobe::parse_element_count(c.text, count), CountParse::ok) << c.text;
        EXPECT_EQ(count, c.count) << c.text;
    }
}

TEST(ElementCount, RefusesNonNumbersAndValuesBeyond32Bits)
{
    // 2147483648 is one above INT32_MAX, and 0x80000000 is the same number in hex: it must be
    // refused, not wrapped to INT32_MIN. The long runs of nines overflow 64 bits as well and still
    // have to count as out of range.
    const struct {
        const char* text;
        CountParse result;
    } cases[] = {
        {"many", CountParse::not_a_number},
        {"-", CountParse::not_a_number},
        {"x10", CountParse::not_a_number},
        {"2147483648", CountParse::out_of_range},
        {"-2147483649", CountParse::out_of_range},
        {"0x80000000", CountParse::out_of_range},
        {"99999999999999999999999", CountParse::out_of_range},
        {"-99999999999999999999999", CountParse::out_of_range},
    };
    for (const auto& c : cases) {
        std::int32_t count = 12345;
        EXPECT_EQ(wattprobe::parse_element_count(c.text, count), c.result) << c.text;
        EXPECT_EQ(count, 12345) << c.text << ": a refused answer leaves the count alone";
    }
}

} // namespace
