// SPDX-License-Identifier: GPL-2.0-or-later
// The command's share: the per-interval formula over scripted steps and
// times, /proc/stat's busy time, and the task-clock counters opened and
// read through the seam with scripted counts.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <algorithm>
#include <map>
#include <memory>
#include <sstream>

#include <fcntl.h>
#include <sys/resource.h>
#include <gtest/gtest.h>
#include <linux/perf_event.h>
#include <unistd.h>

#include "common/unique_fd.h"
#include "run/tests/harness.h"
#include "tests/support/laptop.h"
#include "meter/platform.h"
#include "run/share.h"
#include "tests/support/golden.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using run_test::Json;

constexpr std::int64_t kMs = 1000000;

std::int64_t tick_ns()
{
    return 1000000000 / ::sysconf(_SC_CLK_TCK);
}

// /proc/stat of CPUs 0..n-1 (those in `offline` left out), each line's ten
// fields given by `fields(cpu)`, with the lines that follow the CPUs'.
std::string stat_text(int n, const std::function<std::array<long, 10>(int)>& fields, std::size_t intr_numbers = 40,
                      const std::vector<int>& offline = {})
{
    std::ostringstream text;
    text << "cpu  1 2 3 4 5 6 7 8 9 10\n";
    for (int cpu = 0; cpu < n; ++cpu) {
        if (std::find(offline.begin(), offline.end(), cpu) != offline.end())
            continue;
        text << "cpu" << cpu;
        for (const long f : fields(cpu))
            text << ' ' << f;
        text << '\n';
    }
    text << "intr 123456";
    for (std::size_t i = 0; i < intr_numbers; ++i)
        text << " " << i;
    text << "\nctxt 99\nbtime 1700000000\nprocesses 10\nprocs_running 1\nprocs_blocked 0\n"
            "softirq 1 2 3\n";
    return text.str();
}

class Layer {
public:
    Layer()
    {
        fs::create_directories(dir_.path() + "/proc/sys/kernel");
        meter::platform::reset();
        meter::platform::set_layers({dir_.path()});
    }
    ~Layer() { meter::platform::reset(); }
    void stat(const std::string& text) const { std::ofstream(dir_ / "proc/stat", std::ios::trunc) << text; }
    void paranoid(const char* text) const { std::ofstream(dir_ / "proc/sys/kernel/perf_event_paranoid") << text; }
    // /proc/self/status with the capabilities in effect, as hex.
    void capabilities(const char* cap_eff) const
    {
        fs::create_directories(dir_ / "proc/self");
        std::ofstream(dir_ / "proc/self/status")
            << "Name:\twattprobe-run\nUmask:\t0022\nCapInh:\t0000000000000000\nCapPrm:\t" << cap_eff
            << "\nCapEff:\t" << cap_eff << "\nCapBnd:\t000001ffffffffff\n";
    }

    // A cgroup2 and a cgroup v1 cpuacct mount listed, the tool in the root
    // cgroup of each; with `dirs`, their directories are there to make a
    // cgroup in.
    void cgroups(bool dirs) const
    {
        fs::create_directories(dir_ / "proc/self");
        std::ofstream(dir_ / "proc/self/mounts") << "cgroup2 /sys/fs/cgroup/unified cgroup2 rw,relatime 0 0\n"
                                                    "cgroup /sys/fs/cgroup/cpuacct cgroup rw,relatime,cpuacct 0 0\n";
        std::ofstream(dir_ / "proc/self/cgroup") << "2:cpuacct:/\n1:cpu:/\n0::/\n";
        if (dirs) {
            fs::create_directories(dir_ / "sys/fs/cgroup/unified");
            fs::create_directories(dir_ / "sys/fs/cgroup/cpuacct");
        }
    }
    const std::string& path() const { return dir_.path(); }

private:
    test_kit::TempDir dir_;
};

// Package 0 where the command ran, its cores and dram; package 1 where it
// never ran, and psys.
const std::vector<run::Channel> kChannels{
    {0, "package"}, {0, "cores"}, {0, "dram"}, {1, "package"}, {1, "cores"}, {1, "psys"}};

run::Step step_of(std::initializer_list<std::optional<double>> joules)
{
    run::Step step;
    for (const auto& j : joules)
        step.push_back({j, j ? "" : "counter unreadable", false});
    return step;
}

TEST(ShareFormula, EachIntervalsPowerByItsOwnTimesOverSeveralPackages)
{
    run::ShareTotals share;
    share.reset(kChannels.size());
    // Light load at 10 W then full load at 40 W: the share of the totals
    // (50 J x 1.5/2) would be 37.5 J; per interval it is 5 + 40.
    share.add(step_of({10.0, 6.0, 4.0, 20.0, 12.0, 30.0}), kChannels, {{{0, 500 * kMs}, {1, 0}}, {{0, 1000 * kMs}, {1, 2000 * kMs}}});
    share.add(step_of({40.0, 30.0, 8.0, 20.0, 12.0, 30.0}), kChannels, {{{0, 1000 * kMs}, {1, 0}}, {{0, 1000 * kMs}, {1, 2000 * kMs}}});
    EXPECT_DOUBLE_EQ(share.joules[0], 45.0);
    EXPECT_DOUBLE_EQ(share.joules[1], 33.0);
    EXPECT_DOUBLE_EQ(share.joules[2], 0.0) << "dram is not shared";
    EXPECT_DOUBLE_EQ(share.joules[3], 0.0) << "the command never ran on package 1";
    EXPECT_DOUBLE_EQ(share.joules[4], 0.0);
    EXPECT_DOUBLE_EQ(share.joules[5], 0.0) << "psys is not shared";
    EXPECT_DOUBLE_EQ(*share.cpu_share(0), 0.75);
    EXPECT_DOUBLE_EQ(*share.cpu_share(1), 0.75) << "a package's domains share its times";
    EXPECT_DOUBLE_EQ(*share.cpu_share(3), 0.0);
}

