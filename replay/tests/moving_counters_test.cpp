// SPDX-License-Identifier: GPL-2.0-or-later
// The counters of a capture moving on with the clock: each at the rate
// between the capture's two samples, from the first, wrapping where the
// kernel's counter wraps; served through the seam to a reader that opens
// the file each time and to one that keeps it open and reads at offset 0.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>

#include "meter/msr_device.h"
#include "meter/platform.h"
#include "replay/fakes/moving_counters.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using fakes::counter_from_samples;
using fakes::MovingCounter;

constexpr std::int64_t kSecond = 1000000000;

TEST(MovingCounter, MovesAtTheRateBetweenTheSamplesAndWrapsAtItsModulus)
{
    struct Case {
        const char* name;
        std::uint64_t first, second, modulus;
        std::int64_t elapsed_ns;
        std::uint64_t value;
    };
    const Case cases[] = {
        {"at the start", 100, 600, 0, 0, 100},
        {"half a second on", 100, 600, 0, kSecond / 2, 350},
        {"the second sample after a second", 100, 600, 0, kSecond, 600},
        {"on past the second sample", 100, 600, 0, 2 * kSecond, 1100},
        {"never before the start", 100, 600, 0, -kSecond, 100},
        {"still when the samples agree", 7, 7, 0, 60 * kSecond, 7},
        {"wrapped between the samples: the rate after the wrap", 900, 100, 1000, kSecond, 100},
        {"wraps again later", 900, 100, 1000, 3 * kSecond, 500},
        {"a sample at the modulus is 0", 1000, 200, 1000, kSecond, 200},
        {"a register's 32 bits", 0xFFFFF000, 0x1000, std::uint64_t{1} << 32, kSecond / 2, 0},
        {"an hour of a register wrapping many times", 0, 0x10000000, std::uint64_t{1} << 32, 3600 * kSecond,
         (std::uint64_t{0x10000000} * 3600) % (std::uint64_t{1} << 32)},
        {"no range known: at 2^63, the most a file holds", (std::uint64_t{1} << 63) - 10, (std::uint64_t{1} << 63) - 5,
         0, 3 * kSecond, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<MovingCounter> counter = counter_from_samples(c.first, c.second, c.modulus);
        ASSERT_TRUE(counter);
        EXPECT_EQ(counter->at(c.elapsed_ns), c.value);
    }
}

TEST(MovingCounter, SamplesThatCannotFollowEachOtherMoveNothing)
{
    struct Case {
        const char* name;
        std::uint64_t first, second, modulus;
    };
    const Case cases[] = {
        {"went back with no range known", 600, 100, 0},
        {"first above the range", 1001, 5, 1000},
        {"second above the range", 5, 1001, 1000},
    };
    for (const Case& c : cases)
        EXPECT_FALSE(counter_from_samples(c.first, c.second, c.modulus)) << c.name;
}

// A made capture: a package zone that wraps at 1000 J, a sub-zone with no
// range, a zone that the second sample lacks, and CPU 0's registers.
class MovingCapture : public ::testing::Test {
protected:
    static constexpr const char* kZone = "/sys/class/powercap/intel-rapl/intel-rapl:0";
    static constexpr const char* kSub = "/sys/class/powercap/intel-rapl/intel-rapl:0/intel-rapl:0:0";
    static constexpr const char* kStill = "/sys/class/powercap/intel-rapl/intel-rapl:1";

    void SetUp() override
    {
        put(root_, std::string(kZone) + "/name", "package-0\n");
        put(root_, std::string(kZone) + "/max_energy_range_uj", "1000000000\n");
        put(root_, std::string(kZone) + "/energy_uj", "999000000\n");
        put(after_, std::string(kZone) + "/energy_uj", "1000000\n"); // 2 W, over the wrap
        put(root_, std::string(kSub) + "/name", "core\n");
        put(root_, std::string(kSub) + "/energy_uj", "5000\n");
        put(after_, std::string(kSub) + "/energy_uj", "7000\n");
        put(root_, std::string(kStill) + "/name", "psys\n");
        put(root_, std::string(kStill) + "/energy_uj", "42\n");
        put(root_, "/dev/cpu/0/msr", "0x606 0x000a0e03\n0x611 0xab000000fffff000\n0x619 0x10\n");
        put(after_, "/dev/cpu/0/msr", "0x611 0xab00000000001000\n0x619 0x5\n"); // 0x619 went back: a wrap

        auto calls = meter::platform::syscalls();
        calls.monotonic_ns = [this] { return now_; };
        meter::platform::set_syscalls(std::move(calls));
        fakes::install_moving_counters(fakes::read_capture_counters({root_}, {after_, root_}));
    }
    void TearDown() override { meter::platform::reset(); }

    static void put(const std::string& tree, const std::string& path, const std::string& text)
    {
        const fs::path file = tree + path;
        fs::create_directories(file.parent_path());
        std::ofstream(file) << text;
    }

    // The file's text as a reader that opens it for each read gets it.
    static std::string read_whole(const std::string& path)
    {
        char text[64];
        const ssize_t n = meter::platform::read_file(path.c_str(), text, sizeof text);
        return n < 0 ? "unreadable" : std::string(text, static_cast<std::size_t>(n));
    }
    static std::string pread_at_start(int fd)
    {
        char text[64];
        const ssize_t n = meter::platform::pread(fd, text, sizeof text, 0);
        return n < 0 ? "unreadable" : std::string(text, static_cast<std::size_t>(n));
    }

    test_kit::TempDir dir_;
    std::string root_ = dir_ / "root";
    std::string after_ = dir_ / "after";
    std::int64_t now_ = 5 * kSecond; // the install is the start
};

TEST_F(MovingCapture, ZonesReadTheirValueNowWhetherOpenedAfreshOrKeptOpen)
{
    const std::string energy = std::string(kZone) + "/energy_uj";
    const std::string sub = std::string(kSub) + "/energy_uj";
    const std::string still = std::string(kStill) + "/energy_uj";
    meter::platform::Fd kept(meter::platform::open(energy.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(kept.valid());
    struct Step {
        std::int64_t since_start_ns;
        const char* package;
        const char* core;
    };
    const Step steps[] = {
        {0, "999000000\n", "5000\n"},
        {kSecond / 4, "999500000\n", "5500\n"},
        {kSecond / 2, "0\n", "6000\n"}, // wrapped at the range
        {kSecond, "1000000\n", "7000\n"},  // the second sample
        {10 * kSecond, "19000000\n", "25000\n"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.since_start_ns);
        now_ = 5 * kSecond + step.since_start_ns;
        EXPECT_EQ(read_whole(energy), step.package);
        EXPECT_EQ(pread_at_start(kept.get()), step.package);
        EXPECT_EQ(read_whole(sub), step.core);
        EXPECT_EQ(read_whole(still), "42\n"); // no second sample: as the file has it
    }
}

// A read that goes on from where the last one stopped gets the rest of the
// same text, as sysfs makes it once at offset 0; the next file read from
// its start is made afresh.
TEST_F(MovingCapture, AReadGoesOnInTheTextMadeAtItsStart)
{
    const std::string energy = std::string(kZone) + "/energy_uj";
    meter::platform::Fd fd(meter::platform::open(energy.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    char text[16] = {};
    ASSERT_EQ(meter::platform::read(fd.get(), text, 3), 3);
    now_ += kSecond / 4;
    ASSERT_EQ(meter::platform::read(fd.get(), text + 3, sizeof text - 4), 7);
    EXPECT_STREQ(text, "999000000\n");
    EXPECT_EQ(meter::platform::read(fd.get(), text, sizeof text), 0);
    EXPECT_EQ(pread_at_start(fd.get()), "999500000\n");
}

TEST_F(MovingCapture, RegistersMoveInTheirLow32BitsAndKeepTheRest)
{
    const meter::MsrDevice device = meter::MsrDevice::open(0);
    ASSERT_FALSE(device.error());
    struct Step {
        std::int64_t since_start_ns;
        std::uint64_t pkg, dram;
    };
    const Step steps[] = {
        {0, 0xab000000fffff000, 0x10},
        {kSecond / 2, 0xab00000000000000, 0x8000000a},
        {kSecond, 0xab00000000001000, 0x5},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.since_start_ns);
        now_ = 5 * kSecond + step.since_start_ns;
        for (const auto& [address, value] : {std::pair{0x611u, step.pkg}, std::pair{0x619u, step.dram}}) {
            const meter::MsrRead got = meter::read_register(device.fd(), 0, address);
            ASSERT_FALSE(got.error) << address;
            EXPECT_EQ(static_cast<std::uint64_t>(got.value), value) << std::hex << address;
        }
        const meter::MsrRead units = meter::read_register(device.fd(), 0, 0x606);
        ASSERT_FALSE(units.error);
        EXPECT_EQ(units.value, 0x000a0e03);
    }
}

} // namespace
