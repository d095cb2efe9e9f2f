// SPDX-License-Identifier: GPL-2.0-or-later
// The kernel's CPU lists ("0-3,8,10-11"), against a reading of the same
// rules written out here item by item: the text, cut at its first NUL, is
// a list when its items (split at commas, white space only after the
// last) are each a number or two joined by '-', ascending and apart.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "meter/cpu_list.h"

namespace {

// A whole item's number: decimal digits only, at most kMaxListedCpu.
std::optional<int> number(std::string_view digits)
{
    if (digits.empty())
        return std::nullopt;
    long value = 0;
    for (const char c : digits) {
        if (!fuzz::is_digit(c))
            return std::nullopt;
        value = std::min<long>(value * 10 + (c - '0'), meter::kMaxListedCpu + 1L); // leading zeros are digits too
    }
    if (value > meter::kMaxListedCpu)
        return std::nullopt;
    return static_cast<int>(value);
}

std::optional<std::vector<int>> reference(std::string_view text)
{
    text = text.substr(0, text.find('\0'));
    while (!text.empty() && fuzz::is_space(text.back()))
        text.remove_suffix(1);
    std::vector<int> cpus;
    if (text.empty())
        return cpus;
    std::size_t at = 0;
    while (at <= text.size()) {
        const std::size_t comma = std::min(text.find(',', at), text.size());
        const std::string_view item = text.substr(at, comma - at);
        const std::size_t dash = item.find('-');
        const auto first = number(item.substr(0, dash));
        const auto last = dash == std::string_view::npos ? first : number(item.substr(dash + 1));
        if (!first || !last || *last < *first || (!cpus.empty() && *first <= cpus.back()))
            return std::nullopt;
        for (int cpu = *first; cpu <= *last; ++cpu)
            cpus.push_back(cpu);
        at = comma + 1;
    }
    return cpus;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<int> cpus{-1};
    const bool parsed = meter::parse_cpu_list(text.c_str(), cpus);
    const auto expected = reference(text);
    FUZZ_CHECK(parsed == expected.has_value(), "\"%s\": parse_cpu_list says %s", text.c_str(),
               parsed ? "a list" : "no list");
    if (parsed) {
        FUZZ_CHECK(cpus == *expected, "\"%s\": %zu CPUs, expected %zu", text.c_str(), cpus.size(), expected->size());
    } else {
        FUZZ_CHECK(cpus.empty(), "\"%s\": refused, %zu CPUs kept", text.c_str(), cpus.size());
    }
    return 0;
}
