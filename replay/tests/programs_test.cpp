// SPDX-License-Identifier: GPL-2.0-or-later
// The kit's other programs on a replayed machine, as the built replay runs
// them: wattprobe-run measures a command that really runs, at the power of
// the capture's two samples (as wattprobe reads them over its second),
// through each interface; wattprobe named or not is the replay it always
// was; any other program is refused, saying which it runs.
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <filesystem>

#include <grp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "replay/tests/replay_run.h"
#include "tests/support/golden.h"
#include "tests/support/skip.h"
#include "tests/support/temp_dir.h"

namespace {

using replay_test::replay;
using test_kit::Outcome;

using Figures = std::map<std::pair<int, std::string>, double>; // (package, name) -> joules

// wattprobe's joules over the capture's second, by package and by the label
// its report gives the domain ("core\t:", "DRAM:", ...).
Figures wattprobe_joules(const std::string& out, const std::vector<std::string>& labels)
{
    Figures joules;
    int package = -1;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const std::string text = line.substr(line.find_first_not_of('\t') == std::string::npos
                                                 ? line.size()
                                                 : line.find_first_not_of('\t'));
        if (text.rfind("Package ", 0) == 0 && line[0] == '\t' && line[1] != '\t') {
            package = std::atoi(text.c_str() + 8);
            continue;
        }
        for (const std::string& label : labels)
            if (text.rfind(label, 0) == 0)
                joules[{package, label}] = std::strtod(text.c_str() + label.size(), nullptr);
    }
    return joules;
}

struct RunRow {
    double joules = 0;
    double elapsed_s = 0;
};

// wattprobe-run's CSV report: package,domain,joules,watts,elapsed_s.
std::map<std::pair<int, std::string>, RunRow> run_rows(const std::string& csv)
{
    std::map<std::pair<int, std::string>, RunRow> rows;
    std::istringstream lines(csv);
    std::string line;
    std::getline(lines, line); // the header
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string package, domain, joules, watts, elapsed;
        if (std::getline(fields, package, ',') && std::getline(fields, domain, ',') &&
            std::getline(fields, joules, ',') && std::getline(fields, watts, ',') && std::getline(fields, elapsed))
            rows[{std::stoi(package), domain}] = {std::stod(joules), std::stod(elapsed)};
    }
    return rows;
}

