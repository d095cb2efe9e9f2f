// SPDX-License-Identifier: GPL-2.0-or-later
// A virtual machine exposes no energy counter: the refusal says so, once,
// after every interface's reason, and suggests none that already failed.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run/tests/harness.h"
#include "replay/fakes/msr_fake.h"

namespace {

// An AMD virtual machine after `modprobe msr`: the devices open, no
// register answers.
const std::vector<std::string> kAmdVm{"msr/amd-vm", "made/amd-vm"};
// An Intel one without the msr driver.
const std::vector<std::string> kIntelVm{"machines/ghw-xeon-e5-2695v4-vm"};

// It names the replay that runs the same command on a shipped machine.
constexpr const char* kHint =
    "  this machine is virtual, and virtual machines do not expose the processor's energy counters: "
    "measure on the host, or replay a captured machine (wattprobe-replay laptop -- wattprobe-run -- true)\n";

TEST(VirtualMachine, AutoTriesEveryInterfaceThenSaysTheMachineIsVirtual)
{
    const run_test::Outcome outcome = run_test::run({kAmdVm, {}, {"true"}, fakes::install_msr});
    EXPECT_EQ(outcome.status, 125);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err,
              "wattprobe-run: cannot measure energy on this machine, so true was not run:\n"
              "  powercap: /sys/class/powercap/intel-rapl: No such file or directory\n"
              "    to fix: a kernel with the RAPL powercap driver (intel_rapl_msr, which serves AMD processors too)\n"
              "  perf: no power PMU: /sys/bus/event_source/devices/power/type: No such file or directory\n"
              "    to fix: a kernel whose perf_event has the RAPL power PMU for this processor\n"
              "  msr: RAPL_PWR_UNIT unreadable: Input/output error\n"
              "    to fix: none: this processor does not answer these registers\n" +
                  std::string(kHint));
}

// The line of each case that names an interface to try instead: none when
// auto tried them all, the others when -i chose one.
TEST(VirtualMachine, SuggestsOnlyInterfacesNotTried)
{
    struct Refusal {
        const char* name;
        std::vector<std::string> layers;
        std::vector<std::string> args;
        const char* msr_line; // what the msr attempt says, or null when not tried
        const char* not_tried;
    };
    const Refusal cases[] = {
        {"amd_auto", kAmdVm, {"true"}, "  msr: RAPL_PWR_UNIT unreadable: Input/output error\n", nullptr},
        {"intel_auto", kIntelVm, {"true"}, "    to fix: load the msr driver (modprobe msr) and run as root\n", nullptr},
        {"amd_msr", kAmdVm, {"-i", "msr", "true"}, "  msr: RAPL_PWR_UNIT unreadable: Input/output error\n",
         "  not tried: -i powercap, -i perf\n"},
        {"intel_powercap", kIntelVm, {"-i", "powercap", "true"}, nullptr, "  not tried: -i perf, -i msr\n"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        const run_test::Outcome outcome = run_test::run({c.layers, {}, c.args, fakes::install_msr});
        EXPECT_EQ(outcome.status, 125);
        if (c.msr_line != nullptr)
            EXPECT_NE(outcome.err.find(c.msr_line), std::string::npos) << outcome.err;
        else
            EXPECT_EQ(outcome.err.find("  msr:"), std::string::npos) << outcome.err;
        if (c.not_tried != nullptr)
            EXPECT_NE(outcome.err.find(c.not_tried), std::string::npos) << outcome.err;
        else
            EXPECT_EQ(outcome.err.find("not tried"), std::string::npos) << outcome.err;
        // No line suggests an interface the refusal lists as failed.
        for (const char* interface : {"powercap", "perf", "msr"}) {
            if (outcome.err.find(std::string("\n  ") + interface + ":") != std::string::npos) {
                EXPECT_EQ(outcome.err.find(std::string("-i ") + interface), std::string::npos) << outcome.err;
            }
        }
        // The hint comes last, once.
        const std::string hint(kHint);
        ASSERT_GE(outcome.err.size(), hint.size());
        EXPECT_EQ(outcome.err.substr(outcome.err.size() - hint.size()), hint);
        EXPECT_EQ(outcome.err.find(hint), outcome.err.size() - hint.size());
    }
}

// The replay the hint names runs the refused command as the shell would
// have it: each word quoted where it needs to be, the run's own options left
// out.
TEST(VirtualMachine, HintNamesTheReplayOfTheSameCommand)
{
    struct Case {
        std::vector<std::string> args;
        const char* replay;
    };
    const Case cases[] = {
        {{"true"}, "(wattprobe-replay laptop -- wattprobe-run -- true)\n"},
        {{"-x", "csv", "--", "sh", "-c", "echo it's"},
         "(wattprobe-replay laptop -- wattprobe-run -- sh -c 'echo it'\\''s')\n"},
        {{"-r", "2", "sleep", "1"}, "(wattprobe-replay laptop -- wattprobe-run -- sleep 1)\n"},
    };
    for (const Case& c : cases) {
        const run_test::Outcome outcome = run_test::run({kAmdVm, {}, c.args, fakes::install_msr});
        EXPECT_EQ(outcome.status, 125);
        const std::string replay(c.replay);
        ASSERT_GE(outcome.err.size(), replay.size()) << outcome.err;
        EXPECT_EQ(outcome.err.substr(outcome.err.size() - replay.size()), replay) << outcome.err;
    }
}

} // namespace
