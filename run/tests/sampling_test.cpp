// SPDX-License-Identifier: GPL-2.0-or-later
// The sampler over long scripted runs: counters that wrap once and many
// times, at least one sample a second, interval reports, repeated runs;
// and the report's three formats.
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <unistd.h>

#include "harness.h"
#include "msr_fake.h"
#include "platform.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using run_test::Json;

// A Kaby Lake laptop without powercap zones of its own.
const char* const kMachine = "machines/pepc-core-i7-7500u-kbl";
const std::vector<std::string> kLaptop{"machines/pcp-denki-thinkpad-l480", kMachine};

constexpr std::int64_t kSecond = 1000000000;

// One package zone whose counter the script sets, wrapping at `range_uj`.
class ScriptedZone {
public:
    explicit ScriptedZone(std::int64_t range_uj)
    {
        fs::create_directories(dir_ / zone_);
        std::ofstream(dir_ / (zone_ + "/name")) << "package-0\n";
        std::ofstream(dir_ / (zone_ + "/max_energy_range_uj")) << range_uj << "\n";
        set(0);
    }
    void set(std::int64_t uj) const { std::ofstream(dir_ / (zone_ + "/energy_uj"), std::ios::trunc) << uj << "\n"; }
    const std::string& layer() const { return dir_.path(); }

private:
    test_support::TempDir dir_;
    const std::string zone_ = "sys/class/powercap/intel-rapl/intel-rapl:0";
};

double package_joules(const Json& report)
{
    const Json* d = run_test::find_domain(report, 0, "package");
    return d != nullptr && (*d)["joules"].is_number() ? (*d)["joules"].get<double>() : -1.0;
}

void expect_at_least_one_sample_a_second(const run_test::Outcome& outcome)
{
    for (const std::int64_t ns : outcome.timeouts_ns)
        ASSERT_LE(ns, kSecond) << "a counter could wrap twice between two samples";
}

// An hour of samples: the counter moves 0.7 J a second and wraps at 1 J,
// so most seconds hold a wrap. Only samples a second apart count them all.
TEST(Wrap, PowercapCountsEveryWrapOfAnHourLongRun)
{
    constexpr int kSeconds = 3600;
    constexpr std::int64_t kRange = 1000000;
    constexpr std::int64_t kStep = 700000;
    const ScriptedZone zone(kRange);
    zone.set(900000);
    run_test::Case run{{zone.layer(), kMachine}, {}, {"-x", "json", "true"}};
    run.script.ticks = kSeconds;
    run.script.before_tick = [&zone](int, int tick) { zone.set((900000 + tick * kStep) % kRange); };
    run.script.at_end = [](int) {};
    const run_test::Outcome outcome = run_test::run(run);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const Json report = run_test::parse_report(outcome.err);
    EXPECT_NEAR(package_joules(report), kSeconds * 0.7, 1e-6);
    EXPECT_DOUBLE_EQ(report["elapsed_s"].get<double>(), kSeconds + 0.5);
    ASSERT_EQ(outcome.timeouts_ns.size(), static_cast<std::size_t>(kSeconds));
    expect_at_least_one_sample_a_second(outcome);
}

TEST(Wrap, PowercapCountsOneWrapBetweenTwoSamples)
{
    const ScriptedZone zone(1000000);
    zone.set(900000);
    run_test::Case run{{zone.layer(), kMachine}, {}, {"-x", "json", "true"}};
    run.script.at_end = [&zone](int) { zone.set(200000); };
    const run_test::Outcome outcome = run_test::run(run);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_NEAR(package_joules(run_test::parse_report(outcome.err)), 0.3, 1e-9);
}

// The package register read through a device kept open, its 32 bits
// moving 3/16 of their range a second (wrapping every five or six
// samples), or wrapping once.
struct MsrScript {
    std::uint32_t start;
    std::uint32_t step;
    int seconds;
};

class MsrWrap : public ::testing::TestWithParam<MsrScript> {};

std::uint32_t g_package_count = 0; // the child's, set by the script

