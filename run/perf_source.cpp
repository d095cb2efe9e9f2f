// SPDX-License-Identifier: GPL-2.0-or-later
// Energy from the kernel's power PMU through perf_event: one system-wide
// counter per package and event, opened once and read at every sample.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <linux/perf_event.h>

#include "meter/kernel_paths.h"
#include "meter/perf.h"
#include "run/sources.h"

namespace run {
namespace {

class PerfSource final : public Source {
public:
    struct Entry {
        std::size_t event;   // index into the PMU's events and a package's counters
        std::size_t package; // index into the counters: the machine's packages in id order
        std::uint64_t last = 0;
        bool ok = false;
        std::string unusable; // why the event's counts are no joules; empty when they are
    };

    const char* name() const override { return "perf"; }

    meter::PerfPmu pmu;
    std::vector<meter::EventCounters> counters; // by package, in id order

    void add(int package, std::size_t index, const meter::Domain& domain, std::string unusable = {})
    {
        channels_.emplace_back(package, domain);
        const std::size_t event = domain.perf_position;
        entries_.push_back({event, index, 0, false, std::move(unusable)});
    }
    // Why the package counters could not be read, for the failure report.
    std::string package_failure() const
    {
        for (std::size_t i = 0; i < entries_.size(); ++i)
            if (channels_[i].is_package() && !entries_[i].unusable.empty())
                return entries_[i].unusable;
        return "no energy-pkg counter could be read";
    }
    bool empty() const { return entries_.empty(); }

    void start() override
    {
        read_ok_.assign(entries_.size(), false);
        for (std::size_t i = 0; i < entries_.size(); ++i)
            read_ok_[i] = take(entries_[i]);
    }

    void advance(Step& step) override
    {
        step.assign(entries_.size(), {});
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            Entry& entry = entries_[i];
            const bool had = entry.ok;
            const std::uint64_t before = entry.last;
            read_ok_[i] = take(entry);
            if (!entry.unusable.empty()) {
                step[i].reason = entry.unusable;
            } else if (had && entry.ok) {
                // 64-bit counts: the difference is exact across any wrap.
                step[i].joules = static_cast<double>(entry.last - before) * pmu.events[entry.event].scale;
            } else {
                step[i].reason = "short read of the counter";
            }
        }
    }

private:
    bool take(Entry& entry)
    {
        if (!entry.unusable.empty())
            return false;
        const auto count = meter::read_count(counters[entry.package][entry.event]);
        entry.ok = count.has_value();
        if (count)
            entry.last = *count;
        return entry.ok;
    }

    std::vector<Entry> entries_;
};

const char* event_of_config(const meter::PerfPmu& pmu, std::int32_t config)
{
    for (std::size_t i = 0; i < pmu.events.size(); ++i)
        if (pmu.events[i].config == config)
            return meter::rapl_domain_names[i].data();
    return "?";
}

// The coarsest energy unit taken: RAPL's are 2^-ESU J, 61 uJ or finer in
// practice; a millijoule a count is far past that, and keeps any 64-bit
// count's joules finite.
constexpr double kMaxScale = 1e-3;

// Why an event's counts cannot be taken as joules: a scale that is missing,
// no positive finite number or coarser than kMaxScale, or a unit other than
// Joules. Empty when they can; nothing is assumed.
std::string unusable_event(const meter::PerfEvent& event, const char* name)
{
    const std::string file = std::string("events/") + name;
    const std::string prefix = std::string(name) + ": ";
    if (event.scale_errno != 0)
        return prefix + "no scale (" + file + ".scale: " + std::strerror(event.scale_errno) + ")";
    if (!event.scale_read)
        return prefix + "no scale (" + file + ".scale holds no number)";
    std::array<char, 64> scale{};
    std::snprintf(scale.data(), scale.size(), "%g", event.scale);
    if (!std::isfinite(event.scale) || event.scale <= 0.0)
        return prefix + "scale " + scale.data() + " is not a positive number";
    if (event.scale > kMaxScale)
        return prefix + "scale " + scale.data() + " is above 0.001 J a count: no RAPL counter counts that coarsely";
    if (event.unit_errno != 0)
        return prefix + "no unit (" + file + ".unit: " + std::strerror(event.unit_errno) + ")";
    if (std::strcmp(event.unit.data(), "Joules") != 0)
        return prefix + "unit is '" + event.unit.data() + "', not Joules";
    return {};
}

} // namespace

std::unique_ptr<Source> open_perf(const Machine& machine, Attempt& attempt)
{
    auto source = std::make_unique<PerfSource>();
    if (!meter::discover_pmu(source->pmu)) {
        const int error = errno;
        attempt.why = "no power PMU: " + std::string(meter::paths::pmu_type().data()) + ": " + std::strerror(error);
        attempt.fix = "a kernel whose perf_event has the RAPL power PMU for this processor";
        return nullptr;
    }
    // Only the events whose counts are joules are opened.
    std::array<std::string, meter::kPerfDomains> unusable;
    meter::PerfPmu usable = source->pmu;
    for (std::size_t i = 0; i < usable.events.size(); ++i) {
        if (usable.events[i].config == 0)
            continue;
        unusable[i] = unusable_event(usable.events[i], meter::rapl_domain_names[i].data());
        if (!unusable[i].empty())
            usable.events[i].config = 0;
    }
    // One counter per package, through its first CPU.
    std::vector<int> cpus;
    for (const auto& [id, package_cpus] : machine.packages)
        cpus.push_back(package_cpus.front());
    // The command inherits none of the counters.
    if (const auto failure = meter::open_package_counters(usable, cpus, source->counters, PERF_FLAG_FD_CLOEXEC)) {
        perf_refusal(event_of_config(source->pmu, failure->config), failure->cpu, failure->error, 0, attempt.why,
                     attempt.fix);
        return nullptr;
    }
    std::size_t index = 0;
    for (const auto& package : machine.packages) {
        const int id = package.first;
        // In the domains' order; psys is the platform's, kept once.
        for (const meter::Domain& domain : meter::kDomains) {
            if (meter::platform_wide(domain) && id != machine.lowest_package())
                continue;
            const std::size_t event = domain.perf_position;
            if (!unusable[event].empty())
                source->add(id, index, domain, unusable[event]);
            else if (source->counters[index][event].valid())
                source->add(id, index, domain);
        }
        ++index;
    }
    if (source->empty()) {
        attempt.why = machine.packages.empty() ? "no CPU package found under /sys/devices/system/cpu"
                                     : "the power PMU offers no energy event";
        return nullptr;
    }
    source->start();
    if (source->package_read())
        return source;
    attempt.why = source->package_failure();
    return nullptr;
}

} // namespace run
