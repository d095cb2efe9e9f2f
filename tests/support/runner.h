// SPDX-License-Identifier: GPL-2.0-or-later
// Runs wattprobe's code, or a built program, in a forked child with its
// standard input given and its standard output and error captured. The
// sleep hook that moves the counters and wattprobe's main over the seam are
// the replay's (fake_machine.h), named here too for the tests.
//
// For the tests only: no installed program links it.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "replay/fakes/fake_machine.h"

namespace test_kit {

struct Outcome {
    std::string out;
    std::string err;
    int status = -1; // exit status, or 128 + signal number
};

// Statuses with which a child reports that it never got to run the program.
inline constexpr int kNotRun = -1;            // no child: the reason is in `err`
inline constexpr int kChildSetupFailed = 120; // redirecting stdio failed
inline constexpr int kPrepareFailed = 121;    // `prepare` returned false
inline constexpr int kExecFailed = 122;

// A file's whole text; `found` tells whether it could be opened.
std::string read_file(const std::string& path, bool& found);
// The same, empty when the file could not be opened.
std::string read_file(const std::string& path);

// Everything a file or descriptor holds, read from its start.
std::string read_all(std::FILE* f);
using fakes::read_all;

// Runs `body` in a forked child with `input` as standard input and its
// standard output and error captured; the child exits with body's result.
Outcome try_run_in_child(const std::string& input, const std::function<int()>& body);

// Runs the program at `path` with `argv` (argv[0] included) in a forked
// child; `prepare` runs in the child first (a mount namespace, say).
Outcome try_run_program(const std::string& path, std::vector<std::string> argv, const std::string& input,
                    const std::function<bool()>& prepare = {});

using fakes::front_layers_at_sleep;
using fakes::wattprobe_main;

} // namespace test_kit
