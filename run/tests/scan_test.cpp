// SPDX-License-Identifier: GPL-2.0-or-later
// The machine's scan as wattprobe-run and the exporter make it: the CPUs
// from the kernel's present and online lists, whatever gaps their numbers
// have; each package's CPUs, and each AMD core's, from one list read
// through its first CPU; and a start-up whose system calls grow with the
// packages, not the CPUs.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "meter/platform.h"
#include "replay/fakes/msr_fake.h"
#include "run/sources.h"
#include "tests/support/made_machine.h"
#include "tests/support/skip.h"
#include "tests/support/system_calls.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Packages = std::map<int, std::vector<int>>;

void put(const fs::path& root, const std::string& relative, const std::string& text)
{
    const fs::path path = root / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

std::string cpu_file(int cpu, const std::string& leaf)
{
    return "sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/" + leaf;
}

// The topology files the scan opened, and the register devices, by path.
struct Opened {
    std::vector<std::string> paths;
    std::size_t count(const std::string& suffix) const
    {
        return static_cast<std::size_t>(std::count_if(paths.begin(), paths.end(), [&suffix](const std::string& p) {
            return p.size() >= suffix.size() && p.compare(p.size() - suffix.size(), suffix.size(), suffix) == 0;
        }));
    }
};

// Records every path the seam opens, over whatever open it has.
void record_opens(Opened& opened)
{
    auto calls = meter::platform::syscalls();
    calls.open = [inner = calls.open, &opened](const char* path, int flags) {
        opened.paths.emplace_back(path);
        return inner ? inner(path, flags) : meter::platform::open_layered(path, flags);
    };
    meter::platform::set_syscalls(std::move(calls));
}

class Scan : public ::testing::Test {
protected:
    void TearDown() override { meter::platform::reset(); }
    test_kit::TempDir root_;
};

// ---- CPUs and packages from the kernel's lists ---------------------------

struct ListedCase {
    const char* name;
    std::vector<int> cpus;   // the CPU directories with a topology
    std::map<int, int> id;   // CPU -> physical_package_id
    std::optional<std::string> present, online;
    std::map<int, std::string> package_list; // CPU -> its package_cpus_list
    std::map<int, std::string> older_list;   // CPU -> its core_siblings_list
    Packages expected;
    std::size_t id_reads; // physical_package_id files opened, or tried
};

void PrintTo(const ListedCase& c, std::ostream* os)
{
    *os << c.name;
}

class ListedCpus : public Scan, public ::testing::WithParamInterface<ListedCase> {};

TEST_P(ListedCpus, EveryListedCpuIsPlacedThroughItsPackagesFirstCpu)
{
    const ListedCase& c = GetParam();
    const fs::path root = root_.path();
    for (const int cpu : c.cpus)
        put(root, cpu_file(cpu, "physical_package_id"), std::to_string(c.id.at(cpu)) + "\n");
    if (c.present)
        put(root, "sys/devices/system/cpu/present", *c.present);
    if (c.online)
        put(root, "sys/devices/system/cpu/online", *c.online);
    for (const auto& [cpu, list] : c.package_list)
        put(root, cpu_file(cpu, "package_cpus_list"), list);
    for (const auto& [cpu, list] : c.older_list)
        put(root, cpu_file(cpu, "core_siblings_list"), list);
    meter::platform::set_layers({root});
    Opened opened;
    record_opens(opened);
    const run::Machine machine = run::scan_machine();
    EXPECT_EQ(machine.packages, c.expected);
    EXPECT_EQ(opened.count("/physical_package_id"), c.id_reads);
}

// Fifteen CPUs numbered 0-6 and 8-14: no cpu7.
const std::vector<int> kGap{0, 1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14};
std::map<int, int> ids(const std::vector<int>& cpus, int (*of)(int))
{
    std::map<int, int> m;
    for (const int cpu : cpus)
        m[cpu] = of(cpu);
    return m;
}
int below_8_is_0(int cpu)
{
    return cpu < 8 ? 0 : 1;
}
int odd_is_1(int cpu)
{
    return cpu % 2;
}
int all_0(int)
{
    return 0;
}

INSTANTIATE_TEST_SUITE_P(
    Run, ListedCpus,
    ::testing::Values(
        // A gap in the numbering ends nothing: CPUs 8-14 are measured.
        ListedCase{"gap_in_the_numbering", kGap, ids(kGap, below_8_is_0), "0-6,8-14\n", "0-6,8-14\n",
                   {{0, "0-6\n"}, {8, "8-14\n"}}, {},
                   {{0, {0, 1, 2, 3, 4, 5, 6}}, {1, {8, 9, 10, 11, 12, 13, 14}}}, 2},
        // An offline CPU keeps its directory but is not online: left out,
        // though a list names it.
        ListedCase{"offline_cpu_left_out", {0, 1, 2, 3}, ids({0, 1, 2, 3}, all_0), "0-3\n", "0,2-3\n",
                   {{0, "0-3\n"}}, {}, {{0, {0, 2, 3}}}, 1},
        // No online list (no CPU hotplug): every present CPU with a topology.
        ListedCase{"no_online_list", {0, 1, 3}, ids({0, 1, 3}, all_0), "0-3\n", std::nullopt,
                   {{0, "0-1,3\n"}}, {}, {{0, {0, 1, 3}}}, 2},
        // Packages interleaved, their lists under the older kernels' name.
        ListedCase{"older_kernels_list", {0, 1, 2, 3, 4, 5}, ids({0, 1, 2, 3, 4, 5}, odd_is_1), "0-5\n", "0-5\n", {},
                   {{0, "0,2,4\n"}, {1, "1,3,5\n"}}, {{0, {0, 2, 4}}, {1, {1, 3, 5}}}, 2},
        // No list at all: each CPU's own id, as the scan reads it without lists.
        ListedCase{"no_package_lists", {0, 1, 2, 3, 4, 5}, ids({0, 1, 2, 3, 4, 5}, odd_is_1), "0-5\n", "0-5\n", {}, {},
                   {{0, {0, 2, 4}}, {1, {1, 3, 5}}}, 6},
        // A list that leaves out its own CPU, or holds no list, is not
        // believed: that CPU's siblings are asked themselves.
        ListedCase{"list_without_its_own_cpu", {0, 1, 2, 3}, ids({0, 1, 2, 3}, all_0), "0-3\n", "0-3\n",
                   {{0, "1-3\n"}, {1, "0-3\n"}}, {}, {{0, {0, 1, 2, 3}}}, 2},
        ListedCase{"list_that_is_no_list", {0, 1, 2, 3}, ids({0, 1, 2, 3}, all_0), "0-3\n", "0-3\n",
                   {{0, "0-3-5\n"}, {1, "0-3\n"}}, {}, {{0, {0, 1, 2, 3}}}, 2},
        // Without a present list (or with one that is no list), cpu0, cpu1,
        // ... until one is missing, as before.
        ListedCase{"no_present_list", kGap, ids(kGap, below_8_is_0), std::nullopt, std::nullopt,
                   {{0, "0-6\n"}, {8, "8-14\n"}}, {}, {{0, {0, 1, 2, 3, 4, 5, 6}}}, 8},
        ListedCase{"present_list_that_is_no_list", kGap, ids(kGap, below_8_is_0), "0-6,,8-14\n", "0-6,8-14\n",
                   {{0, "0-6\n"}, {8, "8-14\n"}}, {}, {{0, {0, 1, 2, 3, 4, 5, 6}}}, 8}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- AMD's cores -------------------------------------------------------

// Eight CPUs of one AMD 19h package, four cores of two threads (CPU n and
// n + 4): the core counter is read once a core, through its first CPU.
struct CoreCase {
    const char* name;
    const char* list_file; // each CPU's list of its core's CPUs; null: none
    bool core_ids;         // each CPU's topology/core_id
};

void PrintTo(const CoreCase& c, std::ostream* os)
{
    *os << c.name;
}

class AmdCores : public Scan, public ::testing::WithParamInterface<CoreCase> {};

TEST_P(AmdCores, EachCoreIsReadThroughItsFirstCpuAndItsListIsReadOnce)
{
    const CoreCase& c = GetParam();
    const fs::path root = root_.path();
    put(root, "proc/cpuinfo", "processor\t: 0\nvendor_id\t: AuthenticAMD\ncpu family\t: 25\nmodel\t\t: 33\n\n");
    put(root, "sys/devices/system/cpu/present", "0-7\n");
    put(root, "sys/devices/system/cpu/online", "0-7\n");
    for (int cpu = 0; cpu < 8; ++cpu) {
        put(root, cpu_file(cpu, "physical_package_id"), "0\n");
        put(root, cpu_file(cpu, "package_cpus_list"), "0-7\n");
        if (c.list_file != nullptr)
            put(root, cpu_file(cpu, c.list_file), std::to_string(cpu % 4) + "," + std::to_string(cpu % 4 + 4) + "\n");
        if (c.core_ids)
            put(root, cpu_file(cpu, "core_id"), std::to_string(cpu % 4) + "\n");
        put(root, "dev/cpu/" + std::to_string(cpu) + "/msr",
            "0xC0010299 0xa1003\n0xC001029A 0x300\n0xC001029B 0x10000\n");
    }
    meter::platform::set_layers({root});
    fakes::install_msr();
    Opened opened;
    record_opens(opened);
    run::Attempt attempt;
    const auto msr = run::open_msr(run::scan_machine(), attempt);
    ASSERT_NE(msr, nullptr) << attempt.why;
    std::set<std::string> devices;
    for (const std::string& p : opened.paths)
        if (p.rfind("/dev/cpu/", 0) == 0)
            devices.insert(p);
    EXPECT_EQ(devices, (std::set<std::string>{"/dev/cpu/0/msr", "/dev/cpu/1/msr", "/dev/cpu/2/msr", "/dev/cpu/3/msr"}));
    if (c.list_file != nullptr) {
        EXPECT_EQ(opened.count(std::string("/") + c.list_file), 4U) << "one list a core";
        EXPECT_EQ(opened.count("/core_id"), 0U);
    } else {
        EXPECT_EQ(opened.count("/core_id"), 8U) << "each CPU's core id, without lists";
    }
}

INSTANTIATE_TEST_SUITE_P(Run, AmdCores,
                         ::testing::Values(CoreCase{"core_cpus_list", "core_cpus_list", false},
                                           CoreCase{"older_kernels_thread_siblings_list", "thread_siblings_list", false},
                                           CoreCase{"core_id_of_each_cpu", nullptr, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Start-up's system calls ----------------------------------------------

struct Size {
    int cpus;
    int packages;
};

void PrintTo(const Size& s, std::ostream* os)
{
    *os << s.cpus << " CPUs, " << s.packages << " packages";
}

class StartUp : public Scan, public ::testing::WithParamInterface<Size> {};

// What the tool does before the command starts: the scan, the interface's
// discovery and its first sample. Every system call counts, the seam's and
// the C library's alike.
TEST_P(StartUp, SystemCallsGrowWithThePackagesNotTheCpus)
{
    const Size& s = GetParam();
    test_kit::make_machine(root_.path(), s.cpus, s.packages);
    meter::platform::set_layers({root_.path()});
    std::string why;
    const std::optional<long> calls = test_kit::count_system_calls(
        [] {
            std::vector<run::Attempt> failed;
            const auto source = run::open_source(run::Interface::powercap, run::scan_machine(), failed);
        },
        why);
    if (!calls)
        WATTPROBE_SKIP() << "cannot count system calls here: " << why;
    // The same start-up here, untraced, measures every package.
    std::vector<run::Attempt> failed;
    const run::Machine machine = run::scan_machine();
    ASSERT_EQ(machine.packages.size(), static_cast<std::size_t>(s.packages));
    std::size_t cpus = 0;
    for (const auto& [id, list] : machine.packages)
        cpus += list.size();
    EXPECT_EQ(cpus, static_cast<std::size_t>(s.cpus));
    const auto source = run::open_source(run::Interface::powercap, machine, failed);
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->channels().size(), static_cast<std::size_t>(3 * s.packages));
    std::printf("start-up at %d CPUs, %d packages: %ld system calls\n", s.cpus, s.packages, *calls);
    EXPECT_LE(*calls, 300 + 40 * s.packages);
}

INSTANTIATE_TEST_SUITE_P(Run, StartUp, ::testing::Values(Size{8, 1}, Size{1024, 16}, Size{4096, 64}),
                         [](const auto& info) {
                             return std::to_string(info.param.cpus) + "_cpus_" + std::to_string(info.param.packages) +
                                    "_packages";
                         });

} // namespace
