// SPDX-License-Identifier: GPL-2.0-or-later
// The MSR reader as wattprobe prints it: each package's listing, one second
// of energy from the raw registers, and the exits of a failed register.
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "meter/wattprobe/meter.h"
#include "meter/wattprobe/msr.h"
#include "meter/msr_reader.h"
#include "meter/platform.h"

namespace wattprobe {

using meter::EnergyCounts;
using meter::Model;
using meter::ModelCaps;
using meter::MsrDevice;
using meter::MsrError;
using meter::MsrRead;
using meter::PackageIds;
using meter::PackageListing;
using meter::PowerLimits;
using meter::Units;
using meter::counter_joules;
using meter::domain_unit;
using meter::find_model;
using meter::kDomainCount;
using meter::kDomains;
using meter::kMaxPackages;
using meter::package_ids;
using meter::read_energy_counts;
using meter::read_register;

namespace {

// Picks the word for a flag, so that the lock, enable and clamp bits can share format strings.
const char* bit_text(bool set, const char* if_set, const char* if_clear)
{
    return set ? if_set : if_clear;
}

// The listing of one package, as far as its registers were read; a register
// error ends the process after the lines already printed. The units found
// serve both samples.
Units print_listing(MsrDevice& device, int core, const ModelCaps& caps)
{
    // All the registers are read here, before the first line is printed. Each part of the listing
    // is optional, and the blocks below print just the parts that hold a value.
    const PackageListing listing = read_listing(device, caps);
    if (listing.units) {
        const Units& units = *listing.units;
        // Printed only for models whose DRAM unit is fixed, to show that the DRAM counter is
        // scaled by a different unit from the CPU counters.
        if (caps.fixed_dram_unit)
            std::printf("DRAM: Using %lf instead of %lf\n", units.dram_energy, units.cpu_energy);
        std::printf("\t\tPower units = %.3fW\n", units.power);
        std::printf("\t\tCPU Energy units = %.8fJ\n", units.cpu_energy);
        std::printf("\t\tDRAM Energy units = %.8fJ\n", units.dram_energy);
        std::printf("\t\tTime units = %.8fs\n", units.time);
        std::printf("\n");
    }
    if (listing.info) {
        std::printf("\t\tPackage thermal spec: %.3fW\n", listing.info->thermal_spec);
        std::printf("\t\tPackage minimum power: %.3fW\n", listing.info->minimum);
        std::printf("\t\tPackage maximum power: %.3fW\n", listing.info->maximum);
        std::printf("\t\tPackage maximum time window: %.6fs\n", listing.info->max_window);
    }
    if (listing.limits) {
        const PowerLimits& l = *listing.limits;
        std::printf("\t\tPackage power limits are %s\n", bit_text(l.locked, "locked", "unlocked"));
        // Both limits go through one format string. The pair supplies the number shown, so l.first
        // prints as #1 and l.second as #2.
        for (const auto& [number, limit] : {std::pair{1, l.first}, std::pair{2, l.second}})
            std::printf("\t\tPackage power limit #%d: %.3fW for %.6fs (%s, %s)\n", number, limit.watts, limit.window,
                        bit_text(limit.enabled, "enabled", "disabled"),
                        bit_text(limit.clamped, "clamped", "not_clamped"));
    }
    if (listing.package_throttled)
        std::printf("\tAccumulated Package Throttled Time : %.6fs\n", *listing.package_throttled);
    if (listing.pp0_throttled)
        std::printf("\tPowerPlane0 (core) Accumulated Throttled Time : %.6fs\n", *listing.pp0_throttled);
    // The core number only labels the two policy lines. The registers themselves were read through
    // the device the caller opened.
    if (listing.pp0_policy)
        std::printf("\tPowerPlane0 (core) for core %d policy: %d\n", core, *listing.pp0_policy);
    if (listing.pp1_policy)
        std::printf("\tPowerPlane1 (on-core GPU if avail) %d policy: %d\n", core, *listing.pp1_policy);
    // This test has to stay ahead of the return. After a failed read the units may be absent, and
    // dereferencing an empty optional is undefined; fail_msr does not come back.
    if (device.error())
        fail_msr(*device.error());
    return *listing.units;
}

// Callers get an open device or do not get control back, so they need no check of their own after
// the open. Errors from later register reads stay in the device, and callers must still test for
// those.
MsrDevice open_or_fail(int cpu)
{
    MsrDevice device = MsrDevice::open(cpu);
    if (device.error())
        fail_msr(*device.error());
    return device;
}

} // namespace

void fail_msr(const MsrError& error)
{
    // 127 stands for a failed read and for each open error other than ENXIO (status 2) and EIO
    // (status 3). Scripts can tell the causes apart by these values, so keep them in step with
    // msr.h.
    int status = 127;
    if (error.step == MsrError::Step::read) {
        std::fprintf(stderr, "rdmsr:pread: %s\n", std::strerror(error.error));
    } else if (error.error == ENXIO) {
        // The status tells the cause; the msr driver answers ENXIO for a CPU
        // that is not there and EIO for one without model-specific registers.
        std::fprintf(stderr, "rdmsr: No CPU %d\n", error.cpu);
        status = 2;
    } else if (error.error == EIO) {
        std::fprintf(stderr, "rdmsr: CPU %d doesn't support MSRs\n", error.cpu);
        status = 3;
    } else {
        std::fprintf(stderr, "rdmsr:open: %s\n", std::strerror(error.error));
        std::fprintf(stderr, "Trying to open %s\n", error.path.data());
        if (error.error == ENOENT)
            std::fputs("wattprobe: hint: no register device: load the msr driver (modprobe msr)\n", stderr);
        else if (error.error == EACCES || error.error == EPERM)
            std::fputs("wattprobe: hint: register devices need root or CAP_SYS_RAWIO; run wattprobe as root (sudo)\n",
                       stderr);
    }
    // The hint has to come before the exit. std::exit flushes stdout, so report lines printed
    // before the failure still reach the user, but control does not return to main.
    hint_if_virtual();
    std::exit(status);
}

int open_msr(int cpu)
{
    // release() hands the bare descriptor to the caller, who then has to close it.
    return open_or_fail(cpu).release();
}

std::int64_t read_msr(int fd, std::uint32_t which)
{
    // Only a descriptor is known here, so -1 fills the CPU field. The read branch of fail_msr does
    // not print that field.
    const MsrRead got = read_register(fd, -1, which);
    if (got.error)
        fail_msr(*got.error);
    return got.value;
}

// Each domain's line of the report, with its joules, in kDomains order.
constexpr std::array<const char*, kDomainCount> kEnergyLines{
    "\t\tPackage energy: %.6fJ\n",
    "\t\tPowerPlane0 (cores): %.6fJ\n",
    "\t\tPowerPlane1 (on-core GPU if avail): %.6f J\n",
    "\t\tDRAM: %.6fJ\n",
    "\t\tPSYS: %.6fJ\n",
};

ModelCaps model_caps(int model)
{
    const Model* row = find_model(model);
    return row != nullptr ? row->caps : ModelCaps{};
}

// Lists each package, samples its energy counters, sleeps a second, samples again and prints the
// differences in joules. It returns -1 only for a negative model; a register that cannot be opened
// or read ends the process through fail_msr instead.
int rapl_msr(int core, int model)
{
    std::puts("\nTrying /dev/msr interface to gather results\n");
    if (model < 0) {
        std::printf("\tUnsupported CPU model %d\n", model);
        return -1;
    }
    const ModelCaps caps = model_caps(model);
    // One list of package ids drives all three loops, and units and before are indexed by package
    // id. That is what pairs a package's second sample with its own first sample and units.
    const PackageIds packages = package_ids(package_map);

    std::array<Units, kMaxPackages> units{};
    std::array<EnergyCounts, kMaxPackages> before{};

    for (const int j : packages.ids()) {
        std::printf("\tListing paramaters for package #%d\n", j);
        // The slot value is the CPU through which the package's registers are read. With
        // package_map starting {0, 4}, package 1 goes through /dev/cpu/4/msr, whatever core was
        // asked for.
        MsrDevice device = open_or_fail(package_map[static_cast<std::size_t>(j)]);
        units[static_cast<std::size_t>(j)] = print_listing(device, core, caps);
    }
    std::printf("\n");

    // The first sample has a loop of its own, after all the listings, so that reading and printing
    // those registers does not fall inside the measured second.
    for (const int j : packages.ids()) {
        MsrDevice device = open_or_fail(package_map[static_cast<std::size_t>(j)]);
        before[static_cast<std::size_t>(j)] = read_energy_counts(device, caps);
        // An error here stops the run before the sleep, since a package without a complete first
        // sample could not be reported in full.
        if (device.error())
            fail_msr(*device.error());
    }

    std::puts("\n\tSleeping 1 second\n");
    meter::platform::sleep_seconds(1);

    // Second sample: each counter is reported as it was read, so a register
    // error ends the process after the lines already printed.
    for (const int j : packages.ids()) {
        MsrDevice device = open_or_fail(package_map[static_cast<std::size_t>(j)]);
        std::printf("\tPackage %d:\n", j);
        const EnergyCounts after = read_energy_counts(device, caps);
        const auto& first = before[static_cast<std::size_t>(j)];
        // d indexes kDomains, kEnergyLines and both samples alike, so their orders must agree.
        // Reordering one alone would print joules under the wrong domain's name.
        for (std::size_t d = 0; d < kDomains.size(); ++d) {
            // A domain needs both samples to give a difference. One that is missing from either
            // gets no line, rather than a false zero.
            if (!after[d] || !first[d])
                continue;
            // The unit depends on the domain as well as the package, because DRAM may count in a
            // different unit from the cores.
            const double unit = domain_unit(kDomains[d], units[static_cast<std::size_t>(j)]);
            std::printf(kEnergyLines[d], counter_joules(*first[d], *after[d], unit));
        }
        if (device.error())
            fail_msr(*device.error());
    }

    std::printf("\n");
    std::puts("Note: the energy measurements can overflow in 60s or so");
    std::puts("      so try to sample the counters more often than that.\n");
    return 0;
}

} // namespace wattprobe
