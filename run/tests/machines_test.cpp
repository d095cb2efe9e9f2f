// SPDX-License-Identifier: GPL-2.0-or-later
// Every package and zone the kernel lists is measured: powercap zones
// found by listing whatever their numbers, placed by their names (dies
// included); machines beyond wattprobe's fixed limits (many packages, high
// package ids, thousands of CPUs) under each interface.
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "meter/fixed_limits.h"
#include "run/tests/harness.h"
#include "tests/support/laptop.h"
#include "replay/fakes/msr_fake.h"
#include "tests/support/perf_counting.h"
#include "replay/fakes/perf_fake.h"
#include "meter/platform.h"
#include "run/sources.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using run_test::Json;

using run_test::expect_joules;
using run_test::Expected;
using run_test::perf_counts_move;
using run_test::perf_kernel;

// ---- Zones found by listing -----------------------------------------

struct ZonesCase {
    const char* name;
    std::vector<std::string> layers;
    std::vector<std::string> after;
    Expected joules;
};

void PrintTo(const ZonesCase& c, std::ostream* os)
{
    *os << c.name;
}

class ListedZones : public ::testing::TestWithParam<ZonesCase> {};

TEST_P(ListedZones, EveryZoneIsMeasuredUnderThePackageItsNameGives)
{
    const ZonesCase& c = GetParam();
    const run_test::Outcome outcome = run_test::run({c.layers, c.after, {"-i", "powercap", "-x", "json", "true"}});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const Json report = run_test::parse_report(outcome.err);
    EXPECT_EQ(report["interface"], "powercap");
    expect_joules(report, c.joules);
}