TEST(ShareFormula, StepsWithoutEnergyAddNoShareAndIdleHasNoCpuShare)
{
    run::ShareTotals share;
    share.reset(kChannels.size());
    run::Step step = step_of({std::nullopt, 6.0, 4.0, 20.0, 12.0, 30.0});
    step[1].joules.reset();
    step[1].reset = true; // a counter reset: its step adds nothing
    share.add(step, kChannels, {{{0, 500 * kMs}, {1, 0}}, {{0, 1000 * kMs}, {1, 0}}});
    EXPECT_DOUBLE_EQ(share.joules[0], 0.0);
    EXPECT_DOUBLE_EQ(share.joules[1], 0.0);
    EXPECT_DOUBLE_EQ(*share.cpu_share(0), 0.5) << "the times still count";
    EXPECT_FALSE(share.cpu_share(3).has_value()) << "a package that never ran anything has no ratio";
}

TEST(ProcStat, BusyIsUserNiceSystemIrqSoftirqSteal)
{
    struct Case {
        const char* line;
        std::optional<std::int64_t> ticks;
        int cpu;
    };
    const Case cases[] = {
        {"cpu3 1 2 3 400 500 6 7 8 9 10", 27, 3}, // guest and guest_nice are in user and nice already
        {"cpu1023 1 0 0 0 0 0 0 0", 1, 1023},
        {"cpu12 1 2 3 4 5 6 7", 19, 12}, // a kernel without steal
        {"cpu5 1 2 3 4", 6, 5},          // nor irq and softirq
        {"cpu  1 2 3 4 5 6 7 8 9 10", std::nullopt, -1}, // the machine's total
        {"cpu1 1 2", std::nullopt, -1},
        {"cpu1 1 2 3", std::nullopt, -1}, // no kernel ends a CPU's line before idle
        {"cpu1 1 2 3 ", std::nullopt, -1},
        {"cpu1x 1 2 3 4 5 6 7 8", std::nullopt, -1},
        {"cpu65536 1 2 3 4 5 6 7 8", std::nullopt, -1},
        {"cpu2 1 -2 3 4 5 6 7 8", std::nullopt, -1},
        {"cpu2 1 99999999999999999999 3 4 5 6 7 8", std::nullopt, -1},
        // Two fields that fit, whose sum does not.
        {"cpu2 9223372036854775807 9223372036854775807 3 4 5 6 7 8", std::nullopt, -1},
        {"cpu2 1 2 3 4 5 6 7 9223372036854775807", std::nullopt, -1},
        {"cpu2 9223372036854775807 0 0 4 5 0 0 0", 9223372036854775807, 2}, // one that fits alone
        {"intr 1 2 3 4 5 6 7 8", std::nullopt, -1},
    };
    for (const Case& c : cases) {
        int cpu = -1;
        EXPECT_EQ(run::busy_ticks(c.line, cpu), c.ticks) << c.line;
        if (c.ticks) {
            EXPECT_EQ(cpu, c.cpu) << c.line;
        }
    }
}

TEST(ProcStat, ReadsEveryCpuOfALargeMachineInChunks)
{
    const Layer layer;
    // 1024 CPUs and thousands of interrupt counts: far more than one read.
    layer.stat(stat_text(
        1024, [](int cpu) { return std::array<long, 10>{cpu, 1, 2, 1000, 1000, 3, 4, 5, 6, 7}; }, 20000, {7, 500}));
    std::vector<std::int64_t> busy;
    ASSERT_TRUE(run::read_busy_ns(busy));
    ASSERT_EQ(busy.size(), 1024u);
    for (int cpu = 0; cpu < 1024; ++cpu) {
        const std::int64_t expected = (cpu == 7 || cpu == 500) ? -1 : (cpu + 15) * tick_ns();
        ASSERT_EQ(busy[static_cast<std::size_t>(cpu)], expected) << "cpu" << cpu;
    }
}

TEST(ProcStat, NoFileOrNoCpuLinesIsNoFigure)
{
    const Layer layer;
    std::vector<std::int64_t> busy;
    EXPECT_FALSE(run::read_busy_ns(busy)) << "no /proc/stat in the layer";
    layer.stat("cpu  1 2 3 4 5 6 7 8 9 10\nintr 1\n");
    EXPECT_FALSE(run::read_busy_ns(busy));
}

// Figures no kernel gives (a sum past 64 bits, ticks whose nanoseconds
// pass them) leave that CPU without a figure; the CPUs after it are read.
// Nothing is read from a file of nothing but such lines, and it says why.
TEST(ProcStat, FiguresPast64BitsLeaveThatCpuWithoutAFigure)
{
    const Layer layer;
    const std::int64_t huge = 9223372036854775807;
    layer.stat("cpu  1 2 3 4 5 6 7 8 9 10\n"
               "cpu0 10 0 0 4 0 0 0 0 0 0\n"
               "cpu1 100000000000000000 0 0 4 0 0 0 0 0 0\n" // 1e17 ticks
               "cpu2 " + std::to_string(huge) + " " + std::to_string(huge) + " 0 4 0 0 0 0 0 0\n"
               "cpu3 1 2 3 4 0 0 0 0 0 0\n"
               "intr 1\n");
    std::vector<std::int64_t> busy;
    ASSERT_TRUE(run::read_busy_ns(busy));
    ASSERT_EQ(busy.size(), 4u);
    EXPECT_EQ(busy[0], 10 * tick_ns());
    EXPECT_EQ(busy[1], -1);
    EXPECT_EQ(busy[2], -1);
    EXPECT_EQ(busy[3], 6 * tick_ns()) << "the CPU after the unreadable lines";

    layer.stat("cpu  1 2 3 4 5 6 7 8 9 10\ncpu0 100000000000000000 0 0 4\nintr 1\n");
    errno = 0;
    EXPECT_FALSE(run::read_busy_ns(busy));
    EXPECT_EQ(errno, EOVERFLOW);
    layer.stat("cpu  1 2 3 4 5 6 7 8 9 10\nintr 1\n");
    EXPECT_FALSE(run::read_busy_ns(busy));
    EXPECT_EQ(errno, ENODATA) << "no CPU line at all";
}

