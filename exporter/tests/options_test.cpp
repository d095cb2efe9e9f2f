// SPDX-License-Identifier: GPL-2.0-or-later
// The command line in process: what each flag sets, and the listen
// addresses the server is given. (Refusals are tested on the built program,
// with their one line and status.)
#include <gtest/gtest.h>

#include "common/argv.h"
#include "exporter/options.h"

namespace {

// Takes the words by value to put the program's name in front, as main() gets it; the count passed
// includes that name.
exporter::Parsed parse(std::vector<std::string> words, exporter::Options& options)
{
    words.insert(words.begin(), "wattprobe-exporter");
    std::vector<char*> argv = common::argv_of(words);
    return exporter::parse_options(static_cast<int>(words.size()), argv.data(), options);
}

TEST(Options, DefaultsAndEveryFlag)
{
    exporter::Options defaults;
    // ASSERT, since the fields checked next mean nothing if the parse did not succeed.
    ASSERT_EQ(parse({}, defaults), exporter::Parsed::serve);
    EXPECT_EQ(defaults.interface, run::Interface::automatic);
    EXPECT_EQ(defaults.interval_ms, 1000);
    EXPECT_EQ(defaults.listen_address, "127.0.0.1:9877");
    EXPECT_EQ(defaults.telemetry_path, "/metrics");
    EXPECT_EQ(defaults.textfile, "");

    exporter::Options set;
    // Long flags are given both ways here, with the value as the next word and joined by an equals
    // sign.
    ASSERT_EQ(parse({"-i", "msr", "--interval", "100", "--web.listen-address=[::1]:9100",
                     "--web.telemetry-path", "/energy", "--textfile", "/tmp/x.prom"},
                    set),
              exporter::Parsed::serve);
    EXPECT_EQ(set.interface, run::Interface::msr);
    EXPECT_EQ(set.interval_ms, 100);
    EXPECT_EQ(set.listen_address, "[::1]:9100");
    EXPECT_EQ(set.telemetry_path, "/energy");
    EXPECT_EQ(set.textfile, "/tmp/x.prom");

    exporter::Options other;
    // Help and version are told by the return value alone; what they leave in the options is not
    // checked.
    EXPECT_EQ(parse({"-h"}, other), exporter::Parsed::help);
    EXPECT_EQ(parse({"--version"}, other), exporter::Parsed::version);
}

TEST(Options, ListenAddressesAsParsed)
{
    // Host and port are compared only for a valid address, so the refused rows leave them empty.
    struct Case {
        const char* given;
        bool valid;
        const char* host;
        const char* port;
    };
    // The brackets are not part of the host: "[::1]:65535" gives "::1" and "65535". Ports run from
    // 1 to 65535 and must be digits throughout; "+98" and " 98" are here because strtol would take
    // both.
    const Case cases[] = {
        {"127.0.0.1:9877", true, "127.0.0.1", "9877"},
        {"0.0.0.0:1", true, "0.0.0.0", "1"},
        {"[::1]:65535", true, "::1", "65535"},
        {"[::]:9877", true, "::", "9877"},
        {":9877", true, "", "9877"}, // every IPv4 address
        {"localhost:9877", true, "localhost", "9877"}, // looked up when it listens
        {"node-1.example.org:80", true, "node-1.example.org", "80"},
        {"127.0.0.1:0", false, "", ""},
        {"127.0.0.1:65536", false, "", ""},
        {"127.0.0.1:", false, "", ""},
        {"127.0.0.1", false, "", ""},
        {"localhost", false, "", ""},
        {"::1:9877", false, "", ""}, // an IPv6 address needs its brackets
        {"[::1]", false, "", ""},
        {"[::1:9877", false, "", ""},
        {"[localhost]:9877", false, "", ""},
        {"[::1]x:9877", false, "", ""},
        {"a b:9877", false, "", ""},
        {"127.0.0.1:98s", false, "", ""},
        {"127.0.0.1:+98", false, "", ""},
        {"127.0.0.1: 98", false, "", ""},
        {"", false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        const std::optional<exporter::ListenAddress> parsed = exporter::parse_listen_address(c.given);
        // ASSERT ends the whole test at the first wrong verdict, so the cases after it are not
        // run.
        ASSERT_EQ(parsed.has_value(), c.valid);
        if (parsed) {
            EXPECT_EQ(parsed->host, c.host);
            EXPECT_EQ(parsed->port, c.port);
        }
    }
}

// Durations as Prometheus writes them, and a bare number as milliseconds;
// -1: refused.
TEST(Options, IntervalsAsPrometheusWritesDurations)
{
    // Parts add up: "1m30s" is 60000 + 30000 = 90000. The total must lie from 100 to 3600000 ms,
    // both included, so "1h" passes and "1h1ms", 3600001, does not. A zero part is fine if the
    // total is in range, as in "0h1m". The last two rows overflow: the twenty nines exceed 64 bits
    // even unsigned, the nineteen nines only a signed 64-bit number.
    const std::pair<const char*, long> cases[] = {
        {"1s", 1000},
        {"500ms", 500},
        {"2m", 120000},
        {"1h", 3600000},
        {"1m30s", 90000},
        {"1s500ms", 1500},
        {"0h1m", 60000},
        {"100ms", 100},
        {"1000", 1000}, // milliseconds, as it always was
        {"100", 100},
        {"3600000", 3600000},
        {"99ms", -1},
        {"99", -1},
        {"0s", -1},
        {"1h1ms", -1},  // above an hour
        {"2h", -1},
        {"1d", -1},
        {"30s1m", -1},  // units from the largest down
        {"1s1s", -1},   // each once
        {"1.5s", -1},
        {"1S", -1},
        {"1 s", -1},
        {"s", -1},
        {"1sec", -1},
        {"-1s", -1},
        {"+1s", -1},
        {"1", -1},
        {"", -1},
        {"99999999999999999999s", -1},
        {"9999999999999999999", -1},
    };
    for (const auto& [given, ms] : cases) {
        SCOPED_TRACE(given);
        exporter::Options options;
        // Each capture must be fetched before the next begins, as GoogleTest allows one at a time;
        // so it is taken right after the parse, before any check.
        testing::internal::CaptureStderr();
        // The value is a word of its own, so "-1s" must be read as the interval and refused as
        // such, not taken for another flag.
        const exporter::Parsed parsed = parse({"--interval", given}, options);
        const std::string err = testing::internal::GetCapturedStderr();
        if (ms < 0) {
            EXPECT_EQ(parsed, exporter::Parsed::error);
            // The message must quote the value as it was given, so the user sees which word was
            // refused.
            EXPECT_NE(err.find(std::string("'") + given + "'"), std::string::npos) << err;
        } else {
            EXPECT_EQ(parsed, exporter::Parsed::serve) << err;
            EXPECT_EQ(options.interval_ms, ms);
        }
    }
}

} // namespace
