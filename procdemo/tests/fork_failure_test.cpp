// SPDX-License-Identifier: GPL-2.0-or-later
// A fork that fails (EAGAIN, as at the process limit) is reported as a
// failure by both demonstrations: the system's error text, status 1.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/skip.h"
#include "tests/support/spawn.h"

namespace {

struct Program {
    const char* name;
    const char* path;
};

void PrintTo(const Program& p, std::ostream* os)
{
    *os << p.name;
}

class FailedFork : public ::testing::TestWithParam<Program> {};

TEST_P(FailedFork, PrintsOnlyTheSystemErrorAndEndsWithStatusOne)
{
    test_kit::Child run(GetParam().path, {}, {.refuse = test_kit::Refuse::forks});
    if (run.refusal_unavailable())
        WATTPROBE_SKIP() << "cannot make fork fail here: " << run.start_error();
    ASSERT_EQ(run.start_error(), "");
    ASSERT_TRUE(run.read_to_end(std::chrono::seconds(30)));
    EXPECT_EQ(run.out(), "");
    EXPECT_NE(run.err().find(std::strerror(EAGAIN)), std::string::npos) << run.err();
    EXPECT_EQ(run.reap(), 1);
}

INSTANTIATE_TEST_SUITE_P(Demonstrations, FailedFork,
                         ::testing::Values(Program{"strayfork", STRAYFORK_PATH}, Program{"ghostfork", GHOSTFORK_PATH}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
