// SPDX-License-Identifier: GPL-2.0-or-later
// The built exporter with --cgroups on this machine's kernel, on a made
// machine of two packages (CPUs 0-1 and 2-3) whose counters the test moves
// at a known power: cgroups made for the test with hogs pinned in them, one
// made and one removed mid-run, the start-up line, no cgroup file system at
// all, the eBPF program refused, and the cgroup file system unmounted under
// a running exporter. Root only.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "attribution/cpu_time.h"
#include "exporter/tests/harness.h"
#include "tests/support/cgroup_hogs.h"
#include "tests/support/golden.h"
#include "tests/support/skip.h"

namespace {

using namespace exporter_test;
using namespace std::chrono_literals;
using test_kit::Hog;
using test_kit::TestCgroup;

constexpr std::uint64_t kRange = 262143328850;
// Zones of the made machine: package, cores, dram of each package.
constexpr std::size_t kZonesPerPackage = 3;

// The sum of every series of `metric` on the package and domain.
double sum_of(const std::string& text, const std::string& metric, int package, const char* domain)
{
    const std::string tail =
        "domain=\"" + std::string(domain) + "\",package=\"" + std::to_string(package) + "\"} ";
    double sum = 0.0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(metric + "{", 0) != 0)
            continue;
        const std::size_t at = line.find(tail);
        if (at != std::string::npos)
            sum += std::stod(line.substr(at + tail.size()));
    }
    return sum;
}

// The energy in `before` of the cgroup series of `package` that `after`
// no longer has.
double vanished(const std::string& before, const std::string& after, int package, const char* domain)
{
    const std::string metric = "wattprobe_cgroup_energy_joules_total{";
    const std::string tail = "domain=\"" + std::string(domain) + "\",package=\"" + std::to_string(package) + "\"} ";
    double gone = 0.0;
    std::istringstream lines(before);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t at = line.find(tail);
        if (line.rfind(metric, 0) != 0 || at == std::string::npos)
            continue;
        if (after.find(line.substr(0, at + tail.size())) == std::string::npos)
            gone += std::stod(line.substr(at + tail.size()));
    }
    return gone;
}

std::string cgroup_energy(const std::string& cgroup, int package, const char* domain = "package")
{
    return "wattprobe_cgroup_energy_joules_total{cgroup=\"" + cgroup + "\",domain=\"" + domain + "\",package=\"" +
           std::to_string(package) + "\"}";
}

// Without CAP_BPF, CAP_PERFMON and CAP_SYS_ADMIN, even as root after the exec.
bool without_bpf()
{
    for (const int cap : {CAP_BPF, CAP_PERFMON, CAP_SYS_ADMIN})
        if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0)
            return false;
    return true;
}

// Every cgroup hierarchy unmounted in the mount namespace of process `pid`
// (the exporter's own, private one). By nsenter, a program of its own: a
// process that a sanitizer runtime has given a thread cannot enter a mount
// namespace, even a child of it before an exec.
bool unmount_cgroups_of(pid_t pid)
{
    const std::string command = "nsenter -t " + std::to_string(pid) + " -m umount -l /sys/fs/cgroup";
    return std::system(command.c_str()) == 0;
}

class ExporterCgroups : public ::testing::Test {
protected:
    void SetUp() override
    {
        WATTPROBE_REQUIRE_MOUNT_NAMESPACE();
        if (::geteuid() != 0)
            WATTPROBE_SKIP() << "needs root to make cgroups";
        if (::sysconf(_SC_NPROCESSORS_ONLN) < 4)
            WATTPROBE_SKIP() << "needs four CPUs";
        v2_ = attribution::find_mounts().v2;
        if (v2_.empty())
            WATTPROBE_SKIP() << "no cgroup2 file system mounted here";
        name_ = "wattprobe-exporter-" + std::to_string(::getpid());
        parent_ = std::make_unique<TestCgroup>(v2_ + "/" + name_);
        ASSERT_TRUE(parent_->made());
    }
    void TearDown() override
    {
        hogs_.clear();
        children_.clear();
        parent_.reset();
    }
    const TestCgroup* make(const std::string& leaf)
    {
        children_.push_back(std::make_unique<TestCgroup>(parent_->path() + "/" + leaf));
        EXPECT_TRUE(children_.back()->made());
        return children_.back().get();
    }
    // Moves package 0's counter on from `uj` by 2 J every `step`, `steps`
    // times; the text file once it holds a sample taken after the moves.
    std::string move_and_read(Machine& machine, std::uint64_t& uj, int steps, std::chrono::milliseconds step,
                              const std::string& file) const
    {
        for (int i = 0; i < steps; ++i) {
            uj += 2000000;
            machine.set(0, uj);
            std::this_thread::sleep_for(step);
        }
        const double samples = value(read_after(file, 0), "wattprobe_samples_total").value_or(0);
        return read_after(file, samples + 1);
    }
    // The text file once it holds a sample after `after` samples.
    std::string read_after(const std::string& file, double after) const
    {
        std::string text;
        for (int i = 0; i < 500; ++i) {
            bool found = false;
            text = test_kit::read_file(file, found);
            if (value(text, "wattprobe_samples_total").value_or(0) > after)
                break;
            std::this_thread::sleep_for(20ms);
        }
        return text;
    }

