// SPDX-License-Identifier: GPL-2.0-or-later
// Benchmarks of the built exporter (not run by ctest; run the binary):
// its own processor time at the default interval on a made 16-package,
// 1024-CPU machine, and 50 scrapes a second for 60 s with the latencies'
// p99. Figures are printed, not asserted.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "harness.h"
#include "skip.h"

namespace {

using namespace exporter_test;
using namespace std::chrono_literals;

// utime + stime of a process, in seconds.
double cpu_seconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::size_t at = text.rfind(')');
    std::istringstream fields(text.substr(at + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14)
            utime = std::stod(field);
        if (i == 15) {
            stime = std::stod(field);
            break;
        }
    }
    return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long rss_kib(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

TEST(ExporterBench, CpuAtTheDefaultIntervalOn16Packages1024Cpus)
{
    WATTPROBE_REQUIRE_MOUNT_NAMESPACE();
    Machine machine(262143328850, 16, 1024);
    const int port = free_port();
    Exporter exporter(machine.root(), {"--web.listen-address", "127.0.0.1:" + std::to_string(port)});
    ASSERT_TRUE(scrape_when_up(port)) << exporter.err();
    const double before = cpu_seconds(exporter.pid());
    constexpr int kSeconds = 60;
    std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
    const double used = cpu_seconds(exporter.pid()) - before;
    const auto text = http_get(port, "/metrics");
    ASSERT_TRUE(text);
    std::printf("16 packages, 1024 CPUs, %zu zones: %.3f s of CPU in %d s = %.3f%% of one core\n",
                machine.zones().size(), used, kSeconds, 100 * used / kSeconds);
}

TEST(ExporterBench, FiftyScrapesASecondForAMinute)
{
    WATTPROBE_REQUIRE_MOUNT_NAMESPACE();
    Machine machine(262143328850);
    const int port = free_port();
    Exporter exporter(machine.root(), {"--web.listen-address", "127.0.0.1:" + std::to_string(port)});
    ASSERT_TRUE(scrape_when_up(port)) << exporter.err();
    std::vector<double> latency_ms;
    int failed = 0;
    const auto begin = std::chrono::steady_clock::now();
    long rss_start = rss_kib(exporter.pid());
    for (int i = 0; i < 50 * 60; ++i) {
        std::this_thread::sleep_until(begin + i * 20ms);
        const auto t0 = std::chrono::steady_clock::now();
        if (!http_get(port, "/metrics"))
            ++failed;
        latency_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(latency_ms.begin(), latency_ms.end());
    std::printf("3000 scrapes in 60 s: %d failed; latency p50 %.3f ms, p99 %.3f ms, max %.3f ms; RSS %ld KiB "
                "at start, %ld KiB at end\n",
                failed, latency_ms[latency_ms.size() / 2], latency_ms[latency_ms.size() * 99 / 100],
                latency_ms.back(), rss_start, rss_kib(exporter.pid()));
    EXPECT_EQ(failed, 0);
}

} // namespace
