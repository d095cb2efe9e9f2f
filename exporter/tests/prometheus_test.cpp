// SPDX-License-Identifier: GPL-2.0-or-later
// A real Prometheus (Debian's) scrapes the exporter every second while the
// test moves the counters of a made machine: wraps of a large range, a zone
// whose small range wraps at most moves, and a zone that vanishes and comes
// back. increase() over the run must be the energy moved, within one scrape
// interval's energy at each edge of the window.
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include "common/argv.h"
#include "exporter/tests/harness.h"
#include "tests/support/golden.h"
#include "tests/support/skip.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace exporter_test;
using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* kPrometheus = "/usr/bin/prometheus";
constexpr std::uint64_t kRange = 262143328850;
constexpr std::uint64_t kSmallRange = 50000000; // 50 J
constexpr std::size_t kPackage = 0, kCores = 1, kDram = 2;

double now_s()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string encode(const std::string& text)
{
    std::string out;
    for (const unsigned char c : text) {
        if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// A Prometheus of the test's own: its config, data directory and port.
class Prometheus {
public:
    // Scrapes job "wattprobe" on target_port, and job "node" on node_port
    // when there is one, every `every` seconds.
    Prometheus(int target_port, int port, int every = 1, int node_port = 0)
        : Prometheus(config_of(target_port, every, node_port), port)
    {
    }
    // Runs with this prometheus.yml.
    Prometheus(const std::string& config_text, int port) : port_(port)
    {
        const std::string config = dir_ / "prometheus.yml";
        std::ofstream(config) << config_text;
        std::vector<std::string> argv{kPrometheus,
                                      "--config.file=" + config,
                                      "--storage.tsdb.path=" + (dir_ / "data"),
                                      "--web.listen-address=127.0.0.1:" + std::to_string(port),
                                      "--log.level=warn"};
        const std::string log = dir_ / "log";
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            const int out = ::open("/dev/null", O_RDWR | O_CLOEXEC);
            if (err < 0 || out < 0 || ::dup2(out, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0)
                std::_Exit(126);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            ::execv(kPrometheus, common::argv_of(argv).data());
            std::_Exit(127);
        }
    }
    Prometheus(const Prometheus&) = delete;
    Prometheus& operator=(const Prometheus&) = delete;
    ~Prometheus()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }

    // The result of an instant query at `time`, or null.
    Json query(const std::string& promql, double time)
    {
        char at[32];
        std::snprintf(at, sizeof at, "%.3f", time);
        const auto body = http_get(port_, "/api/v1/query?query=" + encode(promql) + "&time=" + at);
        if (!body)
            return nullptr;
        const Json answer = Json::parse(*body, nullptr, false);
        if (answer.is_discarded() || answer.value("status", "") != "success")
            return nullptr;
        return answer["data"]["result"];
    }

    // The single value of a query, if it has one series.
    std::optional<double> scalar(const std::string& promql, double time)
    {
        const Json result = query(promql, time);
        if (!result.is_array() || result.size() != 1)
            return std::nullopt;
        return std::stod(result[0]["value"][1].get<std::string>());
    }

    std::string log() const
    {
        std::ifstream in(dir_ / "log");
        return {std::istreambuf_iterator<char>(in), {}};
    }

    // Whether job "wattprobe" was scraped `count` times within the last
    // minute before `timeout` ran out.
    bool scraped(int count, std::chrono::seconds timeout)
    {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (scalar("count_over_time(up{job=\"wattprobe\"}[1m])", now_s()).value_or(0) < count) {
            if (std::chrono::steady_clock::now() >= until)
                return false;
            std::this_thread::sleep_for(200ms);
        }
        return true;
    }

private:
    static std::string config_of(int target_port, int every, int node_port)
    {
        std::string yml = "global:\n  scrape_interval: " + std::to_string(every) + "s\n  evaluation_interval: " +
                          std::to_string(every) + "s\nscrape_configs:\n  - job_name: wattprobe\n    static_configs:\n" +
                          "      - targets: ['127.0.0.1:" + std::to_string(target_port) + "']\n";
        if (node_port != 0)
            yml += "  - job_name: node\n    static_configs:\n      - targets: ['127.0.0.1:" +
                   std::to_string(node_port) + "']\n";
        return yml;
    }

    test_kit::TempDir dir_;
    int port_;
    pid_t pid_ = -1;
};

TEST(RealPrometheus, IncreaseOverTheRunIsTheEnergyMoved)
{
    if (::access(kPrometheus, X_OK) != 0)
        WATTPROBE_SKIP() << "no " << kPrometheus << " (Debian: prometheus)";
    WATTPROBE_REQUIRE_MOUNT_NAMESPACE();

    Machine machine(kRange);
    machine.set_range(kDram, kSmallRange);
    std::array<std::uint64_t, 3> counter{kRange - 50000000, 0, 40000000};
    for (std::size_t z = 0; z < counter.size(); ++z)
        machine.set(z, counter[z]);
    const int port = free_port();
    Exporter exporter(machine.root(), {"--web.listen-address", "127.0.0.1:" + std::to_string(port), "--interval", "200"});
    ASSERT_TRUE(scrape_when_up(port)) << exporter.err();
    Prometheus prometheus(port, free_port());

    // Scraped at least twice before the moves begin, so the window's first
    // sample is before the first move.
    ASSERT_TRUE(prometheus.scraped(2, 30s)) << "Prometheus never scraped\n" << prometheus.log();
    const double start = now_s() - 0.5;

    // Each second, what each zone's counter moves by (J); -1: the zone is
    // gone that second, 0: it comes back where it was.
    struct Second {
        double package, cores, dram;
    };
    const Second script[] = {
        {10, 2, 30}, {10, 2, 30}, {10, 2, 30},
        {40, 2, 30}, // package wraps: 50 J before its top, 40 J moved
        {10, 2, 30}, {10, -1, 30}, {10, -1, 30}, {10, 0, 30}, {10, 2, 30},
        {10, 2, 30}, {10, 2, 30}, {10, 2, 30},
    };
    std::array<double, 3> moved{};
    for (const Second& second : script) {
        const std::array<double, 3> by{second.package, second.cores, second.dram};
        for (std::size_t z = 0; z < by.size(); ++z) {
            if (by[z] < 0) {
                machine.hide(z);
                continue;
            }
            const auto uj = static_cast<std::uint64_t>(by[z] * 1e6);
            const std::uint64_t range = z == kDram ? kSmallRange : kRange;
            counter[z] = (counter[z] + uj) % range;
            machine.set(z, counter[z]);
            moved[z] += by[z];
        }
        std::this_thread::sleep_for(1s);
    }
    // Still for a while, so the window's last scrapes see the final totals.
    std::this_thread::sleep_for(2500ms);
    const double end = now_s();
    const int window = static_cast<int>(std::ceil(end - start));
    const double seconds = window;

    struct Expect {
        const char* domain;
        double joules;
    };
    for (const auto& [domain, joules] :
         {Expect{"package", moved[kPackage]}, Expect{"cores", moved[kCores]}, Expect{"dram", moved[kDram]}}) {
        SCOPED_TRACE(domain);
        const std::string selector = std::string("wattprobe_energy_joules_total{domain=\"") + domain + "\"}";
        const auto increase =
            prometheus.scalar("increase(" + selector + "[" + std::to_string(window) + "s])", end);
        ASSERT_TRUE(increase) << prometheus.log();
        // One scrape's worth of the run's mean power at each edge.
        const double tolerance = 2 * joules / seconds;
        EXPECT_NEAR(*increase, joules, tolerance) << "window " << window << " s";
        std::printf("%s: moved %.1f J, increase() %.3f J (tolerance %.2f J)\n", domain, joules, *increase,
                    tolerance);
        const auto resets =
            prometheus.scalar("resets(" + selector + "[" + std::to_string(window) + "s])", end);
        EXPECT_EQ(resets, 0.0) << "the exporter's counter went back";
    }
    // The gone zone was seen down, and up again at the end.
    EXPECT_EQ(prometheus.scalar("min_over_time(wattprobe_domain_up{domain=\"cores\"}[" + std::to_string(window) + "s])",
                                end),
              0.0);
    EXPECT_EQ(prometheus.scalar("wattprobe_domain_up{domain=\"cores\"}", end), 1.0);
    EXPECT_EQ(exporter.stop(SIGTERM), 0) << exporter.err();
}

// The README's prometheus.yml, as a reader of it would use it from a clone:
// its rule file at the clone's path and its target at the test's port.
// Within a minute of Prometheus' start, rate() and every recording rule of
// the shipped rules have a value.
TEST(RealPrometheus, TheReadmesScrapeConfigGivesRatesAndEveryRuleWithinAMinute)
{
    if (::access(kPrometheus, X_OK) != 0)
        WATTPROBE_SKIP() << "no " << kPrometheus << " (Debian: prometheus)";
    WATTPROBE_REQUIRE_MOUNT_NAMESPACE();

    const std::string source = WATTPROBE_SOURCE_DIR;
    std::ifstream readme_file(source + "/README.md");
    const std::string readme{std::istreambuf_iterator<char>(readme_file), {}};
    const std::string lead = "A scrape job in `prometheus.yml`";
    const std::size_t at = readme.find(lead);
    ASSERT_NE(at, std::string::npos) << "README.md has no \"" << lead << "\"";
    const std::size_t begin = readme.find("```yaml\n", at);
    const std::size_t end = readme.find("```", begin + 8);
    ASSERT_TRUE(begin != std::string::npos && end != std::string::npos) << "no yaml block after \"" << lead << "\"";
    std::string config = readme.substr(begin + 8, end - begin - 8);
    const auto replace = [&config](const std::string& from, const std::string& to) {
        const std::size_t where = config.find(from);
        ASSERT_NE(where, std::string::npos) << "the README's prometheus.yml has no " << from << ":\n" << config;
        config.replace(where, from.size(), to);
    };
    const std::string rules = source + "/exporter/rules/wattprobe.rules.yml";
    replace("/usr/share/wattprobe-kit/prometheus/wattprobe.rules.yml", rules);
    const int port = free_port();
    replace("127.0.0.1:9877", "127.0.0.1:" + std::to_string(port));
    if (HasFatalFailure())
        return;

    // What must have a value: the README's rate() and every recording rule.
    std::vector<std::string> queries{"rate(wattprobe_energy_joules_total[1m])"};
    std::ifstream rules_file(rules);
    for (std::string line; std::getline(rules_file, line);) {
        const std::string key = "- record: ";
        if (const std::size_t k = line.find(key); k != std::string::npos)
            queries.push_back(line.substr(k + key.size()));
    }
    ASSERT_GT(queries.size(), 1U) << rules << " records nothing";

    // --cgroups, so that the rules of the energy by cgroup have their series too.
    Machine machine(kRange);
    Exporter exporter(machine.root(), {"--cgroups", "--web.listen-address", "127.0.0.1:" + std::to_string(port)});
    ASSERT_TRUE(scrape_when_up(port)) << exporter.err();
    Prometheus prometheus(config, free_port());
    const auto started = std::chrono::steady_clock::now();

    // 1 W on every zone (a joule a second) while Prometheus starts, scrapes and evaluates.
    std::uint64_t counter = 0;
    std::vector<std::string> waiting = queries;
    while (!waiting.empty() && std::chrono::steady_clock::now() - started < 60s) {
        counter += 1000000;
        for (std::size_t z = 0; z < machine.zones().size(); ++z)
            machine.set(z, counter);
        std::this_thread::sleep_for(1s);
        std::erase_if(waiting, [&](const std::string& query) {
            const Json result = prometheus.query(query, now_s());
            return result.is_array() && !result.empty();
        });
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    for (const std::string& query : waiting)
        ADD_FAILURE() << query << " has no value " << seconds << " s after Prometheus started, with the README's "
                      << "prometheus.yml:\n" << config << prometheus.log();
    if (waiting.empty())
        std::printf("rate() and the %zu recording rules had values %.0f s after Prometheus started\n",
                    queries.size() - 1, seconds);
    EXPECT_EQ(exporter.stop(SIGTERM), 0) << exporter.err();
}

// With --cgroups, what Prometheus makes of the cgroups' energy (and of the
// unattributed, 0 unless the package idled through a sample) adds up to the
// package's. increase() extrapolates each series to the window's ends
// by a rule that depends on its values (a counter is not taken below zero),
// so the sum of the cgroups' increase() is the package's exactly only over
// a window that begins and ends at a scrape: such windows, inside a steady
// run. Top-level cgroups alone (--cgroup.depth 1), and windows in which no
// cgroup came or went: a cgroup made inside a window is a series whose
// first value no increase() sees, and one removed ends early.
TEST(RealPrometheus, CgroupsAddUpToThePackageInIncrease)
{
    if (::access(kPrometheus, X_OK) != 0)
        WATTPROBE_SKIP() << "no " << kPrometheus << " (Debian: prometheus)";
    WATTPROBE_REQUIRE_MOUNT_NAMESPACE();
    Machine machine(kRange);
    const int port = free_port();
    Exporter exporter(machine.root(), {"--cgroups", "--cgroup.depth", "1", "--web.listen-address",
                                       "127.0.0.1:" + std::to_string(port), "--interval", "200"});
    ASSERT_TRUE(scrape_when_up(port)) << exporter.err();
    Prometheus prometheus(port, free_port());
    ASSERT_TRUE(prometheus.scraped(2, 30s)) << "Prometheus never scraped\n" << prometheus.log();
    // 10 W for 24 s, in steps of 200 ms.
    const double began = now_s();
    std::uint64_t uj = 0;
    for (int step = 0; step < 120; ++step) {
        uj += 2000000;
        machine.set(kPackage, uj);
        std::this_thread::sleep_for(200ms);
    }
    std::this_thread::sleep_for(1500ms);
    const std::string energy = "wattprobe_energy_joules_total{domain=\"package\"}";
    const Json scraped = prometheus.query(energy + "[30s]", now_s());
    ASSERT_TRUE(scraped.is_array() && scraped.size() == 1) << scraped.dump();
    const std::string window = "[8s]";
    const std::string package = "increase(" + energy + window + ")";
    const std::string cgroups =
        "sum by (package) (increase(wattprobe_cgroup_energy_joules_total{domain=\"package\"}" + window + "))";
    // A sample in which nothing ran on the package (its CPUs idle throughout)
    // has its energy here, in no cgroup's.
    const std::string unattributed =
        "sum by (package) (increase(wattprobe_cgroup_unattributed_joules_total{domain=\"package\"}" + window + "))";
    const std::string samples = "count_over_time(" + energy + window + ")";
    const std::string cgroup_samples =
        "count_over_time(wattprobe_cgroup_energy_joules_total{domain=\"package\"}" + window + ")";
    int windows = 0, changed = 0;
    for (const Json& sample : scraped[0]["values"]) {
        const double end = sample[0].get<double>();
        if (end - 8 < began + 2 || end > began + 24)
            continue;
        const auto scrapes = prometheus.scalar(samples, end);
        const Json each = prometheus.query(cgroup_samples, end);
        ASSERT_TRUE(scrapes && each.is_array()) << prometheus.log();
        bool steady = true;
        for (const Json& series : each)
            steady = steady && std::stod(series["value"][1].get<std::string>()) == *scrapes;
        if (!steady) {
            ++changed;
            continue;
        }
        ++windows;
        const auto whole = prometheus.scalar(package, end);
        const auto split = prometheus.scalar(cgroups, end);
        const auto lost = prometheus.scalar(unattributed, end);
        ASSERT_TRUE(whole && split && lost) << prometheus.log() << exporter.err();
        std::printf("increase()%s of the package: %.6f J; of its cgroups, summed: %.6f J; unattributed: %.6f J\n",
                    window.c_str(), *whole, *split, *lost);
        // 8 s at 10 W (a scrape a few ms off its beat is extrapolated to it).
        EXPECT_NEAR(*whole, 80.0, 0.5);
        EXPECT_NEAR(*split + *lost, *whole, 1e-6) << "window ending " << end - began << " s into the run";
    }
    std::printf("%d windows compared, %d left out (a cgroup came or went in them)\n", windows, changed);
    EXPECT_GE(windows, 3);
    EXPECT_EQ(exporter.stop(SIGTERM), 0) << exporter.err();
}

// Node exporter's RAPL collector beside the exporter, on the same zones,
// both scraped every 15 s while the package counter (a 400 J range) wraps
// about every 40 s. Both figures are printed; only the exporter's is held
// to the energy moved: node exporter serves the raw counter, so each wrap
// reads as a counter reset and increase() loses what came between the last
// scrape and the wrap.
TEST(RealPrometheus, BesideNodeExportersRaplCollectorOverWraps)
{
    if (::access(kPrometheus, X_OK) != 0)
        WATTPROBE_SKIP() << "no " << kPrometheus << " (Debian: prometheus)";
    if (::access(NodeExporter::kPath, X_OK) != 0)
        WATTPROBE_SKIP() << "no " << NodeExporter::kPath << " (Debian: prometheus-node-exporter)";
    WATTPROBE_REQUIRE_MOUNT_NAMESPACE();

    constexpr std::uint64_t kWrapRange = 400000000; // 400 J
    Machine machine(kWrapRange);
    machine.add_class_links();
    std::uint64_t counter = 300000000;
    machine.set(kPackage, counter);
    const int port = free_port();
    Exporter exporter(machine.root(), {"--web.listen-address", "127.0.0.1:" + std::to_string(port)});
    ASSERT_TRUE(scrape_when_up(port)) << exporter.err();
    const int node_port = free_port();
    const NodeExporter node(machine.root(), node_port);
    ASSERT_TRUE(scrape_when_up(node_port)) << "node exporter did not start";
    Prometheus prometheus(port, free_port(), 15, node_port);

    // Both scraped once before the moves.
    const auto until = std::chrono::steady_clock::now() + 40s;
    while (prometheus.scalar("count(up == 1)", now_s()).value_or(0) < 2) {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "Prometheus never scraped both\n" << prometheus.log();
        std::this_thread::sleep_for(200ms);
    }
    const double start = now_s() - 0.5;
    double moved = 0;
    for (int second = 0; second < 75; ++second) {
        counter = (counter + 10000000) % kWrapRange; // 10 W
        machine.set(kPackage, counter);
        moved += 10;
        std::this_thread::sleep_for(1s);
    }
    std::this_thread::sleep_for(16s); // a last scrape of both after the moves
    const double end = now_s();
    const std::string window = "[" + std::to_string(static_cast<int>(std::ceil(end - start))) + "s]";
    const auto ours = prometheus.scalar("increase(wattprobe_energy_joules_total{domain=\"package\"}" + window + ")", end);
    const auto theirs = prometheus.scalar("increase(node_rapl_package_joules_total" + window + ")", end);
    ASSERT_TRUE(ours) << prometheus.log();
    std::printf("moved %.1f J over %d wraps; wattprobe-exporter increase() %.2f J (error %+.1f%%); node exporter "
                "%s\n",
                moved, static_cast<int>((300 + moved) / 400), *ours, 100 * (*ours - moved) / moved,
                theirs ? (std::to_string(*theirs) + " J (error " + std::to_string(100 * (*theirs - moved) / moved) +
                          "%)")
                             .c_str()
                       : "no figure");
    // One 15 s scrape's energy at each edge.
    EXPECT_NEAR(*ours, moved, 2 * 15 * 10);
    EXPECT_EQ(exporter.stop(SIGTERM), 0) << exporter.err();
}

// The exporter on the shipped two-socket server through wattprobe-replay, as
// any user runs it (no privilege, no mount namespace): Prometheus' rate() of
// each package's energy is the power between the capture's two samples, as
// wattprobe's own replay reads them over its second.
TEST(RealPrometheus, ScrapesTheExporterOnAReplayedMachine)
{
    if (::access(kPrometheus, X_OK) != 0)
        WATTPROBE_SKIP() << "no " << kPrometheus << " (Debian: prometheus)";

    const test_kit::Outcome wattprobe = test_kit::run_program(WATTPROBE_REPLAY_BIN, {"wattprobe-replay", "two-socket",
                                                                                     "--", "-m"}, "");
    ASSERT_EQ(wattprobe.status, 0) << wattprobe.err;
    std::array<double, 2> captured{};
    for (std::size_t package = 0; package < captured.size(); ++package) {
        const std::string section = "\tPackage " + std::to_string(package) + ":\n\t\tPackage energy: ";
        const auto at = wattprobe.out.find(section);
        ASSERT_NE(at, std::string::npos) << wattprobe.out;
        captured[package] = std::strtod(wattprobe.out.c_str() + at + section.size(), nullptr);
        ASSERT_GT(captured[package], 0) << wattprobe.out;
    }

    const int port = free_port();
    test_kit::TempDir dir;
    const std::string log = dir / "replay.log";
    std::vector<std::string> argv{WATTPROBE_REPLAY_BIN, "two-socket", "--", "wattprobe-exporter",
                                  "--web.listen-address", "127.0.0.1:" + std::to_string(port), "--interval", "100"};
    std::fflush(nullptr);
    const pid_t replay = ::fork();
    if (replay == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (null < 0 || err < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(err, 2) < 0)
            std::_Exit(126);
        ::execv(WATTPROBE_REPLAY_BIN, common::argv_of(argv).data());
        std::_Exit(127);
    }
    ASSERT_GT(replay, 0);
    struct Reaped {
        pid_t pid;
        int status = -1;
        int stop()
        {
            if (pid > 0) {
                ::kill(pid, SIGTERM);
                ::waitpid(pid, &status, 0);
                pid = -1;
            }
            return status;
        }
        ~Reaped() { stop(); }
    } child{replay};
    ASSERT_TRUE(scrape_when_up(port)) << test_kit::read_file(log);
    Prometheus prometheus(port, free_port());

    ASSERT_TRUE(prometheus.scraped(12, 60s)) << "Prometheus scraped too few times\n" << prometheus.log();
    // A window the scrapes fill: rate() over a longer one divides by time unscraped.
    const double now = now_s();
    for (std::size_t package = 0; package < captured.size(); ++package) {
        SCOPED_TRACE(package);
        const auto watts = prometheus.scalar(
            "rate(wattprobe_energy_joules_total{domain=\"package\",package=\"" + std::to_string(package) + "\"}[8s])",
            now);
        ASSERT_TRUE(watts) << prometheus.log();
        std::printf("package %zu: captured %.3f W, rate() %.3f W\n", package, captured[package], *watts);
        EXPECT_NEAR(*watts, captured[package], 0.03 * captured[package]);
    }
    // Every domain of both packages read, through the registers.
    EXPECT_EQ(prometheus.scalar("count(wattprobe_domain_up == 1)", now), 6.0);
    EXPECT_EQ(prometheus.query("wattprobe_exporter_info{interface=\"msr\",model=\"63\"}", now).size(), 1u);
    const int status = child.stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << test_kit::read_file(log);
}

} // namespace
