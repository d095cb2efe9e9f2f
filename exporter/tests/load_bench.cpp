// SPDX-License-Identifier: GPL-2.0-or-later
// Benchmarks of the built exporter (not run by ctest; run the binary):
// its own processor time at the default interval on a made 16-package,
// 1024-CPU machine, and 50 scrapes a second for 60 s (or longer, with RSS
// over time) with the latencies' p99. Figures are printed; only failed
// scrapes are asserted.
//
//     WATTPROBE_LOAD_MINUTES=10 exporter_load_bench --gtest_filter=*Scrapes*
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "exporter/tests/harness.h"
#include "tests/support/skip.h"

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

// A whole number from the environment, or `fallback` when unset or not one.
long env_number(const char* name, long fallback, long low, long high)
{
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0')
        return fallback;
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    if (*end != '\0' || n < low || n > high) {
        std::fprintf(stderr, "%s='%s' is not a whole number from %ld to %ld; using %ld\n", name, text, low, high,
                     fallback);
        return fallback;
    }
    return n;
}

double percentile(const std::vector<double>& sorted, int p)
{
    return sorted[std::min(sorted.size() - 1, sorted.size() * static_cast<std::size_t>(p) / 100)];
}

// 50 scrapes a second (WATTPROBE_SCRAPES_PER_SECOND) for one minute, or for
// WATTPROBE_LOAD_MINUTES: with 2 or more, RSS is read at minute 1 and at the
// end, where memory is expected flat (within 5%).
TEST(ExporterBench, FiftyScrapesASecond)
{
    WATTPROBE_REQUIRE_MOUNT_NAMESPACE();
    const long minutes = env_number("WATTPROBE_LOAD_MINUTES", 1, 1, 24 * 60);
    const long rate = env_number("WATTPROBE_SCRAPES_PER_SECOND", 50, 1, 1000);
    Machine machine(262143328850);
    const int port = free_port();
    Exporter exporter(machine.root(), {"--web.listen-address", "127.0.0.1:" + std::to_string(port)});
    ASSERT_TRUE(scrape_when_up(port)) << exporter.err();
    const long scrapes = rate * 60 * minutes;
    const auto period = std::chrono::microseconds(1000000 / rate);
    std::vector<double> latency_ms;
    latency_ms.reserve(static_cast<std::size_t>(scrapes));
    long failed = 0;
    const long rss_start = rss_kib(exporter.pid());
    long rss_minute1 = -1;
    const auto begin = std::chrono::steady_clock::now();
    for (long i = 0; i < scrapes; ++i) {
        std::this_thread::sleep_until(begin + i * period);
        if (i == rate * 60)
            rss_minute1 = rss_kib(exporter.pid());
        const auto t0 = std::chrono::steady_clock::now();
        if (!http_get(port, "/metrics"))
            ++failed;
        latency_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    const double took_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    const long rss_end = rss_kib(exporter.pid());
    std::sort(latency_ms.begin(), latency_ms.end());
    std::printf("%ld scrapes at %ld/s in %.1f s: %ld failed; latency p50 %.3f ms, p99 %.3f ms, max %.3f ms\n",
                scrapes, rate, took_s, failed, percentile(latency_ms, 50), percentile(latency_ms, 99),
                latency_ms.back());
    std::printf("RSS %ld KiB at start", rss_start);
    if (rss_minute1 >= 0)
        std::printf(", %ld KiB at minute 1, %ld KiB at minute %ld (%+.2f%%)\n", rss_minute1, rss_end, minutes,
                    100.0 * static_cast<double>(rss_end - rss_minute1) / static_cast<double>(rss_minute1));
    else
        std::printf(", %ld KiB at the end\n", rss_end);
    EXPECT_EQ(failed, 0);
    EXPECT_TRUE(exporter.running()) << exporter.err();
}

} // namespace
