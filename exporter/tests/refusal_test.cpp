// SPDX-License-Identifier: GPL-2.0-or-later
// The exporter refused on a virtual machine: after every interface's reason
// it says the machine is virtual, naming the replay that serves a shipped
// machine's metrics instead, as its help does.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/argv.h"
#include "exporter/exporter.h"
#include "exporter/options.h"
#include "meter/platform.h"
#include "replay/fakes/msr_fake.h"
#include "tests/support/golden.h"

namespace {

TEST(ExporterRefusal, OnAVirtualMachineNamesTheReplayOfTheExporter)
{
    // An AMD virtual machine after `modprobe msr`: the devices open, no register answers.
    const test_kit::Outcome got = test_kit::run_in_child("", [] {
        meter::platform::set_layers(test_kit::fixtures({"msr/amd-vm", "made/amd-vm"}));
        fakes::install_msr();
        std::vector<std::string> args{"wattprobe-exporter", "--textfile", "/nonexistent/never-written.prom"};
        return exporter::exporter_main(static_cast<int>(args.size()), common::argv_of(args).data());
    });
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err.rfind("wattprobe-exporter: cannot measure energy on this machine:\n  powercap: ", 0), 0)
        << got.err;
    const std::string hint = "  this machine is virtual, and virtual machines do not expose the processor's energy "
                             "counters: measure on the host, or replay a captured machine (wattprobe-replay "
                             "two-socket -- wattprobe-exporter)\n";
    ASSERT_GE(got.err.size(), hint.size()) << got.err;
    EXPECT_EQ(got.err.substr(got.err.size() - hint.size()), hint) << got.err;
}

TEST(ExporterRefusal, HelpNamesTheReplayOfTheExporter)
{
    const test_kit::Outcome got = test_kit::run_in_child("", [] {
        exporter::print_usage(stdout);
        return 0;
    });
    EXPECT_NE(got.out.find("\nserver's: wattprobe-replay two-socket -- wattprobe-exporter [OPTIONS]\n"),
              std::string::npos)
        << got.out;
}

} // namespace
