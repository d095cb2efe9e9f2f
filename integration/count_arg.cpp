// SPDX-License-Identifier: GPL-2.0-or-later
#include "integration/count_arg.h"

#include <cctype>

namespace integration {

std::optional<std::int32_t> readCount(const char* text)
{
    constexpr std::int64_t beyond = std::int64_t{1} << 31;

    const char* p = text;
    while (std::isspace(static_cast<unsigned char>(*p)) != 0)
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';

    // Only the magnitude up to 2^31 matters; stop growing once past it.
    std::int64_t magnitude = 0;
    // Digits past that point are still consumed. The largest value one last step can reach is 2^31
    // * 10 + 9 = 21474836489, which fits 64 bits.
    for (; std::isdigit(static_cast<unsigned char>(*p)) != 0; ++p)
        if (magnitude <= beyond)
            magnitude = magnitude * 10 + (*p - '0');

    const std::int64_t value = negative ? -magnitude : magnitude;
    // 2^31 passes just with a minus sign: "-2147483648" gives -beyond and is kept, while
    // "2147483648" equals beyond and is refused.
    if (value < -beyond || value >= beyond)
        return std::nullopt;
    return static_cast<std::int32_t>(value);
}

bool fitsSinglePrecisionIndex(std::int32_t count)
{
    return static_cast<float>(count) < 2147483648.0F;
}

} // namespace integration
