// SPDX-License-Identifier: GPL-2.0-or-later
// What a user of wattprobe-run sees and that no other case pins down: the
// AMD families with RAPL registers and how a refused one is named, SIGHUP
// passed on as itself, interval rows in the report file as they come and
// around a failed register read, psys with the lowest package.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "run/tests/harness.h"
#include "tests/support/laptop.h"
#include "replay/fakes/msr_fake.h"
#include "tests/support/perf_counting.h"
#include "replay/fakes/perf_fake.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using run_test::Json;

const std::vector<std::string> kLaptop = test_kit::laptop_layers();
const std::vector<std::string> kAmd{"msr/amd-19h", "made/amd-19h"};

// The AMD fixture's /proc/cpuinfo with another family (decimal, as the
// kernel writes it), in a layer of its own.
class AmdFamily {
public:
    explicit AmdFamily(int family)
    {
        std::string cpuinfo = test_kit::read_file(test_kit::fixture("made/amd-19h") + "/proc/cpuinfo");
        const std::string from = "cpu family\t: 25\n";
        const std::string to = "cpu family\t: " + std::to_string(family) + "\n";
        for (auto at = cpuinfo.find(from); at != std::string::npos; at = cpuinfo.find(from, at + to.size()))
            cpuinfo.replace(at, from.size(), to);
        fs::create_directories(dir_ / "proc");
        std::ofstream(dir_ / "proc/cpuinfo") << cpuinfo;
    }
    std::vector<std::string> layers() const
    {
        std::vector<std::string> layers{dir_.path()};
        layers.insert(layers.end(), kAmd.begin(), kAmd.end());
        return layers;
    }

private:
    test_kit::TempDir dir_;
};

// Families 17h, 19h and 1Ah share the registers: 1Ah reads as 19h does.
TEST(AmdFamilies, EachFamilyWithTheRegistersIsMeasured)
{
    for (const int family : {0x17, 0x19, 0x1A}) {
        SCOPED_TRACE(family);
        const AmdFamily machine(family);
        const run_test::Outcome outcome =
            run_test::run({machine.layers(), {"msr/amd-19h-after"}, {"-i", "msr", "-x", "json", "true"}, fakes::install_msr});
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        const Json report = run_test::parse_report(outcome.err);
        EXPECT_EQ(report["interface"], "msr");
        const Json* package = run_test::find_domain(report, 0, "package");
        ASSERT_NE(package, nullptr) << outcome.err;
        EXPECT_DOUBLE_EQ((*package)["joules"].get<double>(), 5.0);
    }
}

// A family without them is refused, named in hexadecimal as AMD names its
// families (15h is 21 in /proc/cpuinfo); the whole refusal is checked.
TEST(AmdFamilies, FamilyWithoutTheRegistersIsRefusedByItsHexadecimalName)
{
    struct Refused {
        int family;
        const char* name;
    };
    const Refused cases[] = {{0x15, "15h"}, {0x18, "18h"}, {0x1B, "1Bh"}};
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.name);
        const AmdFamily machine(c.family);
        const run_test::Outcome outcome = run_test::run({machine.layers(), {}, {"-i", "msr", "true"}, fakes::install_msr});
        EXPECT_EQ(outcome.status, 125);
        EXPECT_EQ(outcome.err, std::string("wattprobe-run: cannot measure energy on this machine, so true was not run:\n"
                                           "  msr: AMD family ") +
                                   c.name +
                                   " model 33 has no RAPL registers known to wattprobe-run\n"
                                   "  not tried: -i powercap, -i perf\n");
        EXPECT_EQ(outcome.out, "");
    }
}

// SIGHUP to the tool (its terminal closed) reaches the command as SIGHUP:
// the command ends by it, 128 + 1, not as if it had been sent SIGTERM.
TEST(Signals, SighupIsPassedOnAsItself)
{
    run_test::Case run{kLaptop, {}, {"-x", "json", "sleep", "10"}};
    run.script.at_end = [](int) { ::kill(::getpid(), SIGHUP); };
    const run_test::Outcome outcome = run_test::run(run);
    EXPECT_EQ(outcome.status, 129) << outcome.err;
    EXPECT_EQ(run_test::parse_report(outcome.err)["exit_status"], 129);
}