// The task-clock counters, faked: each open gives a descriptor of
// /dev/null, whose reads give the count the test sets for its CPU.
struct FakeCounters {
    struct Opened {
        perf_event_attr attr;
        pid_t pid;
        int cpu;
        unsigned long flags;
    };
    std::vector<Opened> opened;
    std::map<int, int> cpu_of_fd;
    std::map<int, std::uint64_t> count_of_cpu;
    int refuse_cpu = -2;
    bool refuse_pid_0 = true; // false: only the command's counters are refused
    int refuse_errno = EACCES;
    int unreadable_cpu = -2; // its counter's reads fail

    void install()
    {
        auto calls = meter::platform::syscalls();
        calls.perf_event_open = [this](perf_event_attr* attr, pid_t pid, int cpu, int, unsigned long flags) -> long {
            if (cpu == refuse_cpu && (pid != 0 || refuse_pid_0)) {
                errno = refuse_errno;
                return -1;
            }
            opened.push_back({*attr, pid, cpu, flags});
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            cpu_of_fd[fd] = cpu;
            return fd;
        };
        calls.read = [this](int fd, void* buf, std::size_t count) -> ssize_t {
            const auto it = cpu_of_fd.find(fd);
            if (it == cpu_of_fd.end())
                return ::read(fd, buf, count);
            if (it->second == unreadable_cpu) {
                errno = EIO;
                return -1;
            }
            const std::uint64_t value = count_of_cpu[it->second];
            std::memcpy(buf, &value, sizeof value);
            return sizeof value;
        };
        calls.close = [this](int fd) {
            cpu_of_fd.erase(fd);
            return ::close(fd);
        };
        meter::platform::set_syscalls(std::move(calls));
    }
};

run::Machine two_packages()
{
    run::Machine machine;
    machine.packages = {{0, {0, 1}}, {1, {2, 3}}};
    return machine;
}

TEST(ShareMeter, OpensOneInheritedCounterPerCpuEnabledAtExec)
{
    const Layer layer;
    layer.stat(stat_text(4, [](int) { return std::array<long, 10>{}; }));
    FakeCounters fake;
    fake.install();
    const run::Machine machine = two_packages();
    run::ShareMeter meter(machine);
    ASSERT_FALSE(meter.open(4242).has_value());
    ASSERT_EQ(fake.opened.size(), 4u);
    for (std::size_t i = 0; i < fake.opened.size(); ++i) {
        const auto& o = fake.opened[i];
        EXPECT_EQ(o.cpu, static_cast<int>(i));
        EXPECT_EQ(o.pid, 4242);
        EXPECT_EQ(o.attr.type, PERF_TYPE_SOFTWARE);
        EXPECT_EQ(o.attr.config, PERF_COUNT_SW_TASK_CLOCK);
        EXPECT_TRUE(o.attr.inherit) << "children and threads count";
        EXPECT_TRUE(o.attr.disabled);
        EXPECT_TRUE(o.attr.enable_on_exec) << "from the command's exec on";
        EXPECT_NE(o.flags & PERF_FLAG_FD_CLOEXEC, 0u) << "the command inherits no descriptor";
    }
    EXPECT_EQ(fake.cpu_of_fd.size(), 4u);
    meter::platform::reset();
}

// Nothing to split on one package: one counter for any CPU, and no cgroup
// made even where one could be.
TEST(ShareMeter, OnePackageIsOneCounterOnAnyCpu)
{
    const Layer layer;
    layer.stat(stat_text(4, [](int) { return std::array<long, 10>{}; }));
    layer.cgroups(true);
    FakeCounters fake;
    fake.install();
    run::Machine machine;
    machine.packages = {{0, {0, 1, 2, 3}}};
    run::ShareMeter meter(machine);
    ASSERT_FALSE(meter.open(4242).has_value());
    ASSERT_EQ(fake.opened.size(), 1u);
    EXPECT_EQ(fake.opened[0].cpu, -1);
    EXPECT_EQ(fake.opened[0].pid, 4242);
    EXPECT_TRUE(fake.opened[0].attr.inherit) << "children and threads count";
    EXPECT_TRUE(fake.opened[0].attr.enable_on_exec);
    EXPECT_EQ(meter.cgroup(), nullptr);
    EXPECT_TRUE(meter.note().empty()) << meter.note();
    EXPECT_TRUE(fs::is_empty(layer.path() + "/sys/fs/cgroup/cpuacct"));

    // Its count is the package's, whichever CPU it ran on.
    fake.count_of_cpu[-1] = 250 * kMs;
    run::CpuTimes times;
    meter.advance(times);
    EXPECT_EQ(times.cmd_ns[0], 250 * kMs);
}

