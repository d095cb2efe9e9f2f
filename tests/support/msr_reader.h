// SPDX-License-Identifier: GPL-2.0-or-later
// The register reader alone, over the register fake: for models that the
// start-up never passes and for decoding checks against other tools.
#pragma once

#include <string>
#include <vector>

#include "replay/fakes/msr_fake.h"
#include "tests/support/runner.h"

namespace test_kit {

// Runs wattprobe::rapl_msr(core, model) alone in a forked child, with the
// package map holding `package_cpus` (slot j -> CPU), the fake installed over
// `layers`, and `after_layers` put in front at the sleep. It sets
// wattprobe's globals, hence the child.
struct ReaderRun {
    int core = 0;
    int model = 0;
    std::vector<int> package_cpus;
    std::vector<std::string> layers;       // absolute roots, first wins
    std::vector<std::string> after_layers; // absolute roots
};
Outcome run_reader(const ReaderRun& run);

} // namespace test_kit
