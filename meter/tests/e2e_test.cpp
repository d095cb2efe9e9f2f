// SPDX-License-Identifier: GPL-2.0-or-later
// End-to-end runs of the built wattprobe binary.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/fixture_mount.h"
#include "tests/support/golden.h"
#include "tests/support/laptop.h"
#include "tests/support/mount_ns.h"
#include "tests/support/skip.h"

namespace fs = std::filesystem;

namespace {

using ProgramRun = test_kit::Outcome;

ProgramRun run_wattprobe(const std::vector<std::string>& args, const std::string& input, const fs::path* fixture = nullptr)
{
    std::vector<std::string> argv{WATTPROBE_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return test_kit::run_program(WATTPROBE_BIN, std::move(argv), input,
                               [fixture] { return fixture == nullptr || test_kit::enter_fixture(fixture->string()); });
}

// The CPU list as wattprobe lays it out, built from this machine's own files.
std::string expected_cpu_list()
{
    std::string list = "\t";
    for (int cpu = 0; cpu < 1024; ++cpu) {
        const std::string dir = "/sys/devices/system/cpu/cpu" + std::to_string(cpu);
        if (!fs::is_directory(dir))
            break;
        std::ifstream id(dir + "/topology/physical_package_id");
        int package = 0;
        if (!(id >> package))
            continue;
        list += std::to_string(cpu) + " (" + std::to_string(package) + ")";
        list += cpu % 8 == 7 ? "\n\t" : ", ";
    }
    return list + "\n";
}

std::string cpuinfo_vendor()
{
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line))
        if (line.rfind("vendor_id", 0) == 0)
            return line.substr(line.find(':') + 2);
    return {};
}

TEST(ThisMachine, EndsInTheAdviceLinesWithStatus255)
{
    if (fs::exists("/sys/class/powercap/intel-rapl"))
        GTEST_SKIP() << "this check expects a machine without RAPL counters (found powercap zones)";

    const ProgramRun run = run_wattprobe({}, "");
    EXPECT_EQ(run.status, 255);
    const std::string banner = "\nWattprobe -- use -s for sysfs, -p for perf_event, -m for msr\n\n";
    if (cpuinfo_vendor() == "GenuineIntel") {
        // An Intel guest: the model line names what the processor is, then the CPUs as everywhere.
        EXPECT_EQ(run.out.substr(0, banner.size()), banner);
        EXPECT_NE(run.out.find(" Processor type\n" + expected_cpu_list()), std::string::npos) << run.out;
    } else {
        const std::string head = banner + cpuinfo_vendor() + " not an Intel chip\n" + expected_cpu_list();
        EXPECT_EQ(run.out.substr(0, head.size()), head);
    }
    EXPECT_NE(run.out.find("\nTrying sysfs powercap interface to gather results\n\n"), std::string::npos);
    const std::string advice = "Unable to read RAPL counters.\n"
                               "* Verify you have an Intel Sandybridge or newer processor\n"
                               "* You may need to run as root or have /proc/sys/kernel/perf_event_paranoid set properly\n"
                               "* If using raw msr access, make sure msr module is installed\n\n";
    ASSERT_GE(run.out.size(), advice.size());
    EXPECT_EQ(run.out.substr(run.out.size() - advice.size()), advice);
    EXPECT_NE(run.err.find("\tCould not open /sys/class/powercap/intel-rapl/intel-rapl:0/name\n"), std::string::npos);
    // The powercap reader gave up before the prompt, so nothing was read.
    EXPECT_EQ(run.out.find("How many elements"), std::string::npos);
}

TEST(ThisMachine, HelpNeedsNoPrivilegeOrHardware)
{
    const ProgramRun run = run_wattprobe({"-h"}, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find(std::string("Usage: ") + WATTPROBE_BIN + " [-c core] [-h] [-m]\n\n"), std::string::npos);
    EXPECT_EQ(run.err, "");
}

// Fixture machines bound over /proc/cpuinfo, /sys/devices/system/cpu and
// /sys/class/powercap in a private mount namespace.
class FixtureMachine : public ::testing::Test {
protected:
    void SetUp() override
    {
        WATTPROBE_REQUIRE_MOUNT_NAMESPACE(); // to bind fixtures over the kernel's paths
        char dir[] = "/tmp/wattprobe-machine-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        root_ = dir;
    }
    void TearDown() override
    {
        if (!root_.empty())
            fs::remove_all(root_);
    }

