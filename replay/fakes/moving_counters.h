// SPDX-License-Identifier: GPL-2.0-or-later
// A capture's energy counters moving on with the clock, for the programs
// that sample whenever they like and for as long as they like
// (wattprobe-run, the exporter): each counter goes on from its first sample
// at the rate between the capture's two samples, which wattprobe-capture
// takes one second apart, and wraps where the kernel's counter wraps.
// wattprobe itself needs no clock: it reads the after-tree at its sleep.
//
// The values are worked out at each read from the seam's monotonic clock,
// so nothing writes files and a test can script the time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fakes {

// The time between the capture's two samples.
inline constexpr std::int64_t kCaptureSecondNs = 1000000000;

// One counter that moves.
struct MovingCounter {
    std::uint64_t first = 0;      // its value at the start
    std::uint64_t per_second = 0; // what it moves by in a second
    std::uint64_t modulus = 0;    // it wraps to 0 here; 0: at 2^63, the most a counter file holds
    // Its value `elapsed_ns` after the start; never before the start.
    std::uint64_t at(std::int64_t elapsed_ns) const;
};

// The counter whose capture read `first` and then, a second later,
// `second`, wrapping at `modulus` (0: none known). Nullopt when the second
// sample cannot follow the first: it went back with no wrap known, or a
// sample lies at or above the modulus.
std::optional<MovingCounter> counter_from_samples(std::uint64_t first, std::uint64_t second, std::uint64_t modulus);

// The counters of a capture that move between its two samples.
struct CaptureCounters {
    // By the kernel path of a zone's energy_uj, wrapping at the zone's
    // max_energy_range_uj.
    std::map<std::string, MovingCounter> zones;
    // By CPU and register: the low 32 bits of an energy counter register.
    std::map<std::pair<int, std::uint32_t>, MovingCounter> registers;
};

// Reads both samples through the seam: the first from the layers `first`,
// the second from `second` (the after-trees in front of the first). The
// layers are left as `first`. A counter that one sample lacks or holds no
// number in stays as its file or table has it.
CaptureCounters read_capture_counters(const std::vector<std::string>& first, const std::vector<std::string>& second);

// Puts the counters on the seam, moving from now: an energy_uj of a zone,
// opened through the seam, reads its value at each read from its start and
// each pread at offset 0, as sysfs makes the text afresh there; the
// register fake (installed here, over the calls installed before) answers
// the registers' values at each read. Other paths and descriptors go on to
// the calls installed before.
void install_moving_counters(CaptureCounters counters);

} // namespace fakes
