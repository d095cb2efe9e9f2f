// SPDX-License-Identifier: GPL-2.0-or-later
// The built wattprobe-run as a shell runs it, on fixture machines bound over
// the kernel paths in a private mount namespace: exit statuses, signals,
// Ctrl-C, and the joules of counters that move.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/fixture_mount.h"
#include "tests/support/skip.h"
#include "run/tests/harness.h"
#include "tests/support/laptop.h"
#include "tests/support/launched.h"
#include "tests/support/moved_counters.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using run_test::Json;
using namespace std::chrono_literals;

const std::vector<std::string> kLaptop = test_kit::laptop_layers();

bool exists(const std::string& path)
{
    return std::ifstream(path).good();
}

// wattprobe-run started in the background on a machine, its output in files;
// in its own process group, or with SIGCHLD ignored (`trap '' CHLD` in a shell).
using test_kit::Start;
class Launched : public test_kit::Launched {
public:
    Launched(const fs::path& machine, const std::vector<std::string>& args, const Start& start)
        : test_kit::Launched(WATTPROBE_RUN_BIN, machine, args, start)
    {
    }
};

bool appears(const std::string& path, std::chrono::milliseconds limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!exists(path)) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class Binary : public ::testing::Test {
protected:
    void SetUp() override
    {
        WATTPROBE_REQUIRE_MOUNT_NAMESPACE();
        test_kit::merge_layers(kLaptop, laptop_.path());
        test_kit::merge_layers(test_kit::laptop_processor_layers(), bare_.path());
    }

    int run(const fs::path& machine, const std::vector<std::string>& args, std::string* err = nullptr)
    {
        Launched launched(machine, args, {});
        const int status = launched.wait();
        if (err != nullptr)
            *err = launched.err();
        return status;
    }

    test_kit::TempDir laptop_; // powercap zones that measure
    test_kit::TempDir bare_;   // nothing that measures
    test_kit::TempDir scratch_;
};

TEST_F(Binary, ExitStatusIsTheCommandsAndTheReportFollows)
{
    const std::string plain = scratch_ / "plain";
    std::ofstream(plain) << "not a program\n";
    ::chmod(plain.c_str(), 0644);
    struct Case {
        std::vector<std::string> command;
        int status;
        bool report;
    };
    const Case cases[] = {
        {{"true"}, 0, true},
        {{"sh", "-c", "exit 3"}, 3, true},
        {{"sh", "-c", "kill -TERM $$"}, 143, true}, // 128 + SIGTERM
        {{plain}, 126, false},
        {{"wattprobe-run-no-such-command"}, 127, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command.front());
        std::vector<std::string> args{"-x", "json", "--"};
        args.insert(args.end(), c.command.begin(), c.command.end());
        std::string err;
        EXPECT_EQ(run(laptop_.path(), args, &err), c.status) << err;
        if (c.report) {
            const Json report = run_test::parse_report(err);
            EXPECT_EQ(report["exit_status"], c.status);
            EXPECT_EQ(report["interface"], "powercap");
        } else {
            EXPECT_EQ(err.find('{'), std::string::npos) << err;
        }
    }
}

TEST_F(Binary, NothingToMeasureIs125AndTheCommandNeverRuns)
{
    const std::string marker = scratch_ / "ran";
    std::string err;
    EXPECT_EQ(run(bare_.path(), {"touch", marker}, &err), 125);
    EXPECT_FALSE(exists(marker)) << "the command ran";
    for (const char* tried : {"\n  powercap: ", "\n  perf: ", "\n  msr: "})
        EXPECT_NE(err.find(tried), std::string::npos) << err;
}

// SIGTERM to the tool is passed on; the command's end by it is the status.
TEST_F(Binary, SigtermIsPassedOnToTheCommand)
{
    const std::string started = scratch_ / "started";
    Launched launched(laptop_.path(), {"sh", "-c", "touch " + started + "; exec sleep 30"}, {});
    ASSERT_TRUE(appears(started, 10s));
    ASSERT_EQ(::kill(launched.pid(), SIGTERM), 0);
    EXPECT_EQ(launched.wait(), 143);
    EXPECT_NE(launched.err().find(" Energy of sh -c "), std::string::npos) << launched.err();
}

