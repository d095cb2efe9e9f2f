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

namespace laptop {
inline constexpr const char* kZones = "machines/pcp-denki-thinkpad-l480";
inline constexpr const char* kProcessor = "machines/pepc-core-i7-7500u-kbl";
inline constexpr const char* kRegisters = "msr/kaby-lake-7500u";
inline constexpr const char* kZonesAfter = "made/l480-after";
inline constexpr const char* kRegistersAfter = "msr/kaby-lake-7500u-after";
} // namespace laptop

// The processor alone: CPUs, topology and cpuinfo, nothing that measures.
inline std::vector<std::string> laptop_processor_layers()
{
    return {laptop::kProcessor};
}

// The powercap zones over the processor.
inline std::vector<std::string> laptop_layers()
{
    return {laptop::kZones, laptop::kProcessor};
}

// The zones' counters at the second sample, put in front of laptop_layers().
inline std::vector<std::string> laptop_after_layers()
{
    return {laptop::kZonesAfter};
}

// The register tables over laptop_layers().
inline std::vector<std::string> laptop_msr_layers()
{
    return {laptop::kRegisters, laptop::kZones, laptop::kProcessor};
}

// The registers' counters at the second sample, put in front of laptop_msr_layers().
inline std::vector<std::string> laptop_msr_after_layers()
{
    return {laptop::kRegistersAfter};
}

} // namespace test_kit
