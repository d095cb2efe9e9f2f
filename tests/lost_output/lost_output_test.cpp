// SPDX-License-Identifier: GPL-2.0-or-later
// Every program checks its standard output as it ends. Lost to a full disk
// or to a pipe whose reader has gone, the output turns a run that would have
// ended with status 0 into status 1 with "<program>: write error: <reason>"
// on standard error; a run that failed keeps its own status.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/spawn.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using test_kit::Stdout;

struct Program {
    const char* run;  // names the case
    const char* name; // the name the message starts with
    const char* path;
    std::vector<std::string> args;
    int status;            // with its output kept
    bool new_dir = false;  // a new directory is its last argument
};

const Program kPrograms[] = {
    {"wattprobe_help", "wattprobe", WATTPROBE_PATH, {"-h"}, 0},
#ifdef WATTPROBE_RUN_PATH
    {"run_help", "wattprobe-run", WATTPROBE_RUN_PATH, {"--help"}, 0},
#endif
    // wattprobe's whole report, through its own code on a fixture machine.
    {"replay_msr_report", "wattprobe-replay", WATTPROBE_REPLAY_PATH,
     {WATTPROBE_FIXTURES "/msr/haswell-4810mq", WATTPROBE_FIXTURES "/machines/pcp-core-i7-4810mq", "-a",
      WATTPROBE_FIXTURES "/msr/haswell-4810mq-after", "--", "-m"},
     0},
    {"capture", "wattprobe-capture", WATTPROBE_CAPTURE_PATH, {}, 0, true},
    {"monostrip_report", "monostrip", MONOSTRIP_PATH, {"1000"}, 0},
    {"monostrip_usage", "monostrip", MONOSTRIP_PATH, {}, 255},
    {"multistrip_report", "multistrip", MULTISTRIP_PATH, {"1000", "4"}, 0},
    {"multistrip_usage", "multistrip", MULTISTRIP_PATH, {"1000"}, 255},
};

struct Sink {
    const char* name;
    Stdout out;
    int error; // what every write to it fails with
};

const Sink kSinks[] = {{"dev_full", Stdout::full, ENOSPC}, {"closed_pipe", Stdout::closed_pipe, EPIPE}};

void PrintTo(const Program& p, std::ostream* os)
{
    *os << p.run;
}

void PrintTo(const Sink& s, std::ostream* os)
{
    *os << s.name;
}

using test_kit::TempDir;

struct Ended {
    std::string out;
    std::string err;
    int status = -1;
};

Ended run(const Program& p, Stdout out, const std::string& dir)
{
    std::vector<std::string> args = p.args;
    if (p.new_dir)
        args.push_back(dir);
    test_kit::Child child(p.path, args, {.out = out});
    EXPECT_EQ(child.start_error(), "");
    EXPECT_TRUE(child.read_to_end(60s)) << p.name << " did not end";
    return {child.out(), child.err(), child.reap()};
}

std::string message(const char* program, int error)
{
    return std::string(program) + ": write error: " + std::strerror(error) + "\n";
}

class LostOutput : public ::testing::TestWithParam<std::tuple<Program, Sink>> {};

TEST_P(LostOutput, EndsInTheWriteErrorAndStatusOneUnlessTheRunFailed)
{
    const auto& [program, sink] = GetParam();
    const TempDir kept_dir;
    const TempDir lost_dir;
    ASSERT_FALSE(kept_dir.path().empty() || lost_dir.path().empty());

    // The same run with its output kept: there is something to lose, and
    // nothing says it was lost.
    const Ended kept = run(program, Stdout::pipe, kept_dir / "capture");
    ASSERT_EQ(kept.status, program.status) << kept.err;
    ASSERT_NE(kept.out, "");
    EXPECT_EQ(kept.err.find("write error"), std::string::npos) << kept.err;

    const Ended lost = run(program, sink.out, lost_dir / "capture");
    EXPECT_EQ(lost.status, program.status == 0 ? 1 : program.status);
    EXPECT_EQ(lost.err, kept.err + message(program.name, sink.error));
}

INSTANTIATE_TEST_SUITE_P(Programs, LostOutput, ::testing::Combine(::testing::ValuesIn(kPrograms), ::testing::ValuesIn(kSinks)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).run) + "_" + std::get<1>(info.param).name;
                         });

// strayfork and ghostfork: each process checks its own output. Their sleeps
// end at once here; the test adopts the child when its parent leaves.
struct Demonstration {
    const char* name;
    const char* path;
    bool child_writes; // strayfork's child prints, ghostfork's prints nothing
};

const Demonstration kDemonstrations[] = {{"strayfork", STRAYFORK_PATH, true}, {"ghostfork", GHOSTFORK_PATH, false}};

void PrintTo(const Demonstration& d, std::ostream* os)
{
    *os << d.name;
}

class DemonstrationLosesOutput : public ::testing::TestWithParam<std::tuple<Demonstration, Sink>> {};

TEST_P(DemonstrationLosesOutput, EachProcessThatWroteReportsItsLoss)
{
    const auto& [demo, sink] = GetParam();
    const test_kit::Subreaper subreaper;
    test_kit::Child parent(demo.path, {}, {.out = sink.out, .instant_sleeps = true});
    if (parent.refusal_unavailable())
        GTEST_SKIP() << "cannot make sleeps end at once here: " << parent.start_error();
    ASSERT_EQ(parent.start_error(), "");
    // Standard error closes when both processes have ended.
    ASSERT_TRUE(parent.read_to_end(30s));
    const int parent_status = parent.reap();
    int wait_status = 0;
    const pid_t child = ::waitpid(-1, &wait_status, 0); // adopted by this process
    ASSERT_GT(child, 0) << std::strerror(errno);
    ASSERT_TRUE(WIFEXITED(wait_status)) << wait_status;

    const std::string lost = message(demo.name, sink.error);
    EXPECT_EQ(parent_status, 1);
    EXPECT_EQ(WEXITSTATUS(wait_status), demo.child_writes ? 1 : 0);
    EXPECT_EQ(parent.err(), demo.child_writes ? lost + lost : lost);
}

// The same runs with the output kept: the instant sleeps change nothing
// else, and both processes end with status 0.
TEST(DemonstrationKeepsOutput, BothProcessesEndWithStatusZero)
{
    for (const Demonstration& demo : kDemonstrations) {
        SCOPED_TRACE(demo.name);
        const test_kit::Subreaper subreaper;
        test_kit::Child parent(demo.path, {}, {.instant_sleeps = true});
        if (parent.refusal_unavailable())
            GTEST_SKIP() << "cannot make sleeps end at once here: " << parent.start_error();
        ASSERT_TRUE(parent.read_to_end(30s));
        EXPECT_EQ(parent.reap(), 0);
        int wait_status = 0;
        ASSERT_GT(::waitpid(-1, &wait_status, 0), 0) << std::strerror(errno);
        EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) << wait_status;
        EXPECT_EQ(parent.err(), "");
        const auto lines = std::count(parent.out().begin(), parent.out().end(), '\n');
        EXPECT_EQ(lines, demo.child_writes ? 6 : 1) << parent.out();
    }
}

INSTANTIATE_TEST_SUITE_P(Demonstrations, DemonstrationLosesOutput,
                         ::testing::Combine(::testing::ValuesIn(kDemonstrations), ::testing::ValuesIn(kSinks)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

} // namespace