// With -o, each interval row is in the file when it is made, for a
// `tail -f` of the report: the file is read while the run goes on.
TEST(Interval, RowsReachTheReportFileAsTheyCome)
{
    for (const char* format : {"text", "csv"}) {
        SCOPED_TRACE(format);
        const test_kit::TempDir dir;
        const std::string report = dir / "report";
        run_test::Case run{kLaptop, {}, {"-I", "500", "-x", format, "-o", report, "true"}};
        run.script.ticks = 3;
        // Before the second and third samples, what the file holds then.
        run.script.before_tick = [&dir, report](int, int tick) {
            std::ofstream(dir / ("seen-" + std::to_string(tick))) << test_kit::read_file(report);
        };
        const run_test::Outcome outcome = run_test::run(run);
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        const std::string whole = test_kit::read_file(report);
        const std::string before_second = test_kit::read_file(dir / "seen-2");
        const std::string before_third = test_kit::read_file(dir / "seen-3");
        // The row at 0.5 s, then also the one at 1.0 s, each the start of the report.
        EXPECT_NE(before_second.find("0.500000"), std::string::npos) << before_second;
        EXPECT_EQ(before_second.find("1.000000"), std::string::npos) << before_second;
        EXPECT_NE(before_third.find("1.000000"), std::string::npos) << before_third;
        EXPECT_EQ(whole.compare(0, before_third.size(), before_third), 0) << whole << "--\n" << before_third;
    }
}

// psys is the platform's: one counter, reported once, with the lowest
// package, whichever interface reads it. Two packages, 0 and 1.
TEST(Psys, GoesWithTheLowestPackage)
{
    const test_kit::TempDir zone;
    const std::string psys = zone / "sys/class/powercap/intel-rapl/intel-rapl:2";
    fs::create_directories(psys);
    std::ofstream(psys + "/name") << "psys\n";
    std::ofstream(psys + "/max_energy_range_uj") << "262143328850\n";
    std::ofstream(psys + "/energy_uj") << "1000000\n";
    run_test::Case powercap{{zone.path(), "machines/pcp-denki-bigsystem-2s"}, {}, {"-i", "powercap", "-x", "json", "true"}};
    powercap.script.at_end = [psys](int) { std::ofstream(psys + "/energy_uj") << "3000000\n"; };
    const run_test::Case perf{{"perf/all-domains", "machines/hwloc-xeon-e5-2680-2s"},
                              {},
                              {"-i", "perf", "-x", "json", "true"},
                              [] { fakes::install_perf(test_kit::counting); }};
    for (const run_test::Case& run : {powercap, perf}) {
        SCOPED_TRACE(run.args[1]);
        const run_test::Outcome outcome = run_test::run(run);
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        const Json report = run_test::parse_report(outcome.err);
        EXPECT_NE(run_test::find_domain(report, 0, "package"), nullptr) << outcome.err;
        EXPECT_NE(run_test::find_domain(report, 1, "package"), nullptr) << outcome.err;
        EXPECT_NE(run_test::find_domain(report, 0, "psys"), nullptr) << outcome.err;
        EXPECT_EQ(run_test::find_domain(report, 1, "psys"), nullptr) << outcome.err;
    }
}

// The package register's reads fail in the child while this is set.
bool g_package_fails = false;

// A register read that failed makes its interval's row unavailable and the
// next one too (its start is unknown); the row after that holds one
// interval's energy, not the two since the last good read.
TEST(Interval, RowAfterAFailedRegisterReadSpansOneInterval)
{
    run_test::Case run{test_kit::laptop_msr_layers(),
                       {},
                       {"-i", "msr", "-I", "500", "-x", "json", "true"},
                       [] { run_test::scripted_package_register(0, &g_package_fails); }};
    run.script.ticks = 4;
    // 1 J an interval (Kaby Lake counts in 2^-14 J); the second sample fails.
    run.script.before_tick = [](int, int tick) {
        run_test::package_count += 16384;
        g_package_fails = tick == 2;
    };
    run.script.at_end = [](int) { run_test::package_count += 16384; };
    const run_test::Outcome outcome = run_test::run(run);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const Json report = run_test::parse_report(outcome.err);
    const Json& rows = report["intervals"];
    ASSERT_EQ(rows.size(), 5u) << report.dump(2);
    const std::optional<double> expected[] = {1.0, std::nullopt, std::nullopt, 1.0, 1.0};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        const Json* package = run_test::find_domain(rows[i], 0, "package");
        ASSERT_NE(package, nullptr) << rows[i].dump();
        if (expected[i]) {
            EXPECT_DOUBLE_EQ((*package)["joules"].get<double>(), *expected[i]) << rows[i].dump();
        } else {
            EXPECT_TRUE((*package)["joules"].is_null()) << rows[i].dump();
            EXPECT_EQ((*package)["error"], "Input/output error") << rows[i].dump();
        }
    }
}

} // namespace
