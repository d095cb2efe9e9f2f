// SPDX-License-Identifier: GPL-2.0-or-later
// What the meter knows about processors, in one place: the models it names
// and what each has, the RAPL registers it reads, and the energy domains
// with their name under every kernel interface. A new model, register or
// domain is one row here; the readers, the capture, the fuzz targets and the
// tests all take them from these tables.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace meter {

// ---- Models -------------------------------------------------------------

// Which energy domains and extra registers a processor model has.
struct ModelCaps {
    bool has_pp0_plane = false;
    bool has_pp1_plane = false;
    bool has_dram_domain = false;
    bool has_psys_domain = false;
    bool fixed_dram_unit = false; // DRAM counts in 2^-16 J, not the package unit
    bool has_perf_status = false; // throttled-time and PP0 policy registers listed
};

struct Model {
    int number; // Intel family 6
    const char* name;
    ModelCaps caps;
};

// Rows shared by several models of one generation.
inline constexpr ModelCaps kClientCaps{
    .has_pp0_plane = true, .has_pp1_plane = true, .has_dram_domain = true};
inline constexpr ModelCaps kClientPsysCaps{
    .has_pp0_plane = true, .has_pp1_plane = true, .has_dram_domain = true, .has_psys_domain = true};
inline constexpr ModelCaps kServerCaps{
    .has_pp0_plane = true, .has_dram_domain = true, .fixed_dram_unit = true};
inline constexpr ModelCaps kXeonPhiCaps{.has_dram_domain = true, .fixed_dram_unit = true};

inline constexpr std::array kModels{
    Model{.number = 42, .name = "Sandybridge", .caps = {.has_pp0_plane = true, .has_pp1_plane = true}},
    Model{.number = 45, .name = "Sandybridge-EP",
          .caps = {.has_pp0_plane = true, .has_dram_domain = true, .has_perf_status = true}},
    Model{.number = 58, .name = "Ivybridge", .caps = {.has_pp0_plane = true, .has_pp1_plane = true}},
    Model{.number = 62, .name = "Ivybridge-EP",
          .caps = {.has_pp0_plane = true, .has_dram_domain = true, .has_perf_status = true}},
    Model{.number = 60, .name = "Haswell", .caps = kClientCaps},
    Model{.number = 69, .name = "Haswell", .caps = kClientCaps},
    Model{.number = 70, .name = "Haswell", .caps = kClientCaps},
    Model{.number = 63, .name = "Haswell-EP", .caps = kServerCaps},
    Model{.number = 61, .name = "Broadwell", .caps = kClientCaps},
    Model{.number = 71, .name = "Broadwell", .caps = kClientCaps},
    Model{.number = 79, .name = "Broadwell-EP", .caps = kServerCaps},
    Model{.number = 78, .name = "Skylake", .caps = kClientPsysCaps},
    Model{.number = 94, .name = "Skylake", .caps = kClientPsysCaps},
    Model{.number = 85, .name = "Skylake-X", .caps = kServerCaps},
    Model{.number = 142, .name = "Kaby Lake", .caps = kClientPsysCaps},
    Model{.number = 158, .name = "Kaby Lake", .caps = kClientPsysCaps},
    Model{.number = 87, .name = "Knight's Landing", .caps = kXeonPhiCaps},
    Model{.number = 133, .name = "Knight's Mill", .caps = kXeonPhiCaps},
    Model{.number = 92, .name = "Atom", .caps = kClientCaps},
    Model{.number = 95, .name = "Atom", .caps = kClientCaps},
    Model{.number = 122, .name = "Atom", .caps = kClientCaps},
};

// The row of a model number, or null for a model the meter does not name.
constexpr const Model* find_model(int number)
{
    for (const Model& model : kModels)
        if (model.number == number)
            return &model;
    return nullptr;
}

// ---- RAPL registers -----------------------------------------------------

enum class RegisterRole {
    units,          // power, energy and time units
    power_limit,    // limits and their lock
    power_info,     // thermal spec, minimum and maximum power, window
    energy_counter, // 32-bit energy count that wraps; sampled twice
    throttled_time, // accumulated time the domain was throttled
    policy,         // the domain's balance policy
};

struct Register {
    std::uint32_t address;
    const char* name; // as the processor manuals name it
    RegisterRole role;
};

// The registers the MSR reader reads, in address order.
inline constexpr std::array kRegisters{
    Register{.address = 0x606, .name = "MSR_RAPL_POWER_UNIT", .role = RegisterRole::units},
    Register{.address = 0x610, .name = "MSR_PKG_POWER_LIMIT", .role = RegisterRole::power_limit},
    Register{.address = 0x611, .name = "MSR_PKG_ENERGY_STATUS", .role = RegisterRole::energy_counter},
    Register{.address = 0x613, .name = "MSR_PKG_PERF_STATUS", .role = RegisterRole::throttled_time},
    Register{.address = 0x614, .name = "MSR_PKG_POWER_INFO", .role = RegisterRole::power_info},
    Register{.address = 0x619, .name = "MSR_DRAM_ENERGY_STATUS", .role = RegisterRole::energy_counter},
    Register{.address = 0x639, .name = "MSR_PP0_ENERGY_STATUS", .role = RegisterRole::energy_counter},
    Register{.address = 0x63A, .name = "MSR_PP0_POLICY", .role = RegisterRole::policy},
    Register{.address = 0x63B, .name = "MSR_PP0_PERF_STATUS", .role = RegisterRole::throttled_time},
    Register{.address = 0x641, .name = "MSR_PP1_ENERGY_STATUS", .role = RegisterRole::energy_counter},
    Register{.address = 0x642, .name = "MSR_PP1_POLICY", .role = RegisterRole::policy},
    // Linux calls it MSR_PLATFORM_ENERGY_STATUS.
    Register{.address = 0x64D, .name = "MSR_PLATFORM_ENERGY_COUNTER", .role = RegisterRole::energy_counter},
};