    std::string v2_;
    std::string name_;
    std::unique_ptr<TestCgroup> parent_;
    std::vector<std::unique_ptr<TestCgroup>> children_;
    std::vector<std::unique_ptr<Hog>> hogs_;
};

TEST_F(ExporterCgroups, EachPackagesCgroupsAddUpToItsEnergy)
{
    Machine machine(kRange, 2, 4);
    test_kit::TempDir dir;
    const std::string file = dir / "wattprobe.prom";
    hogs_.push_back(std::make_unique<Hog>(std::vector<const TestCgroup*>{make("a")}, 0, 0.5));
    hogs_.push_back(std::make_unique<Hog>(std::vector<const TestCgroup*>{make("b")}, 2, 0.3));
    ASSERT_TRUE(hogs_[0]->started() && hogs_[1]->started());
    Exporter exporter(machine.root(), {"--cgroups", "--interval", "200", "--textfile", file});
    std::string text = read_after(file, 0);
    ASSERT_TRUE(value(text, "wattprobe_cgroup_up")) << exporter.err();
    EXPECT_NE(exporter.err().find("wattprobe-exporter: cgroups: energy split by CPU time from "), std::string::npos)
        << exporter.err();

    // 20 W on package 0 and 10 W on package 1, in steps of 100 ms.
    std::uint64_t uj[2] = {0, 0};
    const auto run_for = [&](int steps) {
        for (int step = 0; step < steps; ++step) {
            uj[0] += 2000000;
            uj[1] += 1000000;
            machine.set(0, uj[0]);
            machine.set(1, uj[0] / 2);
            machine.set(kZonesPerPackage, uj[1]);
            std::this_thread::sleep_for(100ms);
        }
        const double samples = value(read_after(file, 0), "wattprobe_samples_total").value_or(0);
        return read_after(file, samples + 1);
    };
    text = run_for(10);
    for (int package = 0; package < 2; ++package) {
        for (const char* domain : {"package", "cores"}) {
            const auto whole = value(text, series("wattprobe_energy_joules_total", package, domain));
            ASSERT_TRUE(whole) << text;
            const double split = sum_of(text, "wattprobe_cgroup_energy_joules_total", package, domain) +
                                 sum_of(text, "wattprobe_cgroup_unattributed_joules_total", package, domain);
            EXPECT_NEAR(split, *whole, 1e-6) << "package " << package << " " << domain << "\n" << text;
        }
    }
    EXPECT_NEAR(*value(text, series("wattprobe_energy_joules_total", 0, "package")), 20.0, 1e-6);
    EXPECT_EQ(value(text, "wattprobe_cgroup_unattributed_joules_total{domain=\"package\",package=\"0\"}"), 0.0)
        << "something runs on every package at every sample";
    const double a0 = value(text, cgroup_energy(name_ + "/a", 0)).value_or(0);
    EXPECT_GT(a0, 1.0) << text;
    EXPECT_LT(value(text, cgroup_energy(name_ + "/a", 1)).value_or(0), 0.02 * a0) << "a ran on package 0 alone";
    EXPECT_GT(value(text, cgroup_energy(name_ + "/b", 1)).value_or(0), 0.1) << text;
    EXPECT_FALSE(value(text, cgroup_energy("/", 0, "dram"))) << "dram is not split";

    const std::string before = text;

    // One cgroup removed and one made mid-run: the removed one's series end.
    hogs_[1]->stop();
    children_[1]->remove();
    hogs_.push_back(std::make_unique<Hog>(std::vector<const TestCgroup*>{make("c")}, 3, 0.3));
    ASSERT_TRUE(hogs_.back()->started());
    text = run_for(10);
    EXPECT_GT(value(text, cgroup_energy(name_ + "/c", 1)).value_or(0), 0.1) << "the cgroup made mid-run: " << text;
    EXPECT_FALSE(value(text, cgroup_energy(name_ + "/b", 1))) << "the removed cgroup's series ended: " << text;
    // A sample in which no slice ended on package 0's CPUs (a slow build)
    // has its energy unattributed, in no cgroup's.
    const double split0 = sum_of(text, "wattprobe_cgroup_energy_joules_total", 0, "package") +
                          sum_of(text, "wattprobe_cgroup_unattributed_joules_total", 0, "package");
    const double whole0 = *value(text, series("wattprobe_energy_joules_total", 0, "package"));
    // A cgroup that went away took its series, and what it had, with it: b
    // (pinned to package 1), or one of the machine's own.
    const double gone = vanished(before, text, 0, "package");
    if (gone == 0.0) {
        EXPECT_NEAR(split0, whole0, 1e-6) << "no cgroup of package 0 went away";
    } else {
        std::printf("cgroups with %.6f J of package 0 went away mid-run\n", gone);
        EXPECT_GE(whole0 - split0, gone - 1e-6) << "what went away had at least what it had before";
        EXPECT_LE(whole0 - split0, 0.05 * whole0) << "package 0's cgroups lost more than went away";
    }
    EXPECT_EQ(exporter.stop(SIGTERM), 0) << exporter.err();
}

