// SPDX-License-Identifier: GPL-2.0-or-later
// The perf reader against this machine's own kernel through the real seam.
// Machines without a power PMU still have the software PMU; a fixture that
// names its type as the power PMU's makes the kernel open real system-wide
// counters, or refuse them with its own errors.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>

#include <grp.h>
#include <gtest/gtest.h>
#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "tests/support/golden.h"
#include "tests/support/skip.h"
#include "tests/support/temp_dir.h"

namespace {

using Case = test_kit::GoldenCase;

const char* const kVbox = "machines/ul-vbox-core-i5-3317u";         // one package, CPU 0
const char* const kAlternating = "machines/hwloc-xeon-gold6230-2s"; // packages on CPUs 0 and 1
constexpr std::uint32_t kSoftwareType = PERF_TYPE_SOFTWARE;          // what perf/software-pmu names
constexpr std::uint32_t kNowhereType = 2147483647;                   // what perf/unknown-type names
constexpr uid_t kNobody = 65534;
constexpr int kDropFailed = 121;

const char* const kDiscovery = "\nTrying perf_event interface to gather results\n\n"
                               "\tEvent=energy-cores Config=1 \n"
                               "\tEvent=energy-gpu Config=4 \n"
                               "\tEvent=energy-pkg Config=2 \n"
                               "\tEvent=energy-ram Config=3 \n"
                               "\tEvent=energy-psys Config=5 \n";

// The reader's open, made directly: 0 when the kernel grants it, else its errno.
int probe(std::uint32_t type, std::uint64_t config, int cpu)
{
    perf_event_attr attr{};
    attr.type = type;
    attr.config = config;
    const long fd = ::syscall(SYS_perf_event_open, &attr, -1, cpu, -1, 0);
    if (fd < 0)
        return errno;
    ::close(static_cast<int>(fd));
    return 0;
}

std::string live_word(const char* path)
{
    std::ifstream in(path);
    std::string word;
    in >> word;
    return word;
}

std::string after(const std::string& text, const std::string& marker)
{
    const auto at = text.find(marker);
    return at == std::string::npos ? std::string{} : text.substr(at);
}

class PerfKernel : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            WATTPROBE_SKIP() << "needs root: system-wide counters, and a privilege to drop";
        if (live_word("/sys/bus/event_source/devices/software/type") != std::to_string(kSoftwareType))
            GTEST_SKIP() << "the software PMU does not have type " << kSoftwareType << " here";
    }
};

TEST_F(PerfKernel, RootOpensAndReadsRealSystemWideCounters)
{
    for (const int cpu : {0, 1})
        if (const int error = probe(kSoftwareType, PERF_COUNT_SW_PAGE_FAULTS, cpu); error != 0)
            GTEST_SKIP() << "the kernel refuses a software counter on CPU " << cpu << ": " << std::strerror(error);

    const auto outcome = test_kit::run_case(Case{"perf_kernel_root", {"perf/software-pmu", kAlternating}, {}, {"-p"}, ""});

    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, "");
    // Every count came from a full 8-byte read; with no scale file the figure
    // is the raw count, and with no unit file the unit is empty.
    std::string report = std::string(kDiscovery) + "\n\tSleeping 1 second\n\n";
    for (const char* package : {"0", "1"}) {
        report += std::string("\tPackage ") + package + ":\n";
        for (const char* name : {"energy-cores", "energy-gpu", "energy-pkg", "energy-ram", "energy-psys"})
            report += std::string("\t\t") + name + " Energy Consumed: [0-9]+\\.[0-9]{6} \n";
    }
    report += "\n";
    const std::string tail = after(outcome.out, "\nTrying perf_event");
    EXPECT_TRUE(std::regex_match(tail, std::regex(report))) << outcome.out;
}

TEST_F(PerfKernel, UnprivilegedMeetsTheKernelsPermissionRefusal)
{
    // The advice shows the level the kernel refused by: perf/live-paranoid
    // links to the live file.
    const std::string level = live_word("/proc/sys/kernel/perf_event_paranoid");
    if (level.empty() || std::stoi(level) <= 0)
        GTEST_SKIP() << "perf_event_paranoid is " << level << ": the kernel would grant an unprivileged counter";

    const auto drop = [] {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
            std::fprintf(stderr, "cannot become nobody: %s\n", std::strerror(errno));
            std::_Exit(kDropFailed);
        }
    };
    // nobody reads copies: the clone itself may lie where nobody may enter.
    const test_kit::TempDir tmp;
    ASSERT_FALSE(tmp.path().empty()) << std::strerror(errno);
    const auto outcome = test_kit::run_case(Case{"perf_kernel_unprivileged",
                                          test_kit::copies_anyone_reads(
                                              {"perf/live-paranoid", "perf/software-pmu", kAlternating}, tmp.path()),
                                          {},
                                          {"-p"},
                                          "",
                                          drop});
    if (outcome.status == kDropFailed)
        WATTPROBE_SKIP() << outcome.err;

    EXPECT_NE(outcome.out.find("\tDetected 80 cores in 2 packages\n"), std::string::npos)
        << "the fixture was not readable as nobody:\n"
        << outcome.out;
    const std::string refusal = std::string(kDiscovery) + "\t/proc/sys/kernel/perf_event_paranoid is " + level +
                                "\n"
                                "\tThe value must be 0 or lower to read system-wide RAPL values\n"
                                "\tPermission denied; run as root or adjust paranoid value\n\n";
    const std::string tail = after(outcome.out, "\nTrying perf_event");
    EXPECT_EQ(tail.substr(0, refusal.size()), refusal) << outcome.out;
    EXPECT_EQ(outcome.out.find("Sleeping"), std::string::npos);
    EXPECT_NE(outcome.status, 0) << "the reader failed, and so did the MSR step after it";
}

TEST_F(PerfKernel, TypeThatExistsNowhereMeetsTheKernelsOwnError)
{
    const int error = probe(kNowhereType, 2, 0);
    if (error == 0)
        GTEST_SKIP() << "a PMU of type " << kNowhereType << " exists here";

    const auto outcome = test_kit::run_case(Case{"perf_kernel_unknown_type", {"perf/unknown-type", kVbox}, {}, {"-p"}, ""});

    const std::string expected = "\nTrying perf_event interface to gather results\n\n"
                                 "\tEvent=energy-pkg Config=2 scale=2.32831e-10 units=Joules \n"
                                 "\terror opening core 0 config 2: " +
                                 std::string(std::strerror(error)) + "\n\n";
    const std::string tail = after(outcome.out, "\nTrying perf_event");
    EXPECT_EQ(tail.substr(0, expected.size()), expected) << outcome.out;
    EXPECT_NE(outcome.status, 0);
}

} // namespace
