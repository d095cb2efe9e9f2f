// SPDX-License-Identifier: GPL-2.0-or-later
// The perf reader in-process against the scripted kernel: what it asks the
// kernel for, in which order, and that every counter it opens is closed.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <linux/perf_event.h>
#include <unistd.h>

#include "tests/support/golden.h"
#include "meter/wattprobe/meter.h"
#include "tests/support/perf_counting.h"
#include "replay/fakes/perf_fake.h"
#include "meter/platform.h"

namespace {

// Sends standard output and error to temporary files while the reader runs,
// so its report does not mix with the test log.
class Quiet {
public:
    Quiet()
    {
        std::fflush(nullptr);
        saved_out_ = ::dup(STDOUT_FILENO);
        saved_err_ = ::dup(STDERR_FILENO);
        ::dup2(::fileno(out_), STDOUT_FILENO);
        ::dup2(::fileno(err_), STDERR_FILENO);
    }
    Quiet(const Quiet&) = delete;
    Quiet& operator=(const Quiet&) = delete;
    ~Quiet()
    {
        restore();
        std::fclose(out_);
        std::fclose(err_);
    }
    std::string out()
    {
        restore();
        return test_kit::read_all(out_);
    }

private:
    void restore()
    {
        if (saved_out_ < 0)
            return;
        std::fflush(nullptr);
        ::dup2(saved_out_, STDOUT_FILENO);
        ::dup2(saved_err_, STDERR_FILENO);
        ::close(saved_out_);
        ::close(saved_err_);
        saved_out_ = saved_err_ = -1;
    }
    std::FILE* out_ = std::tmpfile();
    std::FILE* err_ = std::tmpfile();
    int saved_out_ = -1;
    int saved_err_ = -1;
};

class PerfReader : public ::testing::Test {
protected:
    void SetUp() override
    {
        meter::platform::reset();
        wattprobe::package_map.fill(-1);
        wattprobe::package_map[0] = 0;
        wattprobe::package_map[1] = 8;
        wattprobe::total_packages = 2;
    }
    void TearDown() override
    {
        meter::platform::reset();
        wattprobe::package_map.fill(-1);
        wattprobe::total_packages = 0;
    }

    // The PMU under test, and a sleep that returns at once and is logged.
    std::shared_ptr<fakes::PerfKernel> install(const char* pmu, fakes::PerfScript script)
    {
        meter::platform::reset();
        meter::platform::set_layers({test_kit::fixture(pmu)});
        auto kernel = fakes::install_perf(std::move(script));
        auto calls = meter::platform::syscalls();
        calls.sleep = [k = kernel.get()](unsigned seconds) { k->log.push_back("sleep " + std::to_string(seconds)); };
        meter::platform::set_syscalls(std::move(calls));
        return kernel;
    }
};

TEST_F(PerfReader, AsksForOneSystemWideCounterPerPackageAndEvent)
{
    // odd-files: only energy-pkg (2), energy-ram (3) and energy-psys
    // (0xffffffff, config -1) hold usable codes.
    const auto kernel = install("perf/odd-files", test_kit::counting);
    {
        Quiet quiet;
        EXPECT_EQ(wattprobe::rapl_perf(), 0);
    }

    struct Expected {
        int cpu;
        std::uint64_t config;
    };
    const Expected expected[] = {{0, 2}, {0, 3}, {0, UINT64_MAX}, {8, 2}, {8, 3}, {8, UINT64_MAX}};
    ASSERT_EQ(kernel->opens.size(), std::size(expected));
    for (std::size_t n = 0; n < std::size(expected); ++n) {
        const auto& call = kernel->opens[n];
        SCOPED_TRACE("open #" + std::to_string(n));
        EXPECT_EQ(call.cpu, expected[n].cpu);
        EXPECT_EQ(call.pid, -1);
        EXPECT_EQ(call.group_fd, -1);
        EXPECT_EQ(call.flags, 0UL);
        // All zero but type and config: size 0 and no flags, so the counter
        // starts at once and is never enabled, reset or disabled.
        perf_event_attr want{};
        want.type = 13;
        want.config = expected[n].config;
        EXPECT_EQ(std::memcmp(&call.attr, &want, sizeof want), 0)
            << "type " << call.attr.type << " config " << call.attr.config << " size " << call.attr.size;
    }
}

TEST_F(PerfReader, ReadsEachCounterOnceAfterTheSleepAndClosesIt)
{
    const auto kernel = install("perf/pkg-ram", [](int cpu, std::uint64_t config) {
        auto answer = test_kit::counting(cpu, config);
        if (cpu == 0 && config == 3)
            answer.read_size = 4; // a short read still closes its counter
        return answer;
    });
    {
        Quiet quiet;
        EXPECT_EQ(wattprobe::rapl_perf(), 0);
    }
    const std::vector<std::string> expected{
        "open 0 2 -> 2000", "open 0 3 -> 2001", "open 8 2 -> 2002", "open 8 3 -> 2003", "sleep 1",
        "read 2000",        "close 2000",       "read 2001",        "close 2001",       "read 2002",
        "close 2002",       "read 2003",        "close 2003",
    };
    EXPECT_EQ(kernel->log, expected);
    EXPECT_TRUE(kernel->open_fds.empty());
}

// A refusal at any point closes the counters opened before it, reads none
// and does not sleep.
TEST_F(PerfReader, FailedOpenClosesEveryCounterOpenedBeforeIt)
{
    struct Failure {
        std::size_t at; // index of the refused call among the ten
        int error;
    };
    const Failure failures[] = {{0, EACCES}, {1, ENODEV}, {4, EACCES}, {5, ENOENT}, {9, EINVAL}};
    for (const auto& failure : failures) {
        SCOPED_TRACE("refused call #" + std::to_string(failure.at) + ": " + std::strerror(failure.error));
        std::size_t calls = 0;
        const auto kernel = install("perf/all-domains", [&calls, failure](int cpu, std::uint64_t config) {
            return calls++ == failure.at ? fakes::PerfAnswer{failure.error} : test_kit::counting(cpu, config);
        });
        std::string out;
        {
            Quiet quiet;
            EXPECT_EQ(wattprobe::rapl_perf(), -1);
            out = quiet.out();
        }
        EXPECT_EQ(kernel->opens.size(), failure.at + 1);
        EXPECT_TRUE(kernel->open_fds.empty()) << kernel->open_fds.size() << " counters left open";
        std::vector<int> handed_out;
        for (const auto& entry : kernel->counters)
            handed_out.push_back(entry.first);
        auto closes = kernel->closes;
        std::sort(closes.begin(), closes.end());
        EXPECT_EQ(closes, handed_out); // each exactly once, in any order
        EXPECT_TRUE(kernel->reads.empty());
        EXPECT_EQ(out.find("Sleeping"), std::string::npos);
        const bool denied = out.find("Permission denied; run as root") != std::string::npos;
        EXPECT_EQ(denied, failure.error == EACCES) << out;
    }
}

} // namespace