// c0, c1, ... (built in steps: GCC 12 warns of "c" + std::to_string(i), wrongly).
std::string leaf(int i)
{
    std::string name = "c";
    name += std::to_string(i);
    return name;
}

TEST_F(ExporterCgroups, AThousandCgroupsAndTheLimitsOther)
{
    Machine machine(kRange, 2, 4);
    test_kit::TempDir dir;
    const std::string file = dir / "wattprobe.prom";
    Exporter exporter(machine.root(), {"--cgroups", "--interval", "200", "--cgroup.max", "600", "--textfile", file});
    read_after(file, 0);
    // Each cgroup runs a moment of CPU time on CPU 0, from a task that then ends.
    constexpr int kCgroups = 1000;
    for (int i = 0; i < kCgroups; ++i) {
        const TestCgroup* cgroup = make(leaf(i));
        Hog hog({cgroup}, 0, 1.0);
        ASSERT_TRUE(hog.started()) << i;
        std::this_thread::sleep_for(1ms);
    }
    std::uint64_t uj = 0;
    const std::string text = move_and_read(machine, uj, 5, 200ms, file);
    std::size_t own = 0;
    for (int i = 0; i < kCgroups; ++i)
        own += value(text, "wattprobe_cgroup_cpu_seconds_total{cgroup=\"" + name_ + "/" + leaf(i) + "\",package=\"0\"}")
                   .has_value();
    const double other = value(text, "wattprobe_cgroup_other_cgroups").value_or(-1);
    EXPECT_LE(own, 600u);
    EXPECT_GE(static_cast<double>(own) + other, kCgroups) << "every cgroup has its own series or is other";
    EXPECT_GT(value(text, cgroup_energy("other", 0)).value_or(0), 0.0);
    const double split = sum_of(text, "wattprobe_cgroup_energy_joules_total", 0, "package") +
                         sum_of(text, "wattprobe_cgroup_unattributed_joules_total", 0, "package");
    EXPECT_NEAR(split, *value(text, series("wattprobe_energy_joules_total", 0, "package")), 1e-6);
    EXPECT_EQ(exporter.stop(SIGTERM), 0) << exporter.err();
}

TEST_F(ExporterCgroups, ANameWithSpacesQuotesAndOtherBytesIsEscapedInItsLabel)
{
    Machine machine(kRange, 2, 4);
    test_kit::TempDir dir;
    const std::string file = dir / "wattprobe.prom";
    hogs_.push_back(std::make_unique<Hog>(std::vector<const TestCgroup*>{make("my \"odd\" svc \xff\\")}, 0, 0.5));
    ASSERT_TRUE(hogs_.back()->started());
    Exporter exporter(machine.root(), {"--cgroups", "--interval", "200", "--textfile", file});
    read_after(file, 0);
    std::uint64_t uj = 0;
    const std::string text = move_and_read(machine, uj, 5, 200ms, file);
    // The byte that is not UTF-8 as \xff, then quotes and backslashes escaped.
    EXPECT_GT(value(text, cgroup_energy(name_ + "/my \\\"odd\\\" svc \\\\xff\\\\", 0)).value_or(0), 1.0) << text;
    EXPECT_EQ(exporter.stop(SIGTERM), 0) << exporter.err();
}