// Where no cgroup can be had, a counter on the command for every CPU, and
// the note says what its forks pay and why; a cgroup made on the way is
// not left behind.
TEST(ShareMeter, FallsBackToACounterPerCpuWhenNoCgroupCanBeHad)
{
    struct Case {
        const char* name;
        bool mounts;
        bool dirs;
        int mkdir_errno; // 0: the real mkdir, in the layer
        std::string why;
    };
    const std::string pid = std::to_string(::getpid());
    const std::string cpuacct = "/sys/fs/cgroup/cpuacct/wattprobe-run-" + pid;
    const std::string v2 = "/sys/fs/cgroup/unified/wattprobe-run-" + pid;
    const Case cases[] = {
        {"no cgroup file system", false, false, 0,
         "no cgroup v1 cpuacct hierarchy mounted; no cgroup2 file system mounted"},
        {"mkdir refused", true, true, EACCES,
         "cannot make " + cpuacct + ": Permission denied; cannot make " + v2 + ": Permission denied"},
        // Made, but cpuacct.usage_percpu is absent, the cgroup counters are
        // refused, and so the command cannot be placed.
        {"made, not usable", true, true, 0,
         cpuacct + "/cpuacct.usage_percpu: cannot be read; perf_event_open of task-clock on its cgroup on CPU 0: "
                   "Operation not supported"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Layer layer;
        layer.stat(stat_text(4, [](int) { return std::array<long, 10>{}; }));
        if (c.mounts)
            layer.cgroups(c.dirs);
        FakeCounters fake;
        fake.install();
        auto calls = meter::platform::syscalls();
        const auto open_counter = calls.perf_event_open;
        calls.perf_event_open = [open_counter](perf_event_attr* attr, pid_t p, int cpu, int group,
                                               unsigned long flags) -> long {
            if ((flags & PERF_FLAG_PID_CGROUP) != 0) {
                errno = EOPNOTSUPP;
                return -1;
            }
            return open_counter(attr, p, cpu, group, flags);
        };
        if (c.mkdir_errno != 0)
            calls.mkdir = [error = c.mkdir_errno](const char*, mode_t) {
                errno = error;
                return -1;
            };
        meter::platform::set_syscalls(std::move(calls));
        {
            const run::Machine machine = two_packages();
            run::ShareMeter meter(machine);
            ASSERT_FALSE(meter.open(4242).has_value());
            EXPECT_EQ(meter.cgroup(), nullptr);
            ASSERT_EQ(fake.opened.size(), 4u);
            for (const auto& o : fake.opened) {
                EXPECT_EQ(o.pid, 4242);
                EXPECT_TRUE(o.attr.inherit);
            }
            EXPECT_EQ(meter.note(), "--share's CPU time came from an inherited task-clock counter on each of the 4 "
                                    "CPUs, which every fork of the command copies: no cgroup could be made for it (" +
                                        c.why + ")");
        }
        if (c.dirs) {
            EXPECT_TRUE(fs::is_empty(layer.path() + "/sys/fs/cgroup/cpuacct"));
            EXPECT_TRUE(fs::is_empty(layer.path() + "/sys/fs/cgroup/unified"));
        }
    }
}

TEST(ShareMeter, EachIntervalsTimesByPackage)
{
    const Layer layer;
    // Busy ticks per CPU; idle and iowait grow too and must not count.
    std::array<long, 4> user{100, 200, 300, 400};
    const auto write = [&](long idle) {
        layer.stat(stat_text(4, [&](int cpu) {
            return std::array<long, 10>{user[static_cast<std::size_t>(cpu)], 0, 0, idle, idle, 0, 0, 0, 0, 0};
        }));
    };
    write(1000);
    FakeCounters fake;
    fake.install();
    const run::Machine machine = two_packages();
    run::ShareMeter meter(machine);
    ASSERT_FALSE(meter.open(4242).has_value());

    // CPU 0 and 1 busy 50 and 30 ticks, the command 0.3 s and 0.1 s of it;
    // package 1 busy 10 ticks without the command.
    user = {150, 230, 310, 400};
    write(1200);
    fake.count_of_cpu = {{0, 300 * kMs}, {1, 100 * kMs}, {2, 0}, {3, 0}};
    run::CpuTimes times;
    meter.advance(times);
    EXPECT_EQ(times.cmd_ns[0], 400 * kMs);
    EXPECT_EQ(times.busy_ns[0], 80 * tick_ns());
    EXPECT_EQ(times.cmd_ns[1], 0);
    EXPECT_EQ(times.busy_ns[1], 10 * tick_ns());

    // The next interval is its own: differences, not totals. CPU 1 went
    // offline (no line) and back is no busy time of its own.
    user = {160, 230, 310, 400};
    layer.stat(stat_text(
        4, [&](int cpu) { return std::array<long, 10>{user[static_cast<std::size_t>(cpu)], 0, 0, 0, 0, 0, 0, 0, 0, 0}; },
        40, {1}));
    fake.count_of_cpu = {{0, 350 * kMs}, {1, 100 * kMs}, {2, 20 * kMs}, {3, 0}};
    meter.advance(times);
    EXPECT_EQ(times.cmd_ns[0], 50 * kMs);
    EXPECT_EQ(times.busy_ns[0], 10 * tick_ns());
    EXPECT_EQ(times.cmd_ns[1], 20 * kMs);
    EXPECT_EQ(times.busy_ns[1], 0);
    meter::platform::reset();
}

// A counter that cannot be read once keeps its figure: the interval after
// holds its time since then, not its whole count again.
TEST(ShareMeter, ACounterUnreadableOnceAddsOnlyItsOwnTimeAfter)
{
    const Layer layer;
    layer.stat(stat_text(4, [](int) { return std::array<long, 10>{}; }));
    FakeCounters fake;
    fake.install();
    const run::Machine machine = two_packages();
    run::ShareMeter meter(machine);
    ASSERT_FALSE(meter.open(4242).has_value());
    run::CpuTimes times;
    fake.count_of_cpu = {{0, 400 * kMs}, {1, 100 * kMs}, {2, 0}, {3, 0}};
    meter.advance(times);
    EXPECT_EQ(times.cmd_ns[0], 500 * kMs);

    fake.unreadable_cpu = 0;
    fake.count_of_cpu[0] = 450 * kMs;
    fake.count_of_cpu[1] = 120 * kMs;
    meter.advance(times);
    EXPECT_EQ(times.cmd_ns[0], 20 * kMs) << "CPU 1's alone";

    fake.unreadable_cpu = -2;
    fake.count_of_cpu[0] = 470 * kMs;
    meter.advance(times);
    EXPECT_EQ(times.cmd_ns[0], 70 * kMs) << "CPU 0's 70 ms since its last reading";
    meter::platform::reset();
}

// A counter per CPU of a large machine passes the usual soft limit of
// descriptors: the limit is raised for the tool, the old one kept for the
// command.
TEST(ShareMeter, RaisesTheDescriptorLimitForACounterPerCpu)
{
    const Layer layer;
    layer.stat(stat_text(300, [](int) { return std::array<long, 10>{}; }));
    FakeCounters fake;
    fake.install();
    run::Machine machine;
    for (int cpu = 0; cpu < 300; ++cpu)
        machine.packages[cpu / 100].push_back(cpu);
    struct rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    if (before.rlim_max != RLIM_INFINITY && before.rlim_max < 400)
        GTEST_SKIP() << "a hard limit below 400 descriptors";
    struct rlimit low = before;
    low.rlim_cur = 100;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    {
        run::ShareMeter meter(machine);
        const auto refused = meter.open(4242);
        EXPECT_FALSE(refused.has_value()) << refused->why;
        EXPECT_EQ(fake.cpu_of_fd.size(), 300u);
        struct rlimit raised{};
        ::getrlimit(RLIMIT_NOFILE, &raised);
        EXPECT_GE(raised.rlim_cur, 364u);
        run::restore_descriptor_limit();
        struct rlimit restored{};
        ::getrlimit(RLIMIT_NOFILE, &restored);
        EXPECT_EQ(restored.rlim_cur, 100u) << "the command's limit is the one the tool found";
        // Only the command's child runs under the restored limit; the tool,
        // which holds the counters, keeps the raised one.
        ::setrlimit(RLIMIT_NOFILE, &before);
    }
    meter::platform::reset();
}

// A hard limit below what is asked for (the counters and 64 more) but above
// what the counters take is enough: the soft limit goes up to the hard one
// and every counter opens. In a child, as a lowered hard limit stays lowered.
TEST(ShareMeter, AHardLimitBelowTheAskButAboveTheCountersIsEnough)
{
    const Layer layer;
    layer.stat(stat_text(300, [](int) { return std::array<long, 10>{}; }));
    run::Machine machine;
    for (int cpu = 0; cpu < 300; ++cpu)
        machine.packages[cpu / 100].push_back(cpu);
    struct rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    if (before.rlim_max != RLIM_INFINITY && before.rlim_max < 340)
        GTEST_SKIP() << "a hard limit below 340 descriptors";
    const test_kit::Outcome outcome = test_kit::run_in_child("", [&machine] {
        // 300 counters and the few descriptors open already fit in 340;
        // 364 are asked for.
        const struct rlimit low{100, 340};
        if (::setrlimit(RLIMIT_NOFILE, &low) != 0)
            return 2;
        FakeCounters fake;
        fake.install();
        run::ShareMeter meter(machine);
        if (const auto refused = meter.open(4242)) {
            std::fprintf(stderr, "refused: %s\n", refused->why.c_str());
            return 1;
        }
        struct rlimit raised{};
        ::getrlimit(RLIMIT_NOFILE, &raised);
        std::fprintf(stderr, "%zu counters, soft limit %llu\n", fake.cpu_of_fd.size(),
                     static_cast<unsigned long long>(raised.rlim_cur));
        return 0;
    });
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, "300 counters, soft limit 340\n");
}

