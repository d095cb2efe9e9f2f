// SPDX-License-Identifier: GPL-2.0-or-later
// The RAPL registers decoded: units, power information, limits, policies
// and the energy counters, read through a register device.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "meter/catalogue.h"
#include "meter/msr_device.h"

namespace meter {

struct Units {
    double power = 0.0;       // watts per count
    double cpu_energy = 0.0;  // joules per count
    double dram_energy = 0.0; // joules per count of the DRAM counter
    double time = 0.0;        // seconds per count
};
// From MSR_RAPL_POWER_UNIT; on models with the fixed DRAM unit, DRAM counts
// in 2^-16 J whatever the register says.
Units decode_units(std::int64_t u, const ModelCaps& caps);

struct PowerInfo {
    double thermal_spec = 0.0;
    double minimum = 0.0;
    double maximum = 0.0;
    double max_window = 0.0;
};
PowerInfo decode_power_info(std::int64_t p, const Units& units);

struct PowerLimit {
    double watts = 0.0;
    double window = 0.0; // seconds
    bool enabled = false;
    bool clamped = false;
};
struct PowerLimits {
    bool locked = false;
    PowerLimit first;
    PowerLimit second;
};
PowerLimits decode_limits(std::int64_t l, const Units& units);

// A package's listing, each part present once its register was read. The
// registers are read in the listing's order, up to the first that fails
// (the device then holds the error).
struct PackageListing {
    std::optional<Units> units;
    std::optional<PowerInfo> info;
    std::optional<PowerLimits> limits;
    std::optional<double> package_throttled; // seconds; models with perf status
    std::optional<double> pp0_throttled;
    std::optional<int> pp0_policy;
    std::optional<int> pp1_policy;           // models with power plane 1
};
PackageListing read_listing(MsrDevice& device, const ModelCaps& caps);

// Raw counts of the energy counters by domain (kDomains order): low 32 bits,
// present for each domain the model has, read in order up to a failure.
using EnergyCounts = std::array<std::optional<std::uint32_t>, kDomainCount>;
EnergyCounts read_energy_counts(MsrDevice& device, const ModelCaps& caps);

// The counters count in bits 31:0 and wrap; the difference taken modulo
// 2^32 is the true count across at most one wrap.
double counter_joules(std::uint32_t before, std::uint32_t after, double unit);

// The unit a domain's counter counts in.
double domain_unit(const Domain& domain, const Units& units);

} // namespace meter
