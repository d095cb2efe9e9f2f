// wattprobe's energy meter: the package map and the reader entry points.
// Internal to the meter; nothing here is part of any other program.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace meter {

// Fixed limits of the meter.
inline constexpr int kMaxPackages = 16;
inline constexpr int kMaxCpus = 1024;
inline constexpr int kSysfsSlots = 5;       // package zone + four sub-zones
inline constexpr int kPerfDomains = 5;
inline constexpr std::size_t kNameLen = 256;  // zone names and paths
inline constexpr std::size_t kLineLen = 8192; // line buffers

// Package map: slot = physical package id, value = first logical CPU found
// in it, -1 for none. Written once by detect_packages, read by the readers.
extern std::array<std::int32_t, kMaxPackages> package_map;
extern int total_packages;
extern int total_cores;

// The slots of the package map that hold a CPU, in slot order: the
// physical package ids, which need not start at 0 nor run densely.
struct PackageIds {
    std::array<int, kMaxPackages> slot{};
    std::size_t count = 0;
    std::span<const int> ids() const { return {slot.data(), count}; }
};
PackageIds package_ids();

// Start-up.
int detect_cpu();
int detect_packages();

// Energy readers: 0 on success, -1 on failure.
int rapl_sysfs();
int rapl_perf();
int rapl_msr(int core, int model);

// The element count typed at the powercap reader's prompt, read as "%i"
// reads it (decimal, 0x hexadecimal, 0 octal), within the 32-bit range.
enum class CountParse { ok, not_a_number, out_of_range };
CountParse parse_element_count(const char* word, std::int32_t& count);

// A CPU's physical_package_id word: a whole decimal number naming a slot
// of the package map (0..kMaxPackages-1).
enum class PackageIdParse { ok, not_a_number, out_of_range };
PackageIdParse parse_package_id(const char* word, int& id);

// wattprobe's whole run, from the banner to the exit status.
int wattprobe_main(int argc, char** argv);

} // namespace meter
