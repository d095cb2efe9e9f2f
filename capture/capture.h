// SPDX-License-Identifier: GPL-2.0-or-later
// wattprobe-capture: copies what wattprobe reads on this machine into a
// directory, so that a bug report carries the machine with it.
//
// DIR/root      a tree laid out like a filesystem root: proc/cpuinfo, the CPU
//               topology, the powercap zones, the power PMU's files, the
//               perf_event_paranoid level, and per CPU a register table at
//               dev/cpu/N/msr (the table the register fakes read, since the
//               driver's file cannot be copied: 0x610 and 0x611 overlap);
// DIR/after     the energy counters read again one second later;
// DIR/perf-counters  what opening each system-wide energy counter gave;
// DIR/CAPTURE.txt    what was read, and what could not be and why.
//
// Everything is read through the meter's platform seam, so tests can take a
// capture of a fixture machine; everything is written beneath DIR only.
#pragma once

namespace capture {

// Name of the table of perf_event answers beside root/ and after/.
inline constexpr const char* kPerfCounters = "perf-counters";

// Captures the machine into `dir` (absent or an empty directory): 0 when the
// capture was written, -1 (with a message on standard error) when not.
int capture_machine(const char* dir);

// The program: "wattprobe-capture [-h] DIR"; exit status 0, or 1.
int capture_main(int argc, char** argv);

} // namespace capture
