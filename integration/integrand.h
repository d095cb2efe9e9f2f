// SPDX-License-Identifier: GPL-2.0-or-later
// The integrand that monostrip and multistrip sum over [0, 1].
#pragma once

#include <cmath>

namespace integration {

// Height of the unit quarter circle at x; not a number for |x| > 1.
// Defined here, not in a library, so that both summation loops inline it.
inline double func(double x)
{
    return std::sqrt(1 - std::pow(x, 2));
}

} // namespace integration
