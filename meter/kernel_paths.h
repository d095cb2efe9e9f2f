// SPDX-License-Identifier: GPL-2.0-or-later
// Every kernel path the meter reads, built in one place.
#pragma once

#include <array>
#include <cstddef>

#include "meter/fixed_limits.h"

namespace meter::paths {

using Path = std::array<char, kNameLen>;

inline constexpr const char* kCpuinfo = "/proc/cpuinfo";
inline constexpr const char* kCpuDir = "/sys/devices/system/cpu";
inline constexpr const char* kPowercapDir = "/sys/class/powercap/intel-rapl";
inline constexpr const char* kPmuDir = "/sys/bus/event_source/devices/power";
inline constexpr const char* kParanoid = "/proc/sys/kernel/perf_event_paranoid";

// Relative to kCpuDir: "cpu3" and "cpu3/topology/physical_package_id".
Path cpu_dir(int cpu);
Path topology_file(int cpu);
// Relative to kCpuDir: "cpu3/topology/core_id".
Path core_id_file(int cpu);
// Relative to kCpuDir: a file of a CPU's topology directory,
// "cpu3/topology/package_cpus_list".
Path cpu_topology_file(int cpu, const char* file);
// Relative to kCpuDir: the CPU lists of the whole machine.
inline constexpr const char* kPresentCpus = "present";
inline constexpr const char* kOnlineCpus = "online";

// The start of a zone directory's name: intel-rapl:N, intel-rapl:N:M.
inline constexpr const char* kZonePrefix = "intel-rapl:";

// A package's zone, or its sub-zone `sub` (0..3). The kernel numbers zones
// with hexadecimal ids: intel-rapl:a is package 10.
Path zone_dir(int package);
Path subzone_dir(int package, int sub);
// A file in a zone directory: "name", "energy_uj", "max_energy_range_uj".
Path zone_file(const char* zone_dir, const char* file);

// The power PMU's type and an event's files ("" for the code, ".scale",
// ".unit").
Path pmu_type();
Path pmu_event(const char* event, const char* suffix);

// A CPU's register device.
Path msr_device(int cpu);

} // namespace meter::paths
