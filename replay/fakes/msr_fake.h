// SPDX-License-Identifier: GPL-2.0-or-later
// A register device for tests: /dev/cpu/N/msr served from a table.
//
// A plain file cannot stand in for the msr driver: the driver answers an
// 8-byte pread at the register's number with that register, and 0x610 and
// 0x611 are one byte apart, so their values would overlap in a file. Each
// fixture layer may instead hold dev/cpu/N/msr as a text table:
//
//     # comment                 everything after '#' is ignored
//     0x606 0x000a0e03          register and its value (any strtoull base-0 number)
//     0x611 EIO                 a pread of this register fails with that errno
//     0x611 short 4             a pread of this register returns only 4 bytes
//     open ENXIO                opening this device fails with that errno
//
// Errno names: ENXIO, EIO, EACCES, ENOENT, EPERM, EINVAL, EBUSY. A register the
// table lacks answers EIO, as the driver does. Tables are merged across the
// layers, the first layer naming a register (or `open`) winning, so a layer
// above a machine holds only what differs: the runner's after-layers
// carry the counters of the second sample, other layers a scripted error.
// The table is read when the device is opened, and read again when a device
// kept open is read after the layers changed (wattprobe opens afresh for
// every pass; wattprobe-run keeps its devices open for the whole run). A CPU with no table in any layer has no device node (ENOENT).
// The parser and the read's answer live in msr_table.h, shared with the FUSE
// device (tests/support/msrfs) that serves the same fixtures through the kernel.
// Installed with wattprobe-replay, which serves a capture's tables with it.
#pragma once

#include <cstdint>
#include <functional>

#include "replay/fakes/msr_table.h"

namespace fakes {

// Replaces open, pread and close of the platform seam for /dev/cpu/N/msr;
// every other path and descriptor goes on to the calls installed before
// (the real ones by default). Fake descriptors start at 1000, clear of stdio.
void install_msr();

// What a register of `cpu` holds at this read, given the value its table
// holds: the replay's counters move on with time. Unset, the table's value
// is read.
using RegisterNow = std::function<std::uint64_t(int cpu, std::uint32_t address, std::uint64_t table_value)>;
// install_msr, with each value read passed through `now`.
void install_msr_with(RegisterNow now);

// The table of `path` (/dev/cpu/N/msr) merged over the current layers, as
// an open of it reads it; false when no layer holds one. A table that
// cannot be read is refused through the seam.
bool load_msr_device(const char* path, MsrDevice& dev);

} // namespace fakes