// Started with SIGCHLD ignored, the tool still sees its command end and
// reports it, its status included (a kernel-reaped command has none).
TEST_F(Binary, StartedWithSigchldIgnoredEndsWithTheReport)
{
    for (const auto& [command, status] : {std::pair<const char*, int>{"true", 0}, {"exit 3", 3}}) {
        SCOPED_TRACE(command);
        Launched launched(laptop_.path(), {"-x", "json", "sh", "-c", command}, {.sigchld_ignored = true});
        ASSERT_EQ(launched.wait_for(5s), status) << "no end after 5 s\n" << launched.err();
        const Json report = run_test::parse_report(launched.err());
        EXPECT_EQ(report["exit_status"], status);
    }
}

// Ctrl-C reaches the whole foreground process group: the command ends by
// it, the tool does not, and still reports.
TEST_F(Binary, CtrlCEndsTheCommandAndTheReportStillPrints)
{
    const std::string started = scratch_ / "started";
    Launched launched(laptop_.path(), {"sh", "-c", "touch " + started + "; exec sleep 30"}, {.own_group = true});
    ASSERT_TRUE(appears(started, 10s));
    ASSERT_EQ(::kill(-launched.pid(), SIGINT), 0);
    EXPECT_EQ(launched.wait(), 130);
    const std::string err = launched.err();
    EXPECT_NE(err.find(" Energy of sh -c "), std::string::npos) << err;
    EXPECT_NE(err.find(" seconds elapsed\n"), std::string::npos) << err;
}

// Counters that move: the command itself writes each energy_uj in place
// (tests/support/moved_counters.h), between the tool's first sample and its
// last. The joules are the differences of the two reads.
TEST_F(Binary, JoulesAreTheDifferenceOfTheCountersItRead)
{
    const fs::path top = laptop_.path() + "/sys/class/powercap/intel-rapl";
    const std::vector<std::string> counters{"intel-rapl:0/energy_uj", "intel-rapl:0/intel-rapl:0:0/energy_uj",
                                            "intel-rapl:0/intel-rapl:0:1/energy_uj",
                                            "intel-rapl:0/intel-rapl:0:2/energy_uj", "intel-rapl:1/energy_uj"};
    const std::vector<std::pair<const char*, const char*>> values{{"26716954797\n", "26721454797\n"},
                                                                  {"12628860370\n", "12631960370\n"},
                                                                  {"2711815506\n", "2711915506\n"},
                                                                  {"7743988048\n", "7744788048\n"},
                                                                  {"100000000\n", "112500000\n"}};
    // The command sees the machine where the tool does, at the live path.
    // It takes its time first: 12.5 J within a few milliseconds would be
    // more than any domain draws, a reset.
    std::string moves = "sleep 0.1; ";
    for (std::size_t i = 0; i < counters.size(); ++i) {
        ASSERT_TRUE(test_kit::write_in_place(top / counters[i], values[i].first));
        moves += std::string("printf '") + values[i].second + "' 1<>/sys/class/powercap/intel-rapl/" + counters[i] + "; ";
    }
    std::string err;
    const int status = run(laptop_.path(), {"-x", "json", "sh", "-c", moves}, &err);
    ASSERT_EQ(status, 0) << err;
    const Json report = run_test::parse_report(err);
    const std::pair<const char*, double> expected[] = {
        {"package", 4.5}, {"cores", 3.1}, {"gpu", 0.1}, {"dram", 0.8}, {"psys", 12.5}};
    for (const auto& [domain, joules] : expected) {
        const Json* d = run_test::find_domain(report, 0, domain);
        ASSERT_NE(d, nullptr) << domain << "\n" << err;
        EXPECT_NEAR((*d)["joules"].get<double>(), joules, 1e-9) << domain;
    }
}

} // namespace
