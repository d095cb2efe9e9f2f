// SPDX-License-Identifier: GPL-2.0-or-later
// The command's share: the per-interval formula over scripted steps and
// times, /proc/stat's busy time, and the task-clock counters opened and
// read through the seam with scripted counts.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <algorithm>
#include <map>
#include <memory>
#include <sstream>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/perf_event.h>
#include <unistd.h>

#include "platform.h"
#include "share.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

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
        platform::reset();
        platform::set_layers({dir_.path()});
    }
    ~Layer() { platform::reset(); }
    void stat(const std::string& text) const { std::ofstream(dir_ / "proc/stat", std::ios::trunc) << text; }
    void paranoid(const char* text) const { std::ofstream(dir_ / "proc/sys/kernel/perf_event_paranoid") << text; }

private:
    test_support::TempDir dir_;
};

TEST(ShareFormula, OneIntervalsShare)
{
    struct Case {
        double joules;
        std::int64_t cmd, busy;
        double share;
    };
    const Case cases[] = {
        {10.0, 0, 0, 0.0},          // nothing ran: nobody's
        {10.0, 0, 700, 0.0},        // others ran, the command did not
        {10.0, 250, 1000, 2.5},     // a quarter of the busy time
        {10.0, 1000, 1000, 10.0},   // all of it
        {10.0, 600, 500, 10.0},     // the clocks disagree: capped at the whole
        {10.0, 5, 0, 10.0},         // busy time not yet accounted: still the whole at most
        {0.0, 500, 1000, 0.0},      // no energy, no share
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(run::interval_share(c.joules, c.cmd, c.busy), c.share)
            << c.joules << " J, " << c.cmd << "/" << c.busy;
}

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
        {"cpu1x 1 2 3 4 5 6 7 8", std::nullopt, -1},
        {"cpu65536 1 2 3 4 5 6 7 8", std::nullopt, -1},
        {"cpu2 1 -2 3 4 5 6 7 8", std::nullopt, -1},
        {"cpu2 1 99999999999999999999 3 4 5 6 7 8", std::nullopt, -1},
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
    int refuse_errno = EACCES;

    void install()
    {
        auto calls = platform::syscalls();
        calls.perf_event_open = [this](perf_event_attr* attr, pid_t pid, int cpu, int, unsigned long flags) -> long {
            if (cpu == refuse_cpu) {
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
            const std::uint64_t value = count_of_cpu[it->second];
            std::memcpy(buf, &value, sizeof value);
            return sizeof value;
        };
        calls.close = [this](int fd) {
            cpu_of_fd.erase(fd);
            return ::close(fd);
        };
        platform::set_syscalls(std::move(calls));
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
    platform::reset();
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
    platform::reset();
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
    platform::reset();
}

} // namespace