TEST_P(MsrWrap, CountsEveryWrapOfTheThirtyTwoBitCounter)
{
    const MsrScript& s = GetParam();
    run_test::Case run{{"msr/kaby-lake-7500u", "machines/pcp-denki-thinkpad-l480", kMachine},
                       {},
                       {"-i", "msr", "-x", "json", "true"},
                       [s] {
                           msr_fake::install();
                           g_package_count = s.start;
                           auto calls = platform::syscalls();
                           calls.pread = [inner = calls.pread](int fd, void* buf, std::size_t count, off_t offset) {
                               if (offset != 0x611)
                                   return inner(fd, buf, count, offset);
                               const std::uint64_t value = g_package_count;
                               std::memcpy(buf, &value, sizeof value);
                               return static_cast<ssize_t>(sizeof value);
                           };
                           platform::set_syscalls(std::move(calls));
                       }};
    run.script.ticks = s.seconds;
    run.script.before_tick = [s](int, int) { g_package_count += s.step; };
    run.script.at_end = [s](int) { g_package_count += s.step; };
    const run_test::Outcome outcome = run_test::run(run);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    // Kaby Lake counts in 2^-14 J.
    const double expected = static_cast<double>(s.seconds + 1) * s.step / 16384.0;
    EXPECT_NEAR(package_joules(run_test::parse_report(outcome.err)), expected, 1e-6 * expected);
    expect_at_least_one_sample_a_second(outcome);
}

INSTANTIATE_TEST_SUITE_P(Run, MsrWrap,
                         ::testing::Values(MsrScript{0xfffff000u, 0x2000u, 0},          // once, at the end
                                           MsrScript{0x12345678u, 0x30000000u, 3600})); // an hour, ~670 wraps

// -I 500: samples and rows every half second, and a last row for the rest.
TEST(Interval, RowsEveryIntervalAndALastOneThatAddUpToTheTotal)
{
    const ScriptedZone zone(1000000000);
    zone.set(0);
    run_test::Case run{{zone.layer(), kMachine}, {}, {"-I", "500", "-x", "json", "true"}};
    run.script.ticks = 4;
    run.script.before_tick = [&zone](int, int tick) { zone.set(tick * 1000000); };
    run.script.at_end = [&zone](int) { zone.set(4250000); };
    run.script.tail_ns = kSecond / 4;
    const run_test::Outcome outcome = run_test::run(run);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.timeouts_ns, (std::vector<std::int64_t>{kSecond / 2, kSecond / 2, kSecond / 2, kSecond / 2}));
    const Json report = run_test::parse_report(outcome.err);
    const Json& rows = report["intervals"];
    ASSERT_EQ(rows.size(), 5u) << report.dump(2);
    const double times[] = {0.5, 1.0, 1.5, 2.0, 2.25};
    const double joules[] = {1.0, 1.0, 1.0, 1.0, 0.25};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_DOUBLE_EQ(rows[i]["time_s"].get<double>(), times[i]);
        const Json& domain = rows[i]["packages"][0]["domains"][0];
        EXPECT_DOUBLE_EQ(domain["joules"].get<double>(), joules[i]);
        EXPECT_DOUBLE_EQ(domain["watts"].get<double>(), joules[i] / rows[i]["elapsed_s"].get<double>());
    }
    EXPECT_DOUBLE_EQ(package_joules(report), 4.25);
}

// -I longer than a second still samples every second; rows come at the
// interval.
TEST(Interval, LongerThanASecondStillSamplesEverySecond)
{
    const ScriptedZone zone(1000000000);
    run_test::Case run{{zone.layer(), kMachine}, {}, {"-I", "1500", "-x", "csv", "true"}};
    run.script.ticks = 4;
    run.script.before_tick = [&zone](int, int tick) { zone.set(tick * 1000000); };
    run.script.at_end = [](int) {};
    const run_test::Outcome outcome = run_test::run(run);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.timeouts_ns, (std::vector<std::int64_t>{kSecond, kSecond / 2, kSecond, kSecond / 2}));
    // Rows at 1.5 s (ticks 1 and 2) and 3 s (ticks 3 and 4), and the last half second.
    EXPECT_EQ(outcome.err, "time_s,package,domain,joules,watts,elapsed_s\n"
                           "1.500000,0,package,2.000000,1.333333,1.500000\n"
                           "3.000000,0,package,2.000000,1.333333,1.500000\n"
                           "3.500000,0,package,0.000000,0.000000,0.500000\n");
}

