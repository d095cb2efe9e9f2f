// SPDX-License-Identifier: GPL-2.0-or-later
// Energy from the kernel's RAPL zones under /sys/class/powercap.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include <fcntl.h>

#include "meter/kernel_paths.h"
#include "meter/platform.h"
#include "meter/powercap.h"
#include "run/sources.h"

namespace run {
namespace {

class PowercapSource final : public Source {
public:
    // What each sample reads of a zone, kept apart from the zone itself
    // (names and paths, hundreds of bytes): a sample walks these alone.
    struct Entry {
        meter::platform::Fd counter; // kept open from the first sample on
        meter::CounterRead last;
        bool range_read = false;     // max_energy_range_uj, read at the first step back
        std::string counter_path;    // energy_uj beneath the powercap directory
    };

    // `dir`, the powercap directory, is kept: a counter is opened again
    // beneath it.
    explicit PowercapSource(meter::platform::Dir dir) : dir_(std::move(dir)) {}

    const char* name() const override { return "powercap"; }
    const meter::platform::Dir& dir() const { return dir_; }

    // Room for `zones` zones, known once every zone directory is listed.
    void reserve(std::size_t zones)
    {
        channels_.reserve(zones);
        zones_.reserve(zones);
        entries_.reserve(zones);
    }
    void add(ZonePlace place, const meter::Zone& zone)
    {
        if (const meter::Domain* domain = meter::zone_domain(zone.name.data()))
            channels_.emplace_back(place.package, *domain, place.die);
        else
            channels_.emplace_back(place.package, zone.name.data(), place.die);
        const std::size_t prefix = std::strlen(meter::paths::kPowercapDir) + 1;
        zones_.push_back(zone);
        entries_.emplace_back();
        entries_.back().counter_path.assign(zone.energy_path.data() + prefix);
    }
    bool empty() const { return entries_.empty(); }
    const std::vector<Entry>& entries() const { return entries_; }
    const std::vector<meter::Zone>& zones() const { return zones_; }

    void start() override
    {
        read_ok_.assign(entries_.size(), false);
        sample_clock();
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            entries_[i].last = read(entries_[i]);
            read_ok_[i] = entries_[i].last.ok;
        }
    }

    void advance(Step& step) override
    {
        step.assign(entries_.size(), {});
        const double max_joules = max_step_joules(kDomainMaxWatts, sample_clock());
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            Entry& entry = entries_[i];
            const meter::CounterRead now = read(entry);
            read_ok_[i] = now.ok;
            // Only a counter that went back needs its range, to tell a wrap:
            // read once, then, rather than for every zone at start-up.
            if (!entry.range_read && now.ok && entry.last.ok && now.uj < entry.last.uj) {
                meter::read_zone_range(dir_, zones_[i]);
                entry.range_read = true;
            }
            const meter::Energy energy = meter::zone_step_energy(zones_[i], entry.last, now, max_joules, step[i].reset);
            step[i].joules = energy.joules;
            if (!energy.joules) {
                const int error = now.open_errno != 0 ? now.open_errno : entry.last.open_errno;
                step[i].reason = error != 0 ? std::strerror(error) : energy.reason;
            }
            entry.last = now;
        }
    }

private:
    // A counter through its kept descriptor, one pread. A read that fails
    // (the zone was removed, its device is gone) or finds no counter drops
    // the descriptor, and the file is opened again at once.
    meter::CounterRead read(Entry& entry)
    {
        if (entry.counter.valid()) {
            const meter::CounterRead kept = meter::read_counter_at(entry.counter.get());
            if (kept.ok)
                return kept;
            entry.counter = meter::platform::Fd{};
        }
        meter::CounterRead fresh;
        const int fd = meter::platform::openat(dir_, entry.counter_path.c_str(), O_RDONLY);
        if (fd < 0) {
            fresh.open_errno = errno;
            return fresh;
        }
        entry.counter = meter::platform::Fd(fd);
        fresh = meter::read_counter_at(fd);
        if (!fresh.ok)
            entry.counter = meter::platform::Fd{};
        return fresh;
    }

    meter::platform::Dir dir_;
    std::vector<meter::Zone> zones_; // by channel, as entries_
    std::vector<Entry> entries_;
};

// The package (and die) a top-level zone belongs to, from its name, not
// from its directory's number: package-N names it; psys and any other zone
// go with the lowest package, as the machine has one of them.
ZonePlace zone_package(const char* zone_name, const Machine& machine)
{
    if (const auto place = zone_place(zone_name))
        return *place;
    return {machine.lowest_package(), -1};
}

