// SPDX-License-Identifier: GPL-2.0-or-later
// Golden cases: a fixture machine, arguments and standard input, with the
// expected standard output, standard error and exit status kept as files.
//
// Set WATTPROBE_UPDATE_GOLDEN=1 to rewrite the expected files from the
// actual run when a change of output is intended; a case whose files it
// rewrote fails, so that an update run never passes for a checked one.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "tests/support/runner.h"

namespace test_kit {

struct GoldenCase {
    std::string name;                      // expected files: tests/golden/<name>.{stdout,stderr,status}
    std::vector<std::string> layers;       // fixture roots under tests/fixtures (or absolute), first wins
    std::vector<std::string> after_layers; // put in front of `layers` when the reader sleeps
    std::vector<std::string> args;         // argv[1..]; argv[0] is "wattprobe"
    std::string input;                     // standard input
    std::function<void()> setup = {};      // runs in the child before the program (fake calls)
};

// Absolute path of a fixture root given relative to tests/fixtures; an
// absolute path stays as it is.
std::string fixture(const std::string& relative);
// The same for every layer of a machine.
std::vector<std::string> fixtures(const std::vector<std::string>& layers);
// Copies of the layers beneath `dir`, which is opened to every user: a test
// that drops root's privileges then reads its machine wherever the clone
// lies (one under /root, mode 0700, is closed to nobody). Links stay links.
std::vector<std::string> copies_anyone_reads(const std::vector<std::string>& layers, const std::string& dir);
// A layer put in front of a machine's layers.
std::vector<std::string> above(const std::string& layer, const std::vector<std::string>& machine);

// The runner's calls, with a child that could not be started reported as a
// test failure.
Outcome run_in_child(const std::string& input, const std::function<int()>& body);
Outcome run_program(const std::string& path, std::vector<std::string> argv, const std::string& input,
                    const std::function<bool()>& prepare = {});

// Runs wattprobe's main in a forked child with the case's fixture and input.
Outcome run_case(const GoldenCase& c);

// Time stamps vary from run to run; they are matched by pattern.
std::string normalise(const std::string& text);

// Compares the outcome with the expected files at `base`.{stdout,stderr,status}
// or, with WATTPROBE_UPDATE_GOLDEN=1, rewrites those that differ (a failure).
void check_files(const std::string& base, const Outcome& outcome);

// check_files for the case's files under tests/golden.
void check_case(const GoldenCase& c, const Outcome& outcome);

// Runs the case and checks it: the body of a table-driven golden test.
void run_and_check(const GoldenCase& c);

// gtest prints parameters through this.
void PrintTo(const GoldenCase& c, std::ostream* os);

} // namespace test_kit
