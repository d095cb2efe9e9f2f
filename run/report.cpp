// SPDX-License-Identifier: GPL-2.0-or-later
#include "run/report.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <numeric>

#include <nlohmann/json.hpp>

namespace run {
namespace {

using Json = nlohmann::ordered_json;

// printf onto the end of `text`.
[[gnu::format(printf, 2, 3)]] void append(std::string& text, const char* format, ...)
{
    // Most pieces fit this stack buffer, so the string grows only by what was formatted; longer
    // ones take a second pass below.
    std::array<char, 256> part{};
    std::va_list args;
    va_start(args, format);
    // The first vsnprintf uses up `args`, so the second pass needs its own copy, taken beforehand
    // and ended on each path out.
    std::va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(part.data(), part.size(), format, args);
    va_end(args);
    if (n < 0) {
        va_end(again);
        return;
    }
    const auto length = static_cast<std::size_t>(n);
    // vsnprintf returns the full length without the terminating NUL: 255 characters fit the 256
    // bytes, while 256 were cut short and must be formatted again.
    if (length < part.size()) {
        text.append(part.data(), length);
    } else {
        // One byte more than the text is made for vsnprintf's NUL, then trimmed off. A piece of
        // 300 characters grows the string by 301 and leaves it 300 longer.
        const std::size_t at = text.size();
        text.resize(at + length + 1);
        std::vsnprintf(text.data() + at, length + 1, format, again);
        text.resize(at + length);
    }
    va_end(again);
}

// What a view built, in one write: standard error is unbuffered, and a
// line written piece by piece costs a call a piece and can be seen torn.
void put(std::FILE* out, std::string& text)
{
    if (!text.empty())
        std::fwrite(text.data(), 1, text.size(), out);
    // The views hand in their own buffer and go on filling it, so it must come back empty or the
    // next write would repeat this one.
    text.clear();
}

std::string fixed(double value, int decimals)
{
    std::array<char, 64> text{};
    std::snprintf(text.data(), text.size(), "%.*f", decimals, value);
    return text.data();
}

// `none` is what the format prints for a missing figure: "n/a" in text, an empty field in CSV.
std::string fixed_or(const std::optional<double>& value, int decimals, const char* none)
{
    return value ? fixed(*value, decimals) : none;
}

// Rounds to the decimals given by `scale`, a power of ten: 1.23456789 with 1e6 becomes 1234568 /
// 1e6, so 1.234568. Infinities and NaN pass through unchanged, and callers that must not show them
// filter with finite().
double round_to(double value, double scale)
{
    if (!std::isfinite(value))
        return value;
    // + 0.0: a tiny negative figure is 0, never "-0".
    return std::round(value * scale) / scale + 0.0;
}

// The reason fill() gives a row whose joules are inf or NaN when the source reported no error
// itself.
constexpr const char* kNotFinite = "the counter gave no finite number of joules";

// Turns inf and NaN into "no figure", which each view already knows how to print.
std::optional<double> finite(std::optional<double> value)
{
    return value && std::isfinite(*value) ? value : std::nullopt;
}

// A figure, or JSON's null where there is none.
Json number_or_null(const std::optional<double>& value)
{
    return value ? Json(*value) : Json(nullptr);
}

// Average power over a span; none over no time at all.
std::optional<double> watts(double joules, double seconds)
{
    if (seconds <= 0.0)
        return std::nullopt;
    // A very short span can still push the quotient to infinity, so fill() passes the result
    // through finite().
    return round_energy(joules / seconds);
}

// Called for rows with at least one reset. Package 0, no die, domain core and 3 resets give
// "package 0 core: the counter was reset 3 times; those intervals are not counted".
std::string reset_note(const Row& row)
{
    std::string note = "package " + std::to_string(row.package);
    if (row.die >= 0)
        note += " die " + std::to_string(row.die);
    note += " " + row.domain + ": the counter was reset ";
    if (row.resets == 1)
        return note + "once; that interval is not counted";
    note += row.resets == 2 ? std::string("twice") : std::to_string(row.resets) + " times";
    return note + "; those intervals are not counted";
}

// With --share: the domains reported whole, each named once.
std::optional<std::string> unshared_note(const std::vector<Row>& rows)
{
    // Kept in order of first appearance, so a domain present on several packages is named once,
    // where its first row stands.
    std::vector<std::string> whole;
    for (const Row& row : rows)
        if (!row.shared && std::find(whole.begin(), whole.end(), row.domain) == whole.end())
            whole.push_back(row.domain);
    if (whole.empty())
        return std::nullopt;
    std::string note;
    // The last name is joined with " and ", those between with a comma: three names read "a, b and
    // c", two read "a and b".
    for (std::size_t i = 0; i < whole.size(); ++i)
        note += (i == 0 ? "" : i + 1 == whole.size() ? " and " : ", ") + common::visible(whole[i]);
    if (whole.size() == 1)
        return note + " is not shared: CPU time does not drive it, so it is reported whole";
    return note + " are not shared: CPU time does not drive them, so they are reported whole";
}

// Prints aligned tables for a reader. Interval rows are written as each interval arrives, while
// the summary and notes gather in `text_` until end() writes them with the elapsed time. The
// heading from start() decides which columns appear, so start() must come first.
class TextView final : public View {
public:
    explicit TextView(std::FILE* out) : out_(out) {}

