// SPDX-License-Identifier: GPL-2.0-or-later
// Machines made for the benchmarks: trees laid out like a filesystem root
// in TMPDIR, of a given number of CPUs in blocks by package, each package
// with a powercap zone and two sub-zones. Made once per size and removed
// when the benchmark program ends.
#pragma once

#include <string>
#include <vector>

namespace bench {

struct Machine {
    std::string root;
    std::vector<std::string> topology_files; // host paths
};

// A Haswell-EP machine of `cpus` CPUs in `packages` packages.
const Machine& machine(int cpus, int packages);

} // namespace bench