// The counter files the sources keep open (three zones a package here)
// are not the command's counters' to take: the raised limit leaves room for
// both on a machine of many packages.
TEST(ShareMeter, RaisedLimitLeavesRoomForTheCountersTheSourcesKeepOpen)
{
    constexpr int kPackages = 64;
    const Layer layer;
    layer.stat(stat_text(2 * kPackages, [](int) { return std::array<long, 10>{}; }));
    FakeCounters fake;
    fake.install();
    run::Machine machine;
    for (int cpu = 0; cpu < 2 * kPackages; ++cpu)
        machine.packages[cpu / 2].push_back(cpu);
    struct rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    if (before.rlim_max != RLIM_INFINITY && before.rlim_max < 1024)
        GTEST_SKIP() << "a hard limit below 1024 descriptors";
    struct rlimit low = before;
    low.rlim_cur = 100;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    {
        // Held as a powercap source holds its counters, beyond the 100 of the soft limit.
        run::raise_descriptor_limit(3 * kPackages + 32);
        std::vector<common::UniqueFd> kept;
        for (int i = 0; i < 3 * kPackages + 1; ++i)
            kept.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(kept.back().valid());
        run::ShareMeter meter(machine);
        const auto refused = meter.open(4242);
        EXPECT_FALSE(refused.has_value()) << refused->why;
        EXPECT_EQ(fake.cpu_of_fd.size(), static_cast<std::size_t>(2 * kPackages));
        run::restore_descriptor_limit();
        // As above: the tool holding its counters keeps the raised limit.
        ::setrlimit(RLIMIT_NOFILE, &before);
    }
    meter::platform::reset();
}

TEST(ShareMeter, RefusedCounterSaysWhyAndHowToFix)
{
    const Layer layer;
    layer.stat(stat_text(4, [](int) { return std::array<long, 10>{}; }));
    layer.paranoid("3\n");
    FakeCounters fake;
    fake.refuse_cpu = 2;
    fake.install();
    const run::Machine machine = two_packages();
    run::ShareMeter meter(machine);
    const auto refused = meter.open(4242);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->why, "perf_event_open of task-clock on CPU 2: Permission denied (perf_event_paranoid is 3)");
    EXPECT_NE(refused->fix.find("CAP_PERFMON"), std::string::npos) << refused->fix;
    EXPECT_TRUE(fake.cpu_of_fd.empty()) << "the counters opened before the refusal are closed";

    fake.refuse_cpu = 0;
    const auto checked = run::check_share_counters(machine);
    ASSERT_TRUE(checked.has_value());
    EXPECT_EQ(checked->why, "perf_event_open of task-clock on CPU 0: Permission denied (perf_event_paranoid is 3)");
    fake.refuse_cpu = -2;
    EXPECT_FALSE(run::check_share_counters(machine).has_value());
    EXPECT_EQ(fake.opened.back().pid, 0) << "the check opens a counter of its own";
    meter::platform::reset();
}

