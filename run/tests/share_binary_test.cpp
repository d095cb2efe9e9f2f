// SPDX-License-Identifier: GPL-2.0-or-later
// --share on this machine's own kernel: the command's task-clock counters
// and /proc/stat are real, the energy comes from a fixture machine whose
// counters move by a known step every few milliseconds. Package 0 is CPU 0 and
// package 1 is CPU 1 of this machine, so the test works on two CPUs; the
// tool, the command and any other spinner run pinned to CPU 1.
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/argv.h"
#include "tests/support/golden.h"
#include "run/share.h"
#include "run/sources.h"
#include "run/tests/harness.h"
#include "tests/support/laptop.h"
#include "tests/support/launched.h"
#include "tests/support/moved_counters.h"
#include "tests/support/runner.h"
#include "tests/support/skip.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using run_test::Json;
using namespace std::chrono_literals;

constexpr std::int64_t kStepUj = 1000000; // each move of a package counter: 1 J more

// On CPU 1, at nice -20 where that is allowed: other work the scheduler
// puts on the CPU then takes little of it, and the tool, its command and
// a spinner beside it weigh the same from their first instruction on.
bool pin_to_cpu_1()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(1, &set);
    ::setpriority(PRIO_PROCESS, 0, -20);
    return ::sched_setaffinity(0, sizeof set, &set) == 0;
}

// Whether this kernel lets the tool open the command's counters, asked as
// the tool asks it before a run.
bool task_clock_opens()
{
    run::Machine one_cpu;
    one_cpu.packages[0] = {0};
    return !run::check_share_counters(one_cpu).has_value();
}

