// SPDX-License-Identifier: GPL-2.0-or-later
// The processor as /proc/cpuinfo describes its first CPU: vendor, family
// and model, for the programs that measure AMD processors too. (wattprobe
// itself identifies Intel processors only; both read through the scanner
// of cpuinfo.h.)
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "meter/catalogue.h"
#include "meter/fixed_limits.h"

namespace meter {

struct Processor {
    using Vendor = meter::Vendor;
    bool read = false;                  // /proc/cpuinfo could be opened
    Vendor vendor = Vendor::unknown;    // unknown: no vendor line
    std::array<char, kNameLen> vendor_id{};
    std::optional<int> family;          // "cpu family", decimal
    std::optional<int> model;           // "model", decimal
    const Model* intel_row = nullptr;   // the catalogue's row of an Intel family-6 model
    bool hypervisor = false;            // "hypervisor" among the flags: a virtual machine
};

// Said by every program that gives up measuring on a virtual machine.
inline constexpr const char* kVirtualMachineHint =
    "this machine is virtual, and virtual machines do not expose the processor's energy counters: "
    "measure on the host, or replay a captured machine (wattprobe-replay laptop)";
// The same hint from another program: `replay` is the command that runs
// that program on a shipped machine, in place of wattprobe's.
std::string virtual_machine_hint(std::string_view replay);

// Reads the lines of the first CPU (up to its blank line, or a NUL). Every
// CPU of a machine is of one kind, so the first tells them all. A line
// longer than the scanner's line buffer is read as far as the buffer takes
// it.
Processor describe_processor();

// "Intel family 6 model 60", "AMD family 19h model 17", ... for reports.
std::array<char, kNameLen> processor_text(const Processor& cpu);

} // namespace meter
