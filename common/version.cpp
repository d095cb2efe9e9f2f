// SPDX-License-Identifier: GPL-2.0-or-later
#include "version.h"

#include <cstdio>

#include "build_source.h" // generated at every build: WATTPROBE_SOURCE

namespace build_info {

const char* version()
{
    return WATTPROBE_VERSION;
}

const char* source()
{
    return WATTPROBE_SOURCE;
}

void print_version(const char* program)
{
    std::printf("%s (wattprobe kit) %s\nsource: %s\n", program, version(), source());
}

} // namespace build_info
