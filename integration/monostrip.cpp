// SPDX-License-Identifier: GPL-2.0-or-later
// monostrip: pi by a rectangle-rule sum of 4 * sqrt(1 - x^2) over [0, 1] in
// one thread, with a single-precision count, index test and running sum.
#include <cstdint>
#include <cstdio>
#include <limits>

#include "integration/count_arg.h"
#include "common/elapsed.h"
#include "common/finish_stdout.h"
#include "integration/integrand.h"

// A count of 0 gives an infinite width, which no rectangle ever uses.
static_assert(std::numeric_limits<double>::is_iec559);

namespace {

constexpr double a = 0.0;
constexpr double b = 1.0;

int run(int argc, char** argv)
{
    common::clear_elapsed();
    if (argc < 2) {
        std::puts("Please specify the iterations");
        return -1;
    }

    const auto count = integration::readCount(argv[1]);
    if (!count || !integration::fitsSinglePrecisionIndex(*count)) {
        std::fputs("monostrip: the rectangle count must lie between -2147483648 and 2147483583:"
                   " in single precision it must stay below 2^31\n",
                   stderr);
        return -1;
    }
    const float n = static_cast<float>(*count);
    const double h = (b - a) / static_cast<double>(n);
    float sum = 0;

    common::stamp_now(common::tv1);
    // The samples start one step left of the interval, at a - h.
    for (std::int32_t i = 0; static_cast<float>(i) <= n - 1.0F; ++i) {
        const double term = integration::func(static_cast<double>(i - 1) * h + a) * h;
        sum = static_cast<float>(static_cast<double>(sum) + term);
    }
    const float result = 4.0F * sum;
    common::stamp_now(common::tv2);

    std::printf("Computed Sum for Rectangular Decomposition: %f\n", static_cast<double>(result));
    common::report_elapsed();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    return common::finish_stdout("monostrip", run(argc, argv));
}
