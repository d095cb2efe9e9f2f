// SPDX-License-Identifier: GPL-2.0-or-later
// Start-up to the first sample: identification, topology, powercap zones
// and their first sample, on made machines of 8, 272 and 1024 CPUs, against
// the floor of opening, reading and closing each CPU's topology file once.
//
// The machines are trees laid out like a filesystem root, made in TMPDIR;
// the meter reads them through its seam as it reads the live system. The
// counters "calls_per_cpu" come from one untimed pass with every call of
// the seam counted.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "meter/cpuinfo.h"
#include "bench/made_machine.h"
#include "meter/platform.h"
#include "meter/powercap.h"
#include "meter/topology.h"

namespace {

namespace fs = std::filesystem;
using bench::Machine;
using bench::machine;

int packages_for(int cpus)
{
    return cpus >= 16 ? 16 : 1;
}

// What the meter does before its first sample, as wattprobe does it.
int start_up(int packages)
{
    const meter::CpuIdentity id = meter::identify_cpu();
    const meter::PackageMap map = meter::scan_topology();
    meter::PowercapZones zones;
    meter::paths::Path missing{};
    if (!meter::discover_zones(map.packages, zones, missing) || map.packages != packages)
        return -1;
    meter::ZonesSample sample{};
    meter::sample_zones(zones, sample);
    return id.model + (sample[0][0].ok ? 0 : 1);
}

// Every call the seam makes, counted once, over a start-up.
long counted_calls(int packages)
{
    long calls = 0;
    meter::platform::Syscalls counting;
    counting.open = [&calls](const char* path, int flags) {
        ++calls;
        return ::open(meter::platform::resolve(path).c_str(), flags);
    };
    counting.read = [&calls](int fd, void* buf, std::size_t count) {
        ++calls;
        return ::read(fd, buf, count);
    };
    counting.close = [&calls](int fd) {
        ++calls;
        return ::close(fd);
    };
    counting.openat = [&calls](int dirfd, const char* relative, int flags) {
        ++calls;
        return ::openat(dirfd, relative, flags);
    };
    counting.fstatat = [&calls](int dirfd, const char* relative, struct stat* st) {
        ++calls;
        return ::fstatat(dirfd, relative, st, 0);
    };
    meter::platform::set_syscalls(std::move(counting));
    start_up(packages);
    meter::platform::set_syscalls({});
    return calls;
}

void BM_StartupToFirstSample(benchmark::State& state)
{
    const int cpus = static_cast<int>(state.range(0));
    const int packages = packages_for(cpus);
    const Machine& m = machine(cpus, packages);
    meter::platform::reset();
    meter::platform::set_layers({m.root});
    if (start_up(packages) != 63) {
        state.SkipWithError("the made machine did not read back");
        return;
    }
    const long calls = counted_calls(packages);
    for (auto _ : state)
        benchmark::DoNotOptimize(start_up(packages));
    meter::platform::reset();
    state.counters["calls_per_cpu"] = static_cast<double>(calls) / cpus;
}

// Each stage alone, to show where the start-up goes.
void BM_StartupStage(benchmark::State& state, int stage)
{
    const int cpus = static_cast<int>(state.range(0));
    const int packages = packages_for(cpus);
    const Machine& m = machine(cpus, packages);
    meter::platform::reset();
    meter::platform::set_layers({m.root});
    meter::PowercapZones zones;
    meter::paths::Path missing{};
    meter::discover_zones(packages, zones, missing);
    for (auto _ : state) {
        if (stage == 0) {
            benchmark::DoNotOptimize(meter::identify_cpu());
        } else if (stage == 1) {
            benchmark::DoNotOptimize(meter::scan_topology());
        } else {
            meter::PowercapZones found;
            benchmark::DoNotOptimize(meter::discover_zones(packages, found, missing));
            meter::ZonesSample sample{};
            meter::sample_zones(found, sample);
            benchmark::DoNotOptimize(sample);
        }
    }
    meter::platform::reset();
}

// The floor: each CPU's topology file opened, read and closed once.
void BM_TopologyFloor(benchmark::State& state)
{
    const int cpus = static_cast<int>(state.range(0));
    const Machine& m = machine(cpus, packages_for(cpus));
    std::array<char, 64> text{};
    for (auto _ : state) {
        for (const auto& path : m.topology_files) {
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            benchmark::DoNotOptimize(::read(fd, text.data(), text.size()));
            ::close(fd);
        }
    }
    state.counters["calls_per_cpu"] = 3;
}

BENCHMARK(BM_TopologyFloor)->Arg(8)->Arg(272)->Arg(1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StartupToFirstSample)->Arg(8)->Arg(272)->Arg(1024)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_StartupStage, cpuinfo, 0)->Arg(1024)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_StartupStage, topology, 1)->Arg(1024)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_StartupStage, powercap, 2)->Arg(1024)->Unit(benchmark::kMicrosecond);

} // namespace