INSTANTIATE_TEST_SUITE_P(
    Run, ListedZones,
    ::testing::Values(
        // intel-rapl:1 is missing: :2 (package 2, with its sub-zone :2:1) comes after the gap.
        ZonesCase{"zones_0_and_2", {"made/zones-0-2", "made/package-ids-0-2"}, {"made/zones-0-2-after"},
                  {{{0, "package"}, 2.0}, {{2, "package"}, 7.0}, {{2, "dram"}, 1.5}}},
        // The only zone is :1, and its name says package 0.
        ZonesCase{"only_zone_1", {"made/zone-1-only", "made/package-ids-0-2"}, {"made/zone-1-only-after"},
                  {{{0, "package"}, 0.25}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ListedZones, AZoneWhoseNameCannotBeReadIsNamedInANote)
{
    const run_test::Outcome outcome =
        run_test::run({{"made/zones-0-2", "made/package-ids-0-2"},
                       {"made/zones-0-2-after"},
                       {"-i", "powercap", "-x", "json", "true"},
                       [] { run_test::refuse_paths("intel-rapl:2/name", EACCES); }});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const Json report = run_test::parse_report(outcome.err);
    expect_joules(report, {{{0, "package"}, 2.0}});
    EXPECT_EQ(report["notes"], Json::array({"/sys/class/powercap/intel-rapl/intel-rapl:2/name: Permission denied: "
                                            "that zone is not measured"}));
}

TEST(ListedZones, NoZoneAtAllIsRefusedWithTheDirectory)
{
    const run_test::Outcome outcome = run_test::run({{"made/package-ids-0-2"}, {}, {"-i", "powercap", "true"}});
    EXPECT_EQ(outcome.status, 125);
    EXPECT_NE(outcome.err.find("  powercap: /sys/class/powercap/intel-rapl: No such file or directory\n"),
              std::string::npos)
        << outcome.err;
}

// ---- Where a zone's name places it ------------------------------------

TEST(ZonePlace, NamesGiveThePackageAndTheDie)
{
    struct Named {
        const char* name;
        std::optional<run::ZonePlace> place;
    };
    const Named cases[] = {
        {"package-0", run::ZonePlace{0, -1}},
        {"package-40", run::ZonePlace{40, -1}},
        {"package-3-die-1", run::ZonePlace{3, 1}},
        {"package-12-die-0", run::ZonePlace{12, 0}},
        // Whatever else follows the number keeps the package, with no die.
        {"package-1-die-", run::ZonePlace{1, -1}},
        {"package-1-die-x", run::ZonePlace{1, -1}},
        {"package-1-die-2x", run::ZonePlace{1, -1}},
        {"package-", std::nullopt},
        {"package--1", std::nullopt},
        {"package-x", std::nullopt},
        {"package-99999999999", std::nullopt},
        {"psys", std::nullopt},
        {"core", std::nullopt},
    };
    for (const Named& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = run::zone_place(c.name);
        ASSERT_EQ(got.has_value(), c.place.has_value());
        if (got) {
            EXPECT_EQ(got->package, c.place->package);
            EXPECT_EQ(got->die, c.place->die);
        }
    }
}

// The library's readers in this process, over fixture layers.
class InProcess : public ::testing::Test {
protected:
    void TearDown() override { meter::platform::reset(); }
};

struct Row {
    int package;
    std::string domain;
    int die;
    bool operator==(const Row&) const = default;
};

void PrintTo(const Row& r, std::ostream* os)
{
    *os << r.package << "," << r.domain << ",die " << r.die;
}

std::vector<Row> rows_of(const run::Source& source)
{
    std::vector<Row> rows;
    for (const run::Channel& c : source.channels())
        rows.push_back({c.package, c.name(), c.die});
    return rows;
}

TEST_F(InProcess, EachDieIsItsOwnChannelAndAMachineWithoutDiesHasNone)
{
    meter::platform::set_layers(test_kit::fixtures({"made/package-dies"}));
    run::Attempt attempt;
    const auto dies = run::open_powercap(run::scan_machine(), attempt);
    ASSERT_NE(dies, nullptr) << attempt.why;
    EXPECT_EQ(rows_of(*dies), (std::vector<Row>{{0, "package", 0}, {0, "dram", 0}, {0, "package", 1}, {0, "dram", 1}}));

    meter::platform::set_layers(test_kit::fixtures(test_kit::laptop_layers()));
    const auto laptop = run::open_powercap(run::scan_machine(), attempt);
    ASSERT_NE(laptop, nullptr) << attempt.why;
    ASSERT_FALSE(laptop->channels().empty());
    for (const run::Channel& c : laptop->channels())
        EXPECT_EQ(c.die, -1) << c.name();
}

TEST(Dies, EachDieIsMeasuredFromItsOwnZone)
{
    const run_test::Outcome outcome =
        run_test::run({{"made/package-dies"}, {"made/package-dies-after"}, {"-i", "powercap", "-x", "json", "true"}});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const Json report = run_test::parse_report(outcome.err);
    ASSERT_EQ(report["packages"].size(), 1U) << report.dump(1);
    std::vector<std::pair<std::string, double>> domains;
    for (const Json& d : report["packages"][0]["domains"])
        domains.emplace_back(d["domain"], d["joules"].get<double>());
    EXPECT_EQ(domains, (std::vector<std::pair<std::string, double>>{
                           {"package", 1.0}, {"dram", 0.5}, {"package", 3.0}, {"dram", 1.0}}));
}

// ---- Machines made at run time ------------------------------------------

// A machine tree in a temporary directory: CPUs in packages of the given
// ids, `per_package` CPUs each (one a core on AMD), in blocks; a powercap zone per
// package (the kernel's own index, hexadecimal, named by the id); register
// tables, Haswell-EP's on the package's first CPU or AMD 19h's on every
// CPU. The after layer holds the counters of the second sample: package id
// p used p + 1 joules, every other counter stood still.
enum class Vendor { intel, amd };

class MadeMachine {
public:
    MadeMachine(const std::vector<int>& ids, int per_package, Vendor vendor = Vendor::intel)
    {
        // Only the first CPU's lines: the processor is described by them.
        put(before_, "proc/cpuinfo",
            vendor == Vendor::intel ? "processor\t: 0\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: 63\n\n"
                                    : "processor\t: 0\nvendor_id\t: AuthenticAMD\ncpu family\t: 25\nmodel\t\t: 33\n\n");
        int cpu = 0;
        for (std::size_t k = 0; k < ids.size(); ++k) {
            const int id = ids[k];
            const int first = cpu;
            first_cpu_[id] = first;
            for (int i = 0; i < per_package; ++i, ++cpu) {
                const std::string topology = "sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
                put(before_, topology + "physical_package_id", std::to_string(id) + "\n");
                if (vendor == Vendor::amd) {
                    put(before_, topology + "core_id", std::to_string(i) + "\n");
                    put(before_, "dev/cpu/" + std::to_string(cpu) + "/msr", "0xC0010299 0xa1003\n0xC001029A 0x300\n");
                }
            }
            std::array<char, 32> hex{};
            std::snprintf(hex.data(), hex.size(), "%zx", k);
            const std::string zone = "sys/class/powercap/intel-rapl/intel-rapl:" + std::string(hex.data());
            put(before_, zone + "/name", "package-" + std::to_string(id) + "\n");
            put(before_, zone + "/energy_uj", std::to_string(1000000 * (id + 1)) + "\n");
            put(after_, zone + "/energy_uj", std::to_string(2000000 * (id + 1)) + "\n");
            const std::string msr = "dev/cpu/" + std::to_string(first) + "/msr";
            if (vendor == Vendor::intel) {
                // Energy unit 2^-14 J: p + 1 joules is (p + 1) << 14 counts.
                put(before_, msr, "0x606 0xa0e03\n0x611 0x10000\n0x619 0x5000\n0x639 0x7000\n");
                put(after_, msr, "0x611 " + std::to_string(0x10000 + ((id + 1) << 14)) + "\n");
            } else {
                // Energy unit 2^-16 J; the package counter beside the core's.
                std::ofstream(before_ / msr, std::ios::app) << "0xC001029B 0x10000\n";
                put(after_, msr, "0xC001029B " + std::to_string(0x10000 + ((id + 1) << 16)) + "\n");
            }
        }
    }

    std::string before() const { return before_.path(); }
    std::string after() const { return after_.path(); }
    const std::map<int, int>& first_cpu() const { return first_cpu_; }

private:
    static void put(const test_kit::TempDir& root, const std::string& relative, const std::string& text)
    {
        const fs::path path = root / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }

    test_kit::TempDir before_;
    test_kit::TempDir after_;
    std::map<int, int> first_cpu_; // package id -> its first CPU
};

std::vector<int> first_n(int n)
{
    std::vector<int> ids;
    for (int id = 0; id < n; ++id)
        ids.push_back(id);
    return ids;
}

struct Shape {
    const char* name;
    std::vector<int> ids;
    int per_package;
    Vendor vendor;
};

void PrintTo(const Shape& s, std::ostream* os)
{
    *os << s.name;
}

// What each interface reports for a made machine: its run and the joules
// of every package.
struct InterfaceRun {
    const char* interface;
    std::function<Expected(const MadeMachine&, Vendor)> expected;
};

Expected powercap_joules(const MadeMachine& m)
{
    Expected e;
    for (const auto& [id, cpu] : m.first_cpu())
        e[{id, "package"}] = id + 1.0;
    return e;
}

// Every counter counts (cpu * 100 + config) J and a quarter: energy-pkg is
// config 2, energy-ram 3, each read through the package's first CPU.
Expected perf_joules(const MadeMachine& m)
{
    Expected e;
    for (const auto& [id, cpu] : m.first_cpu()) {
        e[{id, "package"}] = cpu * 100 + 2.25;
        e[{id, "dram"}] = cpu * 100 + 3.25;
    }
    return e;
}

// The cores and DRAM counters stand still; AMD has no DRAM counter.
Expected msr_joules(const MadeMachine& m, Vendor vendor)
{
    Expected e;
    for (const auto& [id, cpu] : m.first_cpu()) {
        e[{id, "package"}] = id + 1.0;
        e[{id, "cores"}] = 0.0;
        if (vendor == Vendor::intel)
            e[{id, "dram"}] = 0.0;
    }
    return e;
}

const InterfaceRun kInterfaces[] = {
    {"powercap", [](const MadeMachine& m, Vendor) { return powercap_joules(m); }},
    {"perf", [](const MadeMachine& m, Vendor) { return perf_joules(m); }},
    {"msr", msr_joules},
};

class BeyondTheFixedLimits : public ::testing::TestWithParam<Shape> {};

TEST_P(BeyondTheFixedLimits, EveryPackageIsMeasuredUnderEachInterface)
{
    const Shape& shape = GetParam();
    const MadeMachine machine(shape.ids, shape.per_package, shape.vendor);
    for (const InterfaceRun& i : kInterfaces) {
        SCOPED_TRACE(i.interface);
        const std::string interface = i.interface;
        run_test::Case run{{machine.before(), "perf/pkg-ram"},
                           {machine.after()},
                           {"-i", interface, "-x", "json", "true"},
                           [interface] {
                               if (interface == "perf")
                                   perf_kernel() = fakes::install_perf(test_kit::counting);
                               if (interface == "msr")
                                   fakes::install_msr();
                           }};
        if (interface == "perf")
            run.script.at_end = perf_counts_move;
        // The fake's joules (up to 3902 J) in a step a domain can draw at 5 kW.
        run.script.tail_ns = 10000000000;
        const run_test::Outcome outcome = run_test::run(run);
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        const Json report = run_test::parse_report(outcome.err);
        EXPECT_EQ(report["interface"], interface);
        EXPECT_EQ(report["packages"].size(), shape.ids.size());
        expect_joules(report, i.expected(machine, shape.vendor));
    }
}

INSTANTIATE_TEST_SUITE_P(Run, BeyondTheFixedLimits,
                         ::testing::Values(
                             // Ids far apart, two beyond wattprobe's sixteen slots.
                             Shape{"ids_0_10_20_40", {0, 10, 20, 40}, 2, Vendor::intel},
                             Shape{"amd_ids_0_10_20_40", {0, 10, 20, 40}, 2, Vendor::amd},
                             // More packages than wattprobe holds; their zones run to intel-rapl:13.
                             Shape{"twenty_packages", first_n(20), 1, Vendor::intel},
                             Shape{"amd_twenty_packages", first_n(20), 2, Vendor::amd}),
                         [](const auto& info) { return std::string(info.param.name); });

// Four times wattprobe's CPUs, in eight packages of 512.
constexpr int kManyCpus = 4 * meter::kMaxCpus;
constexpr int kManyPackages = 8;

TEST_F(InProcess, A4096CpuMachineIsScannedWhole)
{
    const MadeMachine made(first_n(kManyPackages), kManyCpus / kManyPackages);
    meter::platform::set_layers({made.before()});
    const run::Machine machine = run::scan_machine();
    ASSERT_EQ(machine.packages.size(), static_cast<std::size_t>(kManyPackages));
    int cpu = 0;
    for (const auto& [id, cpus] : machine.packages) {
        ASSERT_EQ(cpus.size(), static_cast<std::size_t>(kManyCpus / kManyPackages)) << "package " << id;
        for (const int c : cpus)
            ASSERT_EQ(c, cpu++) << "package " << id;
    }
    EXPECT_EQ(cpu, kManyCpus);
}

// Each test makes its own tree: a static one would be removed by the
// run's child as it exits.
TEST(ManyCpus, EveryPackageOfA4096CpuMachineIsMeasuredThroughPerf)
{
    const MadeMachine machine(first_n(kManyPackages), kManyCpus / kManyPackages);
    // The fake's own counts name CPUs below 1000 only: here (cpu * 10 + config) J.
    const auto count = [](int cpu, std::uint64_t config) {
        return fakes::PerfAnswer{0, (std::int64_t{cpu} * 10 + static_cast<std::int64_t>(config)) << 32, 8};
    };
    run_test::Case run{{machine.before(), "perf/pkg-ram"},
                       {},
                       {"-i", "perf", "-x", "json", "true"},
                       [count] { perf_kernel() = fakes::install_perf(count); }};
    run.script.at_end = perf_counts_move;
    // Up to 40953 J: a step of 10 s, that 5 kW a domain could draw.
    run.script.tail_ns = 10000000000;
    const run_test::Outcome outcome = run_test::run(run);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    Expected expected;
    for (const auto& [id, cpu] : machine.first_cpu()) {
        expected[{id, "package"}] = cpu * 10 + 2;
        expected[{id, "dram"}] = cpu * 10 + 3;
    }
    expect_joules(run_test::parse_report(outcome.err), expected);
}

} // namespace
