// SPDX-License-Identifier: GPL-2.0-or-later
// The listing's decoding against an independent one: for every Intel host in
// machines/msr-values.tsv whose MSR_RAPL_POWER_UNIT, MSR_PKG_POWER_INFO and
// MSR_PKG_POWER_LIMIT turbostat decoded, the reader lists the same raw values
// and every figure it prints must agree with turbostat's to the precision
// turbostat printed.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/golden.h"
#include "replay/fakes/msr_fake.h"
#include "tests/support/msr_reader.h"

namespace {

// Members follow the column order of the table, because read_tsv fills them by position. Values
// stay as text, so raw goes into the register table exactly as it was captured.
struct Row {
    std::string source, cpu, tool, cpu_line, reg, address, raw, decode;
};

// Splits on tabs with no quoting or unescaping. A file that cannot be opened gives an empty vector
// rather than an error; the test's minimum host count turns that into a failure.
std::vector<Row> read_tsv(const std::string& path)
{
    std::ifstream in(path);
    std::vector<Row> rows;
    std::string line;
    std::getline(in, line); // header
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream fields(line);
        std::string field;
        while (std::getline(fields, field, '\t'))
            f.push_back(field);
        // Splitting yields no cell for an empty last column, so a short line is padded with empty
        // strings before f[0] to f[7] are indexed. A line of six cells gets empty raw and decode;
        // cells past the eighth are dropped.
        f.resize(9);
        rows.push_back({f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7]});
    }
    return rows;
}

// One decoded listing to check: the host's units, power info and one limit value.
struct Host {
    // While rows are gathered this is source plus cpu, the key that tells hosts apart; in the
    // returned list it is cpu alone, used to label failures.
    std::string name;
    // These three point into the vector given to turbostat_hosts, so that vector must outlive the
    // hosts and not be resized.
    const Row* unit = nullptr;
    const Row* info = nullptr;
    const Row* limit = nullptr;
};

// Works in one pass and depends on row order: a host's rows must be adjacent, with 0x606 and 0x614
// ahead of 0x610. A limit row that comes before either of them is dropped silently.
std::vector<Host> turbostat_hosts(const std::vector<Row>& rows)
{
    std::vector<Host> hosts;
    Host current;
    for (const Row& row : rows) {
        // Tested before the filter below, so that even a skipped row starts a new host and the
        // previous host's units cannot carry over.
        if (row.source + row.cpu != current.name) {
            current = Host{};
            current.name = row.source + row.cpu;
        }
        if (row.tool.rfind("turbostat", 0) != 0 || row.cpu.rfind("6:", 0) != 0)
            continue;
        if (row.address == "0x606")
            current.unit = &row;
        else if (row.address == "0x614")
            current.info = &row;
        else if (row.address == "0x610" && current.unit != nullptr && current.info != nullptr) {
            current.limit = &row;
            // Pushes a copy and leaves current intact, so a second 0x610 row of the same host
            // becomes another entry sharing the same units and power info.
            hosts.push_back(current);
            hosts.back().name = row.cpu;
        }
    }
    return hosts;
}

// Lines "<label><number><unit>" of the listing, looked up by label.
double figure(const std::string& out, const std::string& label)
{
    // The first match wins, and strtod stops at the unit that follows the number. A missing label
    // returns NAN, which also fails the caller's EXPECT_NEAR since no comparison with NAN holds.
    const auto at = out.find(label);
    if (at == std::string::npos) {
        ADD_FAILURE() << "no line \"" << label << "\" in\n" << out;
        return NAN;
    }
    return std::strtod(out.c_str() + at + label.size(), nullptr);
}

// Common form for both decoders' limits. The NAN defaults keep a line that failed to parse from
// passing as a limit of zero.
struct Limit {
    bool enabled = false;
    double watts = NAN;
    double seconds = NAN;
    bool clamped = false;
};

Limit our_limit(const std::string& out, int n)
{
    const std::regex line("\t\tPackage power limit #" + std::to_string(n) +
                          R"(: ([0-9.]+)W for ([0-9.]+)s \((enabled|disabled), (clamped|not_clamped)\)\n)");
    std::smatch m;
    Limit limit;
    if (!std::regex_search(out, m, line)) {
        ADD_FAILURE() << "no limit #" << n << " line in\n" << out;
        return limit;
    }
    limit.watts = std::stod(m[1]);
    limit.seconds = std::stod(m[2]);
    limit.enabled = m[3] == "enabled";
    limit.clamped = m[4] == "clamped";
    return limit;
}

// Parses text such as "PKG Limit #1: ENabled (47.000 Watts, 28.000000 sec, clamp DISabled)" into
// enabled, 47 W, 28 s, not clamped. An asterisk after the seconds is accepted and ignored.
Limit turbostat_limit(const std::string& decode, int n)
{
    const std::regex part("PKG Limit #" + std::to_string(n) +
                          R"(: (EN|DIS)abled \(([0-9.]+) Watts, ([0-9.]+)\*? sec, clamp (EN|DIS)abled\))");
    std::smatch m;
    Limit limit;
    if (!std::regex_search(decode, m, part)) {
        ADD_FAILURE() << "cannot read turbostat's limit #" << n << " in " << decode;
        return limit;
    }
    limit.enabled = m[1] == "EN";
    limit.watts = std::stod(m[2]);
    limit.seconds = std::stod(m[3]);
    limit.clamped = m[4] == "EN";
    return limit;
}

