// SPDX-License-Identifier: GPL-2.0-or-later
// wattprobe's front end: the package map, the readers as wattprobe runs and
// prints them, and its whole run. Internal to wattprobe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "meter/fixed_limits.h"
#include "meter/readings.h"
#include "meter/topology.h"

namespace wattprobe {

// Package map: slot = physical package id, value = first logical CPU found
// in it, -1 for none. Written once by detect_packages, read by the readers.
extern std::array<std::int32_t, meter::kMaxPackages> package_map;
extern int total_packages;
extern int total_cores;

// The package map as the readers take it.
meter::PackageMap current_packages();

// Start-up.
int detect_cpu();
int detect_packages();

// When the last reader has failed: on a virtual machine, says on standard
// error that none can measure there.
void hint_if_virtual();

// Energy readers: 0 on success, -1 on failure.
int rapl_sysfs();
int rapl_perf();
int rapl_msr(int core, int model);

// The element count typed at the powercap reader's prompt, read as "%i"
// reads it (decimal, 0x hexadecimal, 0 octal), within the 32-bit range.
enum class CountParse { ok, not_a_number, out_of_range };
CountParse parse_element_count(const char* word, std::int32_t& count);

// wattprobe's whole run, from the banner to the exit status.
int wattprobe_main(int argc, char** argv);

} // namespace wattprobe
