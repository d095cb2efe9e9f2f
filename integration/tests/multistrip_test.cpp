// SPDX-License-Identifier: GPL-2.0-or-later
// multistrip end to end: the double-precision sums, the thread counts, the
// usage line, the refusals, and a failed thread creation.
#include <gtest/gtest.h>

#include "tests/support/skip.h"
#include "tests/support/spawn.h"
#include "integration/tests/strip_case.h"

namespace {

using integration_test::Case;
using integration_test::Shows;

// A positive thread count leaves the sum unchanged, because each thread runs the whole loop. Two
// rectangles sample x = -0.5 and x = 0, so the result is 4 * 0.5 * (0.866025 + 1) = 3.732051.
const Case kCases[] = {
    {"one_rectangle", {"1", "2"}, Shows::report, "0\\.000000"},
    {"two", {"2", "2"}, Shows::report, "3\\.732051"},
    {"hundred_one_thread", {"100", "1"}, Shows::report, "3\\.194772"},
    {"hundred_four_threads", {"100", "4"}, Shows::report, "3\\.194772"},
    {"million_four_threads", {"1000000", "4"}, Shows::report, "3\\.141599"},
    {"zero", {"0", "2"}, Shows::report, "0\\.000000"},
    {"negative", {"-7", "2"}, Shows::report, "0\\.000000"},
    {"read_as_atoi_reads", {" +100x", "\t4 threads"}, Shows::report, "3\\.194772"},
    // No thread runs, so neither stamp is ever read.
    {"zero_threads", {"100", "0"}, Shows::report, "0\\.000000", "0\\.000000"},
    {"negative_threads", {"100", "-3"}, Shows::report, "0\\.000000", "0\\.000000"},
    {"largest_count_without_threads", {"2147483647", "0"}, Shows::report, "0\\.000000", "0\\.000000"},
    {"thread_bound", {"100", "1024"}, Shows::report, "3\\.194772"},
    {"single_argument", {"100"}, Shows::usage, {}, {}, "Please specify the iterations or threads"},
    {"no_argument", {}, Shows::usage, {}, {}, "Please specify the iterations or threads"},
    {"too_many_threads", {"100", "1025"}, Shows::refusal, {}, {}, "at most 1024 threads"},
    {"threads_beyond_32_bits", {"100", "4294967297"}, Shows::refusal, {}, {}, "at most 1024 threads"},
    {"count_two_pow_31", {"2147483648", "1"}, Shows::refusal, {}, {}, "2^31"},
    {"count_beyond_64_bits", {"99999999999999999999", "0"}, Shows::refusal, {}, {}, "2^31"},
    {"count_below_32_bits", {"-2147483649", "1"}, Shows::refusal, {}, {}, "2^31"},
};

class Multistrip : public ::testing::TestWithParam<Case> {};

TEST_P(Multistrip, PrintsWhatTheCountsCallFor)
{
    integration_test::run_and_check(MULTISTRIP_PATH, GetParam());
}

// The case's name becomes part of the test name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Counts, Multistrip, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

// Runs the program with thread creation refused, a path that the table above does not take.
TEST(MultistripThreads, FailedCreationNamesTheThreadIndex)
{
    test_kit::Child child(MULTISTRIP_PATH, {"100", "3"}, {test_kit::Refuse::threads});
    // An environment that cannot impose the refusal says nothing about the program, so the test is
    // skipped there, not failed.
    if (child.refusal_unavailable())
        WATTPROBE_SKIP() << "cannot make thread creation fail here: " << child.start_error();
    ASSERT_EQ(child.start_error(), "");
    ASSERT_TRUE(child.read_to_end(std::chrono::seconds(30)));
    // The first pthread_create already fails, hence index 0. The message goes to stdout, and exit
    // flushes it before the process ends.
    EXPECT_EQ(child.out(), "Error in creating the threads: 0\n");
    EXPECT_EQ(child.err(), "");
    // exit(-1) reaches the parent as 255, since the status keeps just its low eight bits.
    EXPECT_EQ(child.reap(), 255);
}

} // namespace
