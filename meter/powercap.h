// SPDX-License-Identifier: GPL-2.0-or-later
// The kernel's RAPL zones under /sys/class/powercap: discovery, samples and
// the energy between two samples.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "meter/fixed_limits.h"
#include "meter/kernel_paths.h"
#include "meter/platform.h"
#include "meter/readings.h"

namespace meter {

// One slot: the package zone (slot 0) or one of its sub-zones 0..3.
struct Zone {
    bool valid = false; // its name file was opened
    int name_errno = 0; // why it was not
    std::array<char, kNameLen> name{};
    paths::Path energy_path{};
    bool range_known = false;
    std::int64_t range_uj = 0; // max_energy_range_uj: the counter wraps to 0 after it
};
using PackageZones = std::array<Zone, kSysfsSlots>;

// Zones of the packages 0..count-1: the kernel numbers zones by its own
// index, not by the physical package id.
struct PowercapZones {
    std::array<PackageZones, kMaxPackages> packages{};
    int count = 0;
};

// The directories of package j's slots: its zone, then sub-zones 0..3.
std::array<paths::Path, kSysfsSlots> zone_dirs(int package);

// The files of a zone the reader reads.
inline constexpr std::array<const char*, 3> kZoneFiles{"name", "max_energy_range_uj", "energy_uj"};

// Sets up the zone in `zone_dir` and, when its name could be read, each
// sub-zone of `sub_dirs` into `subs` (one a directory; a sub-zone whose
// name cannot be read stays invalid), through one descriptor of the
// powercap directory. False when the zone's own name cannot be read. How
// the directories are found is the caller's: wattprobe takes packages
// 0..n-1 and their sub-zones 0..3, wattprobe-run lists what is there.
bool set_up_zone_tree(const char* zone_dir, std::span<const char* const> sub_dirs, Zone& zone, std::span<Zone> subs);
// The same through `dir`, the powercap directory opened by the caller once
// for every zone it sets up. With ZoneRange::when_needed each zone's range
// is left unread (range_known false) for read_zone_range to read, at the
// first step that needs it: the start-up reads a file less a zone.
enum class ZoneRange { now, when_needed };
bool set_up_zone_tree(const platform::Dir& dir, const char* zone_dir, std::span<const char* const> sub_dirs,
                      Zone& zone, std::span<Zone> subs, ZoneRange range = ZoneRange::now);
// Reads a set-up zone's max_energy_range_uj beneath `dir`.
void read_zone_range(const platform::Dir& dir, Zone& zone);

// Finds the zones of `packages` packages. False when a package zone is
// missing, with the path of the name file that could not be opened.
bool discover_zones(int packages, PowercapZones& zones, paths::Path& missing_name);

struct CounterRead {
    bool ok = false;    // the file held a counter
    int open_errno = 0; // why the file could not be opened, 0 when it was
    int read_errno = 0; // why a kept descriptor could not be read, 0 when it was
    std::int64_t uj = 0;
};
using PackageSample = std::array<CounterRead, kSysfsSlots>;
using ZonesSample = std::array<PackageSample, kMaxPackages>;

// Reads every valid zone's counter.
void sample_zones(const PowercapZones& zones, ZonesSample& sample);
// Reads one zone's counter beneath the powercap directory, opened once
// for a whole sample.
CounterRead read_zone_counter(const platform::Dir& dir, const Zone& zone);
// Reads a counter through a descriptor kept open, from its start: sysfs
// answers a fresh value at every read from offset 0. A failed read leaves
// `open_errno` 0 and `read_errno` set.
CounterRead read_counter_at(int fd);

// The energy between two samples of one zone; unavailable when a sample
// holds no number, lies above the zone's range, or the counter went back
// with no range known to wrap at. Never negative.
Energy zone_energy(const Zone& zone, const CounterRead& before, const CounterRead& after);

// As zone_energy, for a zone known to use at most `max_joules` between the
// two samples: a counter that went back is a wrap only when the wrap's
// energy is at most that, and a step beyond it either way is no energy the
// zone used. Any such step, and one that went back with no range known, is
// a reset of the counter: `reset` set and no joules.
Energy zone_step_energy(const Zone& zone, const CounterRead& before, const CounterRead& after, double max_joules,
                        bool& reset);

// A counter file's text: one whole non-negative decimal number that fits in
// 63 bits, with nothing but white space around it.
bool parse_counter(const char* text, std::int64_t& value);

} // namespace meter
