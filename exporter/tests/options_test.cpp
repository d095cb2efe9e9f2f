// SPDX-License-Identifier: GPL-2.0-or-later
// The command line in process: what each flag sets, and the listen
// addresses the server is given. (Refusals are tested on the built program,
// with their one line and status.)
#include <gtest/gtest.h>

#include "common/argv.h"
#include "exporter/options.h"

namespace {

exporter::Parsed parse(std::vector<std::string> words, exporter::Options& options)
{
    words.insert(words.begin(), "wattprobe-exporter");
    std::vector<char*> argv = common::argv_of(words);
    return exporter::parse_options(static_cast<int>(words.size()), argv.data(), options);
}

TEST(Options, DefaultsAndEveryFlag)
{
    exporter::Options defaults;
    ASSERT_EQ(parse({}, defaults), exporter::Parsed::serve);
    EXPECT_EQ(defaults.interface, run::Interface::automatic);
    EXPECT_EQ(defaults.interval_ms, 1000);
    EXPECT_EQ(defaults.listen_address, "127.0.0.1:9877");
    EXPECT_EQ(defaults.telemetry_path, "/metrics");
    EXPECT_EQ(defaults.textfile, "");

    exporter::Options set;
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
    EXPECT_EQ(parse({"-h"}, other), exporter::Parsed::help);
    EXPECT_EQ(parse({"--version"}, other), exporter::Parsed::version);
}

TEST(Options, ListenAddressesAsTheServerTakesThem)
{
    const std::pair<const char*, const char*> cases[] = {
        {"127.0.0.1:9877", "127.0.0.1:9877"},
        {"0.0.0.0:1", "0.0.0.0:1"},
        {"[::1]:65535", "[::1]:65535"},
        {":9877", "9877"}, // every IPv4 address
        {"127.0.0.1:0", ""},
        {"127.0.0.1:65536", ""},
        {"127.0.0.1:", ""},
        {"127.0.0.1", ""},
        {"localhost:9877", ""}, // names are not looked up
        {"::1:9877", ""},       // an IPv6 address needs its brackets
        {"[::1]", ""},
        {"127.0.0.1:98s", ""}, // the server's own TLS suffix is not a port
        {"127.0.0.1:+98", ""},
        {"", ""},
    };
    for (const auto& [given, server] : cases)
        EXPECT_EQ(exporter::server_address(given), server) << given;
}

} // namespace
