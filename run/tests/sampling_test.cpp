// SPDX-License-Identifier: GPL-2.0-or-later
// The sampler over long scripted runs: counters that wrap once and many
// times, at least one sample a second, interval reports, repeated runs;
// and the report's three formats.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "run/tests/harness.h"
#include "tests/support/laptop.h"
#include "replay/fakes/msr_fake.h"
#include "run/measure.h"
#include "meter/platform.h"
#include "run/sources.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using run_test::Json;

// A Kaby Lake laptop without powercap zones of its own.
const char* const kMachine = test_kit::kLaptopProcessor;
const std::vector<std::string> kLaptop = test_kit::laptop_layers();
const std::vector<std::string> kLaptopAfter = test_kit::laptop_after_layers();

constexpr std::int64_t kSecond = 1000000000;

// One package zone whose counter the script sets, wrapping at `range_uj`,
// with a long-term limit of `max_power_uw` (constraint_0_max_power_uw) as
// the kernel gives one. A negative value leaves the file out.
class ScriptedZone {
public:
    explicit ScriptedZone(std::int64_t range_uj, std::int64_t max_power_uw = -1)
    {
        fs::create_directories(dir_ / zone_);
        std::ofstream(dir_ / (zone_ + "/name")) << "package-0\n";
        if (range_uj >= 0)
            std::ofstream(dir_ / (zone_ + "/max_energy_range_uj")) << range_uj << "\n";
        if (max_power_uw >= 0)
            std::ofstream(dir_ / (zone_ + "/constraint_0_max_power_uw")) << max_power_uw << "\n";
        set(0);
    }
    void set(std::int64_t uj) const { std::ofstream(dir_ / (zone_ + "/energy_uj"), std::ios::trunc) << uj << "\n"; }
    const std::string& layer() const { return dir_.path(); }

private:
    test_kit::TempDir dir_;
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
// moving 1/64 of their range a second (4 kW in Kaby Lake's 2^-14 J, near
// the most a domain is taken to draw: a wrap every 64 samples), or
// wrapping once.
struct MsrScript {
    std::uint32_t start;
    std::uint32_t step;
    int seconds;
};

class MsrWrap : public ::testing::TestWithParam<MsrScript> {};

const std::vector<std::string> kMsrLaptop = test_kit::laptop_msr_layers();
using run_test::package_count;
using run_test::scripted_package_register;

TEST_P(MsrWrap, CountsEveryWrapOfTheThirtyTwoBitCounter)
{
    const MsrScript& s = GetParam();
    run_test::Case run{kMsrLaptop, {}, {"-i", "msr", "-x", "json", "true"}, [s] { scripted_package_register(s.start); }};
    run.script.ticks = s.seconds;
    run.script.before_tick = [s](int, int) { package_count += s.step; };
    run.script.at_end = [s](int) { package_count += s.step; };
    run.script.tail_ns = kSecond; // the last step a second long too
    const run_test::Outcome outcome = run_test::run(run);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    // Kaby Lake counts in 2^-14 J.
    const double expected = static_cast<double>(s.seconds + 1) * s.step / 16384.0;
    EXPECT_NEAR(package_joules(run_test::parse_report(outcome.err)), expected, 1e-6 * expected);
    expect_at_least_one_sample_a_second(outcome);
}

INSTANTIATE_TEST_SUITE_P(Run, MsrWrap,
                         ::testing::Values(MsrScript{0xfffff000u, 0x2000u, 0},          // once, at the end
                                           MsrScript{0x12345678u, 0x04000000u, 3600})); // an hour, 56 wraps

// A counter that went back is a wrap only when the wrap's energy fits in
// the time at 5 kW, whatever the zone's constraint_0_max_power_uw says (the
// long-term limit, which a package exceeds for seconds). Any other step
// that went back, or leapt further forward than that, is a reset: it adds
// nothing, and the counting goes on from the new value.
struct ZoneSteps {
    const char* name;
    std::int64_t range_uj;     // negative: no max_energy_range_uj
    std::int64_t max_power_uw; // negative: no constraint_0_max_power_uw
    std::vector<std::int64_t> uj; // the first sample, one a second, the last
    std::int64_t tail_ns;         // before the last
    double joules;
    int resets;
};

void PrintTo(const ZoneSteps& c, std::ostream* os)
{
    *os << c.name;
}

class ZoneReset : public ::testing::TestWithParam<ZoneSteps> {};

TEST_P(ZoneReset, CountsOnlyWhatTheZoneCouldHaveUsed)
{
    const ZoneSteps& c = GetParam();
    const ScriptedZone zone(c.range_uj, c.max_power_uw);
    zone.set(c.uj.front());
    run_test::Case run{{zone.layer(), kMachine}, {}, {"-x", "json", "true"}};
    run.script.ticks = static_cast<int>(c.uj.size()) - 2;
    run.script.before_tick = [&zone, &c](int, int tick) { zone.set(c.uj[static_cast<std::size_t>(tick)]); };
    run.script.at_end = [&zone, &c](int) { zone.set(c.uj.back()); };
    run.script.tail_ns = c.tail_ns;
    const run_test::Outcome outcome = run_test::run(run);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const Json report = run_test::parse_report(outcome.err);
    EXPECT_NEAR(package_joules(report), c.joules, 1e-9) << report.dump(2);
    const Json* package = run_test::find_domain(report, 0, "package");
    ASSERT_NE(package, nullptr);
    EXPECT_EQ(package->value("resets", 0), c.resets) << report.dump(2);
}

constexpr std::int64_t kIntelRange = 262143328850; // a typical package zone's
constexpr std::int64_t kTenKj = 10000000000;       // a range that 5 kW wraps in two seconds

// `seconds` samples a second apart of a zone drawing `watts`, from 0.
std::vector<std::int64_t> drawing(double watts, int seconds)
{
    std::vector<std::int64_t> uj;
    for (int s = 0; s <= seconds; ++s)
        uj.push_back(static_cast<std::int64_t>(watts * 1e6) * s);
    return uj;
}

INSTANTIATE_TEST_SUITE_P(
    Run, ZoneReset,
    ::testing::Values(
        // A wrap would be 262143.32835 J in 21 ms: 12.6 MW.
        ZoneSteps{"back_within_21_ms", kIntelRange, -1, {1000, 500}, kSecond * 21 / 1000, 0.0, 1},
        ZoneSteps{"counts_on_after_a_reset", kIntelRange, -1, {5000000, 1000, 3001000}, kSecond / 2, 3.0, 1},
        ZoneSteps{"real_wrap", kIntelRange, -1, {kIntelRange - 1000000, 1000000}, kSecond / 2, 2.0, 0},
        // 5 kW for a second is 5000 J: a wrap of that counts, one of 1 J more does not.
        ZoneSteps{"wrap_of_5_kW", kTenKj, -1, {9000000000, 4000000000}, kSecond, 5000.0, 0},
        ZoneSteps{"wrap_beyond_5_kW", kTenKj, -1, {9000000000, 4001000000}, kSecond, 0.0, 1},
        // Forward the same: 5000 J in a second counts, 5001 J is a reset.
        ZoneSteps{"leap_of_5_kW", kTenKj, -1, {0, 5000000000, 5001000000}, kSecond, 5001.0, 0},
        ZoneSteps{"leap_beyond_5_kW", kTenKj, -1, {0, 5001000000, 5002000000}, kSecond, 1.0, 1},
        // A 6 W long-term limit: the package runs at 25 W, and 40 W, for
        // seconds on end (its short-term limits), every joule counted.
        ZoneSteps{"25_W_beside_a_6_W_constraint", kIntelRange, 6000000, drawing(25.0, 10), kSecond, 250.0, 0},
        ZoneSteps{"40_W_beside_a_6_W_constraint", kIntelRange, 6000000, drawing(40.0, 10), kSecond, 400.0, 0},
        // ... and across a wrap of its counter.
        ZoneSteps{"wrap_at_40_W_beside_a_6_W_constraint", 100000000, 6000000, {90000000, 30000000}, kSecond, 40.0, 0},
        ZoneSteps{"wrap_with_a_zero_constraint", 100000000, 0, {70000000, 20000000}, kSecond, 50.0, 0},
        // With no range known, a counter that went back cannot have wrapped.
        ZoneSteps{"back_with_no_range", -1, -1, {5000000, 1000, 2001000}, kSecond / 2, 2.0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// A command shorter than the counters' update (about a millisecond) may
// still see one update in its only step: the bound is taken over 1 ms at
// least, so 2 J in 100 us counts (5 kW over 1 ms is 5 J), and 6 J does not.
INSTANTIATE_TEST_SUITE_P(
    ShortRun, ZoneReset,
    ::testing::Values(ZoneSteps{"one_update_in_100_us", kIntelRange, -1, {1000000, 3000000}, kSecond / 10000, 2.0, 0},
                      ZoneSteps{"beyond_a_millisecond_in_100_us", kIntelRange, -1, {1000000, 7000000},
                                kSecond / 10000, 0.0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The register counter: taken modulo 2^32 every step looks forward, and
// one the domain could not have used in the time is a reset.
TEST(MsrReset, CounterThatWentBackAddsNothingAndCountingGoesOn)
{
    struct Steps {
        std::vector<std::uint32_t> counts; // the first sample, one a second, the last
        double joules;
    };
    const Steps cases[] = {
        {{0x80000000u, 0x10u}, 0.0},              // as a wrap, 131072 J in half a second
        {{0x80000000u, 0x10u, 0x4010u}, 1.0},     // then 1 J counted from the new value
        {{0x10u, 0x7fff0000u, 0x7fff4000u}, 1.0}, // a leap forward of 131071 J
    };
    for (const Steps& c : cases) {
        SCOPED_TRACE(c.counts.size());
        run_test::Case run{
            kMsrLaptop, {}, {"-i", "msr", "-x", "json", "true"}, [&c] { scripted_package_register(c.counts[0]); }};
        run.script.ticks = static_cast<int>(c.counts.size()) - 2;
        run.script.before_tick = [&c](int, int tick) { package_count = c.counts[static_cast<std::size_t>(tick)]; };
        run.script.at_end = [&c](int) { package_count = c.counts.back(); };
        const run_test::Outcome outcome = run_test::run(run);
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_DOUBLE_EQ(package_joules(run_test::parse_report(outcome.err)), c.joules);
    }
}

// A source opened in this process, on the seam with a clock the test
// moves; the seam is put back however the test ends, for the tests after.
class OnTheSeam : public ::testing::Test {
protected:
    void TearDown() override { meter::platform::reset(); }

    // The seam's clock reads now_, over whatever calls it has.
    void clock()
    {
        auto calls = meter::platform::syscalls();
        calls.monotonic_ns = [this] { return now_; };
        meter::platform::set_syscalls(std::move(calls));
    }

    std::int64_t now_ = kSecond;
};

// The step itself says it was a reset, for the totals to count.
class Reset : public OnTheSeam {};

TEST_F(Reset, StepOfEachSourceIsFlaggedAndCounted)
{
    const auto expect_reset = [this](run::Source& source) {
        run::Step step;
        now_ += kSecond / 50;
        source.advance(step);
        ASSERT_FALSE(step.empty());
        EXPECT_TRUE(step[0].reset);
        EXPECT_FALSE(step[0].joules);
        run::Totals totals;
        totals.reset(source.channels().size());
        totals.add(step);
        EXPECT_EQ(totals.resets[0], 1);
        EXPECT_EQ(totals.error[0], "");
    };

    const ScriptedZone zone(kIntelRange);
    zone.set(1000);
    meter::platform::set_layers(test_kit::fixtures({zone.layer(), kMachine}));
    clock();
    run::Attempt attempt;
    const auto powercap = run::open_powercap(run::scan_machine(), attempt);
    ASSERT_NE(powercap, nullptr) << attempt.why;
    zone.set(500);
    expect_reset(*powercap);

    meter::platform::reset();
    meter::platform::set_layers(test_kit::fixtures(kMsrLaptop));
    scripted_package_register(0x80000000u);
    clock();
    const auto msr = run::open_msr(run::scan_machine(), attempt);
    ASSERT_NE(msr, nullptr) << attempt.why;
    package_count = 0x10;
    expect_reset(*msr);
}

// Each zone's counter is opened once and read at every sample with one
// pread from its start; a read that fails (the zone removed, its device
// gone) drops the descriptor and the file is opened again at once.
struct CounterFile {
    int opens = 0;
    int preads = 0;
    int closes = 0;
    std::vector<int> fds;  // as opened
    bool fail = false;     // the next pread of an open descriptor fails with ENODEV
    bool absent = false;   // opens fail with ENOENT
};
CounterFile g_counter;

void watch_package_counter()
{
    g_counter = {};
    auto calls = meter::platform::syscalls();
    calls.open = [inner = calls.open](const char* path, int flags) {
        if (std::strcmp(path, "/sys/class/powercap/intel-rapl/intel-rapl:0/energy_uj") != 0)
            return inner ? inner(path, flags) : meter::platform::open_layered(path, flags);
        ++g_counter.opens;
        if (g_counter.absent) {
            errno = ENOENT;
            return -1;
        }
        const int fd = inner ? inner(path, flags) : meter::platform::open_layered(path, flags);
        g_counter.fds.push_back(fd);
        return fd;
    };
    calls.pread = [](int fd, void* buf, std::size_t count, off_t offset) -> ssize_t {
        if (std::find(g_counter.fds.begin(), g_counter.fds.end(), fd) != g_counter.fds.end()) {
            ++g_counter.preads;
            if (offset != 0)
                ADD_FAILURE() << "a counter read at offset " << offset;
            if (g_counter.fail) {
                g_counter.fail = false;
                errno = ENODEV;
                return -1;
            }
        }
        return ::pread(fd, buf, count, offset);
    };
    calls.close = [](int fd) {
        const auto at = std::find(g_counter.fds.begin(), g_counter.fds.end(), fd);
        if (at != g_counter.fds.end()) {
            ++g_counter.closes;
            g_counter.fds.erase(at);
        }
        return ::close(fd);
    };
    meter::platform::set_syscalls(std::move(calls));
}

class KeptCounter : public OnTheSeam {};

TEST_F(KeptCounter, IsOpenedOnceReadFromItsStartAndOpenedAgainWhenAReadFails)
{
    const ScriptedZone zone(kIntelRange);
    zone.set(1000000);
    meter::platform::set_layers(test_kit::fixtures({zone.layer(), kMachine}));
    watch_package_counter();
    clock();
    run::Attempt attempt;
    const auto powercap = run::open_powercap(run::scan_machine(), attempt);
    ASSERT_NE(powercap, nullptr) << attempt.why;
    ASSERT_EQ(g_counter.opens, 1);
    ASSERT_EQ(g_counter.preads, 1);

    struct Sample {
        const char* name;
        std::function<void()> before;
        std::optional<double> joules; // empty: unreadable
        int opens, preads, closes;    // in all, after the sample
    };
    std::int64_t uj = 1000000;
    const auto move = [&zone, &uj](std::int64_t by) {
        uj += by;
        zone.set(uj);
    };
    const Sample samples[] = {
        // The file written in place: the kept descriptor sees it.
        {"kept", [&] { move(1000000); }, 1.0, 1, 2, 0},
        {"kept again", [&] { move(2000000); }, 2.0, 1, 3, 0},
        // The device gone and back at once: the read fails, the file opens again.
        {"read fails", [&] { g_counter.fail = true; move(500000); }, 0.5, 2, 5, 1},
        // The zone removed: unreadable until it is back, then counted from there.
        {"zone removed", [&] { g_counter.fail = true; g_counter.absent = true; move(500000); }, std::nullopt, 3, 6, 2},
        {"still removed", [&] { move(500000); }, std::nullopt, 4, 6, 2},
        {"back", [&] { g_counter.absent = false; move(500000); }, std::nullopt, 5, 7, 2},
        {"counting again", [&] { move(3000000); }, 3.0, 5, 8, 2},
    };
    for (const Sample& s : samples) {
        SCOPED_TRACE(s.name);
        s.before();
        now_ += kSecond;
        run::Step step;
        powercap->advance(step);
        ASSERT_FALSE(step.empty());
        ASSERT_TRUE(powercap->channels()[0].is_package());
        EXPECT_EQ(step[0].joules.has_value(), s.joules.has_value()) << step[0].reason;
        if (s.joules && step[0].joules) {
            EXPECT_NEAR(*step[0].joules, *s.joules, 1e-9);
        }
        EXPECT_FALSE(step[0].reset);
        EXPECT_EQ(g_counter.opens, s.opens);
        EXPECT_EQ(g_counter.preads, s.preads);
        EXPECT_EQ(g_counter.closes, s.closes);
    }
}

// The msr driver unloaded and loaded again mid-run: the descriptors held
// answer ENXIO for good, and the device node is gone until it is back.
struct VanishingDevice {
    bool gone = false;
    std::vector<int> open;   // descriptors of the device, as opened
    std::vector<int> dead;   // those held when it went
    std::vector<int> closed; // dead ones given back
    int opens = 0;
    bool cloexec = true; // every open asked for O_CLOEXEC
};
VanishingDevice g_vanishing;

void vanishing_package_device(std::uint32_t start)
{
    scripted_package_register(start);
    g_vanishing = {};
    auto calls = meter::platform::syscalls();
    calls.open = [inner = calls.open](const char* path, int flags) {
        if (std::strcmp(path, "/dev/cpu/0/msr") != 0)
            return inner(path, flags);
        ++g_vanishing.opens;
        g_vanishing.cloexec = g_vanishing.cloexec && (flags & O_CLOEXEC) != 0;
        if (g_vanishing.gone) {
            errno = ENOENT;
            return -1;
        }
        const int fd = inner(path, flags);
        if (fd >= 0)
            g_vanishing.open.push_back(fd);
        return fd;
    };
    calls.pread = [inner = calls.pread](int fd, void* buf, std::size_t count, off_t offset) {
        if (std::find(g_vanishing.dead.begin(), g_vanishing.dead.end(), fd) != g_vanishing.dead.end()) {
            errno = ENXIO;
            return static_cast<ssize_t>(-1);
        }
        return inner(fd, buf, count, offset);
    };
    calls.close = [inner = calls.close](int fd) {
        if (std::find(g_vanishing.dead.begin(), g_vanishing.dead.end(), fd) != g_vanishing.dead.end())
            g_vanishing.closed.push_back(fd);
        return inner(fd);
    };
    meter::platform::set_syscalls(std::move(calls));
}

void take_device_away()
{
    g_vanishing.gone = true;
    g_vanishing.dead.insert(g_vanishing.dead.end(), g_vanishing.open.begin(), g_vanishing.open.end());
    g_vanishing.open.clear();
}

// Unreadable from the sample that finds the device gone, through the
// samples it cannot be opened, to the first one through the new device
// (its count says nothing against the old one's: not a wrap, not a reset);
// counting again from the next.
class MsrReopen : public OnTheSeam {};

TEST_F(MsrReopen, DeviceThatVanishedIsOpenedAgainAndCountingResumes)
{
    meter::platform::set_layers(test_kit::fixtures(kMsrLaptop));
    vanishing_package_device(0x1000u);
    clock();
    run::Attempt attempt;
    const auto msr = run::open_msr(run::scan_machine(), attempt);
    ASSERT_NE(msr, nullptr) << attempt.why;
    ASSERT_EQ(g_vanishing.opens, 1);

    struct Sample {
        const char* name;
        std::function<void()> before;
        std::optional<double> joules; // the package's; empty: unreadable
        std::string reason;           // of an unreadable step
        bool all_readable;            // every domain has a figure
    };
    const Sample samples[] = {
        {"counting", [] { package_count += 0x4000; }, 1.0, "", true},
        {"gone", [] { take_device_away(); package_count += 0x4000; }, std::nullopt, "No such device or address", false},
        {"no device node", [] { package_count += 0x4000; }, std::nullopt, "No such file or directory", false},
        // The new device counts from anywhere: as a step from the old
        // value it would be a wrap of 0x4000 0100 counts.
        {"back", [] { g_vanishing.gone = false; package_count = 0x100; }, std::nullopt,
         "/dev/cpu/0/msr opened again: the step across it is not known", false},
        {"counting again", [] { package_count += 0x8000; }, 2.0, "", true},
        {"and on", [] { package_count += 0x4000; }, 1.0, "", true},
    };
    run::Totals totals;
    totals.reset(msr->channels().size());
    for (const Sample& s : samples) {
        SCOPED_TRACE(s.name);
        s.before();
        now_ += kSecond;
        run::Step step;
        msr->advance(step);
        ASSERT_EQ(step.size(), msr->channels().size());
        ASSERT_TRUE(msr->channels()[0].is_package());
        EXPECT_EQ(step[0].joules, s.joules);
        EXPECT_EQ(step[0].reason, s.reason);
        EXPECT_FALSE(step[0].reset);
        for (std::size_t i = 0; i < step.size(); ++i) {
            EXPECT_EQ(step[i].joules.has_value(), s.all_readable) << msr->channels()[i].name();
            EXPECT_FALSE(step[i].reset) << msr->channels()[i].name();
        }
        EXPECT_EQ(msr->package_read(), s.joules.has_value() || std::string(s.name) == "back");
        totals.add(step);
    }
    EXPECT_DOUBLE_EQ(totals.joules[0], 4.0);
    EXPECT_EQ(totals.resets[0], 0);
    EXPECT_EQ(totals.error[0], "No such device or address");
    // Dropped once, tried at each sample after (O_CLOEXEC, as at the start).
    EXPECT_EQ(g_vanishing.closed, g_vanishing.dead);
    EXPECT_EQ(g_vanishing.dead.size(), 1u);
    EXPECT_EQ(g_vanishing.opens, 3);
    EXPECT_EQ(g_vanishing.open.size(), 1u);
    EXPECT_TRUE(g_vanishing.cloexec);
}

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
std::int64_t g_sample_ns = 0; // the child's: how long each sample takes

// wattprobe-run `options` and the case's command on the laptop's registers,
// each sample taking `sample_ns` of the clock; the script ends the command
// after three waits, and sends the case's signal in the first.
run_test::Outcome run_slowly(std::vector<std::string> options, std::int64_t sample_ns, const SlowCase& c)
{
    options.insert(options.end(), c.command.begin(), c.command.end());
    g_sample_ns = sample_ns;
    run_test::Case run{test_kit::laptop_msr_layers(), {}, options, [] {
                           fakes::install_msr();
                           auto calls = meter::platform::syscalls();
                           calls.pread = [inner = calls.pread](int fd, void* buf, std::size_t count, off_t offset) {
                               // Bounded, so that a sampler that never waits still ends.
                               if (offset == 0x611 && ++g_slow_samples < 400)
                                   run_test::advance_clock(g_sample_ns);
                               return inner(fd, buf, count, offset);
                           };
                           meter::platform::set_syscalls(std::move(calls));
                       }};
    run.script.ticks = 3;
    run.script.tail_ns = kSecond / 50;
    run.script.before_tick = [&c](int, int tick) {
        if (tick == 1 && c.signal != 0)
            ::kill(::getpid(), c.signal);
    };
    return run_test::run(run);
}

TEST_P(SlowSamples, EndAndSignalsAreSeenBetweenSamplesAndOverrunTimesSkipped)
{
    const SlowCase& c = GetParam();
    const run_test::Outcome outcome = run_slowly({"-i", "msr", "-I", "100", "-x", "json", "--"}, kSecond / 4, c);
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

// Without -I each sample takes 1.25 s: the next is a second after its end,
// never back to back, so the command's end and the signals for it are seen
// in a wait between every two samples. The script ends the command after
// three waits: three waits of 1 s, three samples of 1.25 s and the tail of
// 0.02 s make 6.77 s.
TEST_P(SlowSamples, WithoutIntervalsTheNextSampleIsASecondAfterTheSlowOnesEnd)
{
    const SlowCase& c = GetParam();
    const run_test::Outcome outcome = run_slowly({"-i", "msr", "-x", "json", "--"}, kSecond * 5 / 4, c);
    ASSERT_EQ(outcome.status, c.status) << outcome.err;
    EXPECT_EQ(outcome.timeouts_ns, (std::vector<std::int64_t>{kSecond, kSecond, kSecond}));
    const Json report = run_test::parse_report(outcome.err);
    EXPECT_DOUBLE_EQ(report["elapsed_s"].get<double>(), 6.77);
    EXPECT_EQ(report["exit_status"], c.status);
    EXPECT_FALSE(report.contains("notes")) << report.dump(2);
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
    run_test::Case run{kLaptop, kLaptopAfter, {"true"}};
    run.script.ticks = 2;
    run.script.tail_ns = kSecond / 4;
    const run_test::Outcome text = run_test::run(run);
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.err, "\n"
                        " Energy of true (powercap):\n"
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
    EXPECT_NE(repeated_text.err.find(" Energy of true (powercap, 2 runs):\n\n"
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

// Standard error as a packet pipe: each write the tool makes is one
// packet. At the child's exit they are copied to the standard error the
// harness reads, each followed by kWriteEnd, so that the test sees every
// write call apart.
constexpr char kWriteEnd = '\x1e';
int g_packets = -1; // the pipe's read end, in the child
int g_captured = -1; // the harness's standard error, in the child

void count_writes_to_standard_error()
{
    std::array<int, 2> pipe{};
    if (::pipe2(pipe.data(), O_DIRECT | O_CLOEXEC) != 0)
        std::abort();
    // Room for every packet the old field-by-field writes made, unread.
    ::fcntl(pipe[1], F_SETPIPE_SZ, 1 << 20);
    ::fcntl(pipe[0], F_SETFL, O_NONBLOCK);
    g_packets = pipe[0];
    g_captured = ::dup(STDERR_FILENO);
    ::dup2(pipe[1], STDERR_FILENO);
    ::close(pipe[1]);
    std::atexit([] {
        std::array<char, 65536> packet{};
        ssize_t got = 0;
        while ((got = ::read(g_packets, packet.data(), packet.size())) > 0) {
            [[maybe_unused]] const ssize_t a = ::write(g_captured, packet.data(), static_cast<std::size_t>(got));
            [[maybe_unused]] const ssize_t b = ::write(g_captured, &kWriteEnd, 1);
        }
    });
}

// Each interval's rows reach standard error in one write as they come,
// and the summary in one: never a row in pieces.
TEST(Formats, EachRowSetIsOneWriteOnStandardError)
{
    struct Case {
        std::vector<std::string> args;
        std::size_t writes;
    };
    const Case cases[] = {
        {{"-I", "1000", "true"}, 4},             // three intervals, then the summary
        {{"-I", "1000", "-x", "csv", "true"}, 3}, // the rows are the whole report
        {{"-r", "2", "-x", "csv", "true"}, 1},
        {{"--share", "-x", "text", "true"}, 1},
    };
    for (const Case& c : cases) {
        std::string trace;
        for (const std::string& arg : c.args)
            trace += arg + " ";
        SCOPED_TRACE(trace);
        const bool share = c.args.front() == "--share";
        run_test::Case run{kLaptop, kLaptopAfter, c.args, [share] {
                               count_writes_to_standard_error();
                               if (share)
                                   run_test::fake_task_clocks();
                           }};
        run.script.ticks = 2;
        const run_test::Outcome outcome = run_test::run(run);
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        std::vector<std::string> writes;
        std::istringstream in(outcome.err);
        for (std::string write; std::getline(in, write, kWriteEnd);)
            writes.push_back(write);
        EXPECT_EQ(writes.size(), c.writes) << outcome.err;
        for (const std::string& write : writes)
            EXPECT_EQ(write.back(), '\n') << "a write that ends inside a line: " << write;
    }
}

// 0.1 J and then 0.2 J add up to 0.30000000000000004 in binary: every
// format writes 0.3.
TEST(Formats, FiguresAreRoundedBeforeTheyAreWritten)
{
    const ScriptedZone zone(1000000000);
    run_test::Case run{{zone.layer(), kMachine}, {}, {"-I", "1000", "-x", "json", "true"}};
    run.script.ticks = 1;
    run.script.before_tick = [&zone](int, int) { zone.set(100000); };
    run.script.at_end = [&zone](int) { zone.set(300000); };
    run.script.tail_ns = kSecond;
    const run_test::Outcome json = run_test::run(run);
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_NE(json.err.find("\"joules\": 0.3,\n"), std::string::npos) << json.err;
    EXPECT_NE(json.err.find("\"watts\": 0.15\n"), std::string::npos) << json.err;
    EXPECT_EQ(json.err.find("0000000"), std::string::npos) << json.err;
    EXPECT_DOUBLE_EQ(package_joules(run_test::parse_report(json.err)), 0.3);
}

TEST(Formats, JsonCarriesTheCommandAsGivenAndParses)
{
    // Quotes, a backslash and a line break in the arguments survive as they were.
    const std::vector<std::string> command{"sh", "-c", "exit 3", "arg \"with\" \\ and\nbreak"};
    std::vector<std::string> args{"-x", "json", "--"};
    args.insert(args.end(), command.begin(), command.end());
    const run_test::Outcome outcome = run_test::run({kLaptop, kLaptopAfter, args});
    EXPECT_EQ(outcome.status, 3);
    const Json report = run_test::parse_report(outcome.err);
    EXPECT_EQ(report["command"], Json(command));
    EXPECT_EQ(report["exit_status"], 3);
    EXPECT_FALSE(report.contains("runs"));
    EXPECT_FALSE(report.contains("intervals"));
}

} // namespace
