// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/support/perf_counting.h"

namespace test_kit {

// Encodes a cpu and config as a fixed-point count, which counting() wraps in its answer.
std::int64_t count_for(int cpu, std::uint64_t config)
{
    const auto code = static_cast<std::int64_t>(config);
    if (code < -kNamedConfigs || code > kNamedConfigs || cpu < -kNamedConfigs || cpu > kNamedConfigs)
        return kUnnamedCount;
    const std::int64_t joules = std::int64_t{cpu} * 100 + code;
    // cpu 2 with config 3 gives 203 * 2^32 + 2^30, which reads as 203.25 J.
    return joules * (std::int64_t{1} << 32) + (std::int64_t{1} << 30);
}

fakes::PerfAnswer counting(int cpu, std::uint64_t config)
{
    return fakes::PerfAnswer{0, count_for(cpu, config), 8};
}

} // namespace test_kit
