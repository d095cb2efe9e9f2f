// SPDX-License-Identifier: GPL-2.0-or-later
// monostrip end to end: the sums its single-precision loop prints, its usage
// line and the counts it refuses.
#include <gtest/gtest.h>

#include "integration/tests/strip_case.h"

namespace {

using integration_test::Case;
using integration_test::Shows;

const Case kCases[] = {
    {"one_rectangle_at_minus_one", {"1"}, Shows::report, "0\\.000000"},
    {"two", {"2"}, Shows::report, "3\\.732051"},
    {"hundred", {"100"}, Shows::report, "3\\.194771"},
    {"million", {"1000000"}, Shows::report, "3\\.140741"},
    {"zero", {"0"}, Shows::report, "0\\.000000"},
    {"negative", {"-5"}, Shows::report, "0\\.000000"},
    {"most_negative", {"-2147483648"}, Shows::report, "0\\.000000"},
    {"read_as_atoi_reads", {" \t+100 rectangles", "ignored"}, Shows::report, "3\\.194771"},
    {"not_a_number_reads_zero", {"pi"}, Shows::report, "0\\.000000"},
    // Past 2^24 the float index test runs 2^24 rectangles; the float sum has
    // stopped growing by then (an independent float32 replay gives 3.464102).
    {"two_pow_24_plus_1", {"16777217"}, Shows::report, "3\\.464102"},
    // 2^25 + 3 rectangles: the last sample lies beyond 1.
    {"two_pow_25_not_a_number", {"33554432"}, Shows::report, "-?nan"},
    {"no_argument", {}, Shows::usage, {}, {}, "Please specify the iterations"},
    {"two_pow_31", {"2147483648"}, Shows::refusal, {}, {}, "2^31"},
    {"rounds_to_two_pow_31", {"2147483584"}, Shows::refusal, {}, {}, "2^31"},
    {"largest_32_bit", {"2147483647"}, Shows::refusal, {}, {}, "2^31"},
    {"beyond_64_bits", {"99999999999999999999"}, Shows::refusal, {}, {}, "2^31"},
    {"below_32_bits", {"-2147483649"}, Shows::refusal, {}, {}, "2^31"},
};

class Monostrip : public ::testing::TestWithParam<Case> {};

TEST_P(Monostrip, PrintsWhatTheCountCallsFor)
{
    integration_test::run_and_check(MONOSTRIP_PATH, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Counts, Monostrip, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

} // namespace
