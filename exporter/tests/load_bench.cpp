// SPDX-License-Identifier: GPL-2.0-or-later
// Benchmarks of the built exporter (not run by ctest; run the binary):
// its own processor time at the default interval on a made 16-package,
// 1024-CPU machine and with --cgroups, 50 scrapes a second for 60 s (or
// longer, with RSS over time) with the latencies' p99, and the eBPF
// program's cost on context switches. Figures are printed; only failed
// scrapes are asserted.
//
//     WATTPROBE_LOAD_MINUTES=10 exporter_load_bench --gtest_filter=*Fifty*
//
// and beside node exporter in one run, both loaded at once: 100 scrapes a
// second from 10 clients (a connection a scrape) for 5 minutes
// (WATTPROBE_LOAD_SECONDS), with errors, latencies, RSS and threads at the
// start and the end, and CPU a scrape (the sampler's included).
//
//     exporter_load_bench --gtest_filter=*BesideNodeExporter*
#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "attribution/cpu_time.h"
#include "exporter/tests/harness.h"
#include "common/argv.h"
#include "tests/support/cgroup_hogs.h"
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

constexpr int kSeconds = 60;

// The exporter's own CPU time over a minute, and what it serves at the end.
double cpu_over_a_minute(const Exporter& exporter, int port, std::string& served)
{
    const double before = cpu_seconds(exporter.pid());
    std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
    const double used = cpu_seconds(exporter.pid()) - before;
    served = http_get(port, "/metrics").value_or("");
    return used;
}

TEST(ExporterBench, CpuAtTheDefaultIntervalOn16Packages1024Cpus)
{
    WATTPROBE_REQUIRE_MOUNT_NAMESPACE();
    Machine machine(262143328850, 16, 1024);
    const int port = free_port();
    Exporter exporter(machine.root(), {"--web.listen-address", "127.0.0.1:" + std::to_string(port)});
    ASSERT_TRUE(scrape_when_up(port)) << exporter.err();
    std::string text;
    const double used = cpu_over_a_minute(exporter, port, text);
    ASSERT_FALSE(text.empty());
    std::printf("16 packages, 1024 CPUs, %zu zones: %.3f s of CPU in %d s = %.3f%% of one core\n",
                machine.zones().size(), used, kSeconds, 100 * used / kSeconds);
}

// With --cgroups on this machine's cgroups and 500 more of the bench's own
// (each in cgroup2 and cpuacct, each run for a moment so that the eBPF map
// holds it too), on a made machine of two packages over this machine's
// first CPUs; through the eBPF program (as root) and through the files
// (the program refused).
TEST(ExporterBench, CpuAtTheDefaultIntervalWithCgroups)
{
    WATTPROBE_REQUIRE_MOUNT_NAMESPACE();
    if (::geteuid() != 0)
        WATTPROBE_SKIP() << "needs root to make cgroups";
    const attribution::Mounts mounts = attribution::find_mounts();
    if (mounts.v2.empty())
        WATTPROBE_SKIP() << "no cgroup2 file system mounted here";
    const std::string name = "wattprobe-bench-" + std::to_string(::getpid());
    std::vector<std::unique_ptr<test_kit::TestCgroup>> parents, cgroups;
    for (const std::string& root : {mounts.v2, mounts.cpuacct})
        if (!root.empty())
            parents.push_back(std::make_unique<test_kit::TestCgroup>(root + "/" + name));
    constexpr int kCgroups = 500;
    std::vector<std::vector<const test_kit::TestCgroup*>> each(kCgroups);
    for (int i = 0; i < kCgroups; ++i)
        for (const auto& parent : parents) {
            std::string leaf = parent->path() + "/s";
            leaf += std::to_string(i);
            cgroups.push_back(std::make_unique<test_kit::TestCgroup>(leaf));
            each[static_cast<std::size_t>(i)].push_back(cgroups.back().get());
        }
    Machine machine(262143328850, 2, 4);
    for (const bool program : {true, false}) {
        const int port = free_port();
        Exporter exporter(machine.root(), {"--cgroups", "--web.listen-address", "127.0.0.1:" + std::to_string(port)},
                          program ? std::function<bool()>{} : std::function<bool()>{[] {
                              for (const int cap : {CAP_BPF, CAP_PERFMON, CAP_SYS_ADMIN})
                                  if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0)
                                      return false;
                              return true;
                          }});
        ASSERT_TRUE(scrape_when_up(port)) << exporter.err();
        for (const auto& in : each) {
            test_kit::Hog hog(in, 0, 1.0);
            ASSERT_TRUE(hog.started());
            std::this_thread::sleep_for(1ms);
        }
        std::string text;
        const double used = cpu_over_a_minute(exporter, port, text);
        ASSERT_FALSE(text.empty());
        const std::size_t mark = exporter.err().find("(method=\"");
        const std::string method =
            mark == std::string::npos ? "?" : exporter.err().substr(mark + 9, exporter.err().find('"', mark + 9) - mark - 9);
        std::size_t series = 0;
        for (std::size_t at = text.find("\nwattprobe_cgroup_cpu_seconds_total{"); at != std::string::npos;
             at = text.find("\nwattprobe_cgroup_cpu_seconds_total{", at + 1))
            ++series;
        std::printf("--cgroups (%s), %zu cgroup CPU series: %.3f s of CPU in %d s = %.3f%% of one core\n",
                    method.c_str(), series, used, kSeconds, 100 * used / kSeconds);
    }
}

