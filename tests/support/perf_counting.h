// SPDX-License-Identifier: GPL-2.0-or-later
// Scripts for the perf fake that the tests use: every counter opens, and its
// count names the counter it came from.
#pragma once

#include <cstdint>

#include "replay/fakes/perf_fake.h"

namespace test_kit {

// A count that names its counter: (cpu * 100 + config) joules and a quarter
// at the kernel's scale of 2^-32 J, so a report line shows which counter
// it came from. The config is taken as signed (0xffff...ffff is -1); one
// outside -999..999, as a code widened without its sign would be, counts
// kUnnamedCount (2^30 J) instead.
inline constexpr std::int64_t kNamedConfigs = 999;
inline constexpr std::int64_t kUnnamedCount = std::int64_t{1} << 62;
std::int64_t count_for(int cpu, std::uint64_t config);

// Every counter opens and counts count_for(cpu, config).
fakes::PerfAnswer counting(int cpu, std::uint64_t config);

} // namespace test_kit
