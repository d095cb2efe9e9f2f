// SPDX-License-Identifier: GPL-2.0-or-later
// The perf-event reader as wattprobe prints it: the power PMU's events as
// discovered, one second of each system-wide counter, the permission advice.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "meter/kernel_paths.h"
#include "meter/wattprobe/meter.h"
#include "meter/perf.h"
#include "meter/platform.h"

namespace wattprobe {

using meter::Energy;
using meter::PackageIds;
using meter::PackageMap;
using meter::Paranoid;
using meter::PerfCounters;
using meter::PerfEvent;
using meter::PerfPmu;
using meter::discover_pmu;
using meter::open_counters;
using meter::package_ids;
using meter::perf_domain;
using meter::read_paranoid;
namespace paths = meter::paths;

namespace {

constexpr int kParanoidUnknown = 500; // shown when the level cannot be read

// Prints one line for each event found, with scale and unit left out when they were not read. The
// index i also selects the event's name through perf_domain, so the events must stay in domain
// order.
void print_discovery(const PerfPmu& pmu)
{
    for (std::size_t i = 0; i < pmu.events.size(); ++i) {
        const PerfEvent& event = pmu.events[i];
        if (!event.found)
            continue;
        std::printf("\tEvent=%s Config=%d ", perf_domain(i).perf_event, event.config);
        if (event.scale_read)
            std::printf("scale=%g ", event.scale);
        if (event.unit[0] != '\0')
            std::printf("units=%s ", event.unit.data());
        std::printf("\n");
    }
}

// System-wide counters need CAP_PERFMON or a paranoid level of 0 or lower.
void report_permission_denied()
{
    const Paranoid paranoid = read_paranoid();
    // Only this failure to open the file goes to standard error. The advice that follows is part
    // of the report on standard output.
    if (paranoid.open_errno != 0)
        std::fprintf(stderr, "Error! could not open %s %s\n", paths::kParanoid, std::strerror(paranoid.open_errno));
    const int level = paranoid.level.value_or(kParanoidUnknown);
    if (level > 0) {
        std::printf("\t%s is %d\n", paths::kParanoid, level);
        std::puts("\tThe value must be 0 or lower to read system-wide RAPL values");
    }
    std::puts("\tPermission denied; run as root or adjust paranoid value\n");
}

} // namespace

// Returns 0 once the counters have been printed, or -1 when there is no usable PMU or a counter
// cannot be opened. On -1 wattprobe_main goes on to the MSR reader, so neither failure ends the
// process here.
int rapl_perf()
{
    std::puts("\nTrying perf_event interface to gather results\n");

    PerfPmu pmu;
    if (!discover_pmu(pmu)) {
        std::puts("\tNo perf_event rapl support found (requires Linux 3.14)");
        std::puts("\tFalling back to raw msr support\n");
        return -1;
    }
    print_discovery(pmu);

    // Owned here: a failed open closes the counters opened before it.
    PerfCounters counters{};
    // The map comes from the globals that detect_packages fills, so that call must have been made
    // first.
    const PackageMap map = current_packages();
    if (const auto failure = open_counters(pmu, map, counters)) {
        // EACCES gets the paranoid-level advice. Any other error is reported with the CPU and
        // event config that failed, since permissions may have nothing to do with it.
        if (failure->error != EACCES)
            std::printf("\terror opening core %d config %d: %s\n\n", failure->cpu, failure->config,
                        std::strerror(failure->error));
        else
            report_permission_denied();
        return -1;
    }

    std::puts("\n\tSleeping 1 second\n");
    meter::platform::sleep_seconds(1);

    // The ids come from the same map the counters were opened with, so j is a valid second index
    // into counters; the first index is the event.
    const PackageIds packages = package_ids(map.cpu_of);
    for (const int j : packages.ids()) {
        std::printf("\tPackage %d:\n", j);
        for (std::size_t i = 0; i < pmu.events.size(); ++i) {
            auto& counter = counters[i][static_cast<std::size_t>(j)];
            // A pair of event and package without an open counter gets no line. One that is open
            // but yields no joules is printed as unavailable.
            if (!counter.valid())
                continue;
            // Nothing was read before the sleep, so this single reading is the figure reported,
            // with no earlier sample to subtract as in the MSR reader.
            const Energy energy = read_counter(counter, pmu.events[i]);
            const char* name = perf_domain(i).perf_event;
            if (energy.joules)
                std::printf("\t\t%s Energy Consumed: %lf %s\n", name, *energy.joules, pmu.events[i].unit.data());
            else
                std::printf("\t\t%s Energy Consumed: unavailable\n", name);
        }
    }
    std::printf("\n");
    return 0;
}

} // namespace wattprobe
