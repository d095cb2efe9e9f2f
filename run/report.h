// SPDX-License-Identifier: GPL-2.0-or-later
// The report in its three formats: a text table like a perf-stat summary,
// CSV rows, and one JSON object.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "measure.h"
#include "options.h"
#include "sources.h"

namespace run {

// A channel over all runs: the mean and the sample standard deviation, or
// why it has no figure.
struct Summary {
    std::vector<double> joules;
    std::vector<double> joules_stddev;
    std::vector<std::string> error;
    double elapsed_s = 0.0;
    double elapsed_s_stddev = 0.0;
    int runs = 0;
};
Summary summarise(const std::vector<RunResult>& runs, std::size_t channels);

class Reporter {
public:
    Reporter(std::FILE* out, const Options& options, const Source& source);

    // An interval row as it happens (text and CSV); JSON keeps it for the end.
    void interval(const IntervalRow& row);
    // The summary of the runs, and the exit status it ends with.
    void finish(const std::vector<RunResult>& runs);

private:
    void text_summary(const Summary& summary);
    void csv_summary(const Summary& summary);
    void json_report(const Summary& summary, int status);
    // Channels grouped by package, ascending, each package's in source order.
    std::vector<std::size_t> by_package() const;

    std::FILE* out_;
    const Options& options_;
    const Source& source_;
    std::vector<IntervalRow> kept_;
    bool header_done_ = false;
};

// The command as a shell would take it back: plain words as they are,
// others in single quotes.
std::string shell_line(const std::vector<std::string>& words);

} // namespace run
