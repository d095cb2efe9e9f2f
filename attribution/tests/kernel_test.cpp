// SPDX-License-Identifier: GPL-2.0-or-later
// Each source of CPU time on this machine's kernel: cgroups made under the
// cgroup2 and cpuacct hierarchies, hogs pinned to CPUs of a made layout of
// two packages (CPU 0 and CPU 1) at known fractions, and a package's energy
// at a known power split by what the source read. Root only; alone on the
// machine (other load on the two CPUs only adds other cgroups' time).
#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "attribution/cpu_time.h"
#include "attribution/partition.h"
#include "tests/support/cgroup_hogs.h"
#include "tests/support/skip.h"

namespace {

using attribution::Method;
using test_kit::Hog;
using test_kit::TestCgroup;

// Over the 2 s sleep this makes about 40 J for package 0, the amount the energy checks divide
// among the rows.
constexpr double kWatts = 20.0;
// CPU 0 is package 0 and CPU 1 is package 1, whatever the real machine has. A CPU number therefore
// also serves as the index of its package in a row's times.
const attribution::CpuLayout kLayout{{0, 1}, 2};

// Busy time of one CPU from /proc/stat, in clock ticks.
std::int64_t busy_ticks(int cpu)
{
    std::ifstream stat("/proc/stat");
    const std::string wanted = "cpu" + std::to_string(cpu);
    for (std::string line; std::getline(stat, line);) {
        std::istringstream fields(line);
        std::string name;
        fields >> name;
        // The whole first field is compared, so the summary line "cpu" and, when CPU 1 is wanted,
        // "cpu10" are both passed over.
        if (name != wanted)
            continue;
        std::int64_t v[8] = {};
        for (std::int64_t& f : v)
            fields >> f;
        // Fields 3 and 4 are idle and iowait, time in which the CPU ran nothing, so they stay out
        // of the sum. Guest time comes after the eight fields read and is already part of user
        // time.
        return v[0] + v[1] + v[2] + v[5] + v[6] + v[7];
    }
    return -1;
}

std::int64_t monotonic_ns()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Each test runs once per method against real cgroups. SetUp makes one parent in each mounted
// hierarchy, make() adds leaves under those parents, hogs run in the leaves, and the source from
// open() is compared with what the hogs themselves report.
class OnThisKernel : public ::testing::TestWithParam<Method> {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            WATTPROBE_SKIP() << "needs root to make cgroups";
        if (::sysconf(_SC_NPROCESSORS_ONLN) < 2)
            WATTPROBE_SKIP() << "needs two CPUs";
        mounts_ = attribution::find_mounts();
        // The cgroup2 tree is needed for every method, the cpuacct one only when that method is
        // under test. A machine without cpuacct still runs the other methods.
        if (mounts_.v2.empty() || (GetParam() == Method::cpuacct && mounts_.cpuacct.empty()))
            WATTPROBE_SKIP() << "no cgroup2 and cpuacct hierarchies mounted here";
        // The process id keeps two runs at once from sharing a cgroup.
        name_ = "wattprobe-kernel-" + std::to_string(::getpid());
        for (const std::string& root : {mounts_.v2, mounts_.cpuacct}) {
            if (root.empty())
                continue;
            parents_.push_back(std::make_unique<TestCgroup>(root + "/" + name_));
            ASSERT_TRUE(parents_.back()->made()) << parents_.back()->path();
        }
    }

    // A cgroup of that name below the test's own in every hierarchy.
    std::vector<const TestCgroup*> make(const std::string& leaf)
    {
        // One leaf per hierarchy is returned, and a hog is given them all, so the same process is
        // counted by whichever hierarchy the source reads. The pointers stay owned by children_
        // and are good until TearDown clears it.
        std::vector<const TestCgroup*> made;
        for (const auto& parent : parents_) {
            children_.push_back(std::make_unique<TestCgroup>(parent->path() + "/" + leaf));
            EXPECT_TRUE(children_.back()->made()) << children_.back()->path();
            made.push_back(children_.back().get());
        }
        return made;
    }
    void remove(const std::string& leaf)
    {
        // Leaves are matched by the end of their path, in every hierarchy. A leaf name must not be
        // the ending of another's, or both would go.
        for (auto& child : children_)
            if (child->path().size() > leaf.size() &&
                child->path().compare(child->path().size() - leaf.size(), leaf.size(), leaf) == 0)
                child->remove();
    }

