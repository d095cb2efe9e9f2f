// SPDX-License-Identifier: GPL-2.0-or-later
// The kernel's CPU lists ("0-3,8,10-11"): /sys/devices/system/cpu/present
// and online, and a CPU's topology/package_cpus_list, core_cpus_list and
// their older names.
#pragma once

#include <cstddef>
#include <vector>

#include "meter/platform.h"

namespace meter {

// The highest CPU number a list may name: far beyond any kernel's NR_CPUS,
// and small enough that a list of ranges cannot make a vector of millions.
inline constexpr int kMaxListedCpu = 65535;

// The longest list text read from a file: every CPU up to kMaxListedCpu
// written out one by one would not fit, a kernel's list of ranges does.
inline constexpr std::size_t kCpuListBytes = 64 * 1024;

// Parses a list of CPU numbers and ranges separated by commas, as the
// kernel prints it, with a line end or other white space after it. The
// CPUs go to `cpus` in ascending order. An empty list (a lone line end)
// holds no CPU. False, `cpus` emptied, for anything else: an empty item, a
// range that runs backwards, items out of ascending order or overlapping, a
// sign, a number beyond kMaxListedCpu, white space within.
bool parse_cpu_list(const char* text, std::vector<int>& cpus);

// Reads the list file `relative` beneath `dir` (one open, read and close)
// into `cpus`. False, `cpus` emptied, when it cannot be opened (`open_errno`
// says why; 0 when it was opened), fills kCpuListBytes, or holds no list.
bool read_cpu_list_at(const platform::Dir& dir, const char* relative, std::vector<int>& cpus, int& open_errno);

} // namespace meter
