// SPDX-License-Identifier: GPL-2.0-or-later
// wattprobe-run: measures the energy the processor packages use while a
// command runs.
#pragma once

namespace run {

// The whole program, from the options to the exit status; callable in
// process, so tests and tools run it over fixture trees through the
// platform seam.
int run_main(int argc, char** argv);

} // namespace run
