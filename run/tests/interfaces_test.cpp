// SPDX-License-Identifier: GPL-2.0-or-later
// Each interface, on Intel and AMD fixture machines; the choice among them
// and the reasons given when none measures; sparse package ids; a domain
// that cannot be read.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/perf_event.h>

#include "run/tests/harness.h"
#include "tests/support/laptop.h"
#include "replay/fakes/msr_fake.h"
#include "tests/support/perf_counting.h"
#include "replay/fakes/perf_fake.h"
#include "meter/platform.h"
#include "tests/support/temp_dir.h"

namespace {

using run_test::Json;

const std::vector<std::string> kLaptop = test_kit::laptop_layers();
const std::vector<std::string> kLaptopAfter = test_kit::laptop_after_layers();

std::vector<std::string> over(std::vector<std::string> top, const std::vector<std::string>& below)
{
    top.insert(top.end(), below.begin(), below.end());
    return top;
}

using run_test::expect_joules;
using run_test::Expected;
using run_test::perf_counts_move;
using run_test::perf_kernel;

// Every counter opens; by the end each has counted count_for(cpu, config)
// more, (cpu * 100 + config) J and a quarter.
void counting_perf()
{
    perf_kernel() = fakes::install_perf(test_kit::counting);
}
void refusing_perf()
{
    perf_kernel() = fakes::install_perf([](int, std::uint64_t) { return fakes::PerfAnswer{EACCES, 0, 8}; });
}

struct InterfaceCase {
    const char* name;
    std::vector<std::string> layers;
    std::vector<std::string> after;
    std::function<void()> setup;
    const char* interface; // -i, and what the report must name
    Expected joules;
};

void PrintTo(const InterfaceCase& c, std::ostream* os)
{
    *os << c.name;
}

class EachInterface : public ::testing::TestWithParam<InterfaceCase> {};

TEST_P(EachInterface, MeasuresTheCountersDifferenceUnderTheSharedDomainNames)
{
    const InterfaceCase& c = GetParam();
    run_test::Case run{c.layers, c.after, {"-i", c.interface, "-x", "json", "--", "true"}, c.setup};
    if (std::string(c.interface) == "perf")
        run.script.at_end = perf_counts_move;
    const run_test::Outcome outcome = run_test::run(run);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const Json report = run_test::parse_report(outcome.err);
    EXPECT_EQ(report["interface"], c.interface);
    EXPECT_EQ(report["command"], Json::array({"true"}));
    EXPECT_EQ(report["exit_status"], 0);
    EXPECT_DOUBLE_EQ(report["elapsed_s"].get<double>(), 0.5); // the scripted clock's tail
    expect_joules(report, c.joules);
    // Watts are the joules over the elapsed time.
    for (const Json& p : report["packages"])
        for (const Json& d : p["domains"])
            EXPECT_DOUBLE_EQ(d["watts"].get<double>(), d["joules"].get<double>() / 0.5);
}

INSTANTIATE_TEST_SUITE_P(
    Run, EachInterface,
    ::testing::Values(
        // The kernel's zone names mapped: package-0, core, uncore, dram, and psys beside the package.
        InterfaceCase{"powercap_kaby_lake", kLaptop, kLaptopAfter, {}, "powercap",
                      {{{0, "package"}, 4.5}, {{0, "cores"}, 3.1}, {{0, "gpu"}, 0.1}, {{0, "dram"}, 0.8},
                       {{0, "psys"}, 0.0}}},
        InterfaceCase{"perf_kaby_lake", over({"perf/all-domains"}, kLaptop), {}, counting_perf, "perf",
                      {{{0, "package"}, 2.25}, {{0, "cores"}, 1.25}, {{0, "gpu"}, 4.25}, {{0, "dram"}, 3.25},
                       {{0, "psys"}, 5.25}}},
        // The same joules as wattprobe -m reports on this fixture.
        InterfaceCase{"msr_kaby_lake", test_kit::laptop_msr_layers(), test_kit::laptop_msr_after_layers(),
                      fakes::install_msr, "msr",
                      {{{0, "package"}, 2.125}, {{0, "cores"}, 0.875}, {{0, "gpu"}, 0.0625}, {{0, "dram"}, 0.5},
                       {{0, "psys"}, 4.5}}},
        // Sparse ids 0 and 2: the kernel's zones 0 and 1 carry the ids in their names.
        InterfaceCase{"powercap_sparse_ids", {"made/run-sparse-zones", "made/package-ids-0-2"},
                      {"made/run-sparse-zones-after"}, {}, "powercap",
                      {{{0, "package"}, 2.0}, {{2, "package"}, 7.0}}},
        // Package 2 read through its own CPU, 1.
        InterfaceCase{"perf_sparse_ids", {"perf/pkg-ram", "made/package-ids-0-2"}, {}, counting_perf, "perf",
                      {{{0, "package"}, 2.25}, {{0, "dram"}, 3.25}, {{2, "package"}, 102.25},
                       {{2, "dram"}, 103.25}}},
        InterfaceCase{"msr_sparse_ids", {"msr/haswell-ep-2697v3", "made/package-ids-0-2"},
                      {"msr/haswell-ep-2697v3-after"}, fakes::install_msr, "msr",
                      {{{0, "package"}, 117.0}, {{0, "cores"}, 81.25}, {{0, "dram"}, 44.0}, {{2, "package"}, 96.5},
                       {{2, "cores"}, 60.0}, {{2, "dram"}, 21.5}}},
        InterfaceCase{"powercap_amd", {"made/amd-19h"}, {"made/amd-19h-after"}, {}, "powercap",
                      {{{0, "package"}, 3.25}}},
        InterfaceCase{"perf_amd", {"made/amd-19h"}, {}, counting_perf, "perf", {{{0, "package"}, 2.25}}},
        // Package across a wrap of its 32-bit counter; cores summed over the two cores, not the four threads.
        InterfaceCase{"msr_amd", {"msr/amd-19h", "made/amd-19h"}, {"msr/amd-19h-after"}, fakes::install_msr, "msr",
                      {{{0, "package"}, 5.0}, {{0, "cores"}, 3.0}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The counters' descriptors are the tool's: the command (which may drop
// privileges) inherits none of them.
TEST(Descriptors, CountersAreClosedOnTheCommandsExec)
{
    for (const char* interface : {"perf", "msr"}) {
        SCOPED_TRACE(interface);
        run_test::Case run{over({"perf/all-domains"}, test_kit::laptop_msr_layers()),
                           {},
                           {"-i", interface, "sh", "-c", "exit 0"},
                           [] {
                               fakes::install_msr();
                               counting_perf();
                               auto calls = meter::platform::syscalls();
                               calls.open = [inner = calls.open](const char* path, int flags) {
                                   if (std::strncmp(path, "/dev/cpu/", 9) == 0 && (flags & O_CLOEXEC) == 0)
                                       std::abort();
                                   return inner(path, flags);
                               };
                               meter::platform::set_syscalls(std::move(calls));
                           }};
        run.script.at_end = [](int) {
            for (const auto& call : perf_kernel()->opens)
                if ((call.flags & PERF_FLAG_FD_CLOEXEC) == 0)
                    std::abort();
        };
        EXPECT_EQ(run_test::run(run).status, 0);
    }
}

// Auto takes the first of powercap, perf and msr that reads a package
// counter. Every combination of the three working or failing; a failing
// powercap is root-only (EACCES), a failing perf refused (paranoid 2), a
// failing msr without a driver (no device node).
TEST(Auto, TakesTheFirstInterfaceThatMeasuresInEveryOrderOfFailure)
{
    for (int works = 0; works < 8; ++works) {
        const bool powercap = (works & 1) != 0;
        const bool perf = (works & 2) != 0;
        const bool msr = (works & 4) != 0;
        SCOPED_TRACE("powercap " + std::to_string(powercap) + ", perf " + std::to_string(perf) + ", msr " +
                     std::to_string(msr));
        std::vector<std::string> layers = over({"perf/paranoid-2", "perf/all-domains"}, kLaptop);
        if (msr)
            layers.insert(layers.begin(), test_kit::kLaptopRegisters);
        run_test::Case run{layers, {}, {"-x", "json", "true"}, [powercap, perf] {
                               if (!powercap)
                                   run_test::refuse_paths("energy_uj", EACCES);
                               fakes::install_msr();
                               if (perf)
                                   counting_perf();
                               else
                                   refusing_perf();
                           }};
        const run_test::Outcome outcome = run_test::run(run);
        const char* expected = powercap ? "powercap" : perf ? "perf" : msr ? "msr" : nullptr;
        if (expected == nullptr) {
            EXPECT_EQ(outcome.status, 125);
            continue; // the message has a test of its own
        }
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_EQ(run_test::parse_report(outcome.err)["interface"], expected);
    }
}

TEST(Auto, WhenNothingMeasuresSaysWhyForEachAndDoesNotRunTheCommand)
{
    const std::string marker = ::testing::TempDir() + "wattprobe-run-not-run";
    std::remove(marker.c_str());
    run_test::Case run{over({"perf/paranoid-2", "perf/all-domains"}, kLaptop), {}, {"touch", marker}, [] {
                           run_test::refuse_paths("energy_uj", EACCES);
                           fakes::install_msr();
                           refusing_perf();
                       }};
    const run_test::Outcome outcome = run_test::run(run);
    EXPECT_EQ(outcome.status, 125);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err,
              "wattprobe-run: cannot measure energy on this machine, so touch " + marker + " was not run:\n"
              "  powercap: /sys/class/powercap/intel-rapl/intel-rapl:0/energy_uj: Permission denied\n"
              "    to fix: run as root: energy_uj is readable by root only since Linux 5.10\n"
              "  perf: perf_event_open of energy-cores on CPU 0: Permission denied (perf_event_paranoid is 2)\n"
              "    to fix: run as root, give wattprobe-run CAP_PERFMON, or set /proc/sys/kernel/perf_event_paranoid "
              "to 0 or lower\n"
              "  msr: /dev/cpu/0/msr: No such file or directory\n"
              "    to fix: load the msr driver (modprobe msr) and run as root\n");
    FILE* made = std::fopen(marker.c_str(), "r");
    EXPECT_EQ(made, nullptr) << "the command ran";
    if (made != nullptr)
        std::fclose(made);
}

TEST(Auto, ForcedInterfaceIsTheOnlyOneTried)
{
    // powercap would measure; -i msr must not fall back to it.
    const run_test::Outcome outcome = run_test::run({kLaptop, {}, {"-i", "msr", "true"}, fakes::install_msr});
    EXPECT_EQ(outcome.status, 125);
    EXPECT_NE(outcome.err.find("  msr: /dev/cpu/0/msr: No such file or directory\n"), std::string::npos) << outcome.err;
    EXPECT_EQ(outcome.err.find("powercap:"), std::string::npos) << outcome.err;
}

// A domain whose counter cannot be read has no figure and says why, in
// every format; the others are measured.
TEST(UnreadableDomain, HasNoFigureAndAReasonInEveryFormat)
{
    const auto setup = [] { run_test::refuse_paths("intel-rapl:0:2/energy_uj", EACCES); };
    const run_test::Outcome json = run_test::run({kLaptop, kLaptopAfter, {"-x", "json", "true"}, setup});
    ASSERT_EQ(json.status, 0) << json.err;
    const Json report = run_test::parse_report(json.err);
    const Json* dram = run_test::find_domain(report, 0, "dram");
    ASSERT_NE(dram, nullptr);
    EXPECT_TRUE((*dram)["joules"].is_null());
    EXPECT_TRUE((*dram)["watts"].is_null());
    EXPECT_EQ((*dram)["error"], "Permission denied");
    EXPECT_DOUBLE_EQ((*run_test::find_domain(report, 0, "package"))["joules"].get<double>(), 4.5);

    const run_test::Outcome csv = run_test::run({kLaptop, kLaptopAfter, {"-x", "csv", "true"}, setup});
    EXPECT_NE(csv.err.find("\n0,dram,,,0.500000\n"), std::string::npos) << csv.err;
    const run_test::Outcome text = run_test::run({kLaptop, kLaptopAfter, {"true"}, setup});
    EXPECT_NE(text.err.find("dram                  n/a        n/a  (Permission denied)\n"), std::string::npos)
        << text.err;
}

TEST(UnreadableDomain, OneUnreadableRegisterLeavesTheOthersMeasured)
{
    // DRAM's register answers EIO in the second sample only, on a device
    // that stays open.
    const test_kit::TempDir dir;
    std::filesystem::create_directories(dir / "dev/cpu/0");
    std::ofstream(dir / "dev/cpu/0/msr") << "0x619 EIO\n";
    const run_test::Outcome outcome =
        run_test::run({test_kit::laptop_msr_layers(), {dir.path(), test_kit::kLaptopRegistersAfter},
                       {"-i", "msr", "-x", "json", "true"}, fakes::install_msr});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const Json report = run_test::parse_report(outcome.err);
    const Json* dram = run_test::find_domain(report, 0, "dram");
    ASSERT_NE(dram, nullptr);
    EXPECT_TRUE((*dram)["joules"].is_null());
    EXPECT_EQ((*dram)["error"], "Input/output error");
    EXPECT_DOUBLE_EQ((*run_test::find_domain(report, 0, "psys"))["joules"].get<double>(), 4.5);
}

// The laptop's package measured (2.25 J) beside a dram counter with no
// figure and `reason` for it.
void expect_dram_unmeasured(const run_test::Outcome& outcome, const std::string& reason)
{
    const Json report = run_test::parse_report(outcome.err);
    const Json* package = run_test::find_domain(report, 0, "package");
    ASSERT_NE(package, nullptr) << report.dump(2);
    EXPECT_DOUBLE_EQ((*package)["joules"].get<double>(), 2.25);
    const Json* dram = run_test::find_domain(report, 0, "dram");
    ASSERT_NE(dram, nullptr) << report.dump(2);
    EXPECT_TRUE((*dram)["joules"].is_null()) << dram->dump();
    EXPECT_EQ((*dram)["error"], reason);
}

// A perf event counts joules only when its scale is a positive finite
// number no coarser than a millijoule a count and its unit is Joules; any other is unavailable with the reason,
// and an unusable energy-pkg leaves perf nothing to measure with.
TEST(Perf, EventWhoseCountsAreNoJoulesIsUnavailableWithTheReason)
{
    struct EventFiles {
        const char* file;    // under events/; its text, or null for no file
        const char* text;
        const char* reason;  // null: the event is usable
    };
    const EventFiles cases[] = {
        {"energy-pkg.scale", nullptr, "energy-pkg: no scale (events/energy-pkg.scale: No such file or directory)"},
        {"energy-pkg.scale", "-1\n", "energy-pkg: scale -1 is not a positive number"},
        {"energy-pkg.unit", "W\n", "energy-pkg: unit is 'W', not Joules"},
        {"energy-ram.scale", "nan\n", "energy-ram: scale nan is not a positive number"},
        {"energy-ram.scale", "0\n", "energy-ram: scale 0 is not a positive number"},
        {"energy-ram.scale", "many\n", "energy-ram: no scale (events/energy-ram.scale holds no number)"},
        {"energy-ram.scale", "1e3\n",
         "energy-ram: scale 1000 is above 0.001 J a count: no RAPL counter counts that coarsely"},
        {"energy-pkg.scale", "1e308\n",
         "energy-pkg: scale 1e+308 is above 0.001 J a count: no RAPL counter counts that coarsely"},
        {"energy-pkg.scale", "0.0011\n",
         "energy-pkg: scale 0.0011 is above 0.001 J a count: no RAPL counter counts that coarsely"},
        {"energy-ram.unit", nullptr, "energy-ram: no unit (events/energy-ram.unit: No such file or directory)"},
        {"energy-ram.scale", "0.001\n", nullptr}, // a millijoule a count is the coarsest taken
    };
    for (const EventFiles& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + (c.text != nullptr ? c.text : "missing"));
        const test_kit::TempDir dir;
        const std::string events = "sys/bus/event_source/devices/power/events";
        std::filesystem::create_directories(dir / events);
        if (c.text != nullptr)
            std::ofstream(dir / (events + "/" + c.file)) << c.text;
        const std::string file = c.file;
        run_test::Case run{over({dir.path(), "perf/pkg-ram"}, kLaptop), {}, {"-i", "perf", "-x", "json", "true"}, [c] {
                               counting_perf();
                               if (c.text == nullptr)
                                   run_test::refuse_paths(std::string("events/") + c.file, ENOENT);
                           }};
        const bool ram = file.starts_with("energy-ram");
        run.script.at_end = [ram](int r) {
            // The unusable event's counter is not even opened: energy-ram is config 3.
            for (const auto& call : perf_kernel()->opens)
                if (ram && call.attr.config == 3)
                    std::abort();
            perf_counts_move(r);
        };
        if (c.reason == nullptr)
            run.script.at_end = perf_counts_move;
        const run_test::Outcome outcome = run_test::run(run);
        if (c.reason == nullptr) {
            ASSERT_EQ(outcome.status, 0) << outcome.err;
            const Json report = run_test::parse_report(outcome.err);
            const Json* dram = run_test::find_domain(report, 0, "dram");
            ASSERT_NE(dram, nullptr) << outcome.err;
            EXPECT_TRUE((*dram)["joules"].is_number()) << dram->dump();
            EXPECT_FALSE(dram->contains("error")) << dram->dump();
            continue;
        }
        if (!ram) {
            EXPECT_EQ(outcome.status, 125);
            EXPECT_NE(outcome.err.find(std::string("\n  perf: ") + c.reason + "\n"), std::string::npos) << outcome.err;
            continue;
        }
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        expect_dram_unmeasured(outcome, c.reason);
    }
}

// A counter whose last read fails (EIO) or comes back short has no figure
// for the run, with the reason, not the 0 J of a count that stood still;
// the other counters are measured.
TEST(Perf, CounterWhoseLastReadFailsHasNoFigure)
{
    for (const ssize_t read_size : {ssize_t{-1}, ssize_t{4}}) {
        SCOPED_TRACE(read_size);
        run_test::Case run{over({"perf/pkg-ram"}, kLaptop), {}, {"-i", "perf", "-x", "json", "true"}, counting_perf};
        run.script.at_end = [read_size](int r) {
            perf_counts_move(r);
            for (auto& [fd, answer] : perf_kernel()->counters)
                if (std::find_if(perf_kernel()->opens.begin(), perf_kernel()->opens.end(), [fd = fd](const auto& o) {
                        return o.result == fd && o.attr.config == 3; // energy-ram
                    }) != perf_kernel()->opens.end())
                    answer.read_size = read_size;
        };
        const run_test::Outcome outcome = run_test::run(run);
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        expect_dram_unmeasured(outcome, "short read of the counter");
    }
}

// AMD's core counter counts the core whichever thread reads it: without
// topology/core_id, /proc/cpuinfo's core id tells the threads of a core;
// with neither, cores has no figure rather than one summed per thread.
TEST(Msr, AmdCoresWithoutCoreIdTakeTheCoreFromCpuinfoOrHaveNoFigure)
{
    const auto no_core_id = [] {
        fakes::install_msr();
        run_test::refuse_paths("topology/core_id", ENOENT);
    };
    const run_test::Outcome outcome = run_test::run(
        {{"msr/amd-19h", "made/amd-19h"}, {"msr/amd-19h-after"}, {"-i", "msr", "-x", "json", "true"}, no_core_id});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    expect_joules(run_test::parse_report(outcome.err), {{{0, "package"}, 5.0}, {{0, "cores"}, 3.0}});

    // The same cpuinfo without its core id lines.
    const test_kit::TempDir dir;
    std::filesystem::create_directories(dir / "proc");
    std::ifstream in(test_kit::fixture("made/amd-19h") + "/proc/cpuinfo");
    std::ofstream cpuinfo(dir / "proc/cpuinfo");
    for (std::string line; std::getline(in, line);)
        if (!line.starts_with("core id"))
            cpuinfo << line << "\n";
    cpuinfo.close();
    const run_test::Outcome neither = run_test::run({{dir.path(), "msr/amd-19h", "made/amd-19h"},
                                                     {"msr/amd-19h-after"},
                                                     {"-i", "msr", "-x", "json", "true"},
                                                     no_core_id});
    ASSERT_EQ(neither.status, 0) << neither.err;
    const Json report = run_test::parse_report(neither.err);
    EXPECT_DOUBLE_EQ((*run_test::find_domain(report, 0, "package"))["joules"].get<double>(), 5.0);
    const Json* cores = run_test::find_domain(report, 0, "cores");
    ASSERT_NE(cores, nullptr) << report.dump(2);
    EXPECT_TRUE((*cores)["joules"].is_null());
    EXPECT_EQ((*cores)["error"], "the core of CPU 0 is not known (no topology/core_id, no core id in /proc/cpuinfo)");
}

// AMD's cores domain sums a counter per core: one core's counter that went
// back makes the domain's step a reset, whichever core it is, rather than a
// wrap of 65535 J beside the others' moves. Core 0 goes back 1 J while core
// 1 (the last) moves on 2 J; the package's 5 J is unaffected.
TEST(Msr, AmdCoreCounterThatWentBackIsAResetOnAnyCore)
{
    const run_test::Outcome outcome = run_test::run({{"msr/amd-19h", "made/amd-19h"},
                                                     {"msr/amd-19h-core0-back", "msr/amd-19h-after"},
                                                     {"-i", "msr", "-x", "json", "true"},
                                                     fakes::install_msr});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const Json report = run_test::parse_report(outcome.err);
    expect_joules(report, {{{0, "package"}, 5.0}, {{0, "cores"}, 0.0}});
    const Json* cores = run_test::find_domain(report, 0, "cores");
    ASSERT_NE(cores, nullptr) << report.dump(2);
    EXPECT_EQ((*cores)["resets"], 1) << cores->dump();
    EXPECT_FALSE(run_test::find_domain(report, 0, "package")->contains("resets"));
    EXPECT_EQ(report["notes"],
              Json::array({"package 0 cores: the counter was reset once; that interval is not counted"}));
}

// An Intel family-6 model the table lacks has its package counter; the
// report says so. One before the first RAPL model has none to read.
TEST(Msr, ModelOutsideTheTableMeasuresThePackageAndSaysSo)
{
    const run_test::Outcome outcome =
        run_test::run({{"msr/tigerlake-1165g7", "machines/ul-core-i7-1165g7"}, {"msr/tigerlake-1165g7-after"},
                       {"-i", "msr", "-x", "json", "true"}, fakes::install_msr});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const Json report = run_test::parse_report(outcome.err);
    expect_joules(report, {{{0, "package"}, 1.0}});
    EXPECT_EQ(report["notes"],
              Json::array({"Intel family 6 model 140 is not in the model table: only its package domain is measured"}));

    const run_test::Outcome text =
        run_test::run({{"msr/tigerlake-1165g7", "machines/ul-core-i7-1165g7"}, {"msr/tigerlake-1165g7-after"},
                       {"-i", "msr", "true"}, fakes::install_msr});
    EXPECT_NE(text.err.find("\n note: Intel family 6 model 140 is not in the model table"), std::string::npos)
        << text.err;
}

TEST(Msr, ProcessorWithoutKnownRegistersIsRefusedWithTheReason)
{
    struct Refused {
        std::vector<std::string> layers;
        const char* processor;
    };
    const Refused cases[] = {
        {{"machines/hwloc-nehalem-es-pkgid1"}, "Intel family 6 model 26"},
        {{"made/wrong-family", "machines/pcp-core-i7-4810mq"}, "Intel family 15 model"},
    };
    for (const Refused& c : cases) {
        const run_test::Outcome outcome = run_test::run({c.layers, {}, {"-i", "msr", "true"}, fakes::install_msr});
        EXPECT_EQ(outcome.status, 125);
        EXPECT_NE(outcome.err.find(std::string("  msr: ") + c.processor), std::string::npos) << outcome.err;
        EXPECT_NE(outcome.err.find("has no RAPL registers known to wattprobe-run"), std::string::npos) << outcome.err;
    }
}

} // namespace