    void start(const Heading& heading) override { heading_ = heading; }

    void interval(const IntervalFigures& figures, const std::vector<Row>& rows) override
    {
        const bool runs = heading_.repeated;
        // The column line goes out with the first interval rather than in start(), so a report
        // without intervals never shows it.
        if (!header_done_) {
            append(text_, "#%s %12s  %7s", runs ? " run" : "", "time_s", "package");
            if (heading_.dies)
                append(text_, "  %3s", "die");
            append(text_, "  %-10s %14s %10s", "domain", "joules", "watts");
            put_share_heading();
            text_ += '\n';
            header_done_ = true;
        }
        for (const Row& row : rows) {
            // Runs are counted from 0 inside the program and from 1 in the report.
            if (runs)
                append(text_, " %4d", figures.run + 1);
            else
                text_ += ' ';
            append(text_, "%12.6f  %7d", figures.time_s, row.package);
            put_die(row);
            append(text_, "  %-10s %14s %10s", common::visible(row.domain).c_str(),
                   fixed_or(row.joules, 6, "n/a").c_str(), fixed_or(row.watts, 3, "n/a").c_str());
            put_share(row);
            text_ += '\n';
        }
        // Written at once, not held for the summary, so that rows can be followed while the
        // command runs.
        put(out_, text_);
    }

    // The summary, the notes and the end are one write, at the end.
    void summary(const SummaryFigures& figures, const std::vector<Row>& rows) override
    {
        const bool repeated = heading_.repeated;
        // Kept for end(), which prints the elapsed time below the notes and is given no figures of
        // its own.
        figures_ = figures;
        append(text_, "\n Energy of %s (%s", common::shell_line(heading_.command).c_str(),
               heading_.interface.c_str());
        if (repeated)
            append(text_, ", %d run%s", figures.runs, figures.runs == 1 ? "" : "s");
        append(text_, "):\n\n");
        append(text_, " %7s", "package");
        if (heading_.dies)
            append(text_, "  %3s", "die");
        // The deviation's heading is 16 wide to match the rows: "   +- " takes 6 characters and
        // the number 10.
        if (repeated)
            append(text_, "  %-10s %14s%16s %10s", "domain", "joules", "+- stddev", "watts");
        else
            append(text_, "  %-10s %14s %10s", "domain", "joules", "watts");
        put_share_heading();
        text_ += '\n';
        for (const Row& row : rows) {
            append(text_, " %7d", row.package);
            put_die(row);
            append(text_, "  %-10s", common::visible(row.domain).c_str());
            // fill() clears the joules exactly when it leaves an error, so there is a reason to
            // print here. The 16 blanks stand in for the deviation and keep the watts in their
            // column.
            if (!row.joules) {
                append(text_, " %14s%s %10s", "n/a", repeated ? "                " : "", "n/a");
                put_share(row);
                append(text_, "  (%s)\n", common::visible(row.error).c_str());
                continue;
            }
            append(text_, " %14.6f", *row.joules);
            if (repeated)
                append(text_, "   +- %10.6f", row.stddev.value_or(0.0));
            // Watts can be missing although the joules are known, as when no time elapsed.
            append(text_, " %10s", fixed_or(row.watts, 3, "n/a").c_str());
            put_share(row);
            text_ += '\n';
        }
    }

