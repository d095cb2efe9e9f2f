// SPDX-License-Identifier: GPL-2.0-or-later
// wattprobe-replay on a capture that came from someone else, as the built
// program runs it: a file linked out of the capture, a FIFO or a line it
// cannot read ends the replay with the file named and status 125, nothing
// of a file outside the capture is printed, and links that stay inside it
// (sysfs is full of them) replay as the files they lead to.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "replay/tests/replay_run.h"
#include "tests/support/golden.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_kit::Outcome;
using test_kit::TempDir;
using replay_test::replay;

const std::string kZone = "root/sys/class/powercap/intel-rapl/intel-rapl:0";
const std::string kSecret = "root-only-secret-7f3a";

// A copy of a shipped machine, laid out as a capture, to spoil; beside it
// a root-only file the capture must never reach, as /etc/shadow would be.
struct Capture {
    TempDir tmp;
    std::string dir = tmp / "capture";
    std::string secret = tmp / "shadow";

    explicit Capture(const std::string& machine)
    {
        fs::copy(std::string(WATTPROBE_MACHINES) + "/" + machine, dir, fs::copy_options::recursive);
        std::ofstream(secret) << kSecret << "\n";
        fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
    }
    std::string at(const std::string& relative) const { return dir + "/" + relative; }

    void link(const std::string& target, const std::string& relative) const
    {
        fs::remove(at(relative));
        fs::create_directories(fs::path(at(relative)).parent_path());
        fs::create_symlink(target, at(relative));
    }
    void fifo(const std::string& relative) const
    {
        fs::remove(at(relative));
        ASSERT_EQ(::mkfifo(at(relative).c_str(), 0600), 0) << std::strerror(errno);
    }
    // Appends a line; its number in the file.
    int append(const std::string& relative, const std::string& line) const
    {
        std::ofstream(at(relative), std::ios::app) << line << "\n";
        std::ifstream in(at(relative));
        int lines = 0;
        for (std::string text; std::getline(in, text);)
            ++lines;
        return lines;
    }
    // Moves a directory elsewhere in the capture and links it back, as
    // sysfs links /sys/class/powercap/intel-rapl into /sys/devices.
    void relink_dir(const std::string& relative, const std::string& to, const std::string& target) const
    {
        fs::create_directories(fs::path(at(to)).parent_path());
        fs::rename(at(relative), at(to));
        fs::create_symlink(target, at(relative));
    }
};

struct Spoiled {
    const char* name;
    const char* machine;
    std::function<std::string(const Capture&)> spoil; // what the message must say
    std::vector<std::string> args;                    // wattprobe's, after "--"
};

const char* const kInput = "1000\n";

