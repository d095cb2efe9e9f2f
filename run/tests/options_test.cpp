// SPDX-License-Identifier: GPL-2.0-or-later
// The command line: help, version, usage errors (125, the command not
// run), and the report's file.
#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "run/tests/harness.h"
#include "tests/support/laptop.h"
#include "tests/support/temp_dir.h"

namespace {

// Runs the tool through the harness with a set of laptop layers and an argument list, then checks
// the exit status and the exact text on each stream. Refused options and report paths are paired
// with a command that would leave a marker file, so a missing marker shows that the refusal came
// before the command started. The second set of layers goes to the runs whose figures or finished
// report are checked, and is left empty in the others.
const std::vector<std::string> kLaptop = test_kit::laptop_layers();
const std::vector<std::string> kLaptopAfter = test_kit::laptop_after_layers();

// Tests by opening for reading, so a file that is there but cannot be read counts as missing. That
// is enough for a marker made by touch under the same user.
bool exists(const std::string& path)
{
    return std::ifstream(path).good();
}

TEST(Options, HelpAndVersionGoToStandardOutput)
{
    // The first two lists are empty, so no laptop layers are given: help and version have to be
    // answered without a counter to read.
    const run_test::Outcome help = run_test::run({{}, {}, {"--help"}});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    // rfind with position 0 can match only at the very start, so this is a starts-with test: the
    // result is 0 or npos.
    EXPECT_EQ(help.out.rfind("Usage: wattprobe-run [OPTIONS] [--] COMMAND [ARG...]\n", 0), 0u) << help.out;
    for (const char* option : {"-i, --interface", "-I, --interval", "-r, --repeat", "-x, --format", "-o, --output",
                               "-h, --help", "-V, --version"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    // Where no counter is, the run it can still be seen in.
    EXPECT_NE(help.out.find("\nshipped laptop: wattprobe-replay laptop -- wattprobe-run -- COMMAND\n"), std::string::npos)
        << help.out;
    const run_test::Outcome version = run_test::run({{}, {}, {"-V"}});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("wattprobe-run (wattprobe kit) ", 0), 0u) << version.out;
}

TEST(Options, UsageErrorsEndWith125BeforeTheCommandRuns)
{
    const test_kit::TempDir dir;
    const std::string marker = dir / "ran";
    struct Bad {
        std::vector<std::string> args;
        const char* message;
    };
    // Each message is the first line alone; the hint line that follows it is the same for every
    // case and is added at the comparison.
    const Bad cases[] = {
        {{}, "wattprobe-run: no command to run\n"},
        {{"-x", "xml"}, "wattprobe-run: unknown format 'xml' (text, csv or json)\n"},
        {{"--interface=sysfs"}, "wattprobe-run: unknown interface 'sysfs' (auto, powercap, perf or msr)\n"},
        {{"-I", "0"}, "wattprobe-run: interval '0' is not a whole number of milliseconds from 1 to 86400000\n"},
        {{"-I", "10ms"}, "wattprobe-run: interval '10ms' is not a whole number of milliseconds from 1 to 86400000\n"},
        {{"-r", "-2"}, "wattprobe-run: repeat count '-2' is not a whole number from 1 to 1000000\n"},
        {{"--bogus"}, "wattprobe-run: unknown option '--bogus'\n"},
        {{"-q"}, "wattprobe-run: unknown option '-q'\n"},
        // The unknown letter itself, not the word it is in.
        {{"-jq"}, "wattprobe-run: unknown option '-q'\n"},
        // perf stat's -a is what every run does.
        {{"-a"}, "wattprobe-run: unknown option '-a'; every run measures the whole package\n"},
        {{"--all-cpus"}, "wattprobe-run: unknown option '--all-cpus'; every run measures the whole package\n"},
        {{"-x", "a"}, "wattprobe-run: 'a' cannot separate CSV fields: letters, digits, quotes, '.', '-', '+' and '_' "
                      "appear in them\n"},
        {{"-x."}, "wattprobe-run: '.' cannot separate CSV fields: letters, digits, quotes, '.', '-', '+' and '_' "
                  "appear in them\n"},
        // The header's names hold it: elapsed_s.
        {{"-x_"}, "wattprobe-run: '_' cannot separate CSV fields: letters, digits, quotes, '.', '-', '+' and '_' "
                  "appear in them\n"},
        {{"-x", ""}, "wattprobe-run: unknown format '' (text, csv or json)\n"},
    };
    for (const Bad& c : cases) {
        std::vector<std::string> args = c.args;
        // With no arguments the list stays empty, as an added touch would be the command that the
        // case says is missing. The others become, for example, -x xml touch DIR/ran, which would
        // create the marker if the option were accepted.
        if (!args.empty())
            args.insert(args.end(), {"touch", marker});
        SCOPED_TRACE(c.message);
        const run_test::Outcome outcome = run_test::run({kLaptop, {}, args});
        EXPECT_EQ(outcome.status, 125);
        // The whole of standard error is compared, so a second message or a warning would fail the
        // case too.
        EXPECT_EQ(outcome.err, std::string(c.message) + "Try 'wattprobe-run --help' for more information.\n");
        EXPECT_FALSE(exists(marker)) << "the command ran";
    }
    // An option's missing argument: the last word, with no command after it.
    EXPECT_EQ(run_test::run({kLaptop, {}, {"-o"}}).err,
              "wattprobe-run: option '-o' needs an argument\nTry 'wattprobe-run --help' for more information.\n");
}

TEST(Options, CommandOptionsStayTheCommands)
{
    // -x after the command is sh's; the report stays text.
    const run_test::Outcome outcome = run_test::run({kLaptop, {}, {"sh", "-x", "-c", "exit 0"}});
    EXPECT_EQ(outcome.status, 0);
    // Had the tool taken -x for itself, it would have read -c as the format. The heading quotes
    // 'exit 0' because that word holds a space.
    EXPECT_NE(outcome.err.find(" Energy of sh -x -c 'exit 0' (powercap):"), std::string::npos) << outcome.err;
}

// perf stat's habits: -x with one character is CSV with that separator,
// -j and --json are -x json; the last format given wins.
TEST(Options, PerfStatFormatOptions)
{
    struct Format {
        std::vector<std::string> args;
        const char* first_line; // nullptr: a JSON report
    };
    // An empty first_line stands for the text report, which opens with a blank line: the first
    // newline is at 0, so the substring before it is empty.
    const Format cases[] = {
        {{"-x,"}, "package,domain,joules,watts,elapsed_s"},
        {{"-x;"}, "package;domain;joules;watts;elapsed_s"},
        {{"-x", ";"}, "package;domain;joules;watts;elapsed_s"},
        {{"--format=:"}, "package:domain:joules:watts:elapsed_s"},
        {{"-x", "\t"}, "package\tdomain\tjoules\twatts\telapsed_s"},
        {{"-x", "csv"}, "package,domain,joules,watts,elapsed_s"},
        {{"-x;", "-x", "csv"}, "package,domain,joules,watts,elapsed_s"},
        {{"-j"}, nullptr},
        {{"--json"}, nullptr},
        {{"-x;", "-j"}, nullptr},
        {{"-j", "-x", "text"}, ""},
    };
    for (const Format& c : cases) {
        std::vector<std::string> args = c.args;
        args.emplace_back("true");
        SCOPED_TRACE(args.front());
        const run_test::Outcome outcome = run_test::run({kLaptop, kLaptopAfter, args});
        // A failed run leaves an error message where the report should be, so the test stops here
        // and does not go on to parse it.
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        if (c.first_line == nullptr) {
            EXPECT_EQ(run_test::parse_report(outcome.err)["interface"], "powercap");
            continue;
        }
        EXPECT_EQ(outcome.err.substr(0, outcome.err.find('\n')), c.first_line);
    }
    // The separator between every field of every row.
    const run_test::Outcome semicolons = run_test::run({kLaptop, kLaptopAfter, {"-x;", "true"}});
    // Watts are the joules over the elapsed time: 4.5 J / 0.5 s = 9 W.
    EXPECT_NE(semicolons.err.find("\n0;package;4.500000;9.000000;0.500000\n"), std::string::npos) << semicolons.err;
}

TEST(Options, OutputFileTakesTheReportAndAnUnwritableOneStopsTheRun)
{
    const test_kit::TempDir dir;
    const std::string report = dir / "report.json";
    // The command writes to both of its streams, so a report that leaked into either one would
    // show up beside out or err.
    const run_test::Outcome written =
        run_test::run({kLaptop, kLaptopAfter, {"-o", report, "-x", "json", "sh", "-c", "echo out; echo err >&2"}});
    EXPECT_EQ(written.status, 0);
    EXPECT_EQ(written.out, "out\n");
    EXPECT_EQ(written.err, "err\n"); // the command's own, and nothing else
    const run_test::Json parsed = run_test::parse_report(test_kit::read_file(report));
    EXPECT_EQ(parsed["interface"], "powercap");

    // A report lost at the end (a full disk) is the tool's failure.
    const run_test::Outcome lost = run_test::run({kLaptop, kLaptopAfter, {"-o", "/dev/full", "true"}});
    // /dev/full opens without error and fails only when data is written, so the error comes after
    // the command has run. The status is 125 although true itself ended with 0.
    EXPECT_EQ(lost.status, 125);
    EXPECT_EQ(lost.err, "wattprobe-run: write error: No space left on device\n");

    const std::string marker = dir / "ran";
    // The parent directory does not exist, so opening the report fails. That has to be found out
    // before touch starts, or the marker would appear.
    const run_test::Outcome refused = run_test::run({kLaptop, {}, {"-o", dir / "no/such/dir/report", "touch", marker}});
    EXPECT_EQ(refused.status, 125);
    // The / binds tighter than the +, so the path is joined first and then placed between the two
    // strings.
    EXPECT_EQ(refused.err, "wattprobe-run: cannot write the report to " + dir / "no/such/dir/report" +
                               ": No such file or directory\n");
    EXPECT_FALSE(exists(marker)) << "the command ran";
}

TEST(Options, CommandThatCannotRunIs126AndOneNotFound127)
{
    const test_kit::TempDir dir;
    const std::string plain = dir / "plain";
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // run. A file made this way has no execute bit, which gives the Permission denied below.
    std::ofstream(plain) << "not a program\n";
    const run_test::Outcome not_executable = run_test::run({kLaptop, {}, {plain}});
    EXPECT_EQ(not_executable.status, 126);
    EXPECT_EQ(not_executable.err, "wattprobe-run: cannot run " + plain + ": Permission denied\n");
    const run_test::Outcome not_found = run_test::run({kLaptop, {}, {"wattprobe-run-no-such-command"}});
    EXPECT_EQ(not_found.status, 127);
    EXPECT_EQ(not_found.err, "wattprobe-run: cannot run wattprobe-run-no-such-command: No such file or directory\n");
}

} // namespace