    std::unique_ptr<attribution::CpuTimeSource> open()
    {
        attribution::SourceOptions options;
        // Two levels reach the test's parent and the leaf below it, so each leaf gets a row of its
        // own.
        options.depth = 2;
        std::string why;
        std::unique_ptr<attribution::CpuTimeSource> source;
        switch (GetParam()) {
        case Method::ebpf:
            source = attribution::open_ebpf(kLayout, options, mounts_, why);
            break;
        case Method::cpuacct:
            source = attribution::open_cpuacct(kLayout, options, mounts_, why);
            break;
        case Method::cpu_stat:
            source = attribution::open_cpu_stat(kLayout, options, mounts_, why);
            break;
        }
        EXPECT_TRUE(source) << why;
        return source;
    }

    std::map<std::string, std::vector<std::int64_t>> rows(const attribution::CpuInterval& interval) const
    {
        std::map<std::string, std::vector<std::int64_t>> by_path;
        // The gone mark is dropped here: a removed cgroup counts as present for as long as the
        // source still gives it a row.
        for (const attribution::CgroupTime& row : interval.cgroups)
            by_path[row.other ? "(other)" : row.path] = row.ns;
        return by_path;
    }

    attribution::Mounts mounts_;
    std::string name_;
    std::vector<std::unique_ptr<TestCgroup>> parents_;
    std::vector<std::unique_ptr<TestCgroup>> children_; // removed before their parents
    std::vector<std::unique_ptr<Hog>> hogs_;

    void TearDown() override
    {
        // Processes end first, then leaves, then parents, because the kernel refuses to remove a
        // cgroup that still holds a process or a child cgroup.
        hogs_.clear();
        children_.clear();
        parents_.clear();
    }
};

TEST_P(OnThisKernel, EachCgroupsTimeAndEnergyByPackage)
{
    struct Load {
        const char* leaf;
        int cpu;
        double fraction;
    };
    // Two loads share CPU 0 so that package 0's energy has to be split between them; the third
    // shows that time on CPU 1 stays in package 1.
    const Load loads[] = {{"a", 0, 0.5}, {"b", 0, 0.2}, {"c", 1, 0.4}};
    for (const Load& load : loads) {
        hogs_.push_back(std::make_unique<Hog>(make(load.leaf), load.cpu, load.fraction));
        ASSERT_TRUE(hogs_.back()->started()) << load.leaf;
    }
    const auto source = open();
    ASSERT_TRUE(source);
    std::vector<std::int64_t> hog_before;
    // These reference readings start after the source is opened and end before it is advanced, so
    // its interval is slightly longer than theirs. The 5% tolerances take up the difference.
    for (const auto& hog : hogs_)
        hog_before.push_back(hog->cpu_ns());
    const std::int64_t busy_before = busy_ticks(0);
    const std::int64_t began = monotonic_ns();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::vector<std::int64_t> hog_ns;
    for (std::size_t i = 0; i < hogs_.size(); ++i)
        hog_ns.push_back(hogs_[i]->cpu_ns() - hog_before[i]);
    // Ticks become nanoseconds: at 100 ticks a second, 140 busy ticks are 1.4e9 ns.
    const double busy_cpu0_ns = static_cast<double>(busy_ticks(0) - busy_before) * 1e9 / ::sysconf(_SC_CLK_TCK);
    const double joules = kWatts * static_cast<double>(monotonic_ns() - began) / 1e9;
    attribution::CpuInterval interval;
    std::string why;
    ASSERT_TRUE(source->advance(interval, why)) << why;
    const auto got = rows(interval);

    // Package 0's energy over every row by its time on CPU 0.
    std::vector<std::int64_t> on_cpu0;
    // Filled in step with on_cpu0, so a path's position here is also its index in shares.
    std::vector<std::string> paths;
    for (const auto& [path, ns] : got) {
        paths.push_back(path);
        on_cpu0.push_back(ns[0]);
    }
    std::vector<double> shares(on_cpu0.size());
    ASSERT_TRUE(attribution::split(joules, on_cpu0, shares));
    double sum = 0.0;
    for (const double share : shares)
        sum += share;
    EXPECT_NEAR(sum, joules, 1e-6) << "the package's cgroups add up to its energy";

    for (std::size_t i = 0; i < std::size(loads); ++i) {
        const std::string path = name_ + "/" + loads[i].leaf;
        ASSERT_EQ(got.count(path), 1u) << path;
        const std::vector<std::int64_t>& ns = got.at(path);
        const auto own = static_cast<double>(hog_ns[i]);
        if (GetParam() == Method::cpu_stat) {
            // A total, spread by busy time: only the whole is exact.
            EXPECT_NEAR(static_cast<double>(ns[0] + ns[1]), own, 0.05 * own) << path;
            continue;
        }
        const std::size_t package = static_cast<std::size_t>(loads[i].cpu);
        EXPECT_NEAR(static_cast<double>(ns[package]), own, 0.05 * own) << path << " on its own CPU";
        // With two packages, 1 - package is the other one. A hog that ran 1e9 ns may show less
        // than 2e7 ns there.
        EXPECT_LT(static_cast<double>(ns[1 - package]), 0.02 * own) << path << " on the other CPU";
        if (package == 0) {
            const auto at = static_cast<std::size_t>(std::find(paths.begin(), paths.end(), path) - paths.begin());
            // Energy follows the share of busy time, not of elapsed time. If only the 0.5 and 0.2
            // loads ran, the first would get 40 J x 0.5 / 0.7, about 28.6 J; other work on CPU 0
            // raises the divisor and lowers that.
            const double expected = joules * own / busy_cpu0_ns;
            EXPECT_NEAR(shares[at], expected, 0.05 * expected) << path << ": power x its CPU fraction";
        }
    }
}

