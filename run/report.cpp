// SPDX-License-Identifier: GPL-2.0-or-later
#include "report.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string_view>

#include <nlohmann/json.hpp>

namespace run {
namespace {

using Json = nlohmann::ordered_json;

std::string shell_word(const std::string& word)
{
    constexpr std::string_view kPlain = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-.,/+:@%=";
    if (!word.empty() && word.find_first_not_of(kPlain) == std::string::npos)
        return word;
    std::string quoted = "'";
    for (const char c : word) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += '\'';
    return quoted;
}

// A CSV field: quoted when it holds a separator, a quote or a line break.
std::string csv_field(const std::string& text)
{
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

std::string fixed(double value, int decimals)
{
    std::array<char, 64> text{};
    std::snprintf(text.data(), text.size(), "%.*f", decimals, value);
    return text.data();
}

// Average power over a span; none over no time at all.
std::optional<double> watts(double joules, double seconds)
{
    if (seconds <= 0.0)
        return std::nullopt;
    return joules / seconds;
}

Json number_or_null(std::optional<double> value)
{
    return value ? Json(*value) : Json(nullptr);
}

} // namespace

std::string shell_line(const std::vector<std::string>& words)
{
    std::string line;
    for (const auto& word : words) {
        if (!line.empty())
            line += ' ';
        line += shell_word(word);
    }
    return line;
}

Summary summarise(const std::vector<RunResult>& runs, std::size_t channels)
{
    Summary summary;
    summary.runs = static_cast<int>(runs.size());
    summary.joules.assign(channels, 0.0);
    summary.joules_stddev.assign(channels, 0.0);
    summary.error.assign(channels, {});
    if (runs.empty())
        return summary;
    const auto n = static_cast<double>(runs.size());
    const auto stddev = [&runs, n](auto value, double mean) {
        if (runs.size() < 2)
            return 0.0;
        double squares = 0.0;
        for (const RunResult& r : runs)
            squares += (value(r) - mean) * (value(r) - mean);
        return std::sqrt(squares / (n - 1.0));
    };
    for (const RunResult& r : runs)
        summary.elapsed_s += r.elapsed_s / n;
    summary.elapsed_s_stddev = stddev([](const RunResult& r) { return r.elapsed_s; }, summary.elapsed_s);
    for (std::size_t c = 0; c < channels; ++c) {
        for (const RunResult& r : runs) {
            if (!r.totals.error[c].empty() && summary.error[c].empty())
                summary.error[c] = r.totals.error[c];
            summary.joules[c] += r.totals.joules[c] / n;
        }
        summary.joules_stddev[c] = stddev([c](const RunResult& r) { return r.totals.joules[c]; }, summary.joules[c]);
    }
    return summary;
}

Reporter::Reporter(std::FILE* out, const Options& options, const Source& source)
    : out_(out), options_(options), source_(source)
{
}

std::vector<std::size_t> Reporter::by_package() const
{
    std::vector<std::size_t> order(source_.channels().size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [this](std::size_t a, std::size_t b) {
        return source_.channels()[a].package < source_.channels()[b].package;
    });
    return order;
}

void Reporter::interval(const IntervalRow& row)
{
    const auto& channels = source_.channels();
    const bool runs_column = options_.repeat > 1;
    switch (options_.format) {
    case Format::json:
        kept_.push_back(row);
        return;
    case Format::csv:
        if (!header_done_)
            std::fprintf(out_, "%stime_s,package,domain,joules,watts,elapsed_s\n", runs_column ? "run," : "");
        for (const std::size_t c : by_package()) {
            if (runs_column)
                std::fprintf(out_, "%d,", row.run + 1);
            const bool ok = row.totals.error[c].empty();
            const auto w = watts(row.totals.joules[c], row.length_s);
            std::fprintf(out_, "%.6f,%d,%s,%s,%s,%.6f\n", row.time_s, channels[c].package,
                         csv_field(channels[c].domain).c_str(), ok ? fixed(row.totals.joules[c], 6).c_str() : "",
                         ok && w ? fixed(*w, 6).c_str() : "", row.length_s);
        }
        break;
    case Format::text:
        if (!header_done_)
            std::fprintf(out_, "#%s %12s  %7s  %-10s %14s %10s\n", runs_column ? " run" : "", "time_s", "package",
                         "domain", "joules", "watts");
        for (const std::size_t c : by_package()) {
            if (runs_column)
                std::fprintf(out_, " %4d", row.run + 1);
            else
                std::fputc(' ', out_);
            const bool ok = row.totals.error[c].empty();
            const auto w = watts(row.totals.joules[c], row.length_s);
            std::fprintf(out_, "%12.6f  %7d  %-10s %14s %10s\n", row.time_s, channels[c].package,
                         channels[c].domain.c_str(), ok ? fixed(row.totals.joules[c], 6).c_str() : "n/a",
                         ok && w ? fixed(*w, 3).c_str() : "n/a");
        }
        break;
    }
    header_done_ = true;
    std::fflush(out_);
}

void Reporter::finish(const std::vector<RunResult>& runs)
{
    const Summary summary = summarise(runs, source_.channels().size());
    const int status = runs.empty() ? 0 : runs.back().status;
    switch (options_.format) {
    case Format::json:
        json_report(summary, status);
        break;
    case Format::csv:
        // With -I the rows already cover the whole run, the last one its end.
        if (options_.interval_ms == 0)
            csv_summary(summary);
        for (const auto& note : source_.notes())
            std::fprintf(stderr, "wattprobe-run: note: %s\n", note.c_str());
        break;
    case Format::text:
        text_summary(summary);
        break;
    }
    std::fflush(out_);
}

void Reporter::text_summary(const Summary& summary)
{
    const auto& channels = source_.channels();
    const bool repeated = options_.repeat_given;
    std::fprintf(out_, "\n Energy of '%s' (%s", shell_line(options_.command).c_str(), source_.name());
    if (repeated)
        std::fprintf(out_, ", %d run%s", summary.runs, summary.runs == 1 ? "" : "s");
    std::fprintf(out_, "):\n\n");
    if (repeated)
        std::fprintf(out_, " %7s  %-10s %14s%16s %10s\n", "package", "domain", "joules", "+- stddev", "watts");
    else
        std::fprintf(out_, " %7s  %-10s %14s %10s\n", "package", "domain", "joules", "watts");
    for (const std::size_t c : by_package()) {
        std::fprintf(out_, " %7d  %-10s", channels[c].package, channels[c].domain.c_str());
        if (!summary.error[c].empty()) {
            std::fprintf(out_, " %14s%s %10s  (%s)\n", "n/a", repeated ? "                " : "", "n/a",
                         summary.error[c].c_str());
            continue;
        }
        std::fprintf(out_, " %14.6f", summary.joules[c]);
        if (repeated)
            std::fprintf(out_, "   +- %10.6f", summary.joules_stddev[c]);
        const auto w = watts(summary.joules[c], summary.elapsed_s);
        std::fprintf(out_, " %10s\n", w ? fixed(*w, 3).c_str() : "n/a");
    }
    for (const auto& note : source_.notes())
        std::fprintf(out_, "\n note: %s\n", note.c_str());
    std::fprintf(out_, "\n %14.6f seconds elapsed", summary.elapsed_s);
    if (repeated)
        std::fprintf(out_, "   +- %.6f", summary.elapsed_s_stddev);
    std::fprintf(out_, "\n\n");
}

void Reporter::csv_summary(const Summary& summary)
{
    const auto& channels = source_.channels();
    const bool repeated = options_.repeat_given;
    std::fprintf(out_, "package,domain,joules,watts,elapsed_s%s\n",
                 repeated ? ",runs,joules_stddev,elapsed_s_stddev" : "");
    for (const std::size_t c : by_package()) {
        const bool ok = summary.error[c].empty();
        const auto w = watts(summary.joules[c], summary.elapsed_s);
        std::fprintf(out_, "%d,%s,%s,%s,%.6f", channels[c].package, csv_field(channels[c].domain).c_str(),
                     ok ? fixed(summary.joules[c], 6).c_str() : "", ok && w ? fixed(*w, 6).c_str() : "",
                     summary.elapsed_s);
        if (repeated)
            std::fprintf(out_, ",%d,%s,%.6f", summary.runs, ok ? fixed(summary.joules_stddev[c], 6).c_str() : "",
                         summary.elapsed_s_stddev);
        std::fputc('\n', out_);
    }
}

void Reporter::json_report(const Summary& summary, int status)
{
    const auto& channels = source_.channels();
    const bool repeated = options_.repeat_given;
    // Packages in ascending id, each with its domains, from any set of
    // figures (the whole run's or an interval's).
    const auto packages = [&](const std::vector<double>& joules, const std::vector<std::string>& error,
                              const std::vector<double>* stddev, double seconds) {
        Json list = Json::array();
        int current = -1;
        for (const std::size_t c : by_package()) {
            if (list.empty() || channels[c].package != current) {
                current = channels[c].package;
                list.push_back(Json{{"package", current}, {"domains", Json::array()}});
            }
            Json domain{{"domain", channels[c].domain}};
            if (error[c].empty()) {
                domain["joules"] = joules[c];
                domain["watts"] = number_or_null(watts(joules[c], seconds));
                if (stddev != nullptr)
                    domain["joules_stddev"] = (*stddev)[c];
            } else {
                domain["joules"] = nullptr;
                domain["watts"] = nullptr;
                if (stddev != nullptr)
                    domain["joules_stddev"] = nullptr;
                domain["error"] = error[c];
            }
            list.back()["domains"].push_back(std::move(domain));
        }
        return list;
    };

    Json report;
    report["command"] = options_.command;
    report["interface"] = source_.name();
    report["elapsed_s"] = summary.elapsed_s;
    report["exit_status"] = status;
    if (repeated) {
        report["runs"] = summary.runs;
        report["elapsed_s_stddev"] = summary.elapsed_s_stddev;
    }
    report["packages"] = packages(summary.joules, summary.error, repeated ? &summary.joules_stddev : nullptr,
                                  summary.elapsed_s);
    if (options_.interval_ms > 0) {
        Json rows = Json::array();
        for (const IntervalRow& row : kept_) {
            Json entry;
            if (options_.repeat > 1)
                entry["run"] = row.run + 1;
            entry["time_s"] = row.time_s;
            entry["elapsed_s"] = row.length_s;
            entry["packages"] = packages(row.totals.joules, row.totals.error, nullptr, row.length_s);
            rows.push_back(std::move(entry));
        }
        report["intervals"] = std::move(rows);
    }
    if (!source_.notes().empty())
        report["notes"] = source_.notes();
    // Reasons come from the kernel's files: never let odd bytes make the
    // whole object unreadable.
    const std::string text = report.dump(2, ' ', false, Json::error_handler_t::replace);
    std::fprintf(out_, "%s\n", text.c_str());
}

} // namespace run
