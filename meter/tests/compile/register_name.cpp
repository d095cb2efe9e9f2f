// SPDX-License-Identifier: GPL-2.0-or-later
// Compiled twice by the tests: with a register the catalogue names, and
// with MISSPELT defined, which must not compile.
#include "meter/catalogue.h"

#ifdef MISSPELT
constexpr std::uint32_t kAddress = meter::msr("MSR_PKG_ENERGY_STATUZ");
#else
constexpr std::uint32_t kAddress = meter::msr("MSR_PKG_ENERGY_STATUS");
#endif

static_assert(kAddress != 0);
