// Register access through the Linux msr driver, and which RAPL domains and
// extra registers each processor model has.
// Internal to the meter.
#pragma once

#include <cstdint>

namespace meter {

// RAPL registers, named as the Intel SDM (vol. 4) names them.
inline constexpr std::uint32_t MSR_RAPL_POWER_UNIT = 0x606;          // power, energy, time units
inline constexpr std::uint32_t MSR_PKG_POWER_LIMIT = 0x610;          // limits #1, #2, lock
inline constexpr std::uint32_t MSR_PKG_ENERGY_STATUS = 0x611;        // package energy counter
inline constexpr std::uint32_t MSR_PKG_PERF_STATUS = 0x613;          // package throttled time
inline constexpr std::uint32_t MSR_PKG_POWER_INFO = 0x614;           // TDP, min/max power, max window
inline constexpr std::uint32_t MSR_DRAM_ENERGY_STATUS = 0x619;       // DRAM energy counter
inline constexpr std::uint32_t MSR_PP0_ENERGY_STATUS = 0x639;        // cores energy counter
inline constexpr std::uint32_t MSR_PP0_POLICY = 0x63A;               // cores policy
inline constexpr std::uint32_t MSR_PP0_PERF_STATUS = 0x63B;          // cores throttled time
inline constexpr std::uint32_t MSR_PP1_ENERGY_STATUS = 0x641;        // graphics energy counter
inline constexpr std::uint32_t MSR_PP1_POLICY = 0x642;               // graphics policy
inline constexpr std::uint32_t MSR_PLATFORM_ENERGY_COUNTER = 0x64D;  // PSYS (Linux: MSR_PLATFORM_ENERGY_STATUS)

// Which energy domains and extra registers a processor model has.
struct ModelCaps {
    bool has_pp0_plane = false;
    bool has_pp1_plane = false;
    bool has_dram_domain = false;
    bool has_psys_domain = false;
    bool fixed_dram_unit = false; // DRAM counts in 2^-16 J, not the package unit
    bool has_perf_status = false; // throttled-time and PP0 policy registers listed
};

// Opens /dev/cpu/<cpu>/msr read-only; ends the process with status 2 (ENXIO),
// 3 (EIO) or 127 (anything else) when it cannot.
int open_msr(int cpu);

// The 64-bit register at offset `which`; ends the process with status 127
// unless exactly 8 bytes were read.
std::int64_t read_msr(int fd, std::uint32_t which);

// Capabilities of a family-6 model number; all false for unlisted models.
ModelCaps model_caps(int model);

} // namespace meter
