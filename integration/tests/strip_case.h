// SPDX-License-Identifier: GPL-2.0-or-later
// One run of monostrip or multistrip and what it must show.
#pragma once

#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/spawn.h"

namespace integration_test {

enum class Shows {
    report,  // the sum line and the time line, status 0
    usage,   // only the usage line on stdout, status 255
    refusal, // nothing on stdout, a message naming the limit on stderr, status 255
};

struct Case {
    std::string name;
    std::vector<std::string> args;
    Shows shows;
    std::string sum = {};                       // report: pattern of the sum
    std::string time = "[0-9]+\\.[0-9]{6}";     // report: pattern of the time
    std::string text = {};                      // usage: the line; refusal: part of the message
};

inline void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

inline void run_and_check(const std::string& program, const Case& c)
{
    const auto outcome = test_kit::run_to_end(program, c.args, std::chrono::seconds(60));
    ASSERT_EQ(outcome.start_error, "");
    switch (c.shows) {
    case Shows::report: {
        const std::regex report("Computed Sum for Rectangular Decomposition: " + c.sum +
                                "\nTime elapsed = " + c.time + " seconds\n");
        EXPECT_TRUE(std::regex_match(outcome.out, report)) << outcome.out;
        EXPECT_EQ(outcome.err, "");
        EXPECT_EQ(outcome.status, 0);
        break;
    }
    case Shows::usage:
        EXPECT_EQ(outcome.out, c.text + "\n");
        EXPECT_EQ(outcome.err, "");
        EXPECT_EQ(outcome.status, 255);
        break;
    case Shows::refusal:
        EXPECT_EQ(outcome.out, "");
        EXPECT_NE(outcome.err.find(c.text), std::string::npos) << outcome.err;
        EXPECT_EQ(outcome.status, 255);
        break;
    }
}

} // namespace integration_test