TEST_F(ExporterCgroups, NoCgroupFileSystemAtAllIsStatusOne)
{
    Machine machine(kRange, 2, 4);
    Exporter exporter(machine.root(), {"--cgroups", "--textfile", "/dev/null"}, [] {
        // Every cgroup hierarchy gone from this namespace.
        return ::umount2("/sys/fs/cgroup", MNT_DETACH) == 0;
    });
    EXPECT_EQ(exporter.wait(), 1) << exporter.err();
    EXPECT_NE(exporter.err().find("wattprobe-exporter: --cgroups: no CPU time by cgroup can be read here:\n"
                                  "  ebpf: no cgroup2 file system mounted to name the cgroups by\n"
                                  "  cpuacct: no cgroup v1 hierarchy with the cpuacct controller mounted\n"
                                  "  cpu.stat: no cgroup2 file system mounted\n"),
              std::string::npos)
        << exporter.err();
}

TEST_F(ExporterCgroups, EbpfRefusedFallsBackAndSaysSo)
{
    Machine machine(kRange, 2, 4);
    test_kit::TempDir dir;
    const std::string file = dir / "wattprobe.prom";
    Exporter exporter(machine.root(), {"--cgroups", "--interval", "200", "--textfile", file}, without_bpf);
    const std::string text = read_after(file, 0);
    const std::string err = exporter.err();
    EXPECT_NE(err.find("wattprobe-exporter: cgroups: ebpf not used: loading the eBPF program: Operation not "
                       "permitted (needs CAP_BPF and CAP_PERFMON, or root)\n"),
              std::string::npos)
        << err;
    const attribution::Mounts mounts = attribution::find_mounts();
    const char* fallback = mounts.cpuacct.empty() ? "cpu.stat" : "cpuacct";
    EXPECT_NE(err.find(std::string("(method=\"") + fallback + "\")"), std::string::npos) << err;
    EXPECT_EQ(value(text, std::string("wattprobe_cgroup_attribution_info{method=\"") + fallback + "\"}"), 1.0)
        << text;
    EXPECT_EQ(exporter.stop(SIGTERM), 0) << err;
}

// The cgroup files the exporter reads (the program refused) are kept open
// between samples where the descriptor limit holds them beside the
// server's whole connection limit, and opened at each sample where it does
// not; either way it counts them.
TEST_F(ExporterCgroups, CgroupFilesAreKeptOpenOnlyWhereTheLimitHoldsThem)
{
    const attribution::Mounts mounts = attribution::find_mounts();
    const std::string hierarchy = mounts.cpuacct.empty() ? v2_ : mounts.cpuacct;
    const char* file_name = mounts.cpuacct.empty() ? "/cpu.stat" : "/cpuacct.usage_percpu";
    const TestCgroup mine(hierarchy == v2_ ? v2_ + "/" + name_ + "/kept" : hierarchy + "/" + name_);
    ASSERT_TRUE(mine.made());
    // The cgroup files the exporter holds, at the least and at the most over
    // a second of looks.
    const auto held = [&](pid_t pid) {
        std::size_t least = SIZE_MAX;
        std::size_t most = 0;
        for (int look = 0; look < 50; ++look) {
            std::size_t n = 0;
            std::error_code error;
            for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
                const std::string target = std::filesystem::read_symlink(fd.path(), error).string();
                if (target.rfind(hierarchy, 0) == 0 && target.size() > std::strlen(file_name) &&
                    target.compare(target.size() - std::strlen(file_name), std::string::npos, file_name) == 0)
                    ++n;
            }
            least = std::min(least, n);
            most = std::max(most, n);
            std::this_thread::sleep_for(20ms);
        }
        return std::make_pair(least, most);
    };
    struct Case {
        rlim_t limit;
        bool kept;
    };
    // 160 holds no 1024 files beside 4096 connections; 8192 does.
    for (const Case c : {Case{160, false}, Case{8192, true}}) {
        SCOPED_TRACE(c.limit);
        Machine machine(kRange, 2, 4);
        test_kit::TempDir dir;
        const std::string file = dir / "wattprobe.prom";
        Exporter exporter(machine.root(), {"--cgroups", "--interval", "100", "--textfile", file}, [limit = c.limit] {
            const rlimit l{limit, limit};
            return ::setrlimit(RLIMIT_NOFILE, &l) == 0 && without_bpf();
        });
        const std::string text = read_after(file, 2);
        ASSERT_EQ(value(text, "wattprobe_cgroup_up"), 1.0) << exporter.err() << text;
        const auto [least, most] = held(exporter.pid());
        if (c.kept) {
            EXPECT_GE(least, 2u) << "the root's file and the made cgroup's, at every look";
        } else {
            EXPECT_LE(most, 1u) << "one at a time, while a sample reads it";
        }
        const double samples = value(read_after(file, 0), "wattprobe_samples_total").value_or(0);
        EXPECT_EQ(value(read_after(file, samples + 2), "wattprobe_cgroup_up"), 1.0) << exporter.err();
        EXPECT_EQ(exporter.stop(SIGTERM), 0) << exporter.err();
    }
}

