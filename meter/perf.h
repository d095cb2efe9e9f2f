// SPDX-License-Identifier: GPL-2.0-or-later
// The kernel's power PMU through perf_event: its energy events, one
// system-wide counter per package and event, and the counts they give.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "meter/catalogue.h"
#include "meter/fixed_limits.h"
#include "meter/platform.h"
#include "meter/readings.h"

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

constexpr std::array<DomainName, kPerfDomains> perf_names()
{
    std::array<DomainName, kPerfDomains> names{};
    for (std::size_t i = 0; i < names.size(); ++i)
        names[i] = domain_name(perf_domain(i).perf_event);
    return names;
}
} // namespace detail

// Event file names under /sys/bus/event_source/devices/power/events, in the
// order the perf reader walks and reports them.
inline constexpr std::array<DomainName, kPerfDomains> rapl_domain_names = detail::perf_names();

struct PerfEvent {
    std::int32_t config = 0; // 0: no event, never opened
    bool found = false;      // the event file held a code
    double scale = 1.0;
    bool scale_read = false;
    std::array<char, kLineLen> unit{};
    int scale_errno = 0; // why the .scale file could not be opened; 0 when it was
    int unit_errno = 0;  // the same for .unit
};

struct PerfPmu {
    std::int32_t type = 0;
    std::array<PerfEvent, kPerfDomains> events{}; // by rapl_domain_names
};

// The files of an event: its code, scale and unit.
inline constexpr std::array<const char*, 3> kEventFileSuffixes{"", ".scale", ".unit"};

// Opens one system-wide counter of the power PMU on `cpu`, counting from its
// opening on; the descriptor, or -1 with errno set.
long open_system_counter(std::int32_t type, std::int32_t config, int cpu, unsigned long flags = 0);

// Reads the PMU's type and every event's code, scale and unit; false when
// there is no PMU type to read.
bool discover_pmu(PerfPmu& pmu);

// Counters by event and package slot; invalid where none was opened.
using PerfCounters = std::array<std::array<platform::Fd, kMaxPackages>, kPerfDomains>;

struct PerfOpenFailure {
    int cpu;
    std::int32_t config;
    int error; // errno of perf_event_open
};

// One package's counters, by event; invalid where none was opened.
using EventCounters = std::array<platform::Fd, kPerfDomains>;

// Opens one system-wide counter per package, through the CPU given for it
// (`cpus`, one a package, in the order they are opened), and event with a
// code; stops at the first refusal. `counters` gets one entry a package;
// counters opened before a refusal stay in it. `flags` go to
// perf_event_open (PERF_FLAG_FD_CLOEXEC for a program that runs another).
std::optional<PerfOpenFailure> open_package_counters(const PerfPmu& pmu, std::span<const int> cpus,
                                                     std::vector<EventCounters>& counters, unsigned long flags = 0);

// The same over wattprobe's package map, into its slots.
std::optional<PerfOpenFailure> open_counters(const PerfPmu& pmu, const PackageMap& map, PerfCounters& counters,
                                             unsigned long flags = 0);

// What one counter counted, in the event's unit; reads and closes it.
Energy read_counter(platform::Fd& counter, const PerfEvent& event);

// The counter's 64-bit count so far, leaving it open for the next sample;
// empty on a short or failed read.
std::optional<std::uint64_t> read_count(const platform::Fd& counter);

// perf_event_paranoid: the level, or the errno of its open.
struct Paranoid {
    std::optional<int> level; // empty when the file holds no number, or could not be opened
    int open_errno = 0;
};
Paranoid read_paranoid();

// The power PMU's file formats, shared with the capture: the whole first
// word as a 32-bit decimal (type, perf_event_paranoid), and the code of an
// event file's "event=0x.." as the signed 32-bit config. Empty when the
// text holds no such number.
std::optional<std::int32_t> parse_int32(const char* text);
std::optional<std::int32_t> parse_event_code(const char* text);
std::optional<double> parse_scale(const char* text);

} // namespace meter
