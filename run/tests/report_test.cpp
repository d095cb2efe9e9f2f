// SPDX-License-Identifier: GPL-2.0-or-later
// The report's views driven directly: dies as rows, counter resets, names
// and commands with control characters, rounded figures, and the JSON
// document written as the run goes.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "run/report.h"
#include "tests/support/runner.h"

namespace {

using Json = nlohmann::ordered_json;

// A source whose channels and notes are given: nothing is read.
class GivenSource final : public run::Source {
public:
    // The two members belong to the base class, so they are assigned in the body and not in an
    // initializer list. As start and advance do nothing, the figures in a report come from the
    // totals each test hands to the reporter.
    explicit GivenSource(std::vector<run::Channel> channels, std::vector<std::string> notes = {})
    {
        channels_ = std::move(channels);
        notes_ = std::move(notes);
    }
    // The name that shows in the text heading and as the JSON "interface".
    const char* name() const override { return "powercap"; }
    void start() override {}
    void advance(run::Step&) override {}
};

// Builds totals with one entry per channel, matched by position: joules[2] belongs to the source's
// third channel. An empty resets or error list keeps what reset set up; a list that is given
// replaces it whole, so it needs an entry for each channel.
run::Totals totals(std::vector<double> joules, std::vector<int> resets = {}, std::vector<std::string> error = {})
{
    run::Totals t;
    // The size has to be taken before the next line moves joules away.
    t.reset(joules.size());
    t.joules = std::move(joules);
    if (!resets.empty())
        t.resets = std::move(resets);
    if (!error.empty())
        t.error = std::move(error);
    return t;
}

// A run that was launched and ended with the given exit status, 0 unless a test says otherwise.
run::RunResult ran(run::Totals t, double elapsed_s, int status = 0)
{
    run::RunResult r;
    r.launched = true;
    r.status = status;
    r.elapsed_s = elapsed_s;
    r.totals = std::move(t);
    return r;
}

struct Written {
    std::string out; // the report
    std::string err; // standard error meanwhile (CSV's notes)
};

// What `use` makes the reporter write, to memory, and to standard error.
Written write(const run::Options& options, const run::Source& source,
              const std::function<void(run::Reporter&)>& use)
{
    // Each call has its own streams and its own reporter, so nothing carries over from one format
    // to the next within a test.
    Written written;
    char* buffer = nullptr;
    std::size_t size = 0;
    // The buffer and its size are only up to date after a flush or a close of the stream, so they
    // are read after the fclose below.
    std::FILE* out = ::open_memstream(&buffer, &size);
    std::FILE* err = std::tmpfile();
    // The ASSERT macros work only in functions that return void, so a failed setup ends the
    // program instead.
    if (out == nullptr || err == nullptr)
        std::abort();
    // Text already waiting in stderr is pushed out first; otherwise it would land in the capture
    // and be taken for the reporter's.
    std::fflush(stderr);
    // Descriptor 2 itself is redirected, so whatever is written to standard error in the block
    // below goes to the temporary file. The copy kept here is what brings the real one back.
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(::fileno(err), STDERR_FILENO);
    {
        // The block ends the reporter's life while both captures are still in place, so anything
        // written on its destruction is caught as well.
        run::Reporter reporter(out, options, source);
        use(reporter);
    }
    // The same flush in the other direction: text still held by stderr must reach the temporary
    // file before the descriptor is switched back.
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::fclose(out);
    written.out.assign(buffer, size);
    // open_memstream allocates the buffer with malloc and leaves it to the caller to free, after
    // the stream is closed.
    std::free(buffer);
    // Read before the fclose, since a file from tmpfile is deleted when it is closed.
    written.err = test_kit::read_all(err);
    std::fclose(err);
    return written;
}

// The other options keep their defaults; a test that needs an interval, repeats, sharing or a
// separator sets them on the result.
run::Options with(std::vector<std::string> command, run::Format format = run::Format::text)
{
    run::Options options;
    options.command = std::move(command);
    options.format = format;
    return options;
}

// The fields are package, domain and die. Die -1 means the domain belongs to no single die: it is
// written as - in text, as an empty field in CSV and as null in JSON.
const std::vector<run::Channel> kDies{{0, "package", 0}, {0, "package", 1}, {0, "dram", -1}, {1, "package", 0}};

TEST(Dies, EachDieIsItsOwnRowInEveryFormat)
{
    const GivenSource source(kDies);
    // The four joules go to the four channels in order. Over 2 s, package 0 die 0 has 1.5 J / 2 s
    // = 0.75 W.
    const auto finish = [](run::Reporter& r) { r.finish({ran(totals({1.5, 2.5, 0.5, 3.0}), 2.0)}); };
    EXPECT_EQ(write(with({"true"}), source, finish).out, "\n"
                                                         " Energy of true (powercap):\n"
                                                         "\n"
                                                         " package  die  domain             joules      watts\n"
                                                         "       0    0  package          1.500000      0.750\n"
                                                         "       0    1  package          2.500000      1.250\n"
                                                         "       0    -  dram             0.500000      0.250\n"
                                                         "       1    0  package          3.000000      1.500\n"
                                                         "\n"
                                                         "       2.000000 seconds elapsed\n"
                                                         "\n");
    EXPECT_EQ(write(with({"true"}, run::Format::csv), source, finish).out,
              "package,die,domain,joules,watts,elapsed_s\n"
              "0,0,package,1.500000,0.750000,2.000000\n"
              "0,1,package,2.500000,1.250000,2.000000\n"
              "0,,dram,0.500000,0.250000,2.000000\n"
              "1,0,package,3.000000,1.500000,2.000000\n");
    // JSON groups the channels by package, so the first package holds three of the four and the
    // fourth is under packages[1].
    const Json report = Json::parse(write(with({"true"}, run::Format::json), source, finish).out);
    EXPECT_EQ(report["packages"][0]["domains"],
              Json::parse(R"([{"domain": "package", "die": 0, "joules": 1.5, "watts": 0.75},
                              {"domain": "package", "die": 1, "joules": 2.5, "watts": 1.25},
                              {"domain": "dram", "die": null, "joules": 0.5, "watts": 0.25}])"));

    // Interval rows carry the die too.
    run::Options csv = with({"true"}, run::Format::csv);
    csv.interval_ms = 1000;
    const Written rows = write(csv, source, [](run::Reporter& r) {
        // The first member is the run, counted from 0, and the second is the time written as
        // time_s. There is no run column here, as no repeat was asked for.
        r.interval({0, 1.0, 1.0, totals({1.0, 2.0, 0.25, 0.0})});
        r.finish({ran(totals({1.0, 2.0, 0.25, 0.0}), 1.0)});
    });
    // Four rows and no more: with intervals, finish adds no rows to the CSV. The channel that used
    // 0 J still has its row.
    EXPECT_EQ(rows.out, "time_s,package,die,domain,joules,watts,elapsed_s\n"
                        "1.000000,0,0,package,1.000000,1.000000,1.000000\n"
                        "1.000000,0,1,package,2.000000,2.000000,1.000000\n"
                        "1.000000,0,,dram,0.250000,0.250000,1.000000\n"
                        "1.000000,1,0,package,0.000000,0.000000,1.000000\n");
}

TEST(Resets, EachDomainsResetsAreNotedAndCountedInJson)
{
    const GivenSource source({{0, "package"}, {0, "dram"}, {1, "package"}, {1, "cores"}},
                             {"a note of the source"});
    // One reset count per channel: 1, 0, 2 and 5 cover the wordings once, twice and N times, and
    // the 0 has to give no note at all.
    const auto finish = [](run::Reporter& r) { r.finish({ran(totals({1.0, 2.0, 3.0, 4.0}, {1, 0, 2, 5}), 1.0)}); };
    const Written text = write(with({"true"}), source, finish);
    // One unbroken string is searched for, so the order is checked too: the source's own note
    // first, then the resets in channel order, then the elapsed time.
    EXPECT_NE(text.out.find("\n note: a note of the source\n"
                            "\n note: package 0 package: the counter was reset once; that interval is not counted\n"
                            "\n note: package 1 package: the counter was reset twice; those intervals are not counted\n"
                            "\n note: package 1 cores: the counter was reset 5 times; those intervals are not counted\n"
                            "\n       1.000000 seconds elapsed\n"),
              std::string::npos)
        << text.out;
    const Written csv = write(with({"true"}, run::Format::csv), source, finish);
    // In CSV the notes go to standard error, so the report holds nothing but the header and rows.
    EXPECT_EQ(csv.err, "wattprobe-run: note: a note of the source\n"
                       "wattprobe-run: note: package 0 package: the counter was reset once; that interval is not "
                       "counted\n"
                       "wattprobe-run: note: package 1 package: the counter was reset twice; those intervals are not "
                       "counted\n"
                       "wattprobe-run: note: package 1 cores: the counter was reset 5 times; those intervals are not "
                       "counted\n");
    const Json report = Json::parse(write(with({"true"}, run::Format::json), source, finish).out);
    const Json& p0 = report["packages"][0]["domains"];
    const Json& p1 = report["packages"][1]["domains"];
    EXPECT_EQ(p0[0]["resets"], 1);
    // Asked with contains because p0 is const: indexing a const object with a key it lacks is
    // undefined in this JSON library.
    EXPECT_FALSE(p0[1].contains("resets")) << "none on a domain that was not reset";
    EXPECT_EQ(p1[0]["resets"], 2);
    EXPECT_EQ(p1[1]["resets"], 5);
    // One note from the source and three from the channels that were reset.
    EXPECT_EQ(report["notes"].size(), 4u);

    // Over -r the resets of every run add up; a die is named.
    run::Options repeated = with({"true"}, run::Format::json);
    repeated.repeat = 2;
    // Set apart from the count because -r 1 also changes the report, so the count alone cannot
    // tell it from a run without -r.
    repeated.repeat_given = true;
    const GivenSource die_source({{0, "package", 1}});
    const Json twice = Json::parse(write(repeated, die_source, [](run::Reporter& r) {
                                       r.finish({ran(totals({1.0}, {1}), 1.0), ran(totals({1.0}, {1}), 1.0)});
                                   }).out);
    // One reset in each of the two runs gives 1 + 1 = 2, and the note says twice, as it would for
    // two resets in one run.
    EXPECT_EQ(twice["packages"][0]["domains"][0]["resets"], 2);
    EXPECT_EQ(twice["notes"],
              Json::array({"package 0 die 1 package: the counter was reset twice; those intervals are not counted"}));
}

// -r 1: one run has no spread. Its deviations are 0, in every format, not
// the 0/0 of a sample deviation over one value.
TEST(Repeat, OneRunHasNoSpreadInEveryFormat)
{
    const GivenSource source({{0, "package"}, {0, "dram"}});
    const auto finish = [](run::Reporter& r) { r.finish({ran(totals({2.0, 0.5}), 4.0)}); };
    // Options for an explicit -r 1. With repeat_given set, even a single run gets the deviation
    // columns and the "1 run" in the heading.
    const auto once = [](run::Format format) {
        run::Options options = with({"true"}, format);
        options.repeat = 1;
        options.repeat_given = true;
        return options;
    };
    // The watts follow from the 4 s run: 2 J / 4 s = 0.5 W and 0.5 J / 4 s = 0.125 W.
    EXPECT_EQ(write(once(run::Format::text), source, finish).out,
              "\n"
              " Energy of true (powercap, 1 run):\n"
              "\n"
              " package  domain             joules       +- stddev      watts\n"
              "       0  package          2.000000   +-   0.000000      0.500\n"
              "       0  dram             0.500000   +-   0.000000      0.125\n"
              "\n"
              "       4.000000 seconds elapsed   +- 0.000000\n"
              "\n");
    EXPECT_EQ(write(once(run::Format::csv), source, finish).out,
              "package,domain,joules,watts,elapsed_s,runs,joules_stddev,elapsed_s_stddev\n"
              "0,package,2.000000,0.500000,4.000000,1,0.000000,0.000000\n"
              "0,dram,0.500000,0.125000,4.000000,1,0.000000,0.000000\n");
    const Json report = Json::parse(write(once(run::Format::json), source, finish).out);
    EXPECT_EQ(report["runs"], 1);
    // A NaN would fail here, as it equals nothing and JSON writes it as null.
    EXPECT_EQ(report["elapsed_s_stddev"], 0.0) << report.dump(2);
    for (const Json& domain : report["packages"][0]["domains"])
        EXPECT_EQ(domain["joules_stddev"], 0.0) << domain.dump();
}

// With --share, the domains reported whole are named once in the note,
// however many packages have them.
TEST(Share, TheNoteNamesEachWholeDomainOnce)
{
    struct Case {
        std::vector<run::Channel> channels;
        std::string note;
    };
    // In the second case five channels are reported whole but only two names are in the note, in
    // the order they first appear: gpu, then dram. In the third, package and cores are both
    // shared, so there is nothing to say.
    const Case cases[] = {
        {{{0, "package"}, {0, "dram"}, {1, "package"}, {1, "dram"}},
         "dram is not shared: CPU time does not drive it, so it is reported whole"},
        {{{0, "package"}, {0, "gpu"}, {0, "dram"}, {1, "package"}, {1, "dram"}, {2, "gpu"}, {2, "dram"}},
         "gpu and dram are not shared: CPU time does not drive them, so they are reported whole"},
        {{{0, "package"}, {0, "cores"}, {1, "package"}, {1, "cores"}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.note);
        const GivenSource source(c.channels);
        run::Options options = with({"true"}, run::Format::json);
        options.share = true;
        const Json report = Json::parse(write(options, source, [&c](run::Reporter& r) {
                                            // The round brackets matter: they make one 1.0 for
                                            // each channel, where braces would make a list of two
                                            // numbers.
                                            r.finish({ran(totals(std::vector<double>(c.channels.size(), 1.0)), 1.0)});
                                        }).out);
        // With no note the member is left out altogether, not written as an empty array.
        if (c.note.empty())
            EXPECT_FALSE(report.contains("notes")) << report.dump(2);
        else
            EXPECT_EQ(report["notes"], Json::array({c.note})) << report.dump(2);
    }
}

TEST(Names, TheHeadingIsOneShellLineAndControlCharactersAreEscaped)
{
    const GivenSource plain({{0, "package"}});
    const auto finish = [](run::Reporter& r) { r.finish({ran(totals({1.0}), 1.0, 7)}); };
    // The expected text is exactly 40 characters long, so the comparison covers the heading and
    // the blank line after it and leaves out the table.
    EXPECT_EQ(write(with({"sh", "-c", "exit 7"}), plain, finish).out.substr(0, 40),
              "\n Energy of sh -c 'exit 7' (powercap):\n\n");
    // ESC ] 0 ; up to BEL is the sequence that sets a terminal's title. Printed raw it would act
    // on the reader's terminal, so the word is spelled in the shell's $'...' quoting, which can
    // still be pasted back as a command.
    EXPECT_EQ(write(with({"printf", "\x1b]0;pwned\a"}), plain, finish).out.substr(0, 48),
              "\n Energy of printf $'\\e]0;pwned\\a' (powercap):\n\n");

    // ESC [ 2 J clears a terminal's screen. It is put both in a channel's name and in a note, as
    // the two are printed in different places.
    const GivenSource odd({{0, "zone\x1b[2J"}}, {"zone\x1b[2J is odd"});
    const Written text = write(with({"true"}), odd, finish);
    EXPECT_EQ(text.out.find('\x1b'), std::string::npos) << text.out;
    // The column is padded by the escaped length: zone\e[2J is 9 characters and gets 8 spaces,
    // where package has 7 and gets 10.
    EXPECT_NE(text.out.find("       0  zone\\e[2J        1.000000      1.000\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("\n note: zone\\e[2J is odd\n"), std::string::npos) << text.out;
    const Written csv = write(with({"true"}, run::Format::csv), odd, finish);
    EXPECT_EQ(csv.out, "package,domain,joules,watts,elapsed_s\n0,zone\\e[2J,1.000000,1.000000,1.000000\n");
    EXPECT_EQ(csv.err, "wattprobe-run: note: zone\\e[2J is odd\n");

    // JSON keeps the words and names as given; bytes that are not UTF-8
    // become U+FFFD.
    const Json report =
        Json::parse(write(with({"printf", "\x1b", "caf\xc3\xa9", "\xff"}, run::Format::json), odd, finish).out);
    // The two bytes after caf are valid UTF-8 and stay as they are; 0xff cannot occur in UTF-8 and
    // becomes the three bytes of U+FFFD. The escape character survives because JSON can write it
    // as an escape and parsing turns it back.
    EXPECT_EQ(report["command"], Json::array({"printf", "\x1b", "caf\xc3\xa9", "\xef\xbf\xbd"}));
    EXPECT_EQ(report["packages"][0]["domains"][0]["domain"], "zone\x1b[2J");
}

TEST(Rounding, FiguresAreRoundedBeforeTheyAreWrittenInEveryFormat)
{
    const GivenSource source({{0, "package"}});
    // 0.1 + 0.2 J is 0.30000000000000004 in binary; the mean of three
    // 0.1 s runs 0.09999999999999999 s.
    const double noisy = 0.1 + 0.2;
    const double third = 0.1 / 3.0;
    run::Options json = with({"true"}, run::Format::json);
    json.repeat = 3;
    json.repeat_given = true;
    json.interval_ms = 100;
    const auto use = [&](run::Reporter& r) {
        // The interval row gets the same noisy value as its time and its joules, so both kinds of
        // figure are checked there as well as in the summary.
        r.interval({0, 0.1 + 0.2, 0.1 + 0.2, totals({noisy})});
        r.finish({ran(totals({noisy}), 0.1), ran(totals({noisy}), 0.1), ran(totals({noisy}), 0.1)});
    };
    const std::string text = write(json, source, use).out;
    // The JSON writer prints as many digits as a double needs, so 0.30000000000000004 would show a
    // long run of zeros, and a value just below its target a run of nines. Searching the raw text
    // catches this in every member at once.
    EXPECT_EQ(text.find("0000000"), std::string::npos) << text;
    EXPECT_EQ(text.find("9999999"), std::string::npos) << text;
    const Json report = Json::parse(text);
    // Exact comparison works here: a rounded figure has to be the same double as the literal 0.1,
    // not merely close to it.
    EXPECT_EQ(report["elapsed_s"].get<double>(), 0.1);
    EXPECT_EQ(report["intervals"][0]["time_s"].get<double>(), 0.3);
    const Json& domain = report["packages"][0]["domains"][0];
    EXPECT_EQ(domain["joules"].get<double>(), 0.3);
    // 0.3 J over 0.1 s. The quotient of the unrounded values may carry noise of its own, so watts
    // need rounding too.
    EXPECT_EQ(domain["watts"].get<double>(), 3.0);
    EXPECT_EQ(domain["joules_stddev"].get<double>(), 0.0);
    // Figures keep six decimals: 2.0000004999 is less than half a millionth above 2, so it goes
    // down to 2.0.
    EXPECT_EQ(run::round_energy(2.0000004999), 2.0);
    EXPECT_EQ(run::round_energy(-1e-9), 0.0);
    // Negative zero compares equal to zero, so the line above would let it pass; only the sign bit
    // tells them apart. In a report it would show as -0.0.
    EXPECT_FALSE(std::signbit(run::round_energy(-1e-9))) << "never -0";
    EXPECT_EQ(run::round_time(third * 3.0), 0.1);
}

// The document is written as it goes: each interval row is out before the
// next comes, the summary after them, and the whole is what one dump of it
// would print.
TEST(JsonStream, IntervalsAreWrittenAsTheyComeAndTheDocumentIsOnePrettyObject)
{
    const GivenSource source({{0, "package"}, {0, "dram"}, {1, "package"}}, {"a note"});
    run::Options options = with({"make", "-j8"}, run::Format::json);
    options.interval_ms = 500;
    // What the stream held after each interval row, to be compared with the finished document.
    std::vector<std::string> after_each;
    char* buffer = nullptr;
    std::size_t size = 0;
    // The stream is opened here and not through write, because the test has to look at the output
    // while the reporter is still at work.
    std::FILE* out = ::open_memstream(&buffer, &size);
    ASSERT_NE(out, nullptr);
    {
        run::Reporter reporter(out, options, source);
        for (int i = 1; i <= 3; ++i) {
            reporter.interval({0, 0.5 * i, 0.5, totals({1.0 * i, 0.5, 2.0})});
            // The buffer and size change only when the stream is flushed, so a row the reporter
            // had kept back would be missing from this copy. The buffer may also move as it grows,
            // so the text is copied and no pointer into it is kept.
            after_each.emplace_back(buffer, size); // flushed by the row
        }
        reporter.finish({ran(totals({6.0, 1.5, 6.0}), 1.5)});
    }
    std::fclose(out);
    const std::string document(buffer, size);
    std::free(buffer);
    for (std::size_t i = 0; i < after_each.size(); ++i) {
        SCOPED_TRACE(i);
        // to_string gives 0.500000, 1.000000 and 1.500000; the first three characters are the 0.5,
        // 1.0 and 1.5 that JSON writes.
        EXPECT_NE(after_each[i].find("\"time_s\": " + std::to_string(0.5 * static_cast<double>(i + 1)).substr(0, 3)),
                  std::string::npos)
            << after_each[i];
        // Each snapshot has to be the beginning of the final document, so text once written is not
        // taken back or altered.
        EXPECT_EQ(document.compare(0, after_each[i].size(), after_each[i]), 0) << "written, then changed";
    }
    const Json report = Json::parse(document);
    // Parsing keeps the members in their order, so printing the parsed object again gives the same
    // bytes only if the streamed indentation, commas and order match those of a single dump.
    EXPECT_EQ(document, report.dump(2) + "\n");
    std::vector<std::string> keys;
    for (const auto& [key, value] : report.items())
        keys.push_back(key);
    // The intervals come before elapsed_s and exit_status because those are known only when the
    // run has ended, after the rows are out.
    EXPECT_EQ(keys, (std::vector<std::string>{"command", "interface", "intervals", "elapsed_s", "exit_status",
                                              "packages", "notes"}));
    EXPECT_EQ(report["intervals"].size(), 3u);
    // The third row was given 1.0 * 3 = 3 J for the first channel.
    EXPECT_EQ(report["intervals"][2]["packages"][0]["domains"][0]["joules"], 3.0);

    // -I with no row yet (a command that ended at once): an empty array.
    const Json empty = Json::parse(write(options, source, [](run::Reporter& r) {
                                       r.finish({ran(totals({0.0, 0.0, 0.0}), 0.0)});
                                   }).out);
    EXPECT_EQ(empty["intervals"], Json::array());
}

// Without intervals the document is the one dump of the whole object, and
// its members keep their order.
TEST(JsonStream, WithoutIntervalsTheSummaryKeepsItsPlace)
{
    const GivenSource source({{0, "package"}, {0, "dram"}});
    run::Options options = with({"true"}, run::Format::json);
    options.repeat = 2;
    options.repeat_given = true;
    const std::string document = write(options, source, [](run::Reporter& r) {
                                     // The second channel fails in both runs. Its joules are
                                     // passed as 0.0, yet the report must show null with the
                                     // error, as a zero would read as a measurement.
                                     r.finish({ran(totals({1.0, 0.0}, {}, {"", "Permission denied"}), 1.0),
                                               ran(totals({3.0, 0.0}, {}, {"", "Permission denied"}), 1.0)});
                                 }).out;
    const Json report = Json::parse(document);
    EXPECT_EQ(document, report.dump(2) + "\n");
    // The mean of 1 J and 3 J is 2 J, and the sample deviation is sqrt((1 + 1) / (2 - 1)) =
    // 1.414214. Both runs took 1 s, so the elapsed deviation is 0. The comparison covers the order
    // of members too, as this JSON type keeps it.
    EXPECT_EQ(report, Json::parse(R"({"command": ["true"], "interface": "powercap", "elapsed_s": 1.0,
        "exit_status": 0, "runs": 2, "elapsed_s_stddev": 0.0, "packages": [{"package": 0, "domains": [
        {"domain": "package", "joules": 2.0, "watts": 2.0, "joules_stddev": 1.414214},
        {"domain": "dram", "joules": null, "watts": null, "joules_stddev": null, "error": "Permission denied"}]}]})"));
}

TEST(Separator, CsvTakesTheSeparatorAndQuotesAFieldThatHoldsIt)
{
    const GivenSource source({{0, "package"}, {0, "odd;zone"}});
    run::Options options = with({"true"}, run::Format::csv);
    options.separator = ';';
    // Only the field that holds the separator is quoted. A bare odd;zone would split into two
    // fields and shift the rest of its row.
    EXPECT_EQ(write(options, source, [](run::Reporter& r) { r.finish({ran(totals({1.0, 2.0}), 1.0)}); }).out,
              "package;domain;joules;watts;elapsed_s\n"
              "0;package;1.000000;1.000000;1.000000\n"
              "0;\"odd;zone\";2.000000;2.000000;1.000000\n");
    // The same name needs no quotes now, since a semicolon is an ordinary character between tabs.
    options.separator = '\t';
    options.interval_ms = 1000;
    options.repeat = 2;
    options.repeat_given = true;
    // The run is passed as 1 and written as 2, since people count from 1. The rows have no
    // deviation columns despite the repeat, as an interval belongs to one run.
    EXPECT_EQ(write(options, source, [](run::Reporter& r) { r.interval({1, 1.0, 1.0, totals({1.0, 2.0})}); }).out,
              "run\ttime_s\tpackage\tdomain\tjoules\twatts\telapsed_s\n"
              "2\t1.000000\t0\tpackage\t1.000000\t1.000000\t1.000000\n"
              "2\t1.000000\t0\todd;zone\t2.000000\t2.000000\t1.000000\n");
}

} // namespace

namespace {

// Every write call a stream makes, as a reader of a pipe or `tail -f`
// would see them come; unbuffered, as standard error is.
struct Writes {
    std::vector<std::string> calls;
    std::FILE* stream = nullptr;

    Writes()
    {
        cookie_io_functions_t io{};
        // The hook has to be a plain function pointer, so the lambda captures nothing and finds
        // its object through the cookie.
        io.write = [](void* cookie, const char* buf, std::size_t size) -> ssize_t {
            static_cast<Writes*>(cookie)->calls.emplace_back(buf, size);
            // Reporting the full size tells the C library that everything was taken; a smaller
            // count would be handled as a short write or an error.
            return static_cast<ssize_t>(size);
        };
        // The stream keeps the address of this object, so a copy would have a stream that still
        // records into the first one, and both would close it. Copying is therefore deleted.
        stream = ::fopencookie(this, "w", io);
        if (stream == nullptr)
            std::abort();
        // Without a buffer the library cannot join several small writes into one, so a reporter
        // that wrote a row in pieces would show up as several calls. It has to be set before the
        // first output.
        std::setvbuf(stream, nullptr, _IONBF, 0);
    }
    Writes(const Writes&) = delete;
    Writes& operator=(const Writes&) = delete;
    // Closing in the destructor's body means calls still exists if the stream has anything left to
    // write.
    ~Writes() { std::fclose(stream); }
};

// Counts the newlines, so text after the last one is not counted as a line.
std::size_t lines_in(const std::string& text)
{
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Text and CSV write each interval's rows in one call as they come, and
// the summary in one: no row is ever seen half written.
TEST(Writes, EachIntervalAndTheSummaryIsOneWrite)
{
    // Four channels, so each interval has four rows.
    const GivenSource source({{0, "package", 0}, {0, "package", 1}, {0, "dram"}, {1, "package", 0}}, {"a note"});
    struct Case {
        run::Format format;
        bool share;
        bool intervals;
        std::size_t header_lines; // before the first interval's rows
        std::size_t summary_writes;
    };
    // Text keeps its summary after the intervals, while CSV with intervals has none, so finish has
    // nothing to write to the report there.
    const Case cases[] = {
        {run::Format::text, false, true, 1, 1},
        {run::Format::text, true, true, 1, 1},
        {run::Format::text, false, false, 0, 1},
        {run::Format::csv, false, true, 1, 0}, // with -I the rows are the whole CSV report
        {run::Format::csv, true, false, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.format == run::Format::text ? "text" : "csv") + (c.share ? ", --share" : "") +
                     (c.intervals ? ", -I" : ""));
        run::Options options = with({"make", "-j8"}, c.format);
        options.share = c.share;
        options.interval_ms = c.intervals ? 500 : 0;
        options.repeat = 2;
        options.repeat_given = true;
        // Declared before the reporter and outside its block, so the stream outlives the reporter
        // that writes to it.
        Writes writes;
        std::fflush(stderr); // CSV's notes go there, one write too
        {
            run::Reporter reporter(writes.stream, options, source);
            for (int i = 1; c.intervals && i <= 3; ++i) {
                // The run goes 1, 0, 1, so a change of run between rows is covered; the header is
                // still expected only once.
                reporter.interval({i % 2, 0.5 * i, 0.5, totals({1.0 * i, 0.5, 2.0, 3.0})});
                // Counting right after the call shows that the rows are not held back for a later
                // write. It is an ASSERT because back() on an empty list is undefined.
                ASSERT_EQ(writes.calls.size(), static_cast<std::size_t>(i)) << "interval " << i;
                const std::string& call = writes.calls.back();
                // Four rows, and for the first interval the header as well, which has to share
                // their write: 4 + 1 = 5 lines.
                EXPECT_EQ(lines_in(call), 4 + (i == 1 ? c.header_lines : 0)) << call;
                EXPECT_EQ(call.back(), '\n') << call;
            }
            // The interval writes are subtracted, so only those made by finish are compared.
            const std::size_t before = writes.calls.size();
            reporter.finish({ran(totals({6.0, 1.5, 6.0, 9.0}), 1.5), ran(totals({6.0, 1.5, 6.0, 9.0}), 1.5)});
            EXPECT_EQ(writes.calls.size() - before, c.summary_writes);
        }
        // Checked after the reporter is gone, so a write made on its destruction is included.
        for (const std::string& call : writes.calls)
            EXPECT_EQ(call.back(), '\n') << "a write that ends inside a line: " << call;
    }
}

// A figure that is no finite number (a counter's absurd unit) has no
// figure in any format, and says why.
TEST(Figures, InfinityAndNanAreNoFigureWithTheReason)
{
    const GivenSource source({{0, "package"}, {0, "dram"}, {1, "package"}});
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Infinity and NaN are separate cases for a test of finiteness, so each has its own channel.
    // The third is an ordinary value that must come through untouched.
    const auto use = [&](run::Reporter& r) { r.finish({ran(totals({inf, nan, 2.0}), 1.0)}); };
    const std::string reason = "the counter gave no finite number of joules";

    const Json report = Json::parse(write(with({"true"}, run::Format::json), source, use).out);
    for (const char* domain : {"package", "dram"}) {
        SCOPED_TRACE(domain);
        // Points into report, which outlives it. It stays null if the domain is missing, and the
        // ASSERT below then stops the test before it is used.
        const Json* found = nullptr;
        for (const Json& d : report["packages"][0]["domains"])
            if (d["domain"] == domain)
                found = &d;
        ASSERT_NE(found, nullptr) << report.dump(2);
        // JSON has no way to write infinity or NaN, so the figure becomes null and the reason goes
        // into the error member.
        EXPECT_TRUE((*found)["joules"].is_null());
        EXPECT_TRUE((*found)["watts"].is_null());
        EXPECT_EQ((*found)["error"], reason);
    }
    EXPECT_EQ(report["packages"][1]["domains"][0]["joules"], 2.0);

    const std::string csv = write(with({"true"}, run::Format::csv), source, use).out;
    // The rows stay, with both figures empty, so each channel still has its line and the elapsed
    // time its column.
    EXPECT_EQ(csv, "package,domain,joules,watts,elapsed_s\n"
                   "0,package,,,1.000000\n"
                   "0,dram,,,1.000000\n"
                   "1,package,2.000000,2.000000,1.000000\n");
    const std::string text = write(with({"true"}), source, use).out;
    // The reason's own words contain neither inf nor nan, so a match could only come from a
    // printed figure.
    EXPECT_EQ(text.find("inf"), std::string::npos) << text;
    EXPECT_EQ(text.find("nan"), std::string::npos) << text;
    EXPECT_NE(text.find("(" + reason + ")"), std::string::npos) << text;
}

} // namespace
