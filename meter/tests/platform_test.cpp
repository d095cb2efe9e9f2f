// SPDX-License-Identifier: GPL-2.0-or-later
// The platform seam: layered fixture roots and replaceable calls.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/golden.h"
#include "tests/support/laptop.h"
#include "tests/support/temp_dir.h"
#include "meter/platform.h"

namespace {

// Exercises the seam through which the meter reaches files and system calls, first by path lookups
// over stacked fixture directories, then by lambdas put in place of open, read, close, sleep and
// directory listing. The layer list and the call table outlive the call that sets them and steer
// the lookups that follow. Teardown therefore resets both after each test, even one cut short by a
// fatal assertion. A test installs its layers or calls first, and only then asks the seam for a
// path, descriptor or listing.
class PlatformTest : public ::testing::Test {
protected:
    void TearDown() override { meter::platform::reset(); }
};

TEST_F(PlatformTest, LiveSystemWithoutLayers)
{
    EXPECT_EQ(meter::platform::resolve("/proc/cpuinfo"), "/proc/cpuinfo");
    EXPECT_TRUE(meter::platform::open_file("/proc/self/status"));
    EXPECT_TRUE(meter::platform::dir_exists("/proc"));
}

TEST_F(PlatformTest, FirstLayerHoldingThePathWins)
{
    const std::string top = test_kit::fixture(test_kit::kLaptopZonesAfter);
    const std::string base = test_kit::fixture(test_kit::kLaptopZones);
    meter::platform::set_layers({top, base});

    EXPECT_EQ(meter::platform::resolve("/sys/class/powercap/intel-rapl/intel-rapl:0/energy_uj"),
              top + "/sys/class/powercap/intel-rapl/intel-rapl:0/energy_uj");
    // The fallback works per file, not per directory: the top layer has intel-rapl:0 with its
    // energy_uj, yet name in that same directory still comes from the base.
    EXPECT_EQ(meter::platform::resolve("/sys/class/powercap/intel-rapl/intel-rapl:0/name"),
              base + "/sys/class/powercap/intel-rapl/intel-rapl:0/name");
    EXPECT_TRUE(meter::platform::dir_exists("/sys/devices/system/cpu/cpu3"));
    EXPECT_FALSE(meter::platform::dir_exists("/sys/devices/system/cpu/cpu4"));

    // The live system is never reached through a layered lookup.
    errno = 0;
    // This path exists on the running system but in neither layer, so the lookup has to fail with
    // ENOENT. Clearing errno first keeps an older value from passing the check.
    EXPECT_FALSE(meter::platform::open_file("/proc/cpuinfo"));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_LT(meter::platform::open("/proc/self/status", O_RDONLY), 0);
}

TEST_F(PlatformTest, FakeCallsReplaceRealOnesAndFdClosesOnce)
{
    // The lambdas hold references to these vectors and stay installed until TearDown, after the
    // vectors are gone, so nothing may use the seam in between.
    std::vector<int> closed;
    std::vector<std::string> opened;
    meter::platform::Syscalls calls;
    calls.open = [&](const char* path, int) {
        opened.emplace_back(path);
        return 42;
    };
    calls.close = [&](int fd) {
        closed.push_back(fd);
        return 0;
    };
    calls.sleep = [](unsigned) {};
    meter::platform::set_syscalls(calls);

    {
        // The inner block destroys both Fd objects before the checks below. The moved-from one
        // must no longer own 42, or closed would hold it twice.
        meter::platform::Fd fd(meter::platform::open("/dev/cpu/0/msr", O_RDONLY));
        meter::platform::Fd moved = std::move(fd);
        EXPECT_FALSE(fd.valid());
        EXPECT_EQ(moved.get(), 42);
        meter::platform::sleep_seconds(100); // returns at once through the fake
    }
    EXPECT_EQ(opened, std::vector<std::string>{"/dev/cpu/0/msr"});
    EXPECT_EQ(closed, std::vector<int>{42});
}

// read_file keeps at most size-1 bytes and terminates them inside the
// buffer, for files shorter than it, that fill it and that overflow it.
// The scripted file is finite and its reads are counted, so a loop that
// never ends fails here instead of hanging.
TEST_F(PlatformTest, ReadFileFillsTheBufferAtMostAndTerminatesInside)
{
    constexpr std::size_t kSize = 64;
    constexpr int kFd = 42;
    constexpr int kReadLimit = 100; // far above any sane count for these lengths
    for (const std::size_t length : {std::size_t{0}, std::size_t{1}, kSize - 2, kSize - 1, kSize, kSize + 1, 2 * kSize}) {
        SCOPED_TRACE("a file of " + std::to_string(length) + " bytes");
        std::string content;
        // Letters only: without a zero byte in the content, the string built from the buffer ends
        // at the terminator read_file wrote.
        for (std::size_t i = 0; i < length; ++i)
            content += static_cast<char>('a' + i % 26);
        std::size_t offset = 0;
        int reads = 0;
        meter::platform::Syscalls calls;
        calls.open = [](const char*, int) { return kFd; };
        calls.close = [](int) { return 0; };
        calls.read = [&](int, void* buf, std::size_t count) -> ssize_t {
            if (++reads > kReadLimit) {
                errno = EIO;
                return -1;
            }
            // Offset never passes the content's size, so the subtraction cannot wrap; once they
            // are equal, n is 0, which read reports as end of file.
            const std::size_t n = std::min(count, content.size() - offset);
            std::memcpy(buf, content.data() + offset, n);
            offset += n;
            return static_cast<ssize_t>(n);
        };
        meter::platform::set_syscalls(calls);

        // One byte more than read_file is told about; the content never holds '#', so a change to
        // that last byte reveals an overrun.
        std::array<char, kSize + 1> buf{};
        buf.fill('#');
        const ssize_t got = meter::platform::read_file("/proc/cpuinfo", buf.data(), kSize);
        // The installed lambdas refer to this iteration's locals, so they are removed before those
        // go out of scope.
        meter::platform::reset();

        EXPECT_LE(reads, 2) << "reads did not stop";
        EXPECT_EQ(buf[kSize], '#') << "written past the buffer";
        // With 64 bytes of room, a 62-byte file is kept whole, while files of 64 and 128 bytes are
        // both cut to 63.
        const std::size_t kept = std::min(length, kSize - 1);
        EXPECT_EQ(got, static_cast<ssize_t>(kept));
        EXPECT_EQ(std::string(buf.data()), content.substr(0, kept));
    }
}

TEST_F(PlatformTest, DirectoryListingIsTheUnionOfTheLayersSorted)
{
    // l480-after holds only intel-rapl:0 (with its sub-zones); the machine below also intel-rapl:1.
    const std::string top = test_kit::fixture(test_kit::kLaptopZonesAfter);
    const std::string base = test_kit::fixture(test_kit::kLaptopZones);
    meter::platform::set_layers({top, base});
    // The old entry shows that a listing replaces the vector's content instead of adding to it.
    std::vector<std::string> names{"stale"};
    ASSERT_TRUE(meter::platform::list_dir("/sys/class/powercap/intel-rapl", names));
    // Both layers hold intel-rapl:0, but the merged listing names it once.
    EXPECT_EQ(names, (std::vector<std::string>{"intel-rapl:0", "intel-rapl:1"}));
    ASSERT_TRUE(meter::platform::list_dir("/sys/class/powercap/intel-rapl/intel-rapl:0", names));
    EXPECT_EQ(names, (std::vector<std::string>{"energy_uj", "intel-rapl:0:0", "intel-rapl:0:1", "intel-rapl:0:2",
                                               "name"}));

    errno = 0;
    EXPECT_FALSE(meter::platform::list_dir("/sys/class/powercap/intel-rapl/intel-rapl:7", names));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(names.empty());

    // A fake listing is asked for the kernel path, not the resolved one.
    meter::platform::Syscalls calls;
    std::string asked;
    // The layers are still set here, so a resolved path would begin with a fixture root and differ
    // from the one asked for.
    calls.list_dir = [&asked](const char* path, std::vector<std::string>& out) {
        asked = path;
        out = {"intel-rapl:5"};
        return true;
    };
    meter::platform::set_syscalls(calls);
    ASSERT_TRUE(meter::platform::list_dir("/sys/class/powercap/intel-rapl", names));
    EXPECT_EQ(asked, "/sys/class/powercap/intel-rapl");
    EXPECT_EQ(names, std::vector<std::string>{"intel-rapl:5"});
}

// A directory whose entries take many reads of the kernel's records: every
// name, whether listed by path or beneath an opened directory.
TEST_F(PlatformTest, DirectoryListingReadsEveryRecordOfALargeDirectory)
{
    test_kit::TempDir root;
    const std::string dir = root.path() + "/sys/class/powercap/intel-rapl";
    std::filesystem::create_directories(dir);
    std::vector<std::string> expected;
    for (int i = 0; i < 600; ++i) {
        std::string name = "zone-" + std::to_string(1000 + i) + "-";
        name.resize(120, 'x'); // about 130 bytes a record: 600 of them fill ten reads of 8 KiB
        std::ofstream(dir + "/" + name) << "0\n";
        expected.push_back(name);
    }
    std::sort(expected.begin(), expected.end());
    meter::platform::set_layers({root.path()});
    std::vector<std::string> names;
    ASSERT_TRUE(meter::platform::list_dir("/sys/class/powercap/intel-rapl", names));
    EXPECT_EQ(names, expected);
    const meter::platform::Dir opened = meter::platform::open_dir("/sys/class/powercap");
    ASSERT_TRUE(opened.valid());
    ASSERT_TRUE(meter::platform::list_dir_at(opened, "intel-rapl", names));
    EXPECT_EQ(names, expected);
}

} // namespace
