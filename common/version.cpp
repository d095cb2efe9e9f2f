// SPDX-License-Identifier: GPL-2.0-or-later
#include "common/version.h"

#include <cstdio>

#include "build_source.h" // generated at every build: WATTPROBE_SOURCE

namespace common {

const char* version()
{
    return WATTPROBE_VERSION;
}

const char* source_commit()
{
    return WATTPROBE_SOURCE;
}

void print_version(const char* program)
{
    std::printf("%s (wattprobe kit) %s\nsource: %s\n", program, version(), source_commit());
}

} // namespace common