// -I 100 where each sample takes 250 ms (the package register of many
// cores read one by one): the report times a sample overran are skipped
// and counted, every wait is for the next time after the sample's end, and
// the command's end and the signals for it are seen between samples. The
// script ends the command after three waits: at 0.97 s.
struct SlowCase {
    const char* name;
    std::vector<std::string> command;
    int signal; // sent to the tool in its first wait, 0 for none
    int status;
};

void PrintTo(const SlowCase& c, std::ostream* os)
{
    *os << c.name;
}

class SlowSamples : public ::testing::TestWithParam<SlowCase> {};

int g_slow_samples = 0; // the child's

TEST_P(SlowSamples, EndAndSignalsAreSeenBetweenSamplesAndOverrunTimesSkipped)
{
    const SlowCase& c = GetParam();
    std::vector<std::string> args{"-i", "msr", "-I", "100", "-x", "json", "--"};
    args.insert(args.end(), c.command.begin(), c.command.end());
    run_test::Case run{{"msr/kaby-lake-7500u", "machines/pcp-denki-thinkpad-l480", kMachine}, {}, args, [] {
                           msr_fake::install();
                           auto calls = platform::syscalls();
                           calls.pread = [inner = calls.pread](int fd, void* buf, std::size_t count, off_t offset) {
                               // Bounded, so that a sampler that never waits still ends.
                               if (offset == 0x611 && ++g_slow_samples < 400)
                                   run_test::advance_clock(kSecond / 4);
                               return inner(fd, buf, count, offset);
                           };
                           platform::set_syscalls(std::move(calls));
                       }};
    run.script.ticks = 3;
    run.script.tail_ns = kSecond / 50;
    run.script.before_tick = [&c](int, int tick) {
        if (tick == 1 && c.signal != 0)
            ::kill(::getpid(), c.signal);
    };
    const run_test::Outcome outcome = run_test::run(run);
    ASSERT_EQ(outcome.status, c.status) << outcome.err;
    EXPECT_EQ(outcome.timeouts_ns, (std::vector<std::int64_t>{kSecond / 10, kSecond / 20, kSecond / 20}));
    const Json report = run_test::parse_report(outcome.err);
    EXPECT_DOUBLE_EQ(report["elapsed_s"].get<double>(), 0.97);
    EXPECT_EQ(report["exit_status"], c.status);
    // Samples at 0.1, 0.4 and 0.7 s, each overrunning two report times; the
    // last row is the end.
    const Json& rows = report["intervals"];
    ASSERT_EQ(rows.size(), 4u) << report.dump(2);
    const double times[] = {0.1, 0.4, 0.7, 0.97};
    for (std::size_t i = 0; i < rows.size(); ++i)
        EXPECT_DOUBLE_EQ(rows[i]["time_s"].get<double>(), times[i]) << i;
    EXPECT_EQ(report["notes"], Json::array({"6 intervals skipped: a sample took longer than the interval"}));
}

INSTANTIATE_TEST_SUITE_P(Interval, SlowSamples,
                         ::testing::Values(SlowCase{"ends", {"true"}, 0, 0},
                                           SlowCase{"sigterm", {"sleep", "30"}, SIGTERM, 128 + SIGTERM},
                                           SlowCase{"sighup", {"sleep", "30"}, SIGHUP, 128 + SIGHUP}),
                         [](const auto& info) { return std::string(info.param.name); });

// -r 3: the runs use 1, 2 and 3 J; the report gives the mean and the
// sample standard deviation.
TEST(Repeat, ReportsMeanAndStandardDeviationOfTheRuns)
{
    const ScriptedZone zone(1000000000);
    std::int64_t counter = 0;
    run_test::Case run{{zone.layer(), kMachine}, {}, {"-r", "3", "-x", "json", "true"}};
    run.script.at_end = [&zone, &counter](int r) {
        counter += (r + 1) * 1000000;
        zone.set(counter);
    };
    const run_test::Outcome outcome = run_test::run(run);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const Json report = run_test::parse_report(outcome.err);
    EXPECT_EQ(report["runs"], 3);
    EXPECT_DOUBLE_EQ(report["elapsed_s"].get<double>(), 0.5);
    EXPECT_DOUBLE_EQ(report["elapsed_s_stddev"].get<double>(), 0.0);
    const Json* package = run_test::find_domain(report, 0, "package");
    ASSERT_NE(package, nullptr);
    EXPECT_DOUBLE_EQ((*package)["joules"].get<double>(), 2.0);
    EXPECT_DOUBLE_EQ((*package)["joules_stddev"].get<double>(), 1.0);
    EXPECT_DOUBLE_EQ((*package)["watts"].get<double>(), 4.0);
}