TEST(ReplayedPrograms, WattprobeRunMeasuresAtTheCapturedPower)
{
    struct Domain {
        int package;
        const char* domain;       // as wattprobe-run names it
        const char* wattprobe_as; // the label of wattprobe's report
    };
    struct Case {
        const char* name;
        std::vector<std::string> machine; // the replay's arguments before "--"
        std::vector<std::string> wattprobe_args;
        std::vector<std::string> run_args;
        std::vector<Domain> domains;
    };
    const std::vector<std::string> perf_machine{"-P", test_kit::fixture("perf/all-domains-vbox.counters"),
                                                test_kit::fixture("perf/all-domains"),
                                                test_kit::fixture("machines/ul-vbox-core-i5-3317u")};
    const Case cases[] = {
        {"powercap zones of the shipped laptop",
         {"laptop"},
         {},
         {},
         {{0, "package", "package-0\t:"}, {0, "cores", "core\t:"}, {0, "gpu", "uncore\t:"}, {0, "dram", "dram\t:"}}},
        {"registers of the shipped two-socket server",
         {"two-socket"},
         {"-m"},
         {},
         {{0, "package", "Package energy:"},
          {0, "cores", "PowerPlane0 (cores):"},
          {0, "dram", "DRAM:"},
          {1, "package", "Package energy:"},
          {1, "cores", "PowerPlane0 (cores):"},
          {1, "dram", "DRAM:"}}},
        {"perf counters of fixture trees and their table",
         perf_machine,
         {"-p"},
         {"-i", "perf"},
         {{0, "package", "energy-pkg Energy Consumed:"},
          {0, "cores", "energy-cores Energy Consumed:"},
          {0, "gpu", "energy-gpu Energy Consumed:"},
          {0, "dram", "energy-ram Energy Consumed:"},
          {0, "psys", "energy-psys Energy Consumed:"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> wattprobe = c.machine;
        wattprobe.push_back("--");
        wattprobe.insert(wattprobe.end(), c.wattprobe_args.begin(), c.wattprobe_args.end());
        const Outcome oracle = replay(wattprobe, "1000\n");
        ASSERT_EQ(oracle.status, 0) << oracle.err;
        std::vector<std::string> labels;
        for (const Domain& d : c.domains)
            labels.emplace_back(d.wattprobe_as);
        const Figures captured = wattprobe_joules(oracle.out, labels);

        std::vector<std::string> run = c.machine;
        run.insert(run.end(), {"--", "wattprobe-run", "-x", "csv"});
        run.insert(run.end(), c.run_args.begin(), c.run_args.end());
        run.insert(run.end(), {"--", "sleep", "0.5"});
        const Outcome measured = replay(run, "");
        ASSERT_EQ(measured.status, 0) << measured.err;
        const auto rows = run_rows(measured.err);
        for (const Domain& d : c.domains) {
            SCOPED_TRACE(std::to_string(d.package) + " " + d.domain);
            const auto watts = captured.find({d.package, d.wattprobe_as});
            const auto row = rows.find({d.package, d.domain});
            ASSERT_NE(watts, captured.end()) << oracle.out;
            ASSERT_NE(row, rows.end()) << measured.err;
            ASSERT_GT(watts->second, 0) << oracle.out;
            // The command ran for real: half a second at least.
            EXPECT_GE(row->second.elapsed_s, 0.5);
            EXPECT_NEAR(row->second.joules / row->second.elapsed_s, watts->second, 0.01 * watts->second)
                << measured.err;
        }
    }
}

// The command wattprobe-run measures gets the replay's standard input and
// output, and its exit status is the run's.
TEST(ReplayedPrograms, TheMeasuredCommandRunsForReal)
{
    const Outcome got = replay({"laptop", "--", "wattprobe-run", "--", "sh", "-c", "cat; exit 3"}, "from the user\n");
    EXPECT_EQ(got.status, 3) << got.err;
    EXPECT_EQ(got.out, "from the user\n");
    EXPECT_NE(got.err.find(" Energy of sh -c 'cat; exit 3' (powercap):\n"), std::string::npos) << got.err;
}

// No privilege is needed: nobody runs wattprobe-run on a copy of the laptop
// (a copy of the replay too, since the clone may lie where nobody may enter).
TEST(ReplayedPrograms, WattprobeRunNeedsNoPrivilege)
{
    if (::geteuid() != 0)
        WATTPROBE_SKIP() << "needs root to drop to another user";
    const test_kit::TempDir dir;
    const std::vector<std::string> copies =
        test_kit::copies_anyone_reads({std::string(WATTPROBE_MACHINES) + "/laptop"}, dir.path());
    const std::string program = dir / "wattprobe-replay";
    std::filesystem::copy_file(WATTPROBE_REPLAY_BIN, program);
    constexpr int kDropFailed = 119;
    const auto drop = [] {
        constexpr uid_t kNobody = 65534;
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
            std::_Exit(kDropFailed);
        return true;
    };
    const Outcome got = test_kit::run_program(
        program, {program, copies[0], "--", "wattprobe-run", "-x", "csv", "--", "id", "-u"}, "", drop);
    ASSERT_NE(got.status, kDropFailed) << "cannot become nobody";
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, "65534\n");
    EXPECT_NE(got.err.find("\n0,package,"), std::string::npos) << got.err;
}

TEST(ReplayedPrograms, RefusesAProgramItDoesNotRun)
{
    const std::pair<const char*, const char*> cases[] = {
        {"foo", "foo"},
        {"wattprobe-capture", "wattprobe-capture"},
        {"./wattprobe-run", "./wattprobe-run"}, // a file is not the program built into the replay
        {"it's", "'it'\\''s'"},
    };
    for (const auto& [program, said] : cases) {
        SCOPED_TRACE(program);
        const Outcome got = replay({"laptop", "--", program, "-h"}, "");
        EXPECT_EQ(got.status, 125);
        EXPECT_EQ(got.out, "");
        EXPECT_EQ(got.err, std::string("wattprobe-replay: cannot run ") + said +
                               " on a replayed machine: the programs it runs are wattprobe, wattprobe-run and "
                               "wattprobe-exporter\n");
    }
}

// wattprobe named after "--" is the replay of wattprobe as it always was.
TEST(ReplayedPrograms, WattprobeNamedOrNotIsTheSameReplay)
{
    const std::pair<std::vector<std::string>, std::vector<std::string>> cases[] = {
        {{"laptop"}, {"laptop", "--", "wattprobe"}},
        {{"msr-only", "--", "-m"}, {"msr-only", "--", "wattprobe", "-m"}},
        {{"two-socket", "--", "-c", "1", "-m"}, {"two-socket", "--", "wattprobe", "-c", "1", "-m"}},
    };
    for (const auto& [implied, named] : cases) {
        SCOPED_TRACE(named.back());
        const Outcome expected = replay(implied, "1000\n");
        const Outcome got = replay(named, "1000\n");
        EXPECT_EQ(expected.status, 0) << expected.err;
        EXPECT_EQ(test_kit::normalise(got.out), test_kit::normalise(expected.out));
        EXPECT_EQ(got.err, expected.err);
        EXPECT_EQ(got.status, expected.status);
    }
}

} // namespace