TEST_P(OnThisKernel, CgroupsMadeAndRemovedMidRun)
{
    hogs_.push_back(std::make_unique<Hog>(make("stays"), 0, 0.3));
    hogs_.push_back(std::make_unique<Hog>(make("goes"), 1, 0.3));
    ASSERT_TRUE(hogs_[0]->started() && hogs_[1]->started());
    const auto source = open();
    ASSERT_TRUE(source);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    attribution::CpuInterval interval;
    std::string why;
    ASSERT_TRUE(source->advance(interval, why)) << why;
    // The row has to be seen once before the removal, or its absence later would prove nothing.
    ASSERT_EQ(rows(interval).count(name_ + "/goes"), 1u);
    // One goes, one comes.
    hogs_[1]->stop();
    // Possible only once the hog has stopped, since a cgroup with a process in it cannot be
    // removed.
    remove("goes");
    hogs_.push_back(std::make_unique<Hog>(make("comes"), 1, 0.3));
    ASSERT_TRUE(hogs_.back()->started());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The removed cgroup's last interval is counted (or, for the files,
    // is its parent's), after which it is no row at all.
    bool ended = false;
    // Three samples are what eBPF may need: one with the last time run, one that finds the cgroup
    // gone, and one without the row.
    for (int i = 0; i < 3 && !ended; ++i) {
        ASSERT_TRUE(source->advance(interval, why)) << why;
        const auto got = rows(interval);
        ASSERT_EQ(got.count(name_ + "/comes"), 1u);
        const std::vector<std::int64_t>& comes = got.at(name_ + "/comes");
        EXPECT_GT(comes[0] + comes[1], 0) << "a cgroup made since the last sample has its time";
        ended = got.count(name_ + "/goes") == 0;
        for (const attribution::CgroupTime& row : interval.cgroups)
            if (row.path == name_ + "/goes") {
                EXPECT_EQ(GetParam(), Method::ebpf) << "only eBPF still sees a removed cgroup";
            }
        // Gives the new hog time to run, about 60 ms at 0.3 of a CPU, so the next pass also finds
        // its time above zero.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(ended) << "the removed cgroup's row ends";
}

// Test names take no dot: cpu.stat is cpu_stat.
std::string method_label(const ::testing::TestParamInfo<Method>& info)
{
    std::string name = attribution::method_name(info.param);
    std::replace(name.begin(), name.end(), '.', '_');
    return name;
}

// The eBPF source where the build has it.
#ifdef WATTPROBE_HAVE_LIBBPF
const auto kMethods = ::testing::Values(Method::ebpf, Method::cpuacct, Method::cpu_stat);
#else
// The switch in open() still names open_ebpf in such a build, so that function must exist there
// even though no test reaches it.
const auto kMethods = ::testing::Values(Method::cpuacct, Method::cpu_stat);
#endif
INSTANTIATE_TEST_SUITE_P(Sources, OnThisKernel, kMethods, method_label);

} // namespace