    void notes(const std::vector<std::string>& notes) override
    {
        for (const auto& note : notes)
            append(text_, "\n note: %s\n", common::visible(note).c_str());
    }

    // Must follow summary(), whose figures it prints, and notes(); this is where the text gathered
    // by both is written.
    void end() override
    {
        append(text_, "\n %14.6f seconds elapsed", figures_.elapsed_s);
        if (heading_.repeated)
            append(text_, "   +- %.6f", figures_.elapsed_s_stddev);
        append(text_, "\n\n");
        put(out_, text_);
    }

private:
    void put_share_heading()
    {
        if (heading_.share)
            append(text_, " %14s %7s", "share", "cpu%");
    }
    // The share's joules and the percent of the package's CPU time; "-"
    // for a domain that is not shared.
    void put_share(const Row& row)
    {
        if (!heading_.share)
            return;
        // fill() sets the CPU share for each shared domain it has share totals for, even when
        // nothing ran, so its absence means the domain is reported whole.
        if (!row.cpu_share) {
            append(text_, " %14s %7s", "-", "-");
            return;
        }
        // The two columns are independent: a counter that failed shows "n/a" for its joules beside
        // a real percentage. A share of 0.4567 prints as 45.7.
        append(text_, " %14s %7s", fixed_or(row.share_joules, 6, "n/a").c_str(),
               fixed(*row.cpu_share * 100.0, 1).c_str());
    }

    // The column exists once any channel has a die; a row that belongs to none (a negative die)
    // then gets "-" to hold its place.
    void put_die(const Row& row)
    {
        if (!heading_.dies)
            return;
        if (row.die >= 0)
            append(text_, "  %3d", row.die);
        else
            append(text_, "  %3s", "-");
    }

    std::FILE* out_;
    std::string text_; // what the next write holds
    Heading heading_;
    SummaryFigures figures_;
    bool header_done_ = false;
};

// Writes one header line and then a record per domain, either for every interval or for the
// summary, not both. A figure that is missing becomes an empty field with its separator kept, so
// all records have the same number of columns. Notes go to standard error, out of the data.
class CsvView final : public View {
public:
    explicit CsvView(std::FILE* out) : out_(out) {}

    void start(const Heading& heading) override
    {
        heading_ = heading;
        sep_ = heading.separator;
    }

    void interval(const IntervalFigures& figures, const std::vector<Row>& rows) override
    {
        const bool runs = heading_.repeated;
        // One header serves the intervals of all runs; the run column tells their rows apart.
        if (!header_done_) {
            if (runs)
                append(text_, "run%c", sep_);
            append(text_, "time_s%cpackage%c", sep_, sep_);
            if (heading_.dies)
                append(text_, "die%c", sep_);
            append(text_, "domain%cjoules%cwatts%celapsed_s", sep_, sep_, sep_);
            put_share_heading();
            text_ += '\n';
            header_done_ = true;
        }
        for (const Row& row : rows) {
            if (runs)
                append(text_, "%d%c", figures.run + 1, sep_);
            append(text_, "%.6f%c", figures.time_s, sep_);
            put_place(row);
            // The last field is this interval's own length, the span its watts were averaged over,
            // not the time stamp at the start of the record.
            append(text_, "%s%c%s%c%.6f", fixed_or(row.joules, 6, "").c_str(), sep_,
                   fixed_or(row.watts, 6, "").c_str(), sep_, figures.length_s);
            put_share(row);
            text_ += '\n';
        }
        put(out_, text_);
    }