// Within half a unit of the last decimal that turbostat printed.
constexpr double kSixDecimals = 0.5e-6 + 1e-12;
// The extra 1e-12 absorbs floating-point error when a difference falls right on the half unit.
constexpr double kThreeDecimals = 0.5e-3 + 1e-12;
// For figures printed without decimals: a printed 47 accepts anything from 46.5 to 47.5.
constexpr double kWhole = 0.5 + 1e-12;

// Builds a throwaway root directory holding one register table, runs the reader on it and returns
// its standard output. If the directory cannot be made the result is empty, and the lookups on it
// then fail too.
std::string listing_for(const Host& host)
{
    char dir_template[] = "/tmp/wattprobe-turbostat-XXXXXX";
    const char* dir = ::mkdtemp(dir_template);
    if (dir == nullptr) {
        ADD_FAILURE() << "mkdtemp failed";
        return {};
    }
    std::filesystem::create_directories(std::string(dir) + "/dev/cpu/0");
    {
        // The inner block closes the stream, flushing the table to disk before the reader opens
        // it.
        std::ofstream table(std::string(dir) + "/dev/cpu/0/msr");
        table << "0x606 " << host.unit->raw << "\n0x614 " << host.info->raw << "\n0x610 " << host.limit->raw
              << "\n0x611 0\n";
    }
    // An unlisted model: the listing without extras, only the package sampled.
    const auto outcome = test_kit::run_reader({0, 106, {0}, {dir}, {}});
    // Removed before the status is checked, since the captured output no longer needs the
    // directory.
    std::filesystem::remove_all(dir);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    return outcome.out;
}

TEST(TurbostatDecode, EveryListedFigureAgrees)
{
    const auto rows = read_tsv(test_kit::fixture("machines/msr-values.tsv"));
    const auto hosts = turbostat_hosts(rows);
    // Fifteen limit values of thirteen hosts, Sandy Bridge to Arrow Lake.
    ASSERT_GE(hosts.size(), 15u);

    for (const Host& host : hosts) {
        SCOPED_TRACE(host.name + " 0x610=" + host.limit->raw);
        const std::string out = listing_for(host);

        double watts = 0, joules = 0, seconds = 0;
        // Requires all three conversions, so a decode in another wording stops the test here
        // instead of comparing leftover zeros.
        ASSERT_EQ(std::sscanf(host.unit->decode.c_str(), "%lf Watts, %lf Joules, %lf sec.", &watts, &joules, &seconds),
                  3);
        EXPECT_NEAR(figure(out, "\t\tPower units = "), watts, kSixDecimals);
        EXPECT_NEAR(figure(out, "\t\tCPU Energy units = "), joules, kSixDecimals);
        EXPECT_NEAR(figure(out, "\t\tTime units = "), seconds, kSixDecimals);

        double tdp = 0, min = 0, max = 0, window = 0;
        ASSERT_EQ(std::sscanf(host.info->decode.c_str(), "%lf W TDP, RAPL %lf - %lf W, %lf sec.", &tdp, &min, &max,
                              &window),
                  4);
        EXPECT_NEAR(figure(out, "\t\tPackage thermal spec: "), tdp, kWhole);
        EXPECT_NEAR(figure(out, "\t\tPackage minimum power: "), min, kWhole);
        EXPECT_NEAR(figure(out, "\t\tPackage maximum power: "), max, kWhole);
        EXPECT_NEAR(figure(out, "\t\tPackage maximum time window: "), window, kSixDecimals);

        const std::string& decode = host.limit->decode;
        // "UNlocked" does not start with "locked", so the two prefix tests cannot both hold; text
        // with neither prefix stops the test.
        const bool locked = decode.rfind("locked", 0) == 0;
        ASSERT_TRUE(locked || decode.rfind("UNlocked", 0) == 0) << decode;
        EXPECT_NE(out.find(locked ? "\t\tPackage power limits are locked\n" : "\t\tPackage power limits are unlocked\n"),
                  std::string::npos);
        // One 0x610 value carries both limits, so the same listing and the same decode are
        // searched twice, by limit number.
        for (const int n : {1, 2}) {
            SCOPED_TRACE("limit #" + std::to_string(n));
            const Limit ours = our_limit(out, n);
            const Limit theirs = turbostat_limit(decode, n);
            EXPECT_EQ(ours.enabled, theirs.enabled);
            EXPECT_NEAR(ours.watts, theirs.watts, kThreeDecimals);
            EXPECT_NEAR(ours.seconds, theirs.seconds, kSixDecimals);
            EXPECT_EQ(ours.clamped, theirs.clamped);
        }
    }
}

} // namespace
