// SPDX-License-Identifier: GPL-2.0-or-later
// A capture as its reader meets it: what the description says of the
// capturing user's capabilities and of the files the machine lacks, and the
// replay tool finding every part of a capture by itself.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture/capture.h"
#include "capture/tests/capture_kit.h"
#include "tests/support/golden.h"
#include "tests/support/laptop.h"
#include "replay/fakes/msr_fake.h"
#include "tests/support/perf_counting.h"
#include "replay/fakes/perf_fake.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_kit::Outcome;
using capture_test::Layers;
using capture_test::Perf;
using capture_test::take_capture;
using capture_test::text_of;
using test_kit::TempDir;

std::string line_of(const std::string& text, const std::string& start)
{
    const auto at = text.find("\n" + start);
    if (at == std::string::npos)
        return "";
    return text.substr(at + 1, text.find('\n', at + 1) - at - 1);
}

// The capabilities come from CapEff of /proc/self/status, bit by bit; the
// tests run as root with every bit set, so the status file is a fixture.
TEST(CaptureDescription, NamesEachCapabilityByItsOwnBit)
{
    struct Case {
        const char* cap_eff;
        const char* named;
    };
    const Case cases[] = {
        {"0000000000020000", "CAP_SYS_RAWIO yes, CAP_SYS_ADMIN no, CAP_PERFMON no"},       // bit 17
        {"0000000000200000", "CAP_SYS_RAWIO no, CAP_SYS_ADMIN yes, CAP_PERFMON no"},       // bit 21
        {"0000004000000000", "CAP_SYS_RAWIO no, CAP_SYS_ADMIN no, CAP_PERFMON yes"},       // bit 38
        {"000001fffffdffff", "CAP_SYS_RAWIO no, CAP_SYS_ADMIN yes, CAP_PERFMON yes"},      // all but 17
        {"000001ffffffffff", "CAP_SYS_RAWIO yes, CAP_SYS_ADMIN yes, CAP_PERFMON yes"},
        {"0000000000000000", "CAP_SYS_RAWIO no, CAP_SYS_ADMIN no, CAP_PERFMON no"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cap_eff);
        TempDir tmp;
        fs::create_directories(tmp / "status/proc/self");
        std::ofstream(tmp / "status/proc/self/status")
            << "Name:\twattprobe-captu\nCapInh:\t0000000000000000\nCapPrm:\t000001ffffffffff\nCapEff:\t" << c.cap_eff
            << "\nCapBnd:\t000001ffffffffff\n";
        const std::string dir = tmp / "c";
        const Outcome got = take_capture({tmp / "status", "machines/ul-vbox-core-i5-3317u"}, {}, Perf::none, dir);
        ASSERT_EQ(got.status, 0) << got.err;
        const std::string user = line_of(text_of(dir + "/CAPTURE.txt"), "user: ");
        EXPECT_EQ(user.substr(user.find("; ") + 2), c.named) << user;
    }
}

// Files the machine does not have (no perf_event_paranoid, no register
// devices, no powercap, CPUs without topology) are a normal state: nothing
// is reported as unreadable, on standard error or in the description.
TEST(CaptureDescription, FilesTheMachineLacksAreNotCountedAsUnreadable)
{
    const Layers machines[] = {
        {"machines/ul-vbox-core-i5-3317u"},
        {"made/cpu0offline-dirs", "machines/hwloc-xeon-e5-2680v3-cpu0offline"},
        {"made/no-topology"},
        test_kit::laptop_layers(),
    };
    for (const Layers& machine : machines) {
        SCOPED_TRACE(machine.front());
        TempDir tmp;
        const std::string dir = tmp / "c";
        const Outcome got = take_capture(machine, {}, Perf::none, dir);
        ASSERT_EQ(got.status, 0) << got.err;
        EXPECT_EQ(got.err.find("cannot read"), std::string::npos) << got.err;
        const std::string description = text_of(dir + "/CAPTURE.txt");
        EXPECT_NE(description.find("\nnot read (0):\n\n"), std::string::npos) << description;
    }
}

// `wattprobe-replay CAPTURE` loads the capture's perf table itself: the
// counters answer as they answered on the machine, with nothing loaded for
// it by the test.
TEST(ReplayOfACapture, LoadsItsPerfTableByItself)
{
    TempDir tmp;
    const std::string dir = tmp / "c";
    const Layers machine{"perf/all-domains", "machines/hwloc-xeon-e5-2680-2s"};
    const Outcome taken = take_capture(machine, {}, Perf::counting, dir);
    ASSERT_EQ(taken.status, 0) << taken.err;
    ASSERT_TRUE(fs::exists(dir + "/" + capture::kPerfCounters));

    const Outcome on_machine = test_kit::run_case({"", machine, {}, {"-p"}, "", [] {
                                                fakes::install_msr();
                                                fakes::install_perf(test_kit::counting);
                                            }});
    ASSERT_NE(on_machine.out.find("energy-pkg Energy Consumed: "), std::string::npos) << on_machine.out;
    const Outcome replayed = test_kit::run_program(WATTPROBE_REPLAY_BIN, {"wattprobe-replay", dir, "--", "-p"}, "");
    EXPECT_EQ(test_kit::normalise(replayed.out), test_kit::normalise(on_machine.out));
    EXPECT_EQ(replayed.err, on_machine.err);
    EXPECT_EQ(replayed.status, on_machine.status);
}

} // namespace