    void summary(const SummaryFigures& figures, const std::vector<Row>& rows) override
    {
        // With -I the rows already cover the whole run, the last one its end.
        if (heading_.intervals)
            return;
        const bool repeated = heading_.repeated;
        append(text_, "package%c", sep_);
        if (heading_.dies)
            append(text_, "die%c", sep_);
        append(text_, "domain%cjoules%cwatts%celapsed_s", sep_, sep_, sep_);
        // The columns for repeated runs are added after elapsed_s, so those before it keep their
        // positions whether or not runs are repeated.
        if (repeated)
            append(text_, "%cruns%cjoules_stddev%celapsed_s_stddev", sep_, sep_, sep_);
        put_share_heading();
        text_ += '\n';
        for (const Row& row : rows) {
            put_place(row);
            append(text_, "%s%c%s%c%.6f", fixed_or(row.joules, 6, "").c_str(), sep_,
                   fixed_or(row.watts, 6, "").c_str(), sep_, figures.elapsed_s);
            if (repeated)
                append(text_, "%c%d%c%s%c%.6f", sep_, figures.runs, sep_, fixed_or(row.stddev, 6, "").c_str(),
                       sep_, figures.elapsed_s_stddev);
            put_share(row);
            text_ += '\n';
        }
        put(out_, text_);
    }

    // Beside the rows they would break: on standard error.
    void notes(const std::vector<std::string>& notes) override
    {
        // A buffer of its own, because `text_` belongs to the report's stream and this goes to
        // another one.
        std::string text;
        for (const auto& note : notes)
            append(text, "wattprobe-run: note: %s\n", common::visible(note).c_str());
        put(stderr, text);
    }

    // Each call before has already written its text, and CSV has no closing line.
    void end() override {}

private:
    // The share's columns last, where a reader of the columns before finds
    // them unmoved.
    void put_share_heading()
    {
        // Here the separator comes before each column, since the column in front ends without one;
        // put_place() does the opposite, as more fields always follow it.
        if (heading_.share)
            append(text_, "%cshare_joules%ccpu_share", sep_, sep_);
    }
    void put_share(const Row& row)
    {
        if (heading_.share)
            append(text_, "%c%s%c%s", sep_, fixed_or(row.share_joules, 6, "").c_str(), sep_,
                   fixed_or(row.cpu_share, 6, "").c_str());
    }

    // package, die (with dies) and domain, each followed by the separator.
    void put_place(const Row& row)
    {
        append(text_, "%d%c", row.package, sep_);
        if (heading_.dies) {
            if (row.die >= 0)
                append(text_, "%d", row.die);
            // Written even when the die is left empty, or the domain would slide into the die
            // column.
            text_ += sep_;
        }
        // Quoting comes last, so that it is decided on the text as it will be written.
        append(text_, "%s%c", field(common::visible(row.domain)).c_str(), sep_);
    }

    // Quoted when it holds the separator, a quote or a line break.
    std::string field(const std::string& text) const
    {
        // The separator tested is the one in use: with ';' a field "a;b" is quoted, while "a,b" is
        // left as it is.
        if (text.find_first_of(std::string{sep_, '"', '\r', '\n'}) == std::string::npos)
            return text;
        std::string quoted = "\"";
        for (const char c : text) {
            // A quote inside a quoted field is doubled: a"b is written as "a""b".
            if (c == '"')
                quoted += '"';
            quoted += c;
        }
        return quoted + '"';
    }

    std::FILE* out_;
    std::string text_; // what the next write holds
    Heading heading_;
    char sep_ = ',';
    bool header_done_ = false;
};

// The document nlohmann's dump(2) would give for the whole report, written
// member by member: the intervals one by one as they come, the summary
// after them. Nothing of a row is kept once it is written.
class JsonView final : public View {
public:
    explicit JsonView(std::FILE* out) : out_(out) {}

    // The command and interface come first, and with intervals the array is opened and left open.
    // Until summary() closes it, only interval() may write, as a member put out in between would
    // land inside the array.
    void start(const Heading& heading) override
    {
        heading_ = heading;
        member("command", Json(heading.command));
        member("interface", Json(heading.interface));
        if (heading.intervals) {
            std::fputs(",\n  \"intervals\": [", out_);
            intervals_open_ = true;
        }
    }