// AMD's RAPL registers (families 17h, 19h and 1Ah), named as AMD's processor
// programming references name them; Linux calls them MSR_AMD_RAPL_POWER_UNIT,
// MSR_AMD_CORE_ENERGY_STATUS and MSR_AMD_PKG_ENERGY_STATUS. A table of their
// own: wattprobe and its capture read Intel's registers only.
inline constexpr std::array kAmdRegisters{
    // Same layout as MSR_RAPL_POWER_UNIT.
    Register{.address = 0xC0010299, .name = "RAPL_PWR_UNIT", .role = RegisterRole::units},
    // One per core, read through any of its CPUs.
    Register{.address = 0xC001029A, .name = "CORE_ENERGY_STAT", .role = RegisterRole::energy_counter},
    Register{.address = 0xC001029B, .name = "PKG_ENERGY_STAT", .role = RegisterRole::energy_counter},
};

// AMD families whose RAPL registers are those above.
inline constexpr std::array kAmdRaplFamilies{0x17, 0x19, 0x1A};

constexpr bool amd_has_rapl(int family)
{
    for (const int f : kAmdRaplFamilies)
        if (f == family)
            return true;
    return false;
}

namespace detail {
// Not constant: reached only for a name not in the table, so a misspelt
// register fails to compile.
inline std::uint32_t unknown_register()
{
    return 0;
}
} // namespace detail

// The address of a register by its name, at compile time.
consteval std::uint32_t msr(std::string_view name)
{
    for (const Register& reg : kRegisters)
        if (name == reg.name)
            return reg.address;
    for (const Register& reg : kAmdRegisters)
        if (name == reg.name)
            return reg.address;
    return detail::unknown_register();
}

// ---- Energy domains -----------------------------------------------------

enum class EnergyUnit { cpu, dram }; // which unit of MSR_RAPL_POWER_UNIT counts it

struct EnergyDomain {
    const char* name;        // the same whatever interface measured it
    const char* perf_event;  // under /sys/bus/event_source/devices/power/events
    std::uint32_t msr_counter;
    bool ModelCaps::*present; // null: every model has it
    EnergyUnit unit;
    const char* msr_line;    // the MSR report's line, with the joules
};

// In the MSR reader's sampling and report order.
inline constexpr std::array kDomains{
    EnergyDomain{.name = "package", .perf_event = "energy-pkg", .msr_counter = msr("MSR_PKG_ENERGY_STATUS"),
                 .present = nullptr, .unit = EnergyUnit::cpu, .msr_line = "\t\tPackage energy: %.6fJ\n"},
    EnergyDomain{.name = "cores", .perf_event = "energy-cores", .msr_counter = msr("MSR_PP0_ENERGY_STATUS"),
                 .present = &ModelCaps::has_pp0_plane, .unit = EnergyUnit::cpu,
                 .msr_line = "\t\tPowerPlane0 (cores): %.6fJ\n"},
    EnergyDomain{.name = "gpu", .perf_event = "energy-gpu", .msr_counter = msr("MSR_PP1_ENERGY_STATUS"),
                 .present = &ModelCaps::has_pp1_plane, .unit = EnergyUnit::cpu,
                 .msr_line = "\t\tPowerPlane1 (on-core GPU if avail): %.6f J\n"},
    EnergyDomain{.name = "dram", .perf_event = "energy-ram", .msr_counter = msr("MSR_DRAM_ENERGY_STATUS"),
                 .present = &ModelCaps::has_dram_domain, .unit = EnergyUnit::dram, .msr_line = "\t\tDRAM: %.6fJ\n"},
    EnergyDomain{.name = "psys", .perf_event = "energy-psys", .msr_counter = msr("MSR_PLATFORM_ENERGY_COUNTER"),
                 .present = &ModelCaps::has_psys_domain, .unit = EnergyUnit::cpu, .msr_line = "\t\tPSYS: %.6fJ\n"},
};
inline constexpr std::size_t kDomainCount = kDomains.size();

// The perf reader's discovery and report order, as indexes into kDomains.
inline constexpr std::array<std::size_t, kDomainCount> kPerfOrder{1, 2, 0, 3, 4};

constexpr bool has_domain(const ModelCaps& caps, const EnergyDomain& domain)
{
    return domain.present == nullptr || caps.*domain.present;
}

} // namespace meter