// Package counters that move by kStepUj every few milliseconds, written in
// place (tests/support/moved_counters.h) as the tool keeps them open, until
// stopped. Each move is a whole joule, whenever the tool reads.
class MovingCounters {
public:
    explicit MovingCounters(std::vector<fs::path> files) : thread_([this, files = std::move(files)] { serve(files); }) {}
    MovingCounters(const MovingCounters&) = delete;
    MovingCounters& operator=(const MovingCounters&) = delete;
    ~MovingCounters()
    {
        stop_ = true;
        thread_.join();
    }

private:
    void serve(const std::vector<fs::path>& files)
    {
        std::int64_t value = 5000000;
        while (!stop_) {
            for (const fs::path& file : files)
                test_kit::write_in_place(file, std::to_string(value) + "\n");
            value += kStepUj;
            std::this_thread::sleep_for(5ms);
        }
    }

    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class ShareOnThisKernel : public ::testing::Test {
protected:
    void SetUp() override
    {
        WATTPROBE_REQUIRE_MOUNT_NAMESPACE();
        if (::sysconf(_SC_NPROCESSORS_ONLN) < 2)
            WATTPROBE_SKIP() << "needs two CPUs";
        if (!task_clock_opens())
            WATTPROBE_SKIP() << "task-clock counters are refused here (perf_event_paranoid)";
        const fs::path root = machine_.path();
        fs::create_directories(root / "proc");
        fs::copy_file(test_kit::fixture(test_kit::kLaptopProcessor) + "/proc/cpuinfo", root / "proc/cpuinfo");
        for (int cpu = 0; cpu < 2; ++cpu) {
            const fs::path topology = root / ("sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology");
            fs::create_directories(topology);
            std::ofstream(topology / "physical_package_id") << cpu << "\n";
        }
        const fs::path rapl = root / "sys/class/powercap/intel-rapl";
        for (int p = 0; p < 2; ++p) {
            const fs::path zone = rapl / ("intel-rapl:" + std::to_string(p));
            fs::create_directories(zone / ("intel-rapl:" + std::to_string(p) + ":0"));
            std::ofstream(zone / "name") << "package-" << p << "\n";
            std::ofstream(zone / "energy_uj") << "0\n";
            std::ofstream(zone / ("intel-rapl:" + std::to_string(p) + ":0/name")) << "dram\n";
            std::ofstream(zone / ("intel-rapl:" + std::to_string(p) + ":0/energy_uj")) << "0\n";
            counters_.push_back(zone / "energy_uj");
        }
    }

    // wattprobe-run --share -I 200 -x json on the fixture machine, pinned to
    // CPU 1 with its command; the parsed report.
    Json run(const std::vector<std::string>& command)
    {
        const MovingCounters counters(counters_);
        std::vector<std::string> args{"--share", "-I", "200", "-x", "json", "--"};
        args.insert(args.end(), command.begin(), command.end());
        test_kit::Start start;
        start.prepare = [] { return pin_to_cpu_1(); };
        test_kit::Launched launched(WATTPROBE_RUN_BIN, machine_.path(), args, start);
        const int status = launched.wait();
        const std::string text = launched.err();
        EXPECT_EQ(status, 0) << text;
        return run_test::parse_report(text);
    }

    // Another spinner on CPU 1, beside the command; ended with the test.
    class Beside {
    public:
        explicit Beside(double seconds)
        {
            std::fflush(nullptr);
            pid_ = ::fork();
            if (pid_ == 0) {
                if (!pin_to_cpu_1())
                    std::_Exit(test_kit::kChildSetupFailed);
                std::vector<std::string> argv{SHARE_SPINNER_BIN, "1", std::to_string(seconds)};
                ::execv(SHARE_SPINNER_BIN, common::argv_of(argv).data());
                std::_Exit(test_kit::kExecFailed);
            }
            std::this_thread::sleep_for(50ms); // running before the command starts
        }
        Beside(const Beside&) = delete;
        Beside& operator=(const Beside&) = delete;
        ~Beside()
        {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }

    private:
        pid_t pid_ = -1;
    };

    // Whatever the command's part: every interval's share is its energy by
    // the interval's own CPU share, and the summary their sum. Package 0
    // (CPU 0) held none of the command's time.
    double check_share(const Json& report)
    {
        const Json* package = run_test::find_domain(report, 1, "package");
        if (package == nullptr || !(*package)["cpu_share"].is_number()) {
            ADD_FAILURE() << report.dump(2);
            return -1.0;
        }
        double joules = 0.0;
        double share = 0.0;
        EXPECT_GE(report["intervals"].size(), 2u) << "samples at -I 200 over a second";
        for (const Json& row : report["intervals"]) {
            for (const Json& p : row["packages"]) {
                const Json& d = p["domains"][0];
                EXPECT_EQ(d["domain"], "package");
                if (p["package"] == 0) {
                    EXPECT_EQ(d["cpu_share"].get<double>(), 0.0) << row.dump();
                    EXPECT_EQ(d["share_joules"].get<double>(), 0.0) << row.dump();
                    continue;
                }
                const double j = d["joules"].get<double>();
                const double s = d["share_joules"].get<double>();
                // The reported CPU share is rounded to 1e-6: so is its product.
                EXPECT_NEAR(s, j * d["cpu_share"].get<double>(), j * 1e-6 + 1e-6) << row.dump();
                EXPECT_EQ(std::fmod(j, 1.0), 0.0) << "each move of the counter is 1 J: " << row.dump();
                joules += j;
                share += s;
            }
            // dram is reported whole.
            EXPECT_TRUE(row["packages"][1]["domains"][1]["share_joules"].is_null()) << row.dump();
        }
        EXPECT_NEAR((*package)["joules"].get<double>(), joules, 1e-6);
        EXPECT_NEAR((*package)["share_joules"].get<double>(), share, 1e-5);
        const Json* other = run_test::find_domain(report, 0, "package");
        if (other == nullptr) {
            ADD_FAILURE() << "package 0 missing:\n" << report.dump(2);
        } else {
            EXPECT_EQ((*other)["cpu_share"].get<double>(), 0.0) << "the command never ran on CPU 0";
            EXPECT_EQ((*other)["share_joules"].get<double>(), 0.0);
            EXPECT_GT((*other)["joules"].get<double>(), 0.0) << "package 0 did use energy";
        }
        return (*package)["cpu_share"].get<double>();
    }

    test_kit::TempDir machine_;
    std::vector<fs::path> counters_;
};

// The tolerance: /proc/stat counts busy time in ticks (10 ms at 100 Hz),
// so each of the ~6 sample boundaries may misplace up to a tick either
// way; over a second of CPU time that is a few percent. The tool's own
// samples run on CPU 1 too (a few ms), and other work the scheduler puts
// there takes little beside nice -20 processes. 0.08 covers all of these.
constexpr double kTolerance = 0.08;

TEST_F(ShareOnThisKernel, OneThreadAloneHasNearlyAllOfItsCpu)
{
    const double share = check_share(run({SHARE_SPINNER_BIN, "1", "1"}));
    std::printf("cpu_share, one thread alone: %.6f\n", share);
    EXPECT_GE(share, 1.0 - kTolerance);
    EXPECT_LE(share, 1.0);
}

TEST_F(ShareOnThisKernel, BesideAnotherSpinnerOnItsCpuHasHalf)
{
    const Beside other(3.0);
    const double share = check_share(run({SHARE_SPINNER_BIN, "1", "1"}));
    std::printf("cpu_share, beside a second spinner: %.6f\n", share);
    EXPECT_NEAR(share, 0.5, kTolerance);
}

// The threads count through the inherited counters: without them the
// main thread, which only waits, would have almost none of it.
TEST_F(ShareOnThisKernel, FourThreadsOfItsOwnHaveItsWholeTime)
{
    const double share = check_share(run({SHARE_SPINNER_BIN, "4", "1"}));
    std::printf("cpu_share, four threads of its own: %.6f\n", share);
    EXPECT_GE(share, 1.0 - kTolerance);
    EXPECT_LE(share, 1.0);
}

// Whatever ends the command, its cgroup goes with it, and so does one
// that a descendant outlived. Each command notes its cgroups before it
// ends, so the test knows the cgroup was made and where.
TEST_F(ShareOnThisKernel, ItsCgroupIsRemovedHoweverTheCommandEnds)
{
    if (::geteuid() != 0)
        WATTPROBE_SKIP() << "needs root to make cgroups";
    struct Case {
        const char* name;
        const char* script; // after its cgroups are noted in $0
        bool interrupt;     // a Ctrl-C to the tool's process group once noted
        int status;
    };
    const Case cases[] = {
        {"succeeds", "exit 0", false, 0},
        {"fails", "exit 3", false, 3},
        {"killed", "kill -9 $$", false, 128 + SIGKILL},
        {"Ctrl-C", "exec sleep 10", true, 128 + SIGINT},
        {"outlived by a descendant", "sleep 2 & exit 0", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MovingCounters counters(counters_);
        const test_kit::TempDir dir;
        const std::string noted = dir / "cgroup";
        test_kit::Start start;
        start.own_group = true;
        start.prepare = [] { return pin_to_cpu_1(); };
        test_kit::Launched launched(WATTPROBE_RUN_BIN, machine_.path(),
                                    {"--share", "-x", "json", "--", "/bin/sh", "-c",
                                     std::string("cat /proc/self/cgroup > \"$0.part\"; mv \"$0.part\" \"$0\"; ") +
                                         c.script,
                                     noted},
                                    start);
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (!fs::exists(noted) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(5ms);
        if (c.interrupt)
            ::kill(-launched.pid(), SIGINT);
        EXPECT_EQ(launched.wait(), c.status) << launched.err();
        // The cgroups it was in that the tool made, by their name.
        std::vector<std::string> made;
        std::ifstream file(noted);
        for (std::string line; std::getline(file, line);) {
            const std::size_t at = line.find("/wattprobe-run-" + std::to_string(launched.pid()));
            if (at == std::string::npos)
                continue;
            const std::string controllers = line.substr(line.find(':') + 1, line.rfind(':', at) - line.find(':') - 1);
            // This machine's mounts: cgroup2 at .../unified or the cgroup root, cpuacct at its own.
            for (const fs::path root : {"/sys/fs/cgroup/unified", "/sys/fs/cgroup", "/sys/fs/cgroup/cpuacct",
                                        "/sys/fs/cgroup/cpu,cpuacct"}) {
                const fs::path cg = root / line.substr(at + 1);
                if (fs::exists(root / "cgroup.procs") && (controllers.empty() == !fs::exists(root / "cpuacct.usage")))
                    made.push_back(cg.string());
            }
        }
        EXPECT_FALSE(made.empty()) << "the command ran in a cgroup of the tool's:\n"
                                   << std::ifstream(noted).rdbuf();
        for (const std::string& cg : made)
            EXPECT_FALSE(fs::exists(cg)) << cg;
    }
}

} // namespace
