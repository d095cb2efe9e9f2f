// SPDX-License-Identifier: GPL-2.0-or-later
// What a reader found, as plain values: the library measures, the programs
// print.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "meter/fixed_limits.h"

namespace meter {

// An energy used between two samples, or why there is none.
struct Energy {
    std::optional<double> joules;
    const char* reason = nullptr; // set when joules is empty
};

// Package map: slot = physical package id, value = first logical CPU found
// in it, -1 for none.
struct PackageMap {
    std::array<std::int32_t, kMaxPackages> cpu_of{};
    int packages = 0; // distinct package ids found
    int cpus = 0;     // logical CPUs read

    PackageMap() { cpu_of.fill(-1); }
};

// The slots of a package map that hold a CPU, in slot order: the physical
// package ids, which need not start at 0 nor run densely.
struct PackageIds {
    std::array<int, kMaxPackages> slot{};
    std::size_t count = 0;
    std::span<const int> ids() const& { return {slot.data(), count}; }
    // The span would outlive a temporary's slots.
    std::span<const int> ids() const&& = delete;
};

inline PackageIds package_ids(const std::array<std::int32_t, kMaxPackages>& cpu_of)
{
    PackageIds ids;
    for (int j = 0; j < kMaxPackages; ++j)
        if (cpu_of[static_cast<std::size_t>(j)] >= 0)
            ids.slot[ids.count++] = j;
    return ids;
}

} // namespace meter