// The advice fits the error: the descriptors the counters need and the
// hard limit for EMFILE; no CONFIG_PERF_EVENTS for a kernel that has
// perf_event; a security policy, not privilege, where the tool has the
// privilege or the paranoid level lets anyone in.
TEST(ShareMeter, RefusalAdviceFitsTheError)
{
    struct rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const std::string hard = limit.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(limit.rlim_max);
    const std::string as_root =
        "run as root, give wattprobe-run CAP_PERFMON, or set /proc/sys/kernel/perf_event_paranoid to 2 or lower";
    const std::string policy = "a security policy (seccomp, an LSM, a container's profile) blocks perf_event_open, ";
    struct Case {
        int error;
        const char* paranoid;
        const char* cap_eff; // null: no /proc/self/status
        std::string fix;
    };
    const Case cases[] = {
        {EMFILE, "2\n", nullptr,
         "allow 68 open files (ulimit -n 68; the hard limit is " + hard +
             "): a counter on each of the 4 CPUs and 64 for the tool"},
        {ENFILE, "2\n", nullptr, "room in the system's table of open files (/proc/sys/fs/file-max)"},
        {EINVAL, "2\n", nullptr, ""},
        {ENOSYS, "2\n", nullptr, "a kernel with perf_event (CONFIG_PERF_EVENTS)"},
        {EACCES, "3\n", nullptr, as_root},
        {EACCES, "3\n", "0000000000020000", as_root}, // CAP_SYS_RAWIO does not pass perf_event_paranoid
        {EACCES, "2\n", nullptr, policy + "though perf_event_paranoid lets it in: allow it there"},
        {EPERM, "-1\n", nullptr, policy + "though perf_event_paranoid lets it in: allow it there"},
        {EPERM, "3\n", "0000000000200000", policy + "though the tool's privilege lets it in: allow it there"},
        {EACCES, "4\n", "0000004000000000", policy + "though the tool's privilege lets it in: allow it there"},
        {EPERM, "3\n", "000001ffffffffff", policy + "though the tool's privilege lets it in: allow it there"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(std::strerror(c.error)) + ", paranoid " + c.paranoid +
                     (c.cap_eff != nullptr ? std::string("CapEff ") + c.cap_eff : "no status"));
        const Layer layer;
        layer.stat(stat_text(4, [](int) { return std::array<long, 10>{}; }));
        layer.paranoid(c.paranoid);
        if (c.cap_eff != nullptr)
            layer.capabilities(c.cap_eff);
        FakeCounters fake;
        fake.refuse_cpu = 0;
        fake.refuse_errno = c.error;
        fake.install();
        const run::Machine machine = two_packages();
        const auto checked = run::check_share_counters(machine);
        ASSERT_TRUE(checked.has_value());
        EXPECT_EQ(checked->why.rfind(std::string("perf_event_open of task-clock on CPU 0: ") + std::strerror(c.error), 0),
                  0u)
            << checked->why;
        EXPECT_EQ(checked->fix, c.fix);
        // The command's own counters are refused with the same advice.
        fake.refuse_pid_0 = false;
        run::ShareMeter meter(machine);
        const auto refused = meter.open(4242);
        ASSERT_TRUE(refused.has_value());
        EXPECT_EQ(refused->fix, c.fix);
        run::restore_descriptor_limit();
    }
}

// A /proc/stat of figures past 64 bits refuses --share with the reason.
TEST(ShareMeter, BusyTimePast64BitsIsRefusedWithTheReason)
{
    const Layer layer;
    layer.stat("cpu  1 2 3 4 5 6 7 8 9 10\ncpu0 9223372036854775807 1 0 4\ncpu1 100000000000000000 0 0 4\n"
               "intr 1\n");
    FakeCounters fake;
    fake.install();
    run::Machine machine;
    machine.packages = {{0, {0, 1}}};
    const auto refused = run::check_share_counters(machine);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->why, "no per-CPU busy time in /proc/stat: Value too large for defined data type");
    EXPECT_EQ(refused->fix, "");
    meter::platform::reset();
}

// ---- The whole program over a scripted machine -----------------------

// Two packages of two CPUs each; package 0 with cores and dram, its package
// counter wrapping at 60 J; package 1 with cores. /proc/stat and the zones'
// counters are rewritten before each sample, the task clocks set.
class ScriptedMachine {
public:
    ScriptedMachine()
    {
        const std::string cpu = dir_ / "sys/devices/system/cpu";
        for (int n = 0; n < 4; ++n) {
            fs::create_directories(cpu + "/cpu" + std::to_string(n) + "/topology");
            std::ofstream(cpu + "/cpu" + std::to_string(n) + "/topology/physical_package_id") << n / 2 << "\n";
        }
        zone("intel-rapl:0", "package-0", 60000000);
        zone("intel-rapl:0/intel-rapl:0:0", "core");
        zone("intel-rapl:0/intel-rapl:0:1", "dram");
        zone("intel-rapl:1", "package-1");
        zone("intel-rapl:1/intel-rapl:1:0", "core");
        fs::create_directories(dir_ / "proc");
        write_stat();
    }

    // One interval: each zone's joules (package 0, its cores, dram, package
    // 1, its cores) and each package's times in ticks (busy) and ms (the
    // command's), split over its two CPUs.
    void interval(const std::array<double, 5>& joules, std::array<long, 2> busy_ticks, std::array<long, 2> cmd_ms)
    {
        const char* const zones[] = {"intel-rapl:0", "intel-rapl:0/intel-rapl:0:0", "intel-rapl:0/intel-rapl:0:1",
                                     "intel-rapl:1", "intel-rapl:1/intel-rapl:1:0"};
        for (std::size_t i = 0; i < joules.size(); ++i) {
            uj_[i] += static_cast<std::int64_t>(joules[i] * 1e6);
            const std::int64_t shown = i == 0 ? uj_[i] % 60000000 : uj_[i];
            std::ofstream(dir_ / ("sys/class/powercap/intel-rapl/" + std::string(zones[i]) + "/energy_uj"),
                          std::ios::trunc)
                << shown << "\n";
        }
        for (std::size_t p = 0; p < 2; ++p) {
            busy_[2 * p] += busy_ticks[p] - busy_ticks[p] / 2;
            busy_[2 * p + 1] += busy_ticks[p] / 2;
            cmd_[2 * p] += static_cast<std::uint64_t>(cmd_ms[p] - cmd_ms[p] / 3) * kMs;
            cmd_[2 * p + 1] += static_cast<std::uint64_t>(cmd_ms[p] / 3) * kMs;
        }
        write_stat();
        for (int cpu = 0; cpu < 4; ++cpu)
            fake_.count_of_cpu[cpu] = cmd_[static_cast<std::size_t>(cpu)];
    }

