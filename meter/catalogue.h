// SPDX-License-Identifier: GPL-2.0-or-later
// What the meter knows about processors, in one place: the vendors and
// models it names and what each has, the RAPL registers it reads, and the
// energy domains with their name under every kernel interface. A new model,
// register or domain is one row here; the readers, the capture, the fuzz
// targets and the tests all take them from these tables, and only this file
// compares the names.
#pragma once

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "meter/fixed_limits.h"

namespace meter {

// ---- Vendors ------------------------------------------------------------

enum class Vendor { unknown, intel, amd, other }; // unknown: no vendor line read

struct VendorRow {
    Vendor vendor;
    const char* vendor_id; // /proc/cpuinfo's vendor_id
    const char* name;      // in reports
};

inline constexpr std::array kVendors{
    VendorRow{.vendor = Vendor::intel, .vendor_id = "GenuineIntel", .name = "Intel"},
    VendorRow{.vendor = Vendor::amd, .vendor_id = "AuthenticAMD", .name = "AMD"},
};

constexpr const VendorRow& vendor_row(Vendor vendor)
{
    for (const VendorRow& row : kVendors)
        if (row.vendor == vendor)
            return row;
    return kVendors[0]; // every named vendor has a row; see the check below
}

// The vendor a whole vendor_id names; other for one the table lacks.
constexpr Vendor vendor_of(std::string_view vendor_id)
{
    for (const VendorRow& row : kVendors)
        if (vendor_id == row.vendor_id)
            return row.vendor;
    return Vendor::other;
}

// True when `word` starts with the vendor's vendor_id, as wattprobe's own
// check has it (it compares the id's length only).
constexpr bool names_vendor(std::string_view word, Vendor vendor)
{
    return word.starts_with(vendor_row(vendor).vendor_id);
}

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

// Intel's RAPL processors are all of family 6; models from Sandybridge's
// (42) up have at least the package counter, named in the table or not.
inline constexpr int kIntelRaplFamily = 6;
inline constexpr int kFirstIntelRaplModel = 42;

struct Model {
    int number; // of kIntelRaplFamily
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

// An Intel model the table lacks that still has the package counter.
constexpr bool unnamed_intel_rapl(Vendor vendor, std::optional<int> family, std::optional<int> model)
{
    return vendor == Vendor::intel && family == kIntelRaplFamily && model.value_or(0) >= kFirstIntelRaplModel &&
           find_model(*model) == nullptr;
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

// What one register counts: its package (read through any of its CPUs), or
// the core of the CPU it is read through.
enum class RegisterScope { package, core };

struct Register {
    Vendor vendor;
    std::uint32_t address;
    const char* name; // as the vendor's manuals name it
    RegisterRole role;
    RegisterScope scope = RegisterScope::package;
};

// Intel's registers in address order, then AMD's (families 17h, 19h and
// 1Ah), named as AMD's processor programming references name them; Linux
// calls those MSR_AMD_RAPL_POWER_UNIT, MSR_AMD_CORE_ENERGY_STATUS and
// MSR_AMD_PKG_ENERGY_STATUS.
inline constexpr std::array kRegisters{
    Register{.vendor = Vendor::intel, .address = 0x606, .name = "MSR_RAPL_POWER_UNIT", .role = RegisterRole::units},
    Register{.vendor = Vendor::intel, .address = 0x610, .name = "MSR_PKG_POWER_LIMIT",
             .role = RegisterRole::power_limit},
    Register{.vendor = Vendor::intel, .address = 0x611, .name = "MSR_PKG_ENERGY_STATUS",
             .role = RegisterRole::energy_counter},
    Register{.vendor = Vendor::intel, .address = 0x613, .name = "MSR_PKG_PERF_STATUS",
             .role = RegisterRole::throttled_time},
    Register{.vendor = Vendor::intel, .address = 0x614, .name = "MSR_PKG_POWER_INFO",
             .role = RegisterRole::power_info},
    Register{.vendor = Vendor::intel, .address = 0x619, .name = "MSR_DRAM_ENERGY_STATUS",
             .role = RegisterRole::energy_counter},
    Register{.vendor = Vendor::intel, .address = 0x639, .name = "MSR_PP0_ENERGY_STATUS",
             .role = RegisterRole::energy_counter},
    Register{.vendor = Vendor::intel, .address = 0x63A, .name = "MSR_PP0_POLICY", .role = RegisterRole::policy},
    Register{.vendor = Vendor::intel, .address = 0x63B, .name = "MSR_PP0_PERF_STATUS",
             .role = RegisterRole::throttled_time},
    Register{.vendor = Vendor::intel, .address = 0x641, .name = "MSR_PP1_ENERGY_STATUS",
             .role = RegisterRole::energy_counter},
    Register{.vendor = Vendor::intel, .address = 0x642, .name = "MSR_PP1_POLICY", .role = RegisterRole::policy},
    // Linux calls it MSR_PLATFORM_ENERGY_STATUS.
    Register{.vendor = Vendor::intel, .address = 0x64D, .name = "MSR_PLATFORM_ENERGY_COUNTER",
             .role = RegisterRole::energy_counter},
    // Same layout as MSR_RAPL_POWER_UNIT.
    Register{.vendor = Vendor::amd, .address = 0xC0010299, .name = "RAPL_PWR_UNIT", .role = RegisterRole::units},
    Register{.vendor = Vendor::amd, .address = 0xC001029A, .name = "CORE_ENERGY_STAT",
             .role = RegisterRole::energy_counter, .scope = RegisterScope::core},
    Register{.vendor = Vendor::amd, .address = 0xC001029B, .name = "PKG_ENERGY_STAT",
             .role = RegisterRole::energy_counter},
};

namespace detail {
template <Vendor V>
constexpr auto registers_of()
{
    constexpr auto count = static_cast<std::size_t>(
        std::count_if(kRegisters.begin(), kRegisters.end(), [](const Register& r) { return r.vendor == V; }));
    std::array<Register, count> rows{};
    std::size_t n = 0;
    for (const Register& reg : kRegisters)
        if (reg.vendor == V)
            rows[n++] = reg;
    return rows;
}
} // namespace detail

// The registers wattprobe and its capture read: Intel's, in address order.
inline constexpr auto kIntelRegisters = detail::registers_of<Vendor::intel>();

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

// A register's row by its name, at compile time.
consteval const Register& msr_register(std::string_view name)
{
    for (const Register& reg : kRegisters)
        if (name == reg.name)
            return reg;
    return (static_cast<void>(detail::unknown_register()), kRegisters[0]);
}

// The address of a register by its name, at compile time.
consteval std::uint32_t msr(std::string_view name)
{
    return msr_register(name).address;
}

// A vendor's unit register.
constexpr const Register& units_register(Vendor vendor)
{
    for (const Register& reg : kRegisters)
        if (reg.vendor == vendor && reg.role == RegisterRole::units)
            return reg;
    return kRegisters[0];
}

// ---- Energy domains -----------------------------------------------------

enum class EnergyUnit { cpu, dram }; // which unit of the unit register counts it

// What a domain's energy covers.
enum class Reach {
    package,  // the whole package: every processor with RAPL has it
    part,     // a part of the package or beside it (cores, GPU, DRAM)
    platform, // the whole platform: one a machine, listed with the lowest package
};

struct Domain {
    const char* name; // in every report, whatever interface measured it
    // The powercap zone's name; with zone_numbered, the start of the
    // names package-N and package-N-die-M.
    const char* zone;
    bool zone_numbered = false;
    const char* perf_event;    // under /sys/bus/event_source/devices/power/events
    std::size_t perf_position; // where the perf reader walks and reports the event
    Reach reach;
    const Register* intel;     // the counter
    bool ModelCaps::*present;  // the Intel models with it; null: every model
    EnergyUnit unit;
    const Register* amd = nullptr; // AMD's counter, where AMD has one
    // Its energy follows the CPUs' busy time, so a command's share of it
    // is the command's share of that time.
    bool cpu_driven = false;
};

// In the MSR reader's sampling and report order, which wattprobe-run keeps
// whatever interface it reads.
inline constexpr std::array kDomains{
    Domain{.name = "package", .zone = "package-", .zone_numbered = true, .perf_event = "energy-pkg",
           .perf_position = 2, .reach = Reach::package, .intel = &msr_register("MSR_PKG_ENERGY_STATUS"),
           .present = nullptr, .unit = EnergyUnit::cpu, .amd = &msr_register("PKG_ENERGY_STAT"), .cpu_driven = true},
    Domain{.name = "cores", .zone = "core", .perf_event = "energy-cores", .perf_position = 0, .reach = Reach::part,
           .intel = &msr_register("MSR_PP0_ENERGY_STATUS"), .present = &ModelCaps::has_pp0_plane,
           .unit = EnergyUnit::cpu, .amd = &msr_register("CORE_ENERGY_STAT"), .cpu_driven = true},
    Domain{.name = "gpu", .zone = "uncore", .perf_event = "energy-gpu", .perf_position = 1, .reach = Reach::part,
           .intel = &msr_register("MSR_PP1_ENERGY_STATUS"), .present = &ModelCaps::has_pp1_plane,
           .unit = EnergyUnit::cpu},
    Domain{.name = "dram", .zone = "dram", .perf_event = "energy-ram", .perf_position = 3, .reach = Reach::part,
           .intel = &msr_register("MSR_DRAM_ENERGY_STATUS"), .present = &ModelCaps::has_dram_domain,
           .unit = EnergyUnit::dram},
    Domain{.name = "psys", .zone = "psys", .perf_event = "energy-psys", .perf_position = 4, .reach = Reach::platform,
           .intel = &msr_register("MSR_PLATFORM_ENERGY_COUNTER"), .present = &ModelCaps::has_psys_domain,
           .unit = EnergyUnit::cpu},
};
inline constexpr std::size_t kDomainCount = kDomains.size();
static_assert(kDomainCount == static_cast<std::size_t>(kPerfDomains));

constexpr bool has_domain(const ModelCaps& caps, const Domain& domain)
{
    return domain.present == nullptr || caps.*domain.present;
}

constexpr bool is_package(const Domain& domain)
{
    return domain.reach == Reach::package;
}

// Measured once for the whole machine, with the lowest package.
constexpr bool platform_wide(const Domain& domain)
{
    return domain.reach == Reach::platform;
}

// The row of a report name, or null.
constexpr const Domain* find_domain(std::string_view name)
{
    for (const Domain& domain : kDomains)
        if (name == domain.name)
            return &domain;
    return nullptr;
}

// The row of a powercap zone's name (package-N, package-N-die-M, core,
// uncore, dram, psys), or null for a zone the catalogue does not know.
constexpr const Domain* zone_domain(std::string_view zone_name)
{
    for (const Domain& domain : kDomains)
        if (domain.zone_numbered ? zone_name.starts_with(domain.zone) : zone_name == domain.zone)
            return &domain;
    return nullptr;
}

// The package and die a zone's name gives: package-N, or package-N-die-M
// on machines with several dies in a package (die -1 otherwise). Empty for
// any other name.
struct ZonePlace {
    int package = 0;
    int die = -1;
};

namespace detail {
// A whole decimal number, digits only, that fits an int; `text` is moved
// past it.
constexpr std::optional<int> take_number(std::string_view& text)
{
    long long number = 0;
    std::size_t n = 0;
    for (; n < text.size() && text[n] >= '0' && text[n] <= '9'; ++n) {
        number = number * 10 + (text[n] - '0');
        if (number > INT_MAX)
            return std::nullopt;
    }
    if (n == 0)
        return std::nullopt;
    text.remove_prefix(n);
    return static_cast<int>(number);
}
} // namespace detail

constexpr std::optional<ZonePlace> zone_place(std::string_view zone_name)
{
    constexpr std::string_view kDie = "-die-";
    const Domain* domain = zone_domain(zone_name);
    if (domain == nullptr || !domain->zone_numbered)
        return std::nullopt;
    std::string_view rest = zone_name.substr(std::string_view(domain->zone).size());
    const auto package = detail::take_number(rest);
    if (!package)
        return std::nullopt;
    ZonePlace place{*package, -1};
    // Whatever else follows the package leaves it the package's own zone.
    if (rest.starts_with(kDie)) {
        rest.remove_prefix(kDie.size());
        if (const auto die = detail::take_number(rest); die && rest.empty())
            place.die = *die;
    }
    return place;
}

namespace detail {
constexpr std::array<const Domain*, kDomainCount> perf_rows()
{
    std::array<const Domain*, kDomainCount> rows{};
    for (const Domain& domain : kDomains)
        rows[domain.perf_position] = &domain;
    return rows;
}
} // namespace detail

// The domains in the perf reader's discovery and report order.
inline constexpr std::array<const Domain*, kDomainCount> kPerfDomainRows = detail::perf_rows();

constexpr const Domain& perf_domain(std::size_t position)
{
    return *kPerfDomainRows[position];
}

// ---- Checks of the tables -------------------------------------------------

namespace detail {
constexpr bool perf_positions_distinct()
{
    for (const Domain* row : kPerfDomainRows)
        if (row == nullptr)
            return false;
    return true;
}

constexpr bool names_unique()
{
    for (std::size_t i = 0; i < kRegisters.size(); ++i)
        for (std::size_t j = i + 1; j < kRegisters.size(); ++j)
            if (std::string_view(kRegisters[i].name) == kRegisters[j].name)
                return false;
    for (std::size_t i = 0; i < kDomains.size(); ++i)
        for (std::size_t j = i + 1; j < kDomains.size(); ++j)
            if (std::string_view(kDomains[i].name) == kDomains[j].name)
                return false;
    return true;
}

constexpr bool rows_of_their_vendor()
{
    for (const Domain& domain : kDomains)
        if (domain.intel->vendor != Vendor::intel || (domain.amd != nullptr && domain.amd->vendor != Vendor::amd))
            return false;
    for (const Domain& domain : kDomains)
        if (domain.intel->role != RegisterRole::energy_counter ||
            (domain.amd != nullptr && domain.amd->role != RegisterRole::energy_counter))
            return false;
    return true;
}
} // namespace detail

static_assert(detail::perf_positions_distinct(), "each domain has its own perf position");
static_assert(detail::names_unique(), "a register or domain name names one row");
static_assert(detail::rows_of_their_vendor(), "a domain's counters are energy counters of their vendor");
static_assert(is_package(kDomains[0]) && kDomains[0].present == nullptr, "the package domain comes first");
static_assert(units_register(Vendor::intel).vendor == Vendor::intel &&
              units_register(Vendor::amd).vendor == Vendor::amd);
static_assert(vendor_row(Vendor::amd).vendor == Vendor::amd);

} // namespace meter
