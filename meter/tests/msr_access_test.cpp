// SPDX-License-Identifier: GPL-2.0-or-later
// Register access over the table fake, and the fake itself.
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>

#include "tests/support/golden.h"
#include "meter/wattprobe/msr.h"
#include "replay/fakes/msr_fake.h"
#include "meter/platform.h"

namespace {

using wattprobe::open_msr;
using wattprobe::read_msr;

// The layers and the installed fake are set through free functions and so outlive a single test.
// Resetting on both sides keeps a test from inheriting a machine or leaving one behind; each test
// therefore calls machine() before it opens a device.
class MsrAccess : public ::testing::Test {
protected:
    void SetUp() override { meter::platform::reset(); }
    void TearDown() override { meter::platform::reset(); }

    // Layers are listed from the top down: where two hold the same register, the earlier one
    // answers.
    static void machine(const std::vector<std::string>& layers)
    {
        meter::platform::set_layers(test_kit::fixtures(layers));
        fakes::install_msr();
    }
};

TEST_F(MsrAccess, EachRegisterAnswersAtItsOwnNumber)
{
    // The register number is passed as the file offset, but it selects a whole 64-bit register. A
    // fake that treated its table as plain bytes would mix the values at 0x610 and 0x611.
    machine({"msr/haswell-4810mq"});
    const meter::platform::Fd fd(open_msr(0));
    EXPECT_GE(fd.get(), 1000); // clear of stdio and of real descriptors
    // One byte apart, yet each answers with its own whole value.
    EXPECT_EQ(read_msr(fd.get(), meter::msr("MSR_PKG_POWER_LIMIT")), 0x00428348001a82a0);
    EXPECT_EQ(read_msr(fd.get(), meter::msr("MSR_PKG_ENERGY_STATUS")), 0x1a2b3c40);
    EXPECT_EQ(read_msr(fd.get(), meter::msr("MSR_RAPL_POWER_UNIT")), 0x000a0e03);
}

TEST_F(MsrAccess, ValuesAreSigned64Bit)
{
    machine({"msr/sandybridge-2600k"});
    const meter::platform::Fd fd(open_msr(0));
    // Bit 63 is set in this value, so the unsigned literal needs the cast to compare equal, and
    // the signed result is negative.
    EXPECT_EQ(read_msr(fd.get(), meter::msr("MSR_PKG_POWER_LIMIT")), static_cast<std::int64_t>(0x800087f8001487f8u));
    EXPECT_LT(read_msr(fd.get(), meter::msr("MSR_PKG_POWER_LIMIT")), 0);
}

TEST_F(MsrAccess, UpperLayerWinsRegisterByRegister)
{
    // The three reads end at different depths: the top layer has the package counter, the second
    // supplies the DRAM counter, and the power unit falls through to the last. A layer overrides
    // single registers, not the whole table.
    machine({"msr/haswell-wrap-after", "msr/haswell-4810mq-after", "msr/haswell-wrap", "msr/haswell-4810mq"});
    const meter::platform::Fd fd(open_msr(0));
    EXPECT_EQ(read_msr(fd.get(), meter::msr("MSR_PKG_ENERGY_STATUS")), 0x00014000);  // haswell-wrap-after
    EXPECT_EQ(read_msr(fd.get(), meter::msr("MSR_DRAM_ENERGY_STATUS")), 0x00809e2f); // haswell-4810mq-after
    EXPECT_EQ(read_msr(fd.get(), meter::msr("MSR_RAPL_POWER_UNIT")), 0x000a0e03);    // haswell-4810mq
}

TEST_F(MsrAccess, FakeAnswersAsTheDriverDoes)
{
    machine({"msr/short-pkg-energy", "msr/haswell-4810mq", "machines/pcp-core-i7-4810mq"});
    // Goes through the platform calls, because open_msr and read_msr end the process on failure
    // and would hide the return value and errno checked here.
    const meter::platform::Fd fd(meter::platform::open("/dev/cpu/0/msr", O_RDONLY));
    ASSERT_TRUE(fd.valid());
    std::uint64_t regs[2] = {};

    errno = 0;
    EXPECT_EQ(meter::platform::pread(fd.get(), regs, 8, 0x612), -1); // a register it lacks
    EXPECT_EQ(errno, EIO);
    errno = 0;
    EXPECT_EQ(meter::platform::pread(fd.get(), regs, 4, 0x606), -1); // only whole registers
    EXPECT_EQ(errno, EINVAL);
    // A 16-byte read gives two registers' worth of data, but the register number does not advance:
    // both words come from 0x606.
    EXPECT_EQ(meter::platform::pread(fd.get(), regs, 16, 0x606), 16);
    EXPECT_EQ(regs[0], 0x000a0e03u);
    EXPECT_EQ(regs[1], 0x000a0e03u);
    EXPECT_EQ(meter::platform::pread(fd.get(), regs, 8, 0x611), 4); // scripted short read

    // Other paths still reach the fixture tree through the real calls.
    const meter::platform::Fd cpuinfo(meter::platform::open("/proc/cpuinfo", O_RDONLY));
    ASSERT_TRUE(cpuinfo.valid());
    // A number below 1000 shows that the descriptor came from the real open, not from the fake's
    // range.
    EXPECT_LT(cpuinfo.get(), 1000);
    // Ten zeroed bytes with nine read leave a terminator for the string comparison.
    char word[10] = {};
    EXPECT_EQ(meter::platform::pread(cpuinfo.get(), word, 9, 0), 9);
    EXPECT_STREQ(word, "processor");

    // A CPU without a table in any layer has no device node.
    errno = 0;
    EXPECT_EQ(meter::platform::open("/dev/cpu/1/msr", O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(MsrAccess, DescriptorsAreDistinctAndClosedOnce)
{
    machine({"msr/haswell-ep-2697v3"});
    // Plain ints here, since the test closes the descriptors itself and then uses a closed one.
    const int a = open_msr(0);
    const int b = open_msr(1);
    EXPECT_NE(a, b);
    EXPECT_EQ(meter::platform::close(a), 0);
    EXPECT_EQ(meter::platform::close(b), 0);
    std::uint64_t value = 0;
    errno = 0;
    EXPECT_EQ(meter::platform::pread(a, &value, 8, 0x606), -1); // no longer a fake descriptor
    EXPECT_EQ(errno, EBADF);
}

using MsrAccessDeathTest = MsrAccess;

// EXPECT_EXIT runs its statement in a child process, so the exit does not end the test run. The
// pattern is anchored at both ends: standard error must hold this message and nothing else.
TEST_F(MsrAccessDeathTest, NoSuchCpuExitsWithStatus2)
{
    machine({"msr/enxio-cpu1", "msr/haswell-ep-2697v3"});
    EXPECT_EXIT(open_msr(1), ::testing::ExitedWithCode(2), "^rdmsr: No CPU 1\n$");
}

TEST_F(MsrAccessDeathTest, CpuWithoutMsrsExitsWithStatus3)
{
    machine({"msr/open-eio", "msr/haswell-4810mq"});
    EXPECT_EXIT(open_msr(0), ::testing::ExitedWithCode(3), "^rdmsr: CPU 0 doesn't support MSRs\n$");
}

TEST_F(MsrAccessDeathTest, MissingDeviceExitsWithStatus127)
{
    machine({"msr/haswell-4810mq"});
    // CPU 5 has no table in the layer, so the open fails with ENOENT. The parentheses are escaped
    // because the expected text is a regular expression.
    EXPECT_EXIT(open_msr(5), ::testing::ExitedWithCode(127),
                "^rdmsr:open: No such file or directory\nTrying to open /dev/cpu/5/msr\n"
                "wattprobe: hint: no register device: load the msr driver \\(modprobe msr\\)\n$");
}

TEST_F(MsrAccessDeathTest, RefusedPermissionExitsWithStatus127)
{
    machine({"msr/open-eacces", "msr/haswell-4810mq"});
    EXPECT_EXIT(open_msr(0), ::testing::ExitedWithCode(127),
                "^rdmsr:open: Permission denied\nTrying to open /dev/cpu/0/msr\n"
                "wattprobe: hint: register devices need root or CAP_SYS_RAWIO; run wattprobe as root \\(sudo\\)\n$");
}

TEST_F(MsrAccessDeathTest, MissingRegisterExitsWithStatus127)
{
    machine({"msr/haswell-4810mq"});
    // A failed open can also exit with 127, so it is the "rdmsr:pread" text that proves the open
    // worked and the read failed.
    EXPECT_EXIT(
        {
            const int fd = open_msr(0);
            read_msr(fd, meter::msr("MSR_PKG_PERF_STATUS"));
        },
        ::testing::ExitedWithCode(127), "^rdmsr:pread: Input/output error\n$");
}

TEST_F(MsrAccessDeathTest, ShortReadExitsWithStatus127)
{
    machine({"msr/short-pkg-energy", "msr/haswell-4810mq"});
    // pread returns 4 of the 8 bytes here, which is no error by itself, yet read_msr must end just
    // as it does for a missing register.
    EXPECT_EXIT(
        {
            const int fd = open_msr(0);
            read_msr(fd, meter::msr("MSR_PKG_ENERGY_STATUS"));
        },
        ::testing::ExitedWithCode(127), "^rdmsr:pread: Input/output error\n$");
}

} // namespace
