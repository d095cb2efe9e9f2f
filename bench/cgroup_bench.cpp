// SPDX-License-Identifier: GPL-2.0-or-later
// One sample of the CPU time by cgroup through each source, with 500
// cgroups on a made machine of 1024 CPUs in 4 packages: the cgroup trees
// laid out like a filesystem root (cpuacct.usage_percpu of 1024 numbers,
// cpu.stat), and for eBPF a stand-in for the kernel-side map holding
// 1024 per-CPU values of each cgroup, so that what is timed is the
// exporter's own work on what the kernel hands it.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <benchmark/benchmark.h>

#include "attribution/bpf_kernel.h"
#include "attribution/cpu_time.h"
#include "meter/platform.h"

namespace {

namespace fs = std::filesystem;

// Has to be a multiple of kPackages: layout() divides by kCpus / kPackages, so 1022 CPUs in 4
// packages would give blocks of 255 and put CPU 1020 in package 4, past the last.
constexpr int kCpus = 1024;
constexpr int kPackages = 4;
constexpr int kSlices = 10;
constexpr int kServices = 49; // per slice: 10 + 490 cgroups below the root

// With 1024 CPUs in 4 packages a block is 256 CPUs: CPU 255 falls in package 0, CPU 256 in package
// 1 and CPU 1023 in package 3.
attribution::CpuLayout layout()
{
    attribution::CpuLayout l;
    for (int cpu = 0; cpu < kCpus; ++cpu)
        l.package_of_cpu.push_back(cpu / (kCpus / kPackages));
    l.packages = kPackages;
    return l;
}

// Gives 501 paths relative to the cgroup root, which comes first as the empty string. tree() makes
// its directories from this list and BM_CgroupSample looks up the ids of the same directories, so
// both have to take their paths from here.
std::vector<std::string> cgroup_paths()
{
    std::vector<std::string> paths{""};
    for (int s = 0; s < kSlices; ++s) {
        const std::string slice = "slice" + std::to_string(s) + ".slice";
        paths.push_back(slice);
        for (int v = 0; v < kServices; ++v)
            paths.push_back(slice + "/service" + std::to_string(v) + ".service");
    }
    return paths;
}

// The trees, made once.
const std::string& tree()
{
    // The static's initializer runs at the first call, and later calls return the same directory.
    // The process id in the name keeps two runs at the same time apart.
    static const std::string root = [] {
        const std::string dir = (fs::temp_directory_path() / ("wattprobe-cgroup-bench." + std::to_string(::getpid())))
                                    .string();
        const auto write = [](const fs::path& path, const std::string& text) {
            fs::create_directories(path.parent_path());
            std::ofstream(path) << text;
        };
        // The mount points are named as the made machine sees them, without dir. The files below
        // go under dir plus these same two points, so a change to one needs the same change to the
        // other.
        write(dir + "/proc/self/mounts", "cgroup /sys/fs/cgroup/cpuacct cgroup rw,cpuacct 0 0\n"
                                         "cgroup2 /sys/fs/cgroup/unified cgroup2 rw 0 0\n");
        std::string percpu;
        for (int cpu = 0; cpu < kCpus; ++cpu)
            percpu += std::to_string(123456789012 + cpu) + " ";
        percpu += "\n";
        for (const std::string& path : cgroup_paths()) {
            // The root's empty path must add no slash of its own, while slice0.slice becomes
            // /slice0.slice.
            const std::string sub = path.empty() ? "" : "/" + path;
            write(dir + "/sys/fs/cgroup/cpuacct" + sub + "/cpuacct.usage_percpu", percpu);
            // The user and system times add up to the usage: 100000000 + 23456789 = 123456789.
            write(dir + "/sys/fs/cgroup/unified" + sub + "/cpu.stat",
                  "usage_usec 123456789\nuser_usec 100000000\nsystem_usec 23456789\n");
        }
        return dir;
    }();
    return root;
}

class MapOf500 final : public attribution::BpfKernel {
public:
    // ns_ is sized from ids_, as the parameter has been moved from by then. That works because
    // ids_ is declared before ns_ and so is initialized first. With 501 ids it holds 501 * 1024 =
    // 513024 values.
    explicit MapOf500(std::vector<std::uint64_t> ids) : ids_(std::move(ids)), ns_(ids_.size() * kCpus, 0) {}
    std::size_t cpus() const override { return kCpus; }
    bool read(std::vector<std::uint64_t>& ids, std::vector<std::uint64_t>& ns, std::string&) override
    {
        // Time moves on every CPU of every cgroup.
        for (std::uint64_t& n : ns_)
            n += 1000;
        // Both lists are copied out, about 4 MB of times at 8 bytes a value, and this copy is part
        // of what the benchmark times.
        ids = ids_;
        ns = ns_;
        return true;
    }
    bool read_other(std::vector<std::uint64_t>& ns, std::uint64_t& switches) override
    {
        ns.assign(kCpus, 0);
        switches = 0;
        return true;
    }
    // Nothing is dropped, so the map keeps its size through the whole run.
    void forget(const std::vector<std::uint64_t>&) override {}

private:
    std::vector<std::uint64_t> ids_;
    std::vector<std::uint64_t> ns_;
};

// The layers and the loader are put in place before find_mounts and the open call, so that these
// work on the made tree and the made map. All of this stands outside the timed loop, which holds
// just the advance calls.
void BM_CgroupSample(benchmark::State& state, attribution::Method method)
{
    meter::platform::reset();
    meter::platform::set_layers({tree()});
    attribution::SourceOptions options;
    options.busy = [](std::vector<std::int64_t>& by_cpu) {
        // The count is static, so it goes on rising over all calls and from one benchmark to the
        // next: 10000000, then 20000000, the same for each CPU.
        static std::int64_t tick = 0;
        tick += 10000000;
        by_cpu.assign(kCpus, tick);
        return true;
    };
    // The 1 stands in for the root, which the loop skips. The others take the inode number of
    // their directory in the made cgroup2 tree, as a cgroup's id on cgroup2 is its directory's
    // inode number.
    std::vector<std::uint64_t> ids{1};
    for (const std::string& path : cgroup_paths()) {
        if (path.empty())
            continue;
        struct stat st{};
        ::stat((tree() + "/sys/fs/cgroup/unified/" + path).c_str(), &st);
        ids.push_back(st.st_ino);
    }
    // The loader refers to this call's ids and gives each map it makes a copy of them.
    attribution::set_bpf_loader(
        [&ids](std::size_t, std::string&) { return std::make_unique<MapOf500>(ids); });
    const attribution::Mounts mounts = attribution::find_mounts();
    std::string why;
    std::unique_ptr<attribution::CpuTimeSource> source;
    if (method == attribution::Method::ebpf)
        source = attribution::open_ebpf(layout(), options, mounts, why);
    else if (method == attribution::Method::cpuacct)
        source = attribution::open_cpuacct(layout(), options, mounts, why);
    else
        source = attribution::open_cpu_stat(layout(), options, mounts, why);
    if (!source) {
        state.SkipWithError(why.c_str());
        return;
    }
    attribution::CpuInterval interval;
    for (auto _ : state) {
        source->advance(interval, why);
        benchmark::DoNotOptimize(interval);
    }
    // Taken from the last interval, this shows how many cgroups the source really reported, so
    // that times of different methods can be compared for the same work.
    state.counters["cgroups"] = static_cast<double>(interval.cgroups.size());
    attribution::set_bpf_loader({});
    meter::platform::reset();
}

BENCHMARK_CAPTURE(BM_CgroupSample, ebpf, attribution::Method::ebpf)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CgroupSample, cpuacct, attribution::Method::cpuacct)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CgroupSample, cpu_stat, attribution::Method::cpu_stat)->Unit(benchmark::kMillisecond);

} // namespace

