// SPDX-License-Identifier: GPL-2.0-or-later
// The report: its rows are built once, from an interval or from all runs,
// and handed to a view (text like a perf-stat summary, CSV rows, or one
// JSON object written as the run goes). A new format is one view and one
// row of kFormats.
#pragma once

#include <array>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "run/measure.h"
#include "run/options.h"
#include "common/shell_quote.h"
#include "run/sources.h"

namespace run {

// A channel over all runs: the mean and the sample standard deviation, or
// why it has no figure.
struct Summary {
    std::vector<double> joules;
    std::vector<double> joules_stddev;
    std::vector<std::string> error;
    std::vector<int> resets; // over all runs
    ShareTotals share;       // with --share: mean share joules, times summed over all runs
    double elapsed_s = 0.0;
    double elapsed_s_stddev = 0.0;
    int runs = 0;
};
Summary summarise(const std::vector<RunResult>& runs, std::size_t channels);

// One line of figures: a channel over an interval or over all runs, its
// figures rounded as every format writes them.
struct Row {
    int package = 0;
    int die = -1; // -1: none
    std::string domain;
    std::optional<double> joules; // none: no figure, `error` says why
    std::optional<double> stddev; // with -r, in the summary
    std::optional<double> watts;  // none also over no time at all
    int resets = 0;
    std::string error;
    bool shared = false; // with --share, the domain is split by CPU time
    // With --share, on package and cores rows: the command's share of the
    // joules, and its part of the package's busy CPU time (0..1).
    std::optional<double> share_joules;
    std::optional<double> cpu_share;
};

// What a view knows before its first line.
struct Heading {
    std::vector<std::string> command;
    std::string interface;
    bool repeated = false;  // -r: runs, deviations, and a run number on interval rows
    bool intervals = false; // -I: interval rows come before the summary
    bool dies = false;      // some channel has a die: a die column
    bool share = false;     // --share: share columns
    char separator = ',';   // CSV's
};

struct IntervalFigures {
    int run = 0;           // 0-based
    double time_s = 0.0;   // since the command started, at the row's end
    double length_s = 0.0; // the row's own span
};

struct SummaryFigures {
    int runs = 0;
    int status = 0;
    double elapsed_s = 0.0;
    double elapsed_s_stddev = 0.0;
};

// A format. Called in this order: start once, interval for each -I row,
// summary once, notes once, end once.
class View {
public:
    virtual ~View() = default;
    virtual void start(const Heading& heading) = 0;
    virtual void interval(const IntervalFigures& figures, const std::vector<Row>& rows) = 0;
    virtual void summary(const SummaryFigures& figures, const std::vector<Row>& rows) = 0;
    virtual void notes(const std::vector<std::string>& notes) = 0;
    virtual void end() = 0;
};

std::unique_ptr<View> text_view(std::FILE* out);
std::unique_ptr<View> csv_view(std::FILE* out);
std::unique_ptr<View> json_view(std::FILE* out);

struct FormatEntry {
    std::string_view name; // as -x takes it
    Format format;
    std::unique_ptr<View> (*make)(std::FILE* out);
};
inline constexpr std::array<FormatEntry, 3> kFormats{{
    {"text", Format::text, text_view},
    {"csv", Format::csv, csv_view},
    {"json", Format::json, json_view},
}};

// Figures as every format writes them: energy and power to the microjoule
// and microwatt (finer than any counter counts), times to the nanosecond.
double round_energy(double value);
double round_time(double value);

class Reporter {
public:
    Reporter(std::FILE* out, const Options& options, const Source& source);

    // An interval row, written as it comes.
    void interval(const IntervalRow& row);
    // The summary of the runs, the notes and the end of the report, with
    // the status the tool ends with (a later run that could not start gives
    // its own), or that of the last run.
    void finish(const std::vector<RunResult>& runs, int status);
    void finish(const std::vector<RunResult>& runs) { finish(runs, runs.empty() ? 0 : runs.back().status); }

private:
    void start();
    // The rows of one set of figures by channel, grouped by package.
    void fill(const std::vector<double>& joules, const std::vector<std::string>& error,
              const std::vector<int>& resets, const std::vector<double>* stddev, double seconds,
              const ShareTotals* share);

    std::FILE* out_;
    const Source& source_;
    Heading heading_;
    std::unique_ptr<View> view_;
    std::vector<std::size_t> order_; // channels by package, ascending, each package's in source order
    std::vector<Row> rows_;          // reused for every row set
    bool started_ = false;
};

// The command as one shell line.
using common::shell_line;

} // namespace run