    // Entries go straight to the stream. The array has to be open already, which start() sees to
    // when the heading announces intervals.
    void interval(const IntervalFigures& figures, const std::vector<Row>& rows) override
    {
        Json entry;
        if (heading_.repeated)
            entry["run"] = figures.run + 1;
        entry["time_s"] = figures.time_s;
        entry["elapsed_s"] = figures.length_s;
        entry["packages"] = packages(rows, false);
        // The comma goes before each entry except the first, since it isn't known when one is
        // written whether another will follow. dump() indents only the lines after the first, so
        // the first line's four spaces are given here.
        std::fprintf(out_, "%s\n    %s", interval_rows_ == 0 ? "" : ",", dump(entry, 4).c_str());
        ++interval_rows_;
    }

    void summary(const SummaryFigures& figures, const std::vector<Row>& rows) override
    {
        if (intervals_open_) {
            // With no entries the bracket closes directly, giving "[]"; otherwise it goes on a
            // line of its own, beneath the entries.
            std::fputs(interval_rows_ == 0 ? "]" : "\n  ]", out_);
            intervals_open_ = false;
        }
        member("elapsed_s", Json(figures.elapsed_s));
        member("exit_status", Json(figures.status));
        if (heading_.repeated) {
            member("runs", Json(figures.runs));
            member("elapsed_s_stddev", Json(figures.elapsed_s_stddev));
        }
        member("packages", packages(rows, heading_.repeated));
    }

    void notes(const std::vector<std::string>& notes) override
    {
        // The member is left out altogether when there are no notes, rather than written as an
        // empty array.
        if (!notes.empty())
            member("notes", Json(notes));
    }

    // The opening brace came with the first member(), so at least one member has to precede this.
    void end() override { std::fputs("\n}\n", out_); }

private:
    // A value as it is dumped `depth` spaces in. Reasons come from the
    // kernel's files: odd bytes never make the document unreadable.
    static std::string dump(const Json& value, std::size_t depth)
    {
        const std::string text = value.dump(2, ' ', false, Json::error_handler_t::replace);
        std::string indented;
        indented.reserve(text.size());
        for (const char c : text) {
            indented += c;
            // Only line breaks of the layout are met here: one inside a string has been escaped by
            // the library and is no '\n' character any more.
            if (c == '\n')
                indented.append(depth, ' ');
        }
        return indented;
    }

    void member(const char* key, const Json& value)
    {
        // The first member opens the document, the later ones first end the line before them with
        // a comma.
        std::fprintf(out_, "%s  \"%s\": %s", members_ ? ",\n" : "{\n", key, dump(value, 2).c_str());
        members_ = true;
    }

    // Packages in ascending id, each with its domains.
    Json packages(const std::vector<Row>& rows, bool stddev) const
    {
        // An explicit array, so that no rows give [] and not null.
        Json list = Json::array();
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const Row& row = rows[i];
            // A new package begins where the id changes, which works only because the rows come
            // sorted by package: ids 0, 0, 1 make two objects, but 0, 1, 0 would list package 0
            // twice.
            if (i == 0 || row.package != rows[i - 1].package)
                list.push_back(Json{{"package", row.package}, {"domains", Json::array()}});
            Json domain{{"domain", row.domain}};
            // With dies reported, a domain that belongs to none carries null, so the key is there
            // for every domain.
            if (heading_.dies)
                domain["die"] = row.die >= 0 ? Json(row.die) : Json(nullptr);
            domain["joules"] = number_or_null(row.joules);
            domain["watts"] = number_or_null(row.watts);
            if (stddev)
                domain["joules_stddev"] = number_or_null(row.stddev);
            if (heading_.share) {
                domain["share_joules"] = number_or_null(row.share_joules);
                domain["cpu_share"] = number_or_null(row.cpu_share);
            }
            // Resets and errors appear only where there are some; a reader must treat a missing
            // key as none.
            if (row.resets > 0)
                domain["resets"] = row.resets;
            if (!row.error.empty())
                domain["error"] = row.error;
            list.back()["domains"].push_back(std::move(domain));
        }
        return list;
    }