    const std::string& layer() const { return dir_.path(); }
    FakeCounters& fake() { return fake_; }

private:
    void zone(const std::string& path, const char* name, std::int64_t range_uj = 0)
    {
        const std::string zone = dir_ / ("sys/class/powercap/intel-rapl/" + path);
        fs::create_directories(zone);
        std::ofstream(zone + "/name") << name << "\n";
        std::ofstream(zone + "/energy_uj") << 0 << "\n";
        if (range_uj > 0)
            std::ofstream(zone + "/max_energy_range_uj") << range_uj << "\n";
    }
    void write_stat() const
    {
        // Idle grows with the busy time: it must not count.
        std::ofstream(dir_ / "proc/stat", std::ios::trunc) << stat_text(4, [this](int cpu) {
            const long busy = busy_[static_cast<std::size_t>(cpu)];
            return std::array<long, 10>{busy / 2, 0, busy - busy / 2, 1000 + busy, 3, 0, 0, 0, 0, 0};
        });
    }

    test_kit::TempDir dir_;
    std::array<std::int64_t, 5> uj_{};
    std::array<long, 4> busy_{};
    std::array<std::uint64_t, 4> cmd_{};
    FakeCounters fake_;
};

const char* const kCpuinfo = test_kit::kLaptopProcessor;

// Light load at 10 W, full load at 40 W with the command alone, a wrap of
// package 0's counter, then an interval the command did not run in.
struct Interval {
    std::array<double, 5> joules;
    std::array<long, 2> busy_ticks;
    std::array<long, 2> cmd_ms;
    double package_share; // package 0's
    double cores_share;
};
const Interval kIntervals[] = {
    {{10, 5, 1, 7, 3}, {100, 50}, {500, 0}, 5.0, 2.5},
    {{40, 30, 1, 7, 3}, {80, 50}, {1000, 0}, 40.0, 30.0}, // the clocks disagree: the whole
    {{20, 10, 1, 7, 3}, {100, 50}, {250, 0}, 5.0, 2.5},   // package 0 wraps at 60 J
    {{5, 2, 1, 7, 3}, {50, 50}, {0, 0}, 0.0, 0.0},
};

ScriptedMachine* g_machine = nullptr; // the child's, for its fakes

run_test::Case scripted_run(ScriptedMachine& machine, std::vector<std::string> args)
{
    g_machine = &machine;
    run_test::Case c{{machine.layer(), kCpuinfo}, {}, std::move(args), [] { g_machine->fake().install(); }};
    c.script.ticks = 3;
    c.script.before_tick = [](int, int tick) {
        const Interval& i = kIntervals[tick - 1];
        g_machine->interval(i.joules, i.busy_ticks, i.cmd_ms);
    };
    c.script.at_end = [](int) {
        const Interval& i = kIntervals[3];
        g_machine->interval(i.joules, i.busy_ticks, i.cmd_ms);
    };
    return c;
}

TEST(ShareRun, EachIntervalsShareOfItsOwnEnergySummedInEveryFormat)
{
    ScriptedMachine machine;
    const run_test::Outcome outcome =
        run_test::run(scripted_run(machine, {"--share", "-I", "1000", "-x", "json", "-i", "powercap", "true"}));
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const Json report = run_test::parse_report(outcome.err);

    // 75 J at the run's CPU share of 1.75 s / 3.3 s would be 39.77 J: the
    // share is 50 J, each interval's by its own times.
    const Json* package = run_test::find_domain(report, 0, "package");
    ASSERT_NE(package, nullptr) << outcome.err;
    EXPECT_DOUBLE_EQ((*package)["joules"].get<double>(), 75.0);
    EXPECT_DOUBLE_EQ((*package)["share_joules"].get<double>(), 50.0);
    EXPECT_DOUBLE_EQ((*package)["cpu_share"].get<double>(), 0.530303);
    EXPECT_DOUBLE_EQ((*run_test::find_domain(report, 0, "cores"))["share_joules"].get<double>(), 35.0);
    const Json* dram = run_test::find_domain(report, 0, "dram");
    EXPECT_DOUBLE_EQ((*dram)["joules"].get<double>(), 4.0);
    EXPECT_TRUE((*dram)["share_joules"].is_null()) << "dram is reported whole";
    EXPECT_TRUE((*dram)["cpu_share"].is_null());
    for (const char* domain : {"package", "cores"}) {
        const Json* d = run_test::find_domain(report, 1, domain);
        ASSERT_NE(d, nullptr) << domain;
        EXPECT_DOUBLE_EQ((*d)["joules"].get<double>(), domain == std::string("package") ? 28.0 : 12.0);
        EXPECT_DOUBLE_EQ((*d)["share_joules"].get<double>(), 0.0) << "the command never ran on package 1";
        EXPECT_DOUBLE_EQ((*d)["cpu_share"].get<double>(), 0.0);
    }
    ASSERT_EQ(report["intervals"].size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        const Json& row = report["intervals"][i]["packages"][0]["domains"];
        EXPECT_DOUBLE_EQ(row[0]["joules"].get<double>(), kIntervals[i].joules[0]) << i;
        EXPECT_DOUBLE_EQ(row[0]["share_joules"].get<double>(), kIntervals[i].package_share) << i;
        EXPECT_DOUBLE_EQ(row[1]["share_joules"].get<double>(), kIntervals[i].cores_share) << i;
    }
    ASSERT_TRUE(report.contains("notes")) << outcome.err;
    // A fixture machine has no cgroup file system: the counters are on the command's pid.
    EXPECT_EQ(report["notes"], Json::array({"--share's CPU time came from an inherited task-clock counter on each of the 4 CPUs, which every fork of the command copies: no cgroup could be made for it (no cgroup v1 cpuacct hierarchy mounted; no cgroup2 file system mounted)",
                                            "dram is not shared: CPU time does not drive it, so it is reported whole"}));

    // Over two runs alike, the mean share and the same part of the time.
    ScriptedMachine twice;
    const run_test::Outcome repeated =
        run_test::run(scripted_run(twice, {"--share", "-r", "2", "-x", "json", "-i", "powercap", "true"}));
    ASSERT_EQ(repeated.status, 0) << repeated.err;
    const Json means = run_test::parse_report(repeated.err);
    const Json* mean = run_test::find_domain(means, 0, "package");
    ASSERT_NE(mean, nullptr) << repeated.err;
    EXPECT_DOUBLE_EQ((*mean)["joules"].get<double>(), 75.0);
    EXPECT_DOUBLE_EQ((*mean)["share_joules"].get<double>(), 50.0);
    EXPECT_DOUBLE_EQ((*mean)["cpu_share"].get<double>(), 0.530303);
}

