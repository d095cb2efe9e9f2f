// SPDX-License-Identifier: GPL-2.0-or-later
// The text of a powercap counter: a number that fits in 63 bits, nothing at
// or past 2^63 (which would turn negative in the 64-bit value).
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "meter/powercap.h"

namespace {

TEST(PowercapCounterText, FitsInSixtyThreeBitsOrIsRefused)
{
    struct Case {
        const char* text;
        bool read;
        std::int64_t value;
    };
    const Case cases[] = {
        {"0\n", true, 0},
        {"0", true, 0},
        {" 42 \n", true, 42},
        {"  26716954797\n", true, 26716954797},
        {"9223372036854775807\n", true, std::numeric_limits<std::int64_t>::max()},
        {"09223372036854775807", true, std::numeric_limits<std::int64_t>::max()},
        {"9223372036854775808\n", false, 0}, // 2^63
        {"9223372036854775809", false, 0},
        {"9223372036854775810", false, 0},
        {"18446744073709551616", false, 0}, // 2^64: a 64-bit accumulator wraps to 0
        {"-1", false, 0},
        {"", false, 0},
        {"12 34", false, 0},
        {"12x", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::int64_t value = -7;
        EXPECT_EQ(meter::parse_counter(c.text, value), c.read);
        EXPECT_EQ(value, c.read ? c.value : -7) << "a refused text leaves the value as it was";
    }
}

} // namespace