    std::FILE* out_;
    Heading heading_;
    bool members_ = false;
    bool intervals_open_ = false;
    // Counts entries over all runs; interval() uses it to place commas and summary() to close the
    // array.
    std::size_t interval_rows_ = 0;
};

} // namespace

std::unique_ptr<View> text_view(std::FILE* out)
{
    return std::make_unique<TextView>(out);
}

std::unique_ptr<View> csv_view(std::FILE* out)
{
    return std::make_unique<CsvView>(out);
}

std::unique_ptr<View> json_view(std::FILE* out)
{
    return std::make_unique<JsonView>(out);
}

// Six decimals, for joules and watts alike.
double round_energy(double value)
{
    return round_to(value, 1e6);
}

// Nine decimals: times in seconds are kept to the nanosecond.
double round_time(double value)
{
    return round_to(value, 1e9);
}

// Joules and elapsed time become means over the runs, while resets and CPU times are summed. Each
// run's totals must hold joules and an error string for all `channels` channels; its resets and
// share may be shorter, and what they lack counts as nothing.
Summary summarise(const std::vector<RunResult>& runs, std::size_t channels)
{
    Summary summary;
    summary.runs = static_cast<int>(runs.size());
    summary.joules.assign(channels, 0.0);
    summary.joules_stddev.assign(channels, 0.0);
    summary.error.assign(channels, {});
    summary.resets.assign(channels, 0);
    // The means below divide by the number of runs, so with none the zeros set above are the
    // result.
    if (runs.empty())
        return summary;
    const auto n = static_cast<double>(runs.size());
    // The sample deviation, with n - 1 below: for 10, 12 and 14 the mean is 12, the squares add up
    // to 8, 8 / 2 is 4 and the result 2.
    const auto stddev = [&runs, n](auto value, double mean) {
        // One run has no spread, and n - 1 would be a division by zero.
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
            // The first run that failed gives the reason, and one failure is enough: fill() shows
            // no joules for a channel with an error, since a mean over the runs would include a
            // bad one.
            if (!r.totals.error[c].empty() && summary.error[c].empty())
                summary.error[c] = r.totals.error[c];
            summary.joules[c] += r.totals.joules[c] / n;
            if (c < r.totals.resets.size())
                summary.resets[c] += r.totals.resets[c];
        }
        summary.joules_stddev[c] = stddev([c](const RunResult& r) { return r.totals.joules[c]; }, summary.joules[c]);
    }
    // The share's joules as the energy's, the mean; its times summed, so that
    // the CPU share is of all runs' time together.
    summary.share.reset(channels);
    for (const RunResult& r : runs)
        for (std::size_t c = 0; c < channels && c < r.share.joules.size(); ++c) {
            summary.share.joules[c] += r.share.joules[c] / n;
            // Summing weighs each run by its CPU time. With 1 s of 2 s busy in one run and 1 s of
            // 8 s in another, the command has 2 of 10, or 0.2; the mean of the two shares would be
            // 0.3125.
            summary.share.cmd_ns[c] += r.share.cmd_ns[c];
            summary.share.busy_ns[c] += r.share.busy_ns[c];
        }
    return summary;
}

// Fixes what stays the same for the whole report: the heading, the view and the order of the rows.
// The channels are read here once for that order, and fill() later uses the stored indices, so the
// source's channel list must not change afterwards.
Reporter::Reporter(std::FILE* out, const Options& options, const Source& source) : out_(out), source_(source)
{
    const auto& channels = source.channels();
    heading_.command = options.command;
    heading_.interface = source.name();
    heading_.repeated = options.repeat_given;
    heading_.intervals = options.interval_ms > 0;
    // A single channel with a die is enough to give every row the die column.
    heading_.dies = std::any_of(channels.begin(), channels.end(), [](const Channel& c) { return c.die >= 0; });
    heading_.separator = options.separator;
    heading_.share = options.share;
    for (const FormatEntry& entry : kFormats)
        if (entry.format == options.format)
            view_ = entry.make(out);
    order_.resize(channels.size());
    std::iota(order_.begin(), order_.end(), std::size_t{0});
    // Stable, so the domains of a package stay in the source's order. Channels on packages 1, 0,
    // 1, 0 are reported in the order 1, 3, 0, 2. The JSON view relies on the packages being
    // together.
    std::stable_sort(order_.begin(), order_.end(),
                     [&channels](std::size_t a, std::size_t b) { return channels[a].package < channels[b].package; });
}

