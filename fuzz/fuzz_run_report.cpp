// SPDX-License-Identifier: GPL-2.0-or-later
// wattprobe-run's command line and its report: run::parse_options over any
// words, then, for a command line that runs, run::Reporter writing the
// interval rows and the summary of made-up runs into memory, in the format
// the words chose. Input layout, cut at `|`:
//   piece 0   the words after "wattprobe-run", one a line
//   piece 1   the source's channels, one a line: the first byte is the
//             package, the rest the domain (raw bytes up to a NUL, as a
//             zone's name is);
//             a line starting with `!` is a note instead
//   piece 2   the figures (bytes past the end read as 0): the number of
//             runs and of interval rows, then for each run and each row its
//             times, status and every channel's joules, error flag and resets
//
// Checks: a command line that runs has a command (the words after the
// options), an interval and a repeat count within their ranges; JSON is one
// object that parses, with every channel in its packages and one entry per
// interval row; CSV records all have the header's number of fields.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/argv.h"
#include "fuzz/fuzz_support.h"
#include "run/measure.h"
#include "run/options.h"
#include "run/report.h"
#include "run/sources.h"

namespace {

constexpr std::size_t kMaxWords = 16;
constexpr std::size_t kMaxChannels = 8;
constexpr long kMaxIntervalMs = 24L * 3600 * 1000;
constexpr long kMaxRepeat = 1000000;

std::vector<std::string> lines_of(std::string_view text, std::size_t most)
{
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size() && lines.size() < most) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        lines.emplace_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

class FakeSource : public run::Source {
public:
    explicit FakeSource(const std::vector<std::string>& lines)
    {
        // A name read from a kernel file is a C string: it ends at a NUL.
        for (const auto& whole : lines) {
            const std::string line = whole.substr(0, whole.find('\0', 1));
            if (!line.empty() && line[0] == '!')
                notes_.push_back(line.substr(1));
            else if (!line.empty())
                channels_.push_back(run::Channel{static_cast<unsigned char>(line[0]), line.substr(1)});
        }
        if (channels_.empty())
            channels_.push_back(run::Channel{0, "package"});
        read_ok_.assign(channels_.size(), true);
    }
    const char* name() const override { return "powercap"; }
    void start() override {}
    void advance(run::Step&) override {}
};

// The figures, read a byte at a time; 0 past the end.
class Figures {
public:
    explicit Figures(std::string_view bytes) : bytes_(bytes) {}
    unsigned byte() { return at_ < bytes_.size() ? static_cast<unsigned char>(bytes_[at_++]) : 0U; }
    unsigned word() { return byte() | byte() << 8; }
    std::uint32_t quad() { return word() | static_cast<std::uint32_t>(word()) << 16; }

    run::Totals totals(std::size_t channels)
    {
        run::Totals t;
        t.reset(channels);
        for (std::size_t c = 0; c < channels; ++c) {
            t.joules[c] = quad() / 1000.0;
            const unsigned flags = byte();
            if ((flags & 1) != 0)
                t.error[c] = (flags & 2) != 0 ? "cannot read energy_uj: Input/output error" : "unreadable, \"odd\"";
            t.resets[c] = static_cast<int>(flags >> 5);
        }
        return t;
    }

private:
    std::string_view bytes_;
    std::size_t at_ = 0;
};

// Memory the report is written to.
struct Memory {
    char* data = nullptr;
    std::size_t size = 0;
    std::FILE* file = open_memstream(&data, &size);
    Memory() = default;
    Memory(const Memory&) = delete;
    Memory& operator=(const Memory&) = delete;
    std::string close()
    {
        std::fclose(file);
        file = nullptr;
        return std::string(data, size);
    }
    ~Memory()
    {
        if (file != nullptr)
            std::fclose(file);
        std::free(data);
    }
};

// The fields of each CSV record: separators outside quotes, a quote
// doubled inside them, records ended by a newline outside quotes.
std::vector<std::size_t> csv_fields(const std::string& text, char separator)
{
    std::vector<std::size_t> records;
    std::size_t fields = 1;
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"')
                ++i;
            else if (c == '"')
                quoted = false;
        } else if (c == '"') {
            quoted = true;
        } else if (c == separator) {
            ++fields;
        } else if (c == '\n') {
            records.push_back(fields);
            fields = 1;
        }
    }
    FUZZ_CHECK(!quoted, "CSV ends inside a quoted field:\n%s", text.c_str());
    return records;
}

