// SPDX-License-Identifier: GPL-2.0-or-later
// wattprobe's own code on a machine made of fixture layers: the sleep
// between its samples, where the counters move, and its main called there.
// What the replay needs to serve a capture besides the register and perf
// fakes; the tests' runner (tests/support/runner.h) builds on it.
#pragma once

#include <string>
#include <vector>

namespace fakes {

// Everything a descriptor holds, read from its start.
std::string read_all(int fd);

// Makes the reader's sleep put `after_roots` (absolute) in front of the
// current layers: the sleep between the samples is where counters move.
void front_layers_at_sleep(std::vector<std::string> after_roots);

// Calls wattprobe's main with `args` (argv[1..]; argv[0] is "wattprobe") over
// the platform seam as it is set up: the layers, fakes and sleep hook.
int wattprobe_main(std::vector<std::string> args);

} // namespace fakes