// Both interval() and finish() call this, so the heading is given once, before the first figures,
// whether or not there were any intervals.
void Reporter::start()
{
    if (started_)
        return;
    started_ = true;
    view_->start(heading_);
}

// Turns figures listed by channel into rows in report order, for an interval and for the summary
// alike. `stddev` and `share` may be null, and their fields then stay empty. The rows are reused
// between calls, so each field must be set or reset every time, or an old figure would show again.
void Reporter::fill(const std::vector<double>& joules, const std::vector<std::string>& error,
                    const std::vector<int>& resets, const std::vector<double>* stddev, double seconds,
                    const ShareTotals* share)
{
    const auto& channels = source_.channels();
    rows_.resize(order_.size());
    for (std::size_t i = 0; i < order_.size(); ++i) {
        const std::size_t c = order_[i];
        Row& row = rows_[i];
        row.package = channels[c].package;
        row.die = channels[c].die;
        row.domain = channels[c].name();
        row.shared = channels[c].shared();
        row.resets = c < resets.size() ? resets[c] : 0;
        // inf or NaN is no figure in any format: JSON would write null
        // without a reason, text and CSV "inf".
        row.error = error[c].empty() && !std::isfinite(joules[c]) ? kNotFinite : error[c];
        // An error and figures exclude each other: a row has either its joules or the reason there
        // are none.
        if (row.error.empty()) {
            row.joules = round_energy(joules[c]);
            row.watts = finite(watts(joules[c], seconds));
            row.stddev = stddev != nullptr ? finite(round_energy((*stddev)[c])) : std::nullopt;
        } else {
            row.joules.reset();
            row.watts.reset();
            row.stddev.reset();
        }
        row.share_joules.reset();
        row.cpu_share.reset();
        if (share != nullptr && row.shared && c < share->joules.size()) {
            // The share of the energy needs the energy itself; the CPU share below does not, and
            // is given even if the counter failed.
            if (row.joules)
                row.share_joules = finite(round_energy(share->joules[c]));
            if (const auto part = share->cpu_share(c))
                row.cpu_share = round_to(*part, 1e6);
            else
                row.cpu_share = 0.0; // nothing ran: none of it was the command's
        }
    }
}

void Reporter::interval(const IntervalRow& row)
{
    start();
    fill(row.totals.joules, row.totals.error, row.totals.resets, nullptr, row.length_s,
         heading_.share ? &row.share : nullptr);
    view_->interval({row.run, round_time(row.time_s), round_time(row.length_s)}, rows_);
    // Pushes the rows out of the stream's buffer, so that a pipe or file has them while the
    // command is still running.
    std::fflush(out_);
}

// The order of the view's calls matters: the JSON view closes its intervals in summary() and the
// document in end(), and the text view's end() prints figures summary() stored. Notes have to come
// between the two.
void Reporter::finish(const std::vector<RunResult>& runs, int status)
{
    start();
    const Summary summary = summarise(runs, source_.channels().size());
    fill(summary.joules, summary.error, summary.resets, heading_.repeated ? &summary.joules_stddev : nullptr,
         summary.elapsed_s, heading_.share ? &summary.share : nullptr);
    const SummaryFigures figures{summary.runs, status, round_time(summary.elapsed_s),
                                 round_time(summary.elapsed_s_stddev)};
    view_->summary(figures, rows_);
    // A copy, as the report adds its own notes after the source's.
    std::vector<std::string> notes = source_.notes();
    // The rows now hold the summary, so each note counts the resets of all runs together.
    for (const Row& row : rows_)
        if (row.resets > 0)
            notes.push_back(reset_note(row));
    if (heading_.share)
        if (const auto note = unshared_note(rows_))
            notes.push_back(*note);
    view_->notes(notes);
    view_->end();
    std::fflush(out_);
}

} // namespace run
