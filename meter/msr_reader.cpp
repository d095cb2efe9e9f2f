// SPDX-License-Identifier: GPL-2.0-or-later
#include "meter/msr_reader.h"

#include <cmath>

namespace meter {
namespace {

// A power limit's window is encoded as 2^Y * (1 + Z/4) time units, with Y in
// the five bits at `shift` and Z in the two above them (Intel SDM vol. 3B,
// "Package RAPL Domain"; turbostat decodes it the same way).
double time_window(std::int64_t limits, int shift, double time_unit)
{
    // With Y = 3 and Z = 2 the window is 8 * 1.5 = 12 time units, about 0.0117 s when the unit is
    // 2^-10 s.
    const auto y = static_cast<int>((limits >> shift) & 0x1F);
    const auto z = static_cast<int>((limits >> (shift + 5)) & 0x3);
    return std::pow(2.0, y) * (1.0 + z / 4.0) * time_unit;
}

bool bit(std::int64_t value, int n)
{
    // The mask leaves one bit, so the sign copies that a right shift of a negative value brings in
    // do no harm; this matters for registers with bit 63 set.
    return ((value >> n) & 1) != 0;
}

double field(std::int64_t value, int shift, double unit)
{
    // Fields are 15 bits wide, 0 to 32767 counts. The mask must stop there: in a power limit the
    // next bit up is the enable flag.
    return static_cast<double>((value >> shift) & 0x7FFF) * unit;
}

} // namespace

Units decode_units(std::int64_t u, const ModelCaps& caps)
{
    Units units;
    // The register holds exponents, not units: a power field of 3 means 1/8 W per count, an energy
    // field of 14 means 2^-14 J, about 61 microjoules.
    units.power = std::pow(0.5, static_cast<double>(u & 0xF));
    units.cpu_energy = std::pow(0.5, static_cast<double>((u >> 8) & 0x1F));
    units.time = std::pow(0.5, static_cast<double>((u >> 16) & 0xF));
    units.dram_energy = caps.fixed_dram_unit ? std::pow(0.5, 16.0) : units.cpu_energy;
    return units;
}

PowerInfo decode_power_info(std::int64_t p, const Units& units)
{
    return {field(p, 0, units.power), field(p, 16, units.power), field(p, 32, units.power),
            field(p, 48, units.time)};
}

PowerLimits decode_limits(std::int64_t l, const Units& units)
{
    PowerLimits limits;
    limits.locked = bit(l, 63);
    limits.first = {field(l, 0, units.power), time_window(l, 17, units.time), bit(l, 15), bit(l, 16)};
    // The second limit has the layout of the first, 32 bits higher: 17 becomes 49, 15 becomes 47
    // and 16 becomes 48.
    limits.second = {field(l, 32, units.power), time_window(l, 49, units.time), bit(l, 47), bit(l, 48)};
    return limits;
}

// The units come first because the later power, time and limit values are scaled by them. Each
// failed read returns what has been gathered so far, so an empty part means either that the model
// lacks it or that reading stopped; device.error() tells which.
PackageListing read_listing(MsrDevice& device, const ModelCaps& caps)
{
    PackageListing listing;
    const auto u = device.read(msr("MSR_RAPL_POWER_UNIT"));
    if (!u)
        return listing;
    const Units units = decode_units(*u, caps);
    listing.units = units;

    const auto p = device.read(msr("MSR_PKG_POWER_INFO"));
    if (!p)
        return listing;
    listing.info = decode_power_info(*p, units);

    const auto l = device.read(msr("MSR_PKG_POWER_LIMIT"));
    if (!l)
        return listing;
    listing.limits = decode_limits(*l, units);

    if (caps.has_perf_status) {
        const auto pkg = device.read(msr("MSR_PKG_PERF_STATUS"));
        if (!pkg)
            return listing;
        // With a time unit of 2^-10 s, 2048 counts are 2 seconds.
        listing.package_throttled = static_cast<double>(*pkg) * units.time;
        const auto pp0 = device.read(msr("MSR_PP0_PERF_STATUS"));
        if (!pp0)
            return listing;
        listing.pp0_throttled = static_cast<double>(*pp0) * units.time;
        const auto policy = device.read(msr("MSR_PP0_POLICY"));
        if (!policy)
            return listing;
        listing.pp0_policy = static_cast<int>(*policy & 0x1F);
    }
    if (caps.has_pp1_plane) {
        const auto policy = device.read(msr("MSR_PP1_POLICY"));
        if (!policy)
            return listing;
        listing.pp1_policy = static_cast<int>(*policy & 0x1F);
    }
    return listing;
}

EnergyCounts read_energy_counts(MsrDevice& device, const ModelCaps& caps)
{
    EnergyCounts counts{};
    for (std::size_t d = 0; d < kDomains.size(); ++d) {
        if (!has_domain(caps, kDomains[d]))
            continue;
        const auto value = device.read(kDomains[d].intel->address);
        // A failure ends the loop, since the device would refuse the later reads anyway. Domains
        // the model lacks are skipped and stay empty too, so check device.ok() before taking an
        // empty entry as absent.
        if (!value)
            break;
        counts[d] = static_cast<std::uint32_t>(static_cast<std::uint64_t>(*value));
    }
    return counts;
}

double counter_joules(std::uint32_t before, std::uint32_t after, double unit)
{
    // From 0xFFFFFFF0 to 0x00000010 the unsigned subtraction gives 0x20, so 32 counts. Equal
    // readings give 0, even if the counter went exactly once round.
    return static_cast<double>(static_cast<std::uint32_t>(after - before)) * unit;
}

double domain_unit(const Domain& domain, const Units& units)
{
    // No test of the model is needed here: decode_units has already set dram_energy to the
    // package's unit where the DRAM unit is not fixed.
    return domain.unit == EnergyUnit::dram ? units.dram_energy : units.cpu_energy;
}

} // namespace meter