// The cgroup file system unmounted under the exporter: it serves on. With
// the files as the source no CPU time can be read, and the packages' energy
// is counted as unattributed; with the program, the cgroups named before
// keep their time and a cgroup made since is other.
TEST_F(ExporterCgroups, UnmountedMidRunKeepsServing)
{
    struct Case {
        const char* name;
        bool program;
    };
    for (const Case& c : {Case{"files", false}, Case{"ebpf", true}}) {
        SCOPED_TRACE(c.name);
#ifndef WATTPROBE_HAVE_LIBBPF
        if (c.program)
            continue;
#endif
        Machine machine(kRange, 2, 4);
        test_kit::TempDir dir;
        const std::string file = dir / "wattprobe.prom";
        const std::string a = "a-" + std::string(c.name);
        const std::string late = "late-" + std::string(c.name);
        hogs_.push_back(std::make_unique<Hog>(std::vector<const TestCgroup*>{make(a)}, 0, 0.5));
        ASSERT_TRUE(hogs_.back()->started());
        Exporter exporter(machine.root(), {"--cgroups", "--interval", "200", "--textfile", file},
                          c.program ? std::function<bool()>{} : std::function<bool()>{without_bpf});
        read_after(file, 0);
        std::uint64_t uj = 0;
        const auto run_for = [&](int steps) { return move_and_read(machine, uj, steps, 100ms, file); };
        std::string text = run_for(5);
        // A cgroup of cgroup2 alone: under cpuacct, its time is the root's.
        const std::string own = c.program ? name_ + "/" + a : "/";
        const double a_before = value(text, cgroup_energy(own, 0)).value_or(0);
        EXPECT_GT(a_before, 1.0) << text << exporter.err();

        ASSERT_TRUE(unmount_cgroups_of(exporter.pid()));
        hogs_.push_back(std::make_unique<Hog>(std::vector<const TestCgroup*>{make(late)}, 0, 0.3));
        ASSERT_TRUE(hogs_.back()->started());
        const double samples = value(text, "wattprobe_samples_total").value_or(0);
        text = run_for(10);
        EXPECT_GE(value(text, "wattprobe_samples_total").value_or(0), samples + 5) << "it samples on";
        const double package = *value(text, series("wattprobe_energy_joules_total", 0, "package"));
        EXPECT_NEAR(package, 30.0, 1e-6);
        const double unattributed =
            value(text, "wattprobe_cgroup_unattributed_joules_total{domain=\"package\",package=\"0\"}").value_or(-1);
        EXPECT_NEAR(sum_of(text, "wattprobe_cgroup_energy_joules_total", 0, "package") + unattributed, package, 1e-6)
            << text;
        EXPECT_FALSE(value(text, cgroup_energy(name_ + "/" + late, 0))) << "a cgroup never named";
        const std::string err = exporter.err();
        if (c.program) {
            EXPECT_EQ(value(text, "wattprobe_cgroup_up"), 1.0);
            EXPECT_GT(value(text, cgroup_energy(own, 0)).value_or(0), a_before + 1.0)
                << "what runs keeps its name";
            EXPECT_GT(value(text, cgroup_energy("other", 0)).value_or(0), 0.0) << text;
            EXPECT_NE(err.find("wattprobe-exporter: cgroups: /sys/fs/cgroup/unified: No such file or directory; the "
                               "time of cgroups not named before is counted as cgroup=\"other\""),
                      std::string::npos)
                << err;
        } else {
            EXPECT_EQ(value(text, "wattprobe_cgroup_up"), 0.0);
            EXPECT_GT(unattributed, 10.0) << "what could not be split is counted";
            EXPECT_NEAR(value(text, cgroup_energy(own, 0)).value_or(0), a_before, 2.0 + 1e-6)
                << "the series stay as they were";
            EXPECT_NE(err.find("wattprobe-exporter: cgroups: cannot read the CPU time by cgroup ("), std::string::npos)
                << err;
        }
        EXPECT_EQ(exporter.stop(SIGTERM), 0) << err;
        hogs_.clear();
    }
}

} // namespace