// The kernel-side program's cost on context switches: perf bench sched
// pipe without and with an exporter that loaded it, alternately, the
// median of each; as perf runs it (its two tasks wherever the scheduler
// puts them) and with both on one CPU, where each operation is two
// switches there and little else: the program's cost at its largest.
TEST(ExporterBench, ContextSwitchesWithTheEbpfProgram)
{
    WATTPROBE_REQUIRE_MOUNT_NAMESPACE();
    if (std::system("perf bench sched pipe -l 1000 >/dev/null 2>&1") != 0)
        WATTPROBE_SKIP() << "perf bench does not run here (Debian: linux-perf)";
    const auto usecs_per_op = [](bool one_cpu) {
        const std::string command = std::string(one_cpu ? "taskset -c 1 " : "") + "perf bench sched pipe -l " +
                                    (one_cpu ? "200000" : "50000") + " 2>&1";
        FILE* out = ::popen(command.c_str(), "r");
        double usecs = 0;
        char line[256];
        while (out != nullptr && std::fgets(line, sizeof line, out) != nullptr)
            if (std::strstr(line, "usecs/op") != nullptr)
                usecs = std::strtod(line, nullptr);
        if (out != nullptr)
            ::pclose(out);
        return usecs;
    };
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    struct Figure {
        const char* how;
        bool one_cpu;
        std::vector<double> without, with;
    };
    std::array<Figure, 2> figures{{{"as perf runs it", false, {}, {}}, {"both tasks on CPU 1", true, {}, {}}}};
    Machine machine(262143328850, 2, 4);
    constexpr int kRounds = 9;
    for (int round = 0; round < kRounds; ++round) {
        for (Figure& f : figures)
            f.without.push_back(usecs_per_op(f.one_cpu));
        const int port = free_port();
        Exporter exporter(machine.root(), {"--cgroups", "--web.listen-address", "127.0.0.1:" + std::to_string(port)});
        ASSERT_TRUE(scrape_when_up(port)) << exporter.err();
        ASSERT_NE(exporter.err().find("method=\"ebpf\""), std::string::npos) << exporter.err();
        for (Figure& f : figures)
            f.with.push_back(usecs_per_op(f.one_cpu));
    }
    for (const Figure& f : figures) {
        const double without = median(f.without), with = median(f.with);
        std::printf("perf bench sched pipe, %s, median of %d: %.3f usecs/op without, %.3f with the eBPF program: "
                    "%+.1f%%\n",
                    f.how, kRounds, without, with, 100 * (with - without) / without);
    }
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
    const long rss_start = status_field(exporter.pid(), "VmRSS");
    long rss_minute1 = -1;
    const auto begin = std::chrono::steady_clock::now();
    for (long i = 0; i < scrapes; ++i) {
        std::this_thread::sleep_until(begin + i * period);
        if (i == rate * 60)
            rss_minute1 = status_field(exporter.pid(), "VmRSS");
        const auto t0 = std::chrono::steady_clock::now();
        if (!http_get(port, "/metrics"))
            ++failed;
        latency_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    const double took_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    const long rss_end = status_field(exporter.pid(), "VmRSS");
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

// What a process serving scrapes did under load.
struct Load {
    long scrapes = 0;
    long failed = 0;
    std::vector<double> latency_ms;
    long rss_start = 0, rss_end = 0;
    long threads_start = 0, threads_end = 0;
    double cpu_s = 0;
};

// `clients` threads, each scraping `per_client` times a second for
// `seconds`, spread evenly over the second; a new connection each scrape.
Load load(int port, pid_t pid, long seconds, int clients, long per_client)
{
    Load result;
    result.rss_start = status_field(pid, "VmRSS");
    result.threads_start = status_field(pid, "Threads");
    const double cpu_before = cpu_seconds(pid);
    const auto period = std::chrono::microseconds(1000000 / per_client);
    const auto begin = std::chrono::steady_clock::now() + 100ms;
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
    std::vector<long> failed(static_cast<std::size_t>(clients), 0);
    {
        std::vector<std::jthread> threads;
        for (int c = 0; c < clients; ++c)
            threads.emplace_back([&, c] {
                const auto offset = period * c / clients;
                for (long i = 0; i < seconds * per_client; ++i) {
                    std::this_thread::sleep_until(begin + offset + i * period);
                    const auto t0 = std::chrono::steady_clock::now();
                    const auto text = http_get(port, "/metrics");
                    if (!text || text->empty())
                        ++failed[static_cast<std::size_t>(c)];
                    latencies[static_cast<std::size_t>(c)].push_back(
                        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
                }
            });
    }
    result.cpu_s = cpu_seconds(pid) - cpu_before;
    result.rss_end = status_field(pid, "VmRSS");
    result.threads_end = status_field(pid, "Threads");
    for (int c = 0; c < clients; ++c) {
        result.failed += failed[static_cast<std::size_t>(c)];
        result.latency_ms.insert(result.latency_ms.end(), latencies[static_cast<std::size_t>(c)].begin(),
                                 latencies[static_cast<std::size_t>(c)].end());
    }
    result.scrapes = static_cast<long>(result.latency_ms.size());
    std::sort(result.latency_ms.begin(), result.latency_ms.end());
    return result;
}

void print_load(const char* who, const Load& l)
{
    std::printf("%-20s %6ld scrapes, %ld failed; latency p50 %.3f ms, p99 %.3f ms, max %.3f ms; RSS %ld -> %ld KiB; "
                "threads %ld -> %ld; CPU %.1f us a scrape\n",
                who, l.scrapes, l.failed, percentile(l.latency_ms, 50), percentile(l.latency_ms, 99),
                l.latency_ms.back(), l.rss_start, l.rss_end, l.threads_start, l.threads_end,
                1e6 * l.cpu_s / static_cast<double>(l.scrapes));
}

TEST(ExporterBench, HundredScrapesASecondFromTenClientsBesideNodeExporter)
{
    WATTPROBE_REQUIRE_MOUNT_NAMESPACE();
    if (::access(NodeExporter::kPath, X_OK) != 0)
        WATTPROBE_SKIP() << "no " << NodeExporter::kPath << " (Debian: prometheus-node-exporter)";
    const long seconds = env_number("WATTPROBE_LOAD_SECONDS", 300, 1, 24 * 3600);
    constexpr int kClients = 10;
    constexpr long kPerClient = 10; // 100 scrapes a second in all
    Machine machine(262143328850);
    machine.add_class_links();
    const int port = free_port();
    Exporter exporter(machine.root(), {"--web.listen-address", "127.0.0.1:" + std::to_string(port)});
    ASSERT_TRUE(scrape_when_up(port)) << exporter.err();
    const int node_port = free_port();
    const NodeExporter node(machine.root(), node_port);
    ASSERT_TRUE(scrape_when_up(node_port)) << "node exporter did not start";

    Load ours, theirs;
    {
        std::jthread a([&] { ours = load(port, exporter.pid(), seconds, kClients, kPerClient); });
        std::jthread b([&] { theirs = load(node_port, node.pid(), seconds, kClients, kPerClient); });
    }
    std::printf("%d clients, %ld scrapes a second each, %ld s, both at once:\n", kClients, kPerClient, seconds);
    print_load("wattprobe-exporter", ours);
    print_load("node exporter", theirs);
    EXPECT_EQ(ours.failed, 0);
    EXPECT_TRUE(exporter.running()) << exporter.err();
}

} // namespace