TEST(ReplayOfAStrangersCapture, RefusesWhatLeadsOutOfItOrIsNoRegularFile)
{
    const Spoiled cases[] = {
        {"zone name linked to a file outside the capture", "laptop",
         [](const Capture& c) {
             c.link(c.secret, kZone + "/name");
             return "refused " + c.at(kZone + "/name") + ": a link that leads out of its tree";
         },
         {}},
        {"zone name linked out by ..", "laptop",
         [](const Capture& c) {
             c.link("../../../../../../../shadow", kZone + "/name");
             return "refused " + c.at(kZone + "/name") + ": a link that leads out of its tree";
         },
         {}},
        {"cpuinfo linked out", "laptop",
         [](const Capture& c) {
             c.link(c.secret, "root/proc/cpuinfo");
             return "refused " + c.at("root/proc/cpuinfo") + ": a link that leads out of its tree";
         },
         {}},
        {"the capture's root linked to the live system", "laptop",
         [](const Capture& c) {
             fs::remove_all(c.at("root"));
             c.link("/", "root");
             return "refused " + c.at("root") + ": a link that leads out of its tree";
         },
         {}},
        {"energy_uj a FIFO", "laptop",
         [](const Capture& c) {
             c.fifo(kZone + "/energy_uj");
             return "refused " + c.at(kZone + "/energy_uj") + ": a FIFO, not a regular file";
         },
         {}},
        {"an after-sample counter a FIFO", "laptop",
         [](const Capture& c) {
             const std::string counter = "after/sys/class/powercap/intel-rapl/intel-rapl:0/energy_uj";
             c.fifo(counter);
             return "refused " + c.at(counter) + ": a FIFO, not a regular file";
         },
         {}},
        {"perf-counters a FIFO", "laptop",
         [](const Capture& c) {
             c.fifo("perf-counters");
             return "refused " + c.at("perf-counters") + ": a FIFO, not a regular file";
         },
         {"-p"}},
        {"register table a FIFO", "two-socket",
         [](const Capture& c) {
             c.fifo("root/dev/cpu/0/msr");
             return "refused " + c.at("root/dev/cpu/0/msr") + ": a FIFO, not a regular file";
         },
         {"-m"}},
        {"register table linked out", "two-socket",
         [](const Capture& c) {
             c.link(c.secret, "root/dev/cpu/1/msr");
             return "refused " + c.at("root/dev/cpu/1/msr") + ": a link that leads out of its tree";
         },
         {"-m"}},
        {"register line malformed", "two-socket",
         [](const Capture& c) {
             const int line = c.append("root/dev/cpu/0/msr", "0x611 banana");
             return c.at("root/dev/cpu/0/msr") + ":" + std::to_string(line) + ": cannot read \"0x611 banana\"";
         },
         {"-m"}},
        {"register line malformed in the second sample", "two-socket",
         [](const Capture& c) {
             const int line = c.append("after/dev/cpu/1/msr", "0x611 0x1 0x2");
             return c.at("after/dev/cpu/1/msr") + ":" + std::to_string(line) + ": cannot read \"0x611 0x1 0x2\"";
         },
         {"-m"}},
        {"perf line malformed", "laptop",
         [](const Capture& c) {
             std::ofstream(c.at("perf-counters")) << "0 2 81604378624\n0 3 lots\n";
             return c.at("perf-counters") + ":2: cannot read \"0 3 lots\"";
         },
         {"-p"}},
        {"perf count with more after it", "laptop",
         [](const Capture& c) {
             std::ofstream(c.at("perf-counters")) << "# cpu config count\n0 2 5-3\n";
             return c.at("perf-counters") + ":2: cannot read \"0 2 5-3\"";
         },
         {"-p"}},
    };
    for (const Spoiled& s : cases) {
        SCOPED_TRACE(s.name);
        const Capture capture(s.machine);
        const std::string message = s.spoil(capture);
        std::vector<std::string> args{capture.dir, "--"};
        args.insert(args.end(), s.args.begin(), s.args.end());
        const Outcome got = replay(args, kInput);

        EXPECT_EQ(got.status, 125) << got.err;
        EXPECT_NE(got.err.find("wattprobe-replay: " + message + "\n"), std::string::npos) << got.err;
        EXPECT_EQ(got.out.find(kSecret), std::string::npos) << got.out;
        EXPECT_EQ(got.err.find(kSecret), std::string::npos) << got.err;
    }
}

// Links that stay in the capture lead to their files: the replay prints what
// it prints for the same capture without them.
TEST(ReplayOfAStrangersCapture, FollowsLinksThatStayInsideIt)
{
    const Capture plain("laptop");
    const Outcome expected = replay({plain.dir}, kInput);
    ASSERT_EQ(expected.status, 0) << expected.err;
    ASSERT_NE(expected.out.find("\t\tpackage-0\t: "), std::string::npos) << expected.out;

    const std::function<void(const Capture&)> layouts[] = {
        // As sysfs links its class directories into /sys/devices.
        [](const Capture& c) {
            for (const char* tree : {"root", "after"})
                c.relink_dir(std::string(tree) + "/sys/class/powercap/intel-rapl",
                             std::string(tree) + "/sys/devices/virtual/powercap/intel-rapl",
                             "../../devices/virtual/powercap/intel-rapl");
        },
        // A file linked to a copy elsewhere in the tree, through `..`.
        [](const Capture& c) {
            fs::copy_file(c.at(kZone + "/name"), c.at("root/zone-name"));
            c.link("../../../../../zone-name", kZone + "/name");
        },
        // The capture's trees themselves links within it.
        [](const Capture& c) {
            c.relink_dir("root", "trees/root", "trees/root");
            c.relink_dir("after", "trees/after", "./trees/after");
        },
    };
    for (const auto& layout : layouts) {
        const Capture linked("laptop");
        layout(linked);
        const Outcome got = replay({linked.dir}, kInput);
        EXPECT_EQ(test_kit::normalise(got.out), test_kit::normalise(expected.out));
        EXPECT_EQ(got.err, expected.err);
        EXPECT_EQ(got.status, 0);
    }
}

} // namespace
