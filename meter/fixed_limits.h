// SPDX-License-Identifier: GPL-2.0-or-later
// The meter's fixed limits.
#pragma once

#include <cstddef>

namespace meter {

inline constexpr int kMaxPackages = 16;
inline constexpr int kMaxCpus = 1024;
inline constexpr int kSysfsSlots = 5;          // package zone + four sub-zones
inline constexpr int kPerfDomains = 5;
inline constexpr std::size_t kNameLen = 256;   // zone names and paths
inline constexpr std::size_t kLineLen = 8192;  // line buffers

} // namespace meter
