// SPDX-License-Identifier: GPL-2.0-or-later
// A large machine made on the spot, for the tests of how start-up grows
// with the CPUs and the packages.
#pragma once

#include <string>

namespace test_kit {

// Lays out at `root` a Haswell-EP machine of `cpus` CPUs in `packages`
// packages of consecutive CPUs, as a kernel of today lists them (present,
// online, each CPU's package and core lists and ids), with a powercap zone
// and two sub-zones a package.
void make_machine(const std::string& root, int cpus, int packages);

} // namespace test_kit
