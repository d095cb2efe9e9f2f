// SPDX-License-Identifier: GPL-2.0-or-later
// Energy from the kernel's RAPL zones under /sys/class/powercap.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kernel_paths.h"
#include "platform.h"
#include "powercap.h"
#include "sources.h"

namespace run {
namespace {

// Top-level zones: one per package, and psys beside them on machines that
// have it.
constexpr int kMaxTopZones = meter::kMaxPackages + 1;

class PowercapSource final : public Source {
public:
    struct Entry {
        meter::Zone zone;
        meter::CounterRead last;
        double max_watts; // 4x the zone's own limit where the kernel gives one
    };

    const char* name() const override { return "powercap"; }

    void add(int package, const meter::Zone& zone)
    {
        channels_.push_back({package, zone_domain(zone.name.data())});
        const std::int64_t limit_uw = meter::read_max_power_uw(zone);
        entries_.push_back({zone, {}, limit_uw > 0 ? 4.0 * static_cast<double>(limit_uw) / 1e6 : kDomainMaxWatts});
    }
    bool empty() const { return entries_.empty(); }
    const std::vector<Entry>& entries() const { return entries_; }

    void start() override
    {
        read_ok_.assign(entries_.size(), false);
        sample_clock();
        const platform::Dir dir = platform::open_dir(meter::paths::kPowercapDir);
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            entries_[i].last = meter::read_zone_counter(dir, entries_[i].zone);
            read_ok_[i] = entries_[i].last.ok;
        }
    }

    void advance(Step& step) override
    {
        step.assign(entries_.size(), {});
        const std::int64_t ns = sample_clock();
        // One directory descriptor per sample, as the powercap reader's own samples do.
        const platform::Dir dir = platform::open_dir(meter::paths::kPowercapDir);
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            Entry& entry = entries_[i];
            const meter::CounterRead now = meter::read_zone_counter(dir, entry.zone);
            read_ok_[i] = now.ok;
            const meter::Energy energy = meter::zone_step_energy(
                entry.zone, entry.last, now, max_step_joules(entry.max_watts, ns), step[i].reset);
            step[i].joules = energy.joules;
            if (!energy.joules) {
                const int error = now.open_errno != 0 ? now.open_errno : entry.last.open_errno;
                step[i].reason = error != 0 ? std::strerror(error) : energy.reason;
            }
            entry.last = now;
        }
    }

private:
    std::vector<Entry> entries_;
};

// The package a top-level zone belongs to: package-N names it; psys and
// any other zone go with the lowest package, as the machine has one of them.
int zone_package(const char* zone_name, const Machine& machine)
{
    int id = 0;
    int end = 0;
    if (std::sscanf(zone_name, "package-%d%n", &id, &end) == 1 && end > 0)
        return id;
    const meter::PackageIds ids = meter::package_ids(machine.map.cpu_of);
    return ids.count > 0 ? ids.slot[0] : 0;
}

} // namespace

std::unique_ptr<Source> open_powercap(const Machine& machine, Attempt& attempt)
{
    auto source = std::make_unique<PowercapSource>();
    for (int j = 0; j < kMaxTopZones; ++j) {
        const meter::paths::Path dir = meter::paths::zone_dir(j);
        meter::Zone top;
        if (!meter::set_up_zone(top, dir.data())) {
            if (j == 0)
                attempt.why = std::string(meter::paths::zone_file(dir.data(), "name").data()) + ": " +
                              std::strerror(errno);
            break; // the kernel numbers its zones densely
        }
        const int package = zone_package(top.name.data(), machine);
        source->add(package, top);
        for (int i = 0; i < meter::kSysfsSlots - 1; ++i) {
            meter::Zone sub;
            if (meter::set_up_zone(sub, meter::paths::subzone_dir(j, i).data()))
                source->add(package, sub);
        }
    }
    if (source->empty()) {
        attempt.fix = "a kernel with the RAPL powercap driver (intel_rapl_msr, which serves AMD processors too)";
        return nullptr;
    }
    source->start();
    if (source->package_read())
        return source;
    // The zones are there but their counters are not readable.
    attempt.why = "no zone named package-N under " + std::string(meter::paths::kPowercapDir);
    for (const auto& entry : source->entries()) {
        if (zone_domain(entry.zone.name.data()) != "package")
            continue;
        const int error = entry.last.open_errno;
        attempt.why = std::string(entry.zone.energy_path.data()) + ": " +
                      (error != 0 ? std::strerror(error) : "holds no counter");
        if (error == EACCES || error == EPERM)
            attempt.fix = "run as root: energy_uj is readable by root only since Linux 5.10";
        break;
    }
    return nullptr;
}

} // namespace run
