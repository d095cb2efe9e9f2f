// SPDX-License-Identifier: GPL-2.0-or-later
// wattprobe-run's command line.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "run/sources.h"

namespace run {

enum class Format { text, csv, json };

struct Options {
    Interface interface = Interface::automatic;
    long interval_ms = 0; // 0: no interval reports
    long repeat = 1;
    bool repeat_given = false; // -r: the report carries runs and deviations
    Format format = Format::text;
    char separator = ','; // CSV's: -x with one character
    std::string output; // empty: standard error
    bool share = false; // --share: the command's own share of the energy
    std::vector<std::string> command;
};

enum class Parsed {
    run,     // measure `command`
    help,    // -h: print the usage
    version, // -V
    error,   // a usage error, already explained on standard error
};

// getopt_long over the arguments; stops at the first word that is not an
// option, so the command's own options stay its own.
Parsed parse_options(int argc, char** argv, Options& options);

void print_usage(std::FILE* out);
void print_version();

} // namespace run
