// SPDX-License-Identifier: GPL-2.0-or-later
// The laptop most tests measure: a ThinkPad L480 (Kaby Lake R) with its
// powercap zones, its processor identified by a Kaby Lake U of the same
// model number (142), and the register tables of that processor. Layers
// are named relative to tests/fixtures, the first holding a path winning,
// as every harness takes them. wattprobe-replay ships the same machine
// (replay/CMakeLists.txt, "laptop").
#pragma once

#include <string>
#include <vector>

namespace test_kit {

inline constexpr const char* kLaptopZones = "machines/pcp-denki-thinkpad-l480";
inline constexpr const char* kLaptopProcessor = "machines/pepc-core-i7-7500u-kbl";
inline constexpr const char* kLaptopRegisters = "msr/kaby-lake-7500u";
inline constexpr const char* kLaptopZonesAfter = "made/l480-after";
inline constexpr const char* kLaptopRegistersAfter = "msr/kaby-lake-7500u-after";

// The processor alone: CPUs, topology and cpuinfo, nothing that measures.
inline std::vector<std::string> laptop_processor_layers()
{
    return {kLaptopProcessor};
}

// The powercap zones over the processor.
inline std::vector<std::string> laptop_layers()
{
    return {kLaptopZones, kLaptopProcessor};
}

// The zones' counters at the second sample, put in front of laptop_layers().
inline std::vector<std::string> laptop_after_layers()
{
    return {kLaptopZonesAfter};
}

// The register tables over laptop_layers().
inline std::vector<std::string> laptop_msr_layers()
{
    return {kLaptopRegisters, kLaptopZones, kLaptopProcessor};
}

// The registers' counters at the second sample, put in front of laptop_msr_layers().
inline std::vector<std::string> laptop_msr_after_layers()
{
    return {kLaptopRegistersAfter};
}

} // namespace test_kit