void check_report(const run::Options& options, const std::string& text, std::size_t channels, std::size_t rows)
{
    switch (options.format) {
    case run::Format::json: {
        const auto report = nlohmann::json::parse(text, nullptr, false);
        FUZZ_CHECK(!report.is_discarded() && report.is_object(), "the JSON report does not parse:\n%s", text.c_str());
        const auto count_domains = [](const nlohmann::json& packages) {
            std::size_t n = 0;
            for (const auto& package : packages)
                n += package.at("domains").size();
            return n;
        };
        FUZZ_CHECK(report.contains("packages") && count_domains(report["packages"]) == channels,
                   "the JSON report lacks some of the %zu channels:\n%s", channels, text.c_str());
        if (rows > 0)
            FUZZ_CHECK(report.contains("intervals") && report["intervals"].size() == rows,
                       "the JSON report lacks some of the %zu interval rows:\n%s", rows, text.c_str());
        break;
    }
    case run::Format::csv: {
        const std::vector<std::size_t> records = csv_fields(text, options.separator);
        for (const std::size_t fields : records)
            FUZZ_CHECK(fields == records.front(), "a CSV record of %zu fields under a header of %zu:\n%s", fields,
                       records.front(), text.c_str());
        break;
    }
    case run::Format::text:
        FUZZ_CHECK(!text.empty(), "the text report is empty");
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto pieces = fuzz::split(data, size, '|', 3);
    const auto piece = [&pieces](std::size_t i) { return i < pieces.size() ? pieces[i] : std::string_view{}; };

    std::vector<std::string> words{"wattprobe-run"};
    for (auto& word : lines_of(piece(0), kMaxWords))
        words.push_back(word.substr(0, word.find('\0'))); // as an argv word ends
    std::vector<char*> argv = common::argv_of(words);

    run::Options options;
    const run::Parsed parsed = run::parse_options(static_cast<int>(words.size()), argv.data(), options);
    if (parsed != run::Parsed::run)
        return 0;
    FUZZ_CHECK(!options.command.empty() && options.command.size() < words.size(), "a run with %zu command words",
               options.command.size());
    for (std::size_t i = 0; i < options.command.size(); ++i)
        FUZZ_CHECK(options.command[i] == words[words.size() - options.command.size() + i],
                   "command word %zu is not among the last words given", i);
    FUZZ_CHECK(options.interval_ms >= 0 && options.interval_ms <= kMaxIntervalMs, "interval %ld ms",
               options.interval_ms);
    FUZZ_CHECK(options.repeat >= 1 && options.repeat <= kMaxRepeat && (options.repeat_given || options.repeat == 1),
               "repeat %ld (given %d)", options.repeat, options.repeat_given);
    // -o FILE, -oFILE, --output=FILE, --output FILE, or an abbreviation: some word ends in it.
    FUZZ_CHECK(options.output.empty() || std::any_of(words.begin() + 1, words.end(),
                                                     [&options](const std::string& w) {
                                                         return w.size() >= options.output.size() &&
                                                                w.compare(w.size() - options.output.size(),
                                                                          std::string::npos, options.output) == 0;
                                                     }),
               "output file '%s' named by no word", options.output.c_str());

    const FakeSource source(lines_of(piece(1), kMaxChannels * 2));
    const std::size_t channels = source.channels().size();
    Figures figures(piece(2));
    const unsigned counts = figures.byte();
    const long run_count = std::min<long>(1 + counts % 3, options.repeat);
    const std::size_t row_count = options.interval_ms > 0 ? counts / 3 % 5 : 0;

    std::vector<run::RunResult> runs;
    for (long r = 0; r < run_count; ++r) {
        run::RunResult result;
        const unsigned flags = figures.byte();
        result.launched = r == 0 || (flags & 1) == 0;
        result.launch_error = result.launched ? 0 : 2;
        result.status = result.launched ? static_cast<int>(figures.byte()) : 127;
        result.signalled = (flags & 2) != 0 && result.status > 128;
        result.elapsed_s = figures.word() / 100.0;
        result.totals = figures.totals(channels);
        runs.push_back(std::move(result));
    }

    Memory memory;
    FUZZ_CHECK(memory.file != nullptr, "open_memstream failed");
    {
        run::Reporter reporter(memory.file, options, source);
        double time_s = 0.0;
        for (std::size_t i = 0; i < row_count; ++i) {
            run::IntervalRow row;
            row.run = static_cast<int>(figures.byte() % static_cast<unsigned>(run_count));
            row.length_s = figures.word() / 1000.0;
            time_s += row.length_s;
            row.time_s = time_s;
            row.totals = figures.totals(channels);
            reporter.interval(row);
        }
        reporter.finish(runs);
    }
    check_report(options, memory.close(), channels, row_count);
    return 0;
}