    // Merges the layers into one tree: earlier layers win.
    const fs::path& machine(const std::vector<std::string>& layers)
    {
        test_kit::merge_layers(layers, root_);
        return root_;
    }

    fs::path root_;
};

TEST_F(FixtureMachine, MatchesTheGoldenRuns)
{
    struct Case {
        const char* name;
        std::vector<std::string> layers;
        std::vector<std::string> args;
        const char* input;
    };
    const Case cases[] = {
        // Counters stand still here, so the report shows 0 J per zone.
        {"e2e_laptop_powercap", test_kit::laptop_layers(), {}, "0x10\n"},
        {"e2e_sixteen_packages", {"made/sixteen-zones", "machines/pcp-xeon-e7-2890v2-16s"}, {}, "12\n"},
        {"e2e_amd_two_packages", {"machines/sc-epyc-9354-2s"}, {"-s"}, ""},
        {"e2e_offline_cpus", {"made/cpu0offline-dirs", "machines/hwloc-xeon-e5-2680v3-cpu0offline"}, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root_);
        fs::create_directory(root_);
        const fs::path& root = machine(c.layers);
        const ProgramRun run = run_wattprobe(c.args, c.input, &root);
        ASSERT_NE(run.status, test_kit::kPrepareFailed) << "could not enter the fixture machine";
        test_kit::check_case({c.name, {}, {}, {}, ""}, run);
    }
}

// Counters that move: each energy_uj becomes a FIFO that hands out the next
// value when wattprobe opens it, so the built program measures a real change.
TEST_F(FixtureMachine, ReportsTheEnergyBetweenItsTwoSamples)
{
    const fs::path& root = machine(test_kit::laptop_layers());
    const fs::path zone = root / "sys/class/powercap/intel-rapl/intel-rapl:0";
    const std::vector<fs::path> counters{zone / "energy_uj", zone / "intel-rapl:0:0/energy_uj",
                                         zone / "intel-rapl:0:1/energy_uj", zone / "intel-rapl:0:2/energy_uj"};
    ASSERT_TRUE(test_kit::make_fifos(counters));
    // Both samples visit the zones in this order: package, then sub-zones 0..2.
    const test_kit::FifoScript script{
        {counters[0], "26716954797\n"}, {counters[1], "12628860370\n"}, {counters[2], "2711815506\n"},
        {counters[3], "7743988048\n"},  {counters[0], "26721454797\n"}, {counters[1], "12631960370\n"},
        {counters[2], "2711915506\n"},  {counters[3], "7744788048\n"},
    };
    std::size_t served = 0;
    std::thread writer = test_kit::serve_fifos(script, served);
    const ProgramRun run = run_wattprobe({}, "1000\n", &root);
    writer.join();
    ASSERT_NE(run.status, test_kit::kPrepareFailed) << "could not enter the fixture machine";
    EXPECT_EQ(served, script.size());
    test_kit::check_case({"e2e_laptop_moving_counters", {}, {}, {}, ""}, run);
}

// The whole report lost to a full disk: the run that matches its golden
// files above ends with status 1 instead, and standard error says why after
// what it says anyway. The report outgrows the stdio buffer, so writes fail
// both during the run and at its end.
TEST_F(FixtureMachine, ReportLostToAFullDiskEndsWithStatusOne)
{
    const fs::path& root = machine({"made/sixteen-zones", "machines/pcp-xeon-e7-2890v2-16s"});
    const ProgramRun run = test_kit::run_program(WATTPROBE_BIN, {WATTPROBE_BIN}, "12\n", [&root] {
        const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
        return full >= 0 && ::dup2(full, STDOUT_FILENO) == STDOUT_FILENO && test_kit::enter_fixture(root.string());
    });
    ASSERT_NE(run.status, test_kit::kPrepareFailed) << "could not enter the fixture machine";
    const std::string golden_base = std::string(WATTPROBE_GOLDEN_DIR) + "/e2e_sixteen_packages";
    bool found = false;
    const std::string report = test_kit::read_file(golden_base + ".stdout", found);
    struct stat full{}; // stdio buffers a file by its block size
    ASSERT_EQ(::stat("/dev/full", &full), 0);
    ASSERT_GT(report.size(), static_cast<std::size_t>(full.st_blksize)) << "the report must outgrow the buffer";
    const std::string err = test_kit::read_file(golden_base + ".stderr", found);
    ASSERT_TRUE(found);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, err + "wattprobe: write error: " + std::strerror(ENOSPC) + "\n");
}

} // namespace
