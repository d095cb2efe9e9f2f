// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/support/msr_reader.h"

#include <cstddef>

#include "meter/wattprobe/meter.h"
#include "meter/platform.h"

namespace test_kit {

Outcome run_reader(const ReaderRun& run)
{
    return try_run_in_child("", [&run] {
        meter::platform::reset();
        meter::platform::set_layers(run.layers);
        fakes::install_msr();
        front_layers_at_sleep(run.after_layers);

        // Clearing every slot first leaves -1 wherever package_cpus has no entry: {0, 8} fills
        // slots 0 and 1 and brings total_packages to 2.
        wattprobe::package_map.fill(-1);
        wattprobe::total_packages = 0;
        for (const int cpu : run.package_cpus)
            wattprobe::package_map[static_cast<std::size_t>(wattprobe::total_packages++)] = cpu;
        // Taken after the loop has finished counting, so the reader sees as many cores as
        // packages.
        wattprobe::total_cores = wattprobe::total_packages;
        return wattprobe::rapl_msr(run.core, run.model);
    });
}

} // namespace test_kit