namespace {

// What starting each source costs on this kernel (root, BTF): the
// kernel-side program's load and attach, against cpuacct's first reading.
void BM_SourceStart(benchmark::State& state, attribution::Method method)
{
    // Undoes the layers and the loader that BM_CgroupSample sets, as this benchmark is about the
    // running machine.
    meter::platform::reset();
    attribution::set_bpf_loader({});
    const attribution::Mounts mounts = attribution::find_mounts();
    attribution::CpuLayout layout;
    // The layout is fixed at 256 CPUs, each a package of its own, whatever the machine has.
    for (int cpu = 0; cpu < 256; ++cpu)
        layout.package_of_cpu.push_back(cpu);
    layout.packages = 256;
    attribution::SourceOptions options;
    options.depth = 0;
    for (auto _ : state) {
        std::string why;
        // The source lives for one iteration, so its destruction is timed along with its start.
        std::unique_ptr<attribution::CpuTimeSource> source =
            method == attribution::Method::ebpf ? attribution::open_ebpf(layout, options, mounts, why)
                                                : attribution::open_cpuacct(layout, options, mounts, why);
        if (!source) {
            state.SkipWithError(why.c_str());
            return;
        }
        benchmark::DoNotOptimize(source);
    }
}

// BM_SourceStart opens cpuacct for any method but ebpf, so a cpu_stat line added here would time
// cpuacct under the wrong name.
BENCHMARK_CAPTURE(BM_SourceStart, ebpf, attribution::Method::ebpf)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SourceStart, cpuacct, attribution::Method::cpuacct)->Unit(benchmark::kMillisecond);

} // namespace
