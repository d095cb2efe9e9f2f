// The power PMU's energy domains, shared program-wide: the perf reader walks
// them in this order, and its report follows the same order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>

#include "meter.h"

namespace meter {

inline constexpr std::size_t kDomainNameLen = 30;
using DomainName = std::array<char, kDomainNameLen>;

namespace detail {
constexpr DomainName domain_name(std::string_view text)
{
    DomainName name{};
    for (std::size_t i = 0; i < text.size() && i + 1 < name.size(); ++i)
        name[i] = text[i];
    return name;
}
} // namespace detail

// Event file names under /sys/bus/event_source/devices/power/events.
inline constexpr std::array<DomainName, kPerfDomains> rapl_domain_names{
    detail::domain_name("energy-cores"), detail::domain_name("energy-gpu"), detail::domain_name("energy-pkg"),
    detail::domain_name("energy-ram"), detail::domain_name("energy-psys"),
};

// Readers of the power PMU's files, shared with the machine capture: the
// whole first word of `type` (or of perf_event_paranoid) as a 32-bit decimal,
// and the code of an event file's "event=0x.." as the signed 32-bit config.
// Empty when the file holds no such number.
std::optional<std::int32_t> read_int32(std::FILE* file);
std::optional<std::int32_t> read_event_code(std::FILE* file);

} // namespace meter
