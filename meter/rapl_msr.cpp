// MSR reader: the RAPL registers read through the msr driver.
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "meter.h"
#include "msr.h"
#include "platform.h"

namespace meter {
namespace {

// The energy domains in sampling and report order; `present` null means
// every model has the domain.
struct EnergyDomain {
    bool ModelCaps::*present;
    std::uint32_t reg;
    bool dram_unit;
    const char* line; // the report line, with the joules
};

constexpr std::array<EnergyDomain, 5> kEnergyDomains{{
    {nullptr, MSR_PKG_ENERGY_STATUS, false, "\t\tPackage energy: %.6fJ\n"},
    {&ModelCaps::has_pp0_plane, MSR_PP0_ENERGY_STATUS, false, "\t\tPowerPlane0 (cores): %.6fJ\n"},
    {&ModelCaps::has_pp1_plane, MSR_PP1_ENERGY_STATUS, false, "\t\tPowerPlane1 (on-core GPU if avail): %.6f J\n"},
    {&ModelCaps::has_dram_domain, MSR_DRAM_ENERGY_STATUS, true, "\t\tDRAM: %.6fJ\n"},
    {&ModelCaps::has_psys_domain, MSR_PLATFORM_ENERGY_COUNTER, false, "\t\tPSYS: %.6fJ\n"},
}};

bool has(const ModelCaps& caps, const EnergyDomain& domain)
{
    return domain.present == nullptr || caps.*domain.present;
}

// Raw energy counts of one package's domains, low 32 bits, by domain.
using Counts = std::array<std::uint32_t, kEnergyDomains.size()>;

struct Units {
    double cpu_energy = 0.0;
    double dram_energy = 0.0;
};

// The energy status registers count in bits 31:0 and wrap; the difference
// taken modulo 2^32 is the true count even across one wrap.
std::uint32_t counter(int fd, std::uint32_t which)
{
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(read_msr(fd, which)));
}

double joules(std::uint32_t before, std::uint32_t after, double unit)
{
    return static_cast<double>(static_cast<std::uint32_t>(after - before)) * unit;
}

// A power limit's window is encoded as 2^Y * (1 + Z/4) time units, with Y in
// the five bits at `shift` and Z in the two above them (Intel SDM vol. 3B,
// "Package RAPL Domain"; turbostat decodes it the same way).
double time_window(std::int64_t limits, int shift, double time_unit)
{
    const auto y = static_cast<int>((limits >> shift) & 0x1F);
    const auto z = static_cast<int>((limits >> (shift + 5)) & 0x3);
    return std::pow(2.0, y) * (1.0 + z / 4.0) * time_unit;
}

const char* bit_text(std::int64_t value, int bit, const char* set, const char* clear)
{
    return ((value >> bit) & 1) != 0 ? set : clear;
}

void list_package(int j, int core, const ModelCaps& caps, Units& units)
{
    std::printf("\tListing paramaters for package #%d\n", j);
    const platform::Fd fd(open_msr(package_map[static_cast<std::size_t>(j)]));

    const std::int64_t u = read_msr(fd.get(), MSR_RAPL_POWER_UNIT);
    const double power_unit = std::pow(0.5, static_cast<double>(u & 0xF));
    units.cpu_energy = std::pow(0.5, static_cast<double>((u >> 8) & 0x1F));
    const double time_unit = std::pow(0.5, static_cast<double>((u >> 16) & 0xF));

    if (caps.fixed_dram_unit) {
        units.dram_energy = std::pow(0.5, 16.0);
        std::printf("DRAM: Using %lf instead of %lf\n", units.dram_energy, units.cpu_energy);
    } else {
        units.dram_energy = units.cpu_energy;
    }

    std::printf("\t\tPower units = %.3fW\n", power_unit);
    std::printf("\t\tCPU Energy units = %.8fJ\n", units.cpu_energy);
    std::printf("\t\tDRAM Energy units = %.8fJ\n", units.dram_energy);
    std::printf("\t\tTime units = %.8fs\n", time_unit);
    std::printf("\n");

    const std::int64_t p = read_msr(fd.get(), MSR_PKG_POWER_INFO);
    std::printf("\t\tPackage thermal spec: %.3fW\n", static_cast<double>(p & 0x7FFF) * power_unit);
    std::printf("\t\tPackage minimum power: %.3fW\n", static_cast<double>((p >> 16) & 0x7FFF) * power_unit);
    std::printf("\t\tPackage maximum power: %.3fW\n", static_cast<double>((p >> 32) & 0x7FFF) * power_unit);
    std::printf("\t\tPackage maximum time window: %.6fs\n", static_cast<double>((p >> 48) & 0x7FFF) * time_unit);

    const std::int64_t l = read_msr(fd.get(), MSR_PKG_POWER_LIMIT);
    std::printf("\t\tPackage power limits are %s\n", bit_text(l, 63, "locked", "unlocked"));
    std::printf("\t\tPackage power limit #1: %.3fW for %.6fs (%s, %s)\n", static_cast<double>(l & 0x7FFF) * power_unit,
                time_window(l, 17, time_unit), bit_text(l, 15, "enabled", "disabled"),
                bit_text(l, 16, "clamped", "not_clamped"));
    std::printf("\t\tPackage power limit #2: %.3fW for %.6fs (%s, %s)\n",
                static_cast<double>((l >> 32) & 0x7FFF) * power_unit, time_window(l, 49, time_unit),
                bit_text(l, 47, "enabled", "disabled"), bit_text(l, 48, "clamped", "not_clamped"));

    if (caps.has_perf_status) {
        std::printf("\tAccumulated Package Throttled Time : %.6fs\n",
                    static_cast<double>(read_msr(fd.get(), MSR_PKG_PERF_STATUS)) * time_unit);
        std::printf("\tPowerPlane0 (core) Accumulated Throttled Time : %.6fs\n",
                    static_cast<double>(read_msr(fd.get(), MSR_PP0_PERF_STATUS)) * time_unit);
        std::printf("\tPowerPlane0 (core) for core %d policy: %d\n", core,
                    static_cast<int>(read_msr(fd.get(), MSR_PP0_POLICY) & 0x1F));
    }
    if (caps.has_pp1_plane)
        std::printf("\tPowerPlane1 (on-core GPU if avail) %d policy: %d\n", core,
                    static_cast<int>(read_msr(fd.get(), MSR_PP1_POLICY) & 0x1F));
}

Counts sample_package(int j, const ModelCaps& caps)
{
    const platform::Fd fd(open_msr(package_map[static_cast<std::size_t>(j)]));
    Counts counts{};
    for (std::size_t d = 0; d < kEnergyDomains.size(); ++d)
        if (has(caps, kEnergyDomains[d]))
            counts[d] = counter(fd.get(), kEnergyDomains[d].reg);
    return counts;
}

// Second sample: each counter is read and reported in turn, so a register
// error ends the process after the lines already printed.
void report_package(int j, const ModelCaps& caps, const Units& units, const Counts& before)
{
    const platform::Fd fd(open_msr(package_map[static_cast<std::size_t>(j)]));
    std::printf("\tPackage %d:\n", j);
    for (std::size_t d = 0; d < kEnergyDomains.size(); ++d) {
        const EnergyDomain& domain = kEnergyDomains[d];
        if (!has(caps, domain))
            continue;
        const double unit = domain.dram_unit ? units.dram_energy : units.cpu_energy;
        std::printf(domain.line, joules(before[d], counter(fd.get(), domain.reg), unit));
    }
}

} // namespace

int rapl_msr(int core, int model)
{
    std::puts("\nTrying /dev/msr interface to gather results\n");
    if (model < 0) {
        std::printf("\tUnsupported CPU model %d\n", model);
        return -1;
    }
    const ModelCaps caps = model_caps(model);

    // Every slot of the package map that holds a CPU, in slot order: ids
    // need not start at 0 nor run densely.
    const PackageIds packages = package_ids();

    // The units found while listing serve both samples.
    std::array<Units, kMaxPackages> units{};
    std::array<Counts, kMaxPackages> before{};

    for (const int j : packages.ids())
        list_package(j, core, caps, units[static_cast<std::size_t>(j)]);
    std::printf("\n");

    for (const int j : packages.ids())
        before[static_cast<std::size_t>(j)] = sample_package(j, caps);

    std::puts("\n\tSleeping 1 second\n");
    platform::sleep_seconds(1);

    for (const int j : packages.ids())
        report_package(j, caps, units[static_cast<std::size_t>(j)], before[static_cast<std::size_t>(j)]);

    std::printf("\n");
    std::puts("Note: the energy measurements can overflow in 60s or so");
    std::puts("      so try to sample the counters more often than that.\n");
    return 0;
}

} // namespace meter
