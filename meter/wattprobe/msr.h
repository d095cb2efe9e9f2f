// SPDX-License-Identifier: GPL-2.0-or-later
// Register access as wattprobe does it: a failure ends the process with a
// status that names its cause.
#pragma once

#include <cstdint>

#include "meter/catalogue.h"
#include "meter/msr_device.h"

namespace wattprobe {

// Opens /dev/cpu/<cpu>/msr read-only; ends the process with status 2 (ENXIO),
// 3 (EIO) or 127 (anything else) when it cannot.
int open_msr(int cpu);

// The 64-bit register at offset `which`; ends the process with status 127
// unless exactly 8 bytes were read.
std::int64_t read_msr(int fd, std::uint32_t which);

// Capabilities of a family-6 model number; all false for unlisted models.
meter::ModelCaps model_caps(int model);

// Prints what failed, as the msr tools do, and ends the process.
[[noreturn]] void fail_msr(const meter::MsrError& error);

} // namespace wattprobe
