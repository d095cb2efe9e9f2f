// SPDX-License-Identifier: GPL-2.0-or-later
// wattprobe-run's overhead: its own processor time over `sleep 10`, and the
// time from its launch to the command's exec, on a made 8-CPU machine with
// powercap zones, read through the seam as the live files are read; and
// --share's on a made 1024-CPU machine, and what --share costs a command
// that forks there.
//
// Both run the tool's whole program (run_main) in a forked child, as the
// built program runs it from main: options, the machine's scan, the
// interfaces' discovery and first sample, the spawn. What the in-process
// run leaves out is the loading of the binary itself; "binary_version_ms"
// bounds it: the whole round trip of the built program's --version.
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/perf_event.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/argv.h"
#include "bench/made_machine.h"
#include "meter/platform.h"
#include "run/run.h"
#include "run/share.h"
#include "tests/support/cgroup_view.h"

extern char** environ;

namespace {

// The made machine that fork_loop_setup lays above the cgroups.
std::string g_layers_machine;

std::int64_t monotonic_ns()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// Runs wattprobe-run over the made machine in a child whose standard output
// is `out_fd` (the report goes to /dev/null); the child then writes what
// `after` gives to `result_fd` and exits with the tool's status.
pid_t run_tool(const bench::Machine& m, std::vector<std::string> args, int out_fd, int result_fd,
               long (*after)(), void (*before)() = nullptr)
{
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(out_fd, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    meter::platform::reset();
    meter::platform::set_layers({m.root});
    if (before != nullptr)
        before();
    args.insert(args.begin(), "wattprobe-run");
    const int status = run::run_main(static_cast<int>(args.size()), common::argv_of(args).data());
    const long value = after != nullptr ? after() : 0;
    if (::write(result_fd, &value, sizeof value) != static_cast<ssize_t>(sizeof value))
        std::_Exit(126);
    std::_Exit(status);
}

int reap(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The tool's own processor time, its children's apart, in microseconds.
long own_cpu_us()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000L + usage.ru_utime.tv_usec +
           usage.ru_stime.tv_usec;
}

// The tool's own processor time over each iteration's run of `args`, in
// milliseconds summed over the iterations; negative when a run failed (the
// state then says why).
double tool_cpu_ms(benchmark::State& state, const bench::Machine& m, const std::vector<std::string>& args,
                   void (*before)() = nullptr)
{
    double cpu_ms = 0.0;
    for (auto _ : state) {
        std::array<int, 2> result{};
        if (::pipe(result.data()) != 0) {
            state.SkipWithError("pipe");
            return -1.0;
        }
        const pid_t pid = run_tool(m, args, STDOUT_FILENO, result[1], own_cpu_us, before);
        ::close(result[1]);
        long us = -1;
        const bool read = ::read(result[0], &us, sizeof us) == static_cast<ssize_t>(sizeof us);
        ::close(result[0]);
        if (reap(pid) != 0 || !read) {
            state.SkipWithError("wattprobe-run did not measure the made machine");
            return -1.0;
        }
        cpu_ms += static_cast<double>(us) / 1000.0;
    }
    return cpu_ms;
}

void BM_ToolCpuOverSleep(benchmark::State& state)
{
    const bench::Machine& m = bench::machine(8, 1);
    const std::string seconds = std::to_string(state.range(0));
    const double cpu_ms = tool_cpu_ms(state, m, {"sleep", seconds});
    if (cpu_ms < 0)
        return;
    state.counters["tool_cpu_ms"] = benchmark::Counter(cpu_ms, benchmark::Counter::kAvgIterations);
}

// --share's task-clock counters on a machine of more CPUs than this one:
// each a descriptor of /dev/zero, read as the counters are (one read of 8
// bytes per CPU and sample). A real counter's read costs somewhat more.
void fake_task_clocks()
{
    auto calls = meter::platform::syscalls();
    calls.perf_event_open = [](perf_event_attr*, pid_t, int, int, unsigned long) -> long {
        return ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
    };
    meter::platform::set_syscalls(std::move(calls));
}

// The tool's own processor time over `sleep N` on a made 1024-CPU machine
// at the default interval, with --share (range 1: one counter per CPU,
// /proc/stat at every sample) and without; and that time as a part of the
// command's wall time. Two lengths: what a run costs once (opening and
// closing the counters) apart from what each second costs.
void BM_ShareCpuOverSleep(benchmark::State& state)
{
    const bench::Machine& m = bench::machine(1024, 4);
    const std::string seconds = std::to_string(state.range(0));
    const bool share = state.range(1) != 0;
    std::vector<std::string> args{"sleep", seconds};
    if (share)
        args.insert(args.begin(), "--share");
    const double cpu_ms = tool_cpu_ms(state, m, args, share ? fake_task_clocks : nullptr);
    if (cpu_ms < 0)
        return;
    state.counters["tool_cpu_ms"] = benchmark::Counter(cpu_ms, benchmark::Counter::kAvgIterations);
    state.counters["of_wall_percent"] =
        benchmark::Counter(cpu_ms / 10.0 / static_cast<double>(state.range(0)), benchmark::Counter::kAvgIterations);
}

// One sample of --share's times on the made 1024-CPU machine: a read of
// each CPU's counter and of /proc/stat.
void BM_ShareSample(benchmark::State& state)
{
    const bench::Machine& m = bench::machine(1024, 4);
    meter::platform::reset();
    meter::platform::set_layers({m.root});
    fake_task_clocks();
    run::Machine machine;
    for (int cpu = 0; cpu < 1024; ++cpu)
        machine.packages[cpu / 256].push_back(cpu);
    run::ShareMeter meter(machine);
    if (meter.open(::getpid())) {
        state.SkipWithError("the counters did not open");
        return;
    }
    run::CpuTimes times;
    for (auto _ : state)
        meter.advance(times);
    meter::platform::reset();
}

void BM_BusyTimes(benchmark::State& state)
{
    const bench::Machine& m = bench::machine(1024, 4);
    meter::platform::reset();
    meter::platform::set_layers({m.root});
    std::vector<std::int64_t> busy;
    for (auto _ : state)
        run::read_busy_ns(busy);
    meter::platform::reset();
}

// The ways --share can take the command's CPU time, for the fork loop.
enum class ForkMode { without, per_cpu, cpuacct, cgroup2 };

// The layer that shows the tool the cgroup file systems of the mode.
std::string g_mounts_layer;

std::string mounts_layer(ForkMode mode)
{
    std::string dir = (std::filesystem::temp_directory_path() / "wattprobe-fork-loop-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr ||
        !test_kit::make_cgroup_view(dir, {mode == ForkMode::cgroup2, mode == ForkMode::cpuacct}))
        return "";
    return dir;
}

// Real task-clock counters for the made machine's CPUs. On the command,
// each on the live CPU of its number modulo this machine's count: as many
// as the made machine has, each copied at a fork as there. On its cgroup,
// one per live CPU as there (a cgroup's counters cost at the context
// switches of their own CPU), the rest read as /dev/zero.
void live_task_clocks()
{
    auto calls = meter::platform::syscalls();
    calls.perf_event_open = [](perf_event_attr* attr, pid_t pid, int cpu, int group, unsigned long flags) -> long {
        static const long live = ::sysconf(_SC_NPROCESSORS_ONLN);
        if ((flags & PERF_FLAG_PID_CGROUP) != 0 && cpu >= live)
            return ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
        return ::syscall(SYS_perf_event_open, attr, pid, cpu < 0 ? cpu : static_cast<int>(cpu % live), group, flags);
    };
    meter::platform::set_syscalls(std::move(calls));
}

void fork_loop_setup()
{
    meter::platform::set_layers({g_layers_machine, g_mounts_layer});
    live_task_clocks();
}

// A shell loop of 200 subshells, each a fork, an exit and a wait, on a
// made 1024-CPU machine of `packages` packages (range 1), with --share
// in the way of range 0 and without: the loop's own wall time, which the
// command measures and writes to its standard output.
void BM_ForkLoop(benchmark::State& state)
{
    const auto mode = static_cast<ForkMode>(state.range(0));
    const bench::Machine& m = bench::machine(1024, static_cast<int>(state.range(1)));
    g_layers_machine = m.root;
    g_mounts_layer = mounts_layer(mode);
    if (g_mounts_layer.empty()) {
        state.SkipWithError("mkdtemp");
        return;
    }
    std::vector<std::string> args{"/bin/sh", "-c",
                                  "a=$(date +%s%N); i=0; while [ $i -lt 200 ]; do (:); i=$((i+1)); done; "
                                  "b=$(date +%s%N); echo $((b - a))"};
    if (mode != ForkMode::without)
        args.insert(args.begin(), "--share");
    double loop_ms = 0.0;
    for (auto _ : state) {
        std::array<int, 2> out{};
        std::array<int, 2> result{};
        if (::pipe(out.data()) != 0 || ::pipe(result.data()) != 0) {
            state.SkipWithError("pipe");
            break;
        }
        const pid_t pid = run_tool(m, args, out[1], result[1], nullptr, fork_loop_setup);
        ::close(out[1]);
        ::close(result[1]);
        std::array<char, 64> text{};
        const ssize_t got = ::read(out[0], text.data(), text.size() - 1);
        ::close(out[0]);
        ::close(result[0]);
        if (reap(pid) != 0 || got <= 0) {
            state.SkipWithError("wattprobe-run did not run the loop");
            break;
        }
        loop_ms += static_cast<double>(std::atoll(text.data())) / 1e6;
    }
    std::filesystem::remove_all(g_mounts_layer);
    state.counters["loop_ms"] = benchmark::Counter(loop_ms, benchmark::Counter::kAvgIterations);
    state.counters["fork_us"] = benchmark::Counter(loop_ms * 1000.0 / 200.0, benchmark::Counter::kAvgIterations);
}

void BM_LaunchToExec(benchmark::State& state)
{
    const bench::Machine& m = bench::machine(8, 1);
    double latency_ms = 0.0;
    for (auto _ : state) {
        std::array<int, 2> stamp{};
        std::array<int, 2> result{};
        if (::pipe(stamp.data()) != 0 || ::pipe(result.data()) != 0) {
            state.SkipWithError("pipe");
            return;
        }
        const std::int64_t launched = monotonic_ns();
        const pid_t pid = run_tool(m, {EXEC_STAMP_PATH}, stamp[1], result[1], nullptr);
        ::close(stamp[1]);
        ::close(result[1]);
        std::array<char, 64> text{};
        const ssize_t got = ::read(stamp[0], text.data(), text.size() - 1);
        ::close(stamp[0]);
        ::close(result[0]);
        if (reap(pid) != 0 || got <= 0) {
            state.SkipWithError("wattprobe-run did not measure the made machine");
            return;
        }
        latency_ms += static_cast<double>(std::atoll(text.data()) - launched) / 1e6;
    }
    state.counters["launch_to_exec_ms"] = benchmark::Counter(latency_ms, benchmark::Counter::kAvgIterations);
}

// The built program's whole life for --version: loading, start and exit.
void BM_BinaryVersion(benchmark::State& state)
{
    double total_ms = 0.0;
    for (auto _ : state) {
        std::vector<std::string> words{WATTPROBE_RUN_PATH, "--version"};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        const std::int64_t start = monotonic_ns();
        pid_t pid = -1;
        const int spawned =
            posix_spawn(&pid, WATTPROBE_RUN_PATH, &actions, nullptr, common::argv_of(words).data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0 || reap(pid) != 0) {
            state.SkipWithError("wattprobe-run --version failed");
            return;
        }
        total_ms += static_cast<double>(monotonic_ns() - start) / 1e6;
    }
    state.counters["binary_version_ms"] = benchmark::Counter(total_ms, benchmark::Counter::kAvgIterations);
}

BENCHMARK(BM_ToolCpuOverSleep)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShareCpuOverSleep)
    ->ArgNames({"sleep_s", "share"})
    ->Args({2, 0})
    ->Args({2, 1})
    ->Args({10, 0})
    ->Args({10, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShareSample)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BusyTimes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ForkLoop)
    ->ArgNames({"mode", "packages"})
    ->Args({static_cast<int>(ForkMode::without), 4})
    ->Args({static_cast<int>(ForkMode::per_cpu), 4})
    ->Args({static_cast<int>(ForkMode::cpuacct), 4})
    ->Args({static_cast<int>(ForkMode::cgroup2), 4})
    ->Args({static_cast<int>(ForkMode::without), 1})
    ->Args({static_cast<int>(ForkMode::per_cpu), 1})
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LaunchToExec)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BinaryVersion)->Unit(benchmark::kMillisecond);

} // namespace
