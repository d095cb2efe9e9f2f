// SPDX-License-Identifier: GPL-2.0-or-later
// monostrip's and multistrip's command-line counts: readCount against the C
// library's own decimal conversion (which atoi is defined by), and the
// single-precision check against the loop test it guards.
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "integration/count_arg.h"
#include "fuzz/fuzz_support.h"

namespace {

// strtol reads what atoi reads: white space, a sign, decimal digits, 0 when
// there are none; beyond long it says ERANGE, beyond int32 we say empty.
std::optional<std::int32_t> reference(const char* text)
{
    errno = 0;
    const long value = std::strtol(text, nullptr, 10);
    if (errno == ERANGE || value < INT32_MIN || value > INT32_MAX)
        return std::nullopt;
    return static_cast<std::int32_t>(value);
}

// monostrip's loop runs while float(i) <= float(count) - 1; it can end only
// if the largest index, as a float, gets past that bound.
bool loop_can_end(std::int32_t count)
{
    const float bound = static_cast<float>(count) - 1.0F;
    return static_cast<float>(INT32_MAX) > bound;
}

// Floats from 2^30 to 2^31 lie 128 apart, and 2^31 - 64 ties to the even
// neighbour 2^31: every count from there up rounds to 2^31.
bool below_rounding_edge(std::int32_t count)
{
    return count < INT32_MAX - 63;
}

void check_fits(std::int32_t count)
{
    const bool fits = integration::fitsSinglePrecisionIndex(count);
    FUZZ_CHECK(fits == loop_can_end(count), "count %d: fits %d, but the loop %s end", count, fits,
               loop_can_end(count) ? "can" : "cannot");
    FUZZ_CHECK(fits == below_rounding_edge(count), "count %d: fits %d, rounding edge says %d", count, fits,
               below_rounding_edge(count));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::optional<std::int32_t> count = integration::readCount(text.c_str());
    const std::optional<std::int32_t> expected = reference(text.c_str());

    FUZZ_CHECK(count.has_value() == expected.has_value(), "\"%s\": readCount %s, expected %s", text.c_str(),
               count ? std::to_string(*count).c_str() : "empty",
               expected ? std::to_string(*expected).c_str() : "empty");
    if (count)
        FUZZ_CHECK(*count == *expected, "\"%s\": readCount %d, expected %d", text.c_str(), *count, *expected);

    if (count)
        check_fits(*count);
    // The raw bytes as a count reach every part of the range, not just the
    // ones the text happens to spell.
    if (size >= sizeof(std::int32_t)) {
        std::int32_t raw = 0;
        std::memcpy(&raw, data, sizeof raw);
        check_fits(raw);
    }
    return 0;
}