// The zone directories in `dir` (beneath the powercap directory, "" for
// itself) named `prefix` and a hexadecimal number
// (intel-rapl:N, or intel-rapl:N:M beneath zone N), in number order: the
// kernel's numbering may have gaps, and the names sort a before 10.
bool list_zones(const meter::platform::Dir& powercap, const std::string& dir, const std::string& prefix,
                std::vector<std::string>& zones)
{
    std::vector<std::string> names;
    if (!meter::platform::list_dir_at(powercap, dir.empty() ? "." : dir.c_str(), names))
        return false;
    std::vector<std::pair<unsigned long long, std::string>> numbered;
    for (std::string& name : names) {
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0)
            continue;
        const char* digits = name.c_str() + prefix.size();
        if (!std::all_of(digits, name.c_str() + name.size(),
                         [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }))
            continue;
        numbered.emplace_back(std::strtoull(digits, nullptr, 16), std::move(name));
    }
    std::sort(numbered.begin(), numbered.end());
    zones.clear();
    const std::string above = std::string(meter::paths::kPowercapDir) + "/" + (dir.empty() ? "" : dir + "/");
    for (auto& [number, name] : numbered)
        zones.push_back(above + name);
    return true;
}

// Why a zone's name could not be read.
std::string unreadable_name(const std::string& zone_dir, const meter::Zone& zone)
{
    return std::string(meter::paths::zone_file(zone_dir.c_str(), "name").data()) + ": " +
           std::strerror(zone.name_errno);
}

} // namespace

std::unique_ptr<Source> open_powercap(const Machine& machine, Attempt& attempt)
{
    // The directory is opened once: every zone is set up, and every counter
    // opened, beneath it.
    auto source = std::make_unique<PowercapSource>(meter::platform::open_dir(meter::paths::kPowercapDir));
    std::vector<std::string> tops;
    if (!list_zones(source->dir(), "", meter::paths::kZonePrefix, tops))
        attempt.why = std::string(meter::paths::kPowercapDir) + ": " + std::strerror(errno);
    else if (tops.empty())
        attempt.why = "no zone under " + std::string(meter::paths::kPowercapDir);
    // Every zone directory listed first: the zones are then set up in room
    // made for all of them at once.
    std::vector<std::vector<std::string>> subs(tops.size());
    std::size_t count = tops.size();
    for (std::size_t t = 0; t < tops.size(); ++t) {
        const std::string top_name = tops[t].substr(tops[t].rfind('/') + 1);
        if (!list_zones(source->dir(), top_name, top_name + ":", subs[t]))
            subs[t].clear(); // a zone with no sub-zones
        count += subs[t].size();
    }
    source->reserve(count);
    std::vector<const char*> sub_dirs;
    std::vector<meter::Zone> sub_zones;
    for (std::size_t t = 0; t < tops.size(); ++t) {
        const std::string& dir = tops[t];
        sub_dirs.clear();
        for (const std::string& sub_dir : subs[t])
            sub_dirs.push_back(sub_dir.c_str());
        meter::Zone top;
        sub_zones.assign(subs[t].size(), meter::Zone{});
        if (!meter::set_up_zone_tree(source->dir(), dir.c_str(), sub_dirs, top, sub_zones,
                                     meter::ZoneRange::when_needed)) {
            attempt.why = unreadable_name(dir, top);
            source->add_note(attempt.why + ": that zone is not measured");
            continue;
        }
        const ZonePlace place = zone_package(top.name.data(), machine);
        source->add(place, top);
        for (std::size_t i = 0; i < subs[t].size(); ++i) {
            if (sub_zones[i].valid)
                source->add(place, sub_zones[i]);
            else
                source->add_note(unreadable_name(subs[t][i], sub_zones[i]) + ": that zone is not measured");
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
    for (std::size_t i = 0; i < source->entries().size(); ++i) {
        if (!source->channels()[i].is_package())
            continue;
        const auto& entry = source->entries()[i];
        const int error = entry.last.open_errno;
        attempt.why = std::string(source->zones()[i].energy_path.data()) + ": " +
                      (error != 0 ? std::strerror(error) : "holds no counter");
        if (error == EACCES || error == EPERM)
            attempt.fix = "run as root: energy_uj is readable by root only since Linux 5.10";
        break;
    }
    return nullptr;
}

} // namespace run
