// SPDX-License-Identifier: GPL-2.0-or-later
// The built exporter with --cgroups on this machine's kernel, on a made
// machine of two packages (CPUs 0-1 and 2-3) whose counters the test moves
// at a known power: cgroups made for the test with hogs pinned in them, one
// made and one removed mid-run, the start-up line, no cgroup file system at
// all, and the eBPF program refused. Root only.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/prctl.h>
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

std::string cgroup_energy(const std::string& cgroup, int package, const char* domain = "package")
{
    return "wattprobe_cgroup_energy_joules_total{cgroup=\"" + cgroup + "\",domain=\"" + domain + "\",package=\"" +
           std::to_string(package) + "\"}";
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

    // One cgroup removed and one made mid-run: the removed one's series end.
    hogs_[1]->stop();
    children_[1]->remove();
    hogs_.push_back(std::make_unique<Hog>(std::vector<const TestCgroup*>{make("c")}, 3, 0.3));
    ASSERT_TRUE(hogs_.back()->started());
    text = run_for(10);
    EXPECT_GT(value(text, cgroup_energy(name_ + "/c", 1)).value_or(0), 0.1) << "the cgroup made mid-run: " << text;
    EXPECT_FALSE(value(text, cgroup_energy(name_ + "/b", 1))) << "the removed cgroup's series ended: " << text;
    const double split0 = sum_of(text, "wattprobe_cgroup_energy_joules_total", 0, "package");
    EXPECT_NEAR(split0, *value(text, series("wattprobe_energy_joules_total", 0, "package")), 1e-6)
        << "no cgroup of package 0 went away";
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
    Exporter exporter(machine.root(), {"--cgroups", "--interval", "200", "--textfile", file}, [] {
        // Without CAP_BPF, CAP_PERFMON and CAP_SYS_ADMIN, even as root after the exec.
        for (const int cap : {CAP_BPF, CAP_PERFMON, CAP_SYS_ADMIN})
            if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0)
                return false;
        return true;
    });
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

} // namespace
