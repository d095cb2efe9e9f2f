// SPDX-License-Identifier: GPL-2.0-or-later
// The word typed at the powercap reader's prompt, against a reading of the
// same rules written out here digit by digit.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "meter/wattprobe/meter.h"

namespace {

struct Expected {
    wattprobe::CountParse result;
    std::int32_t count;
};

int digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 99;
}

// Optional white space and sign; 0x or 0X and a hex digit start hexadecimal,
// another leading 0 octal, else decimal; the number runs to the first
// character that is no digit of its base. No digit at all: not a number.
Expected reference(std::string_view text)
{
    text = text.substr(0, text.find('\0'));
    std::size_t i = 0;
    while (i < text.size() && fuzz::is_space(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';

    int base = 10;
    if (i < text.size() && text[i] == '0') {
        base = 8;
        if (i + 2 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X') && digit_value(text[i + 2]) < 16) {
            base = 16;
            i += 2;
        }
    }

    constexpr std::int64_t kBeyond = std::int64_t{1} << 32; // past either end of the range
    std::int64_t magnitude = 0;
    std::size_t digits = 0;
    for (; i < text.size() && digit_value(text[i]) < base; ++i, ++digits)
        if (magnitude < kBeyond)
            magnitude = magnitude * base + digit_value(text[i]);

    if (digits == 0)
        return {wattprobe::CountParse::not_a_number, 0};
    const std::int64_t value = negative ? -magnitude : magnitude;
    if (value < INT32_MIN || value > INT32_MAX)
        return {wattprobe::CountParse::out_of_range, 0};
    return {wattprobe::CountParse::ok, static_cast<std::int32_t>(value)};
}

const char* name(wattprobe::CountParse result)
{
    switch (result) {
    case wattprobe::CountParse::ok:
        return "ok";
    case wattprobe::CountParse::not_a_number:
        return "not_a_number";
    case wattprobe::CountParse::out_of_range:
        return "out_of_range";
    }
    return "?";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string word(reinterpret_cast<const char*>(data), size);
    std::int32_t count = 0;
    const wattprobe::CountParse result = wattprobe::parse_element_count(word.c_str(), count);
    const Expected expected = reference(word);

    FUZZ_CHECK(result == expected.result, "\"%s\": parse_element_count says %s, expected %s", word.c_str(),
               name(result), name(expected.result));
    if (result == wattprobe::CountParse::ok)
        FUZZ_CHECK(count == expected.count, "\"%s\": count %d, expected %d", word.c_str(), count, expected.count);
    return 0;
}
