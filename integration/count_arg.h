// SPDX-License-Identifier: GPL-2.0-or-later
// Command-line counts read as atoi reads them, without its undefined
// behaviour on text beyond the 32-bit range.
#pragma once

#include <cstdint>
#include <optional>

namespace integration {

// Optional leading white space, an optional sign, then decimal digits up to
// the first other character; text without digits reads as 0. Empty when the
// digits' value lies outside the signed 32-bit range.
std::optional<std::int32_t> readCount(const char* text);

// monostrip holds its count in single precision and tests a 32-bit index
// against it: once the count rounds to 2^31 no index can end the loop.
// True for the counts whose single-precision value stays below 2^31.
bool fitsSinglePrecisionIndex(std::int32_t count);

} // namespace integration