TEST(Repeat, StopsAfterARunThatASignalEndedWithItsStatus)
{
    const ScriptedZone zone(1000000000);
    const run_test::Outcome outcome =
        run_test::run({{zone.layer(), kMachine}, {}, {"-r", "3", "-x", "json", "sh", "-c", "kill -TERM $$"}});
    EXPECT_EQ(outcome.status, 143);
    const Json report = run_test::parse_report(outcome.err);
    EXPECT_EQ(report["runs"], 1);
    EXPECT_EQ(report["exit_status"], 143);
}

// The text and CSV reports on the Kaby Lake laptop, as the README shows them.
TEST(Formats, TextAndCsvOfTheLaptop)
{
    run_test::Case run{kLaptop, {"made/l480-after"}, {"true"}};
    run.script.ticks = 2;
    run.script.tail_ns = kSecond / 4;
    const run_test::Outcome text = run_test::run(run);
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.err, "\n"
                        " Energy of 'true' (powercap):\n"
                        "\n"
                        " package  domain             joules      watts\n"
                        "       0  package          4.500000      2.000\n"
                        "       0  cores            3.100000      1.378\n"
                        "       0  gpu              0.100000      0.044\n"
                        "       0  dram             0.800000      0.356\n"
                        "       0  psys             0.000000      0.000\n"
                        "\n"
                        "       2.250000 seconds elapsed\n"
                        "\n");
    run.args = {"-x", "csv", "true"};
    const run_test::Outcome csv = run_test::run(run);
    EXPECT_EQ(csv.err, "package,domain,joules,watts,elapsed_s\n"
                       "0,package,4.500000,2.000000,2.250000\n"
                       "0,cores,3.100000,1.377778,2.250000\n"
                       "0,gpu,0.100000,0.044444,2.250000\n"
                       "0,dram,0.800000,0.355556,2.250000\n"
                       "0,psys,0.000000,0.000000,2.250000\n");
    // The counters move in the first run only: 4.5 J and 0 J.
    run.args = {"-r", "2", "true"};
    const run_test::Outcome repeated_text = run_test::run(run);
    EXPECT_NE(repeated_text.err.find(" Energy of 'true' (powercap, 2 runs):\n\n"
                                     " package  domain             joules       +- stddev      watts\n"
                                     "       0  package          2.250000   +-   3.181981      1.000\n"),
              std::string::npos)
        << repeated_text.err;
    EXPECT_NE(repeated_text.err.find("\n       2.250000 seconds elapsed   +- 0.000000\n"), std::string::npos)
        << repeated_text.err;
    run.args = {"-r", "2", "-x", "csv", "true"};
    const run_test::Outcome repeated = run_test::run(run);
    EXPECT_EQ(repeated.err.substr(0, repeated.err.find('\n')),
              "package,domain,joules,watts,elapsed_s,runs,joules_stddev,elapsed_s_stddev");
}

TEST(Formats, JsonCarriesTheCommandAsGivenAndParses)
{
    // Quotes, a backslash and a line break in the arguments survive as they were.
    const std::vector<std::string> command{"sh", "-c", "exit 3", "arg \"with\" \\ and\nbreak"};
    std::vector<std::string> args{"-x", "json", "--"};
    args.insert(args.end(), command.begin(), command.end());
    const run_test::Outcome outcome = run_test::run({kLaptop, {"made/l480-after"}, args});
    EXPECT_EQ(outcome.status, 3);
    const Json report = run_test::parse_report(outcome.err);
    EXPECT_EQ(report["command"], Json(command));
    EXPECT_EQ(report["exit_status"], 3);
    EXPECT_FALSE(report.contains("runs"));
    EXPECT_FALSE(report.contains("intervals"));
}

} // namespace