TEST(ShareRun, TextAndCsvCarryTheShareColumns)
{
    ScriptedMachine text_machine;
    const run_test::Outcome text = run_test::run(scripted_run(text_machine, {"--share", "-i", "powercap", "true"}));
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.err.find(" package  domain             joules      watts          share    cpu%\n"
                            "       0  package         75.000000     21.429      50.000000    53.0\n"
                            "       0  cores           47.000000     13.429      35.000000    53.0\n"
                            "       0  dram             4.000000      1.143              -       -\n"
                            "       1  package         28.000000      8.000       0.000000     0.0\n"
                            "       1  cores           12.000000      3.429       0.000000     0.0\n"
                            "\n note: " "--share's CPU time came from an inherited task-clock counter on each of the 4 CPUs, which every fork of the command copies: no cgroup could be made for it (no cgroup v1 cpuacct hierarchy mounted; no cgroup2 file system mounted)" "\n\n"
                            " note: dram is not shared: CPU time does not drive it, so it is reported whole\n"),
              std::string::npos)
        << text.err;
    ScriptedMachine csv_machine;
    const run_test::Outcome csv = run_test::run(scripted_run(csv_machine, {"--share", "-x", "csv", "-i", "powercap", "true"}));
    ASSERT_EQ(csv.status, 0) << csv.err;
    EXPECT_EQ(csv.out, "");
    EXPECT_EQ(csv.err.rfind("package,domain,joules,watts,elapsed_s,share_joules,cpu_share\n"
                            "0,package,75.000000,21.428571,3.500000,50.000000,0.530303\n"
                            "0,cores,47.000000,13.428571,3.500000,35.000000,0.530303\n"
                            "0,dram,4.000000,1.142857,3.500000,,\n"
                            "1,package,28.000000,8.000000,3.500000,0.000000,0.000000\n"
                            "1,cores,12.000000,3.428571,3.500000,0.000000,0.000000\n",
                            0),
              0u)
        << csv.err;
}

// Refused in every format before anything runs: by the check, or by the
// command's own counters once the check let it by (the child is never
// released).
TEST(ShareRun, RefusedCountersAre125AndTheCommandNeverRuns)
{
    const std::string expected =
        "wattprobe-run: cannot measure the command's share (--share), so touch MARK was not run:\n"
        "  perf_event_open of task-clock on CPU 0: Permission denied (perf_event_paranoid is 3)\n"
        "    to fix: run as root, give wattprobe-run CAP_PERFMON, or set /proc/sys/kernel/perf_event_paranoid to 2 "
        "or lower\n";
    for (const bool at_the_command : {false, true})
        for (const char* format : {"text", "csv", "json"}) {
            SCOPED_TRACE(std::string(format) + (at_the_command ? ", the command's counters" : ", the check"));
            ScriptedMachine machine;
            const test_kit::TempDir dir;
            const std::string marker = dir / "ran";
            fs::create_directories(machine.layer() + "/proc/sys/kernel");
            std::ofstream(machine.layer() + "/proc/sys/kernel/perf_event_paranoid") << "3\n";
            run_test::Case c = scripted_run(machine, {"--share", "-x", format, "-i", "powercap", "touch", marker});
            c.setup = [at_the_command] {
                g_machine->fake().refuse_cpu = 0;
                g_machine->fake().refuse_pid_0 = !at_the_command;
                g_machine->fake().install();
            };
            const run_test::Outcome outcome = run_test::run(c);
            EXPECT_EQ(outcome.status, 125);
            std::string err = outcome.err;
            if (const auto at = err.find(marker); at != std::string::npos)
                err.replace(at, marker.size(), "MARK");
            EXPECT_EQ(err, expected);
            EXPECT_EQ(outcome.out, "");
            EXPECT_FALSE(fs::exists(marker)) << "the command ran";
        }
}

// The held start keeps the command's statuses: its own, 128 + the signal
// that ended it, 126 for a file it cannot run, 127 for none.
TEST(ShareRun, CommandsStatusesAsWithoutIt)
{
    const std::vector<std::string> laptop = test_kit::laptop_layers();
    const test_kit::TempDir dir;
    const std::string plain = dir / "plain";
    std::ofstream(plain) << "not a program\n";
    struct Case {
        std::vector<std::string> command;
        int status;
        std::string err;
    };
    const Case cases[] = {
        {{"sh", "-c", "exit 3"}, 3, ""},
        {{"sh", "-c", "kill -TERM $$"}, 143, ""},
        {{dir.path()}, 126, "wattprobe-run: cannot run " + dir.path() + ": Permission denied\n"},
        {{"wattprobe-run-no-such-command"}, 127,
         "wattprobe-run: cannot run wattprobe-run-no-such-command: No such file or directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command.front());
        std::vector<std::string> args{"--share", "-x", "json", "--"};
        args.insert(args.end(), c.command.begin(), c.command.end());
        const run_test::Outcome outcome = run_test::run({laptop, test_kit::laptop_after_layers(), args, run_test::fake_task_clocks});
        EXPECT_EQ(outcome.status, c.status) << outcome.err;
        if (c.err.empty())
            EXPECT_EQ(run_test::parse_report(outcome.err)["exit_status"], c.status);
        else
            EXPECT_EQ(outcome.err, c.err);
    }
}

// The command starts with the descriptor limit the tool was given, not
// the one the tool raised for its counters (by the second run, raised).
TEST(ShareRun, CommandKeepsTheDescriptorLimitTheToolFound)
{
    ScriptedMachine machine;
    run_test::Case c = scripted_run(machine, {"--share", "-r", "2", "-x", "json", "-i", "powercap", "sh", "-c", "ulimit -n"});
    c.setup = [] {
        struct rlimit low{};
        ::getrlimit(RLIMIT_NOFILE, &low);
        low.rlim_cur = 66; // below the four counters and the tool's own 64
        ::setrlimit(RLIMIT_NOFILE, &low);
        g_machine->fake().install();
    };
    const run_test::Outcome outcome = run_test::run(c);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "66\n66\n");
}

} // namespace
