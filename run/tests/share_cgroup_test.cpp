// SPDX-License-Identifier: GPL-2.0-or-later
// --share's cgroup on this machine's own kernel: a held child placed in a
// cgroup of its own (cgroup2 with task-clock counters on the cgroup, or
// cgroup v1 cpuacct), its CPU time and its child's read through the cgroup
// onto the package of the CPU they ran on, no counter opened on it, and the
// cgroup gone at the end. A layer shows the tool one hierarchy at a time.
#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <linux/perf_event.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "meter/platform.h"
#include "run/share.h"
#include "tests/support/cgroup_view.h"
#include "tests/support/skip.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kMs = 1000000;

std::int64_t cpu_time_ns(clockid_t clock)
{
    timespec t{};
    ::clock_gettime(clock, &t);
    return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

void spin(std::int64_t ns)
{
    const std::int64_t until = cpu_time_ns(CLOCK_PROCESS_CPUTIME_ID) + ns;
    while (cpu_time_ns(CLOCK_PROCESS_CPUTIME_ID) < until) {
    }
}

// A child pinned to CPU 1 that waits for a byte, then spins 200 ms and has
// a child of its own spin 100 ms, and exits once that one has.
class HeldSpinner {
public:
    HeldSpinner()
    {
        if (::pipe(go_) != 0)
            return;
        pid_ = ::fork();
        if (pid_ != 0) {
            ::close(go_[0]);
            return;
        }
        ::close(go_[1]);
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(1, &set);
        char byte = 0;
        if (::sched_setaffinity(0, sizeof set, &set) != 0 || ::read(go_[0], &byte, 1) != 1)
            std::_Exit(2);
        spin(200 * kMs);
        const pid_t child = ::fork();
        if (child == 0) {
            spin(100 * kMs);
            std::_Exit(0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        std::_Exit(child > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 3);
    }
    HeldSpinner(const HeldSpinner&) = delete;
    HeldSpinner& operator=(const HeldSpinner&) = delete;
    ~HeldSpinner()
    {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    pid_t pid() const { return pid_; }
    // Released; its exit status once it is done.
    int run()
    {
        const char byte = 1;
        if (::write(go_[1], &byte, 1) != 1)
            return -1;
        ::close(go_[1]);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    int go_[2] = {-1, -1};
    pid_t pid_ = -1;
    bool reaped_ = false;
};

bool mounted(const char* type, const char* option)
{
    std::ifstream mounts("/proc/self/mounts");
    for (std::string line; std::getline(mounts, line);)
        if (line.find(std::string(" ") + type + " ") != std::string::npos &&
            (option == nullptr || line.find(option) != std::string::npos))
            return true;
    return false;
}

// The cgroup of `pid` in the hierarchy listed with `controllers` ("" for cgroup2).
std::string cgroup_of(pid_t pid, const std::string& controllers)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/cgroup");
    for (std::string line; std::getline(file, line);) {
        const std::size_t first = line.find(':');
        const std::size_t second = line.find(':', first + 1);
        if (second == std::string::npos)
            continue;
        const std::string listed = line.substr(first + 1, second - first - 1);
        if (listed == controllers || (!controllers.empty() && ("," + listed + ",").find("," + controllers + ",") !=
                                                                  std::string::npos))
            return line.substr(second + 1);
    }
    return "";
}

struct Kind {
    const char* name;
    run::CgroupKind kind;
    test_kit::CgroupsShown shown;
    const char* type;
    const char* option;
    const char* controllers; // as /proc/PID/cgroup lists the hierarchy
};

TEST(ShareCgroupOnThisKernel, CommandsTimeLandsOnItsPackageAndNoCounterFollowsItsForks)
{
    if (::geteuid() != 0)
        WATTPROBE_SKIP() << "needs root to make cgroups";
    if (::sysconf(_SC_NPROCESSORS_ONLN) < 2)
        WATTPROBE_SKIP() << "needs two CPUs";
    const Kind kinds[] = {
        {"cgroup2", run::CgroupKind::v2, {true, false}, "cgroup2", nullptr, ""},
        {"cpuacct", run::CgroupKind::cpuacct, {false, true}, "cgroup", "cpuacct", "cpuacct"},
    };
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.name);
        if (!mounted(k.type, k.option))
            WATTPROBE_SKIP() << "no " << k.name << " hierarchy mounted here";
        const test_kit::TempDir view;
        ASSERT_TRUE(test_kit::make_cgroup_view(view.path(), k.shown));
        meter::platform::reset();
        meter::platform::set_layers({view.path(), "/"});
        struct Opened {
            pid_t pid;
            bool inherit;
            unsigned long flags;
        };
        std::vector<Opened> opened;
        auto calls = meter::platform::syscalls();
        calls.perf_event_open = [&opened](perf_event_attr* attr, pid_t pid, int cpu, int group, unsigned long flags) {
            opened.push_back({pid, attr->inherit != 0, flags});
            return ::syscall(SYS_perf_event_open, attr, pid, cpu, group, flags);
        };
        meter::platform::set_syscalls(std::move(calls));

        run::Machine machine;
        machine.packages = {{0, {0}}, {1, {1}}};
        std::string dir;
        {
            HeldSpinner spinner;
            ASSERT_GT(spinner.pid(), 0);
            run::ShareMeter meter(machine);
            const auto refused = meter.open(spinner.pid());
            ASSERT_FALSE(refused.has_value()) << refused->why;
            ASSERT_NE(meter.cgroup(), nullptr) << meter.note();
            EXPECT_EQ(meter.cgroup()->kind(), k.kind);
            dir = meter.cgroup()->dir();
            EXPECT_TRUE(fs::is_directory(dir)) << dir;
            const std::string placed = cgroup_of(spinner.pid(), k.controllers);
            const std::string own = cgroup_of(::getpid(), k.controllers);
            EXPECT_EQ(placed, (own == "/" ? "" : own) + "/" + fs::path(dir).filename().string())
                << "placed before its exec, below the tool's own cgroup";
            for (const Opened& o : opened) {
                EXPECT_NE(o.flags & PERF_FLAG_PID_CGROUP, 0u) << "counters on the cgroup only";
                EXPECT_FALSE(o.inherit);
            }
            EXPECT_EQ(opened.size(), k.kind == run::CgroupKind::v2 ? 2u : 0u);
            ASSERT_EQ(spinner.run(), 0);
            run::CpuTimes times;
            meter.advance(times);
            // 300 ms spun on CPU 1 by the two, and a little more to start
            // and end them; none on CPU 0.
            EXPECT_GE(times.cmd_ns[1], 290 * kMs);
            EXPECT_LE(times.cmd_ns[1], 360 * kMs);
            EXPECT_LT(times.cmd_ns[0], 5 * kMs);
        }
        EXPECT_FALSE(fs::exists(dir)) << "removed at the meter's end";
        meter::platform::reset();
    }
}

} // namespace
