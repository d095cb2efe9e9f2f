// SPDX-License-Identifier: GPL-2.0-or-later
// The machine capture: a capture of a fixture machine, replayed, must make
// wattprobe print what it prints on the machine itself; a capture of this
// machine must replay to what the live wattprobe prints here.
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/argv.h"
#include "capture/capture.h"
#include "capture/tests/capture_kit.h"
#include "tests/support/golden.h"
#include "tests/support/laptop.h"
#include "replay/fakes/msr_fake.h"
#include "tests/support/perf_counting.h"
#include "replay/fakes/perf_fake.h"
#include "replay/fakes/perf_table.h"
#include "meter/platform.h"
#include "tests/support/skip.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Case = test_kit::GoldenCase;
using test_kit::Outcome;
using capture_test::Layers;
using capture_test::Perf;
using capture_test::take_capture;
using capture_test::text_of;

using test_kit::TempDir;

using test_kit::fixtures;

struct RoundTrip {
    const char* name;
    Layers layers;
    Layers after;
    std::vector<std::string> args;
    const char* input;
    Perf perf;
    const char* shows; // a line of the report, so the run is known to have measured
};

// gtest names a case by its machine, not by its bytes.
void PrintTo(const RoundTrip& t, std::ostream* os)
{
    *os << t.name;
}

Case replay_case(const RoundTrip& t, const std::string& dir)
{
    const std::string perf_file = dir + "/" + capture::kPerfCounters;
    const bool has_perf = fs::exists(perf_file);
    return {t.name, {dir + "/root"}, {dir + "/after"}, t.args, t.input, [perf_file, has_perf] {
                fakes::install_msr();
                if (!has_perf)
                    return;
                fakes::PerfAnswers answers;
                const std::string error = fakes::load_perf_table(perf_file, answers);
                if (!error.empty())
                    std::abort();
                fakes::install_perf(fakes::perf_script(std::move(answers)));
            }};
}

class CaptureRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(CaptureRoundTrip, ReplayPrintsWhatTheMachinePrints)
{
    const RoundTrip& t = GetParam();
    TempDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    const std::string dir = tmp / "capture";

    const Outcome captured = take_capture(t.layers, t.after, t.perf, dir);
    ASSERT_EQ(captured.status, 0) << captured.err;
    EXPECT_NE(captured.out.find("Captured "), std::string::npos) << captured.out;

    const Perf perf = t.perf;
    const Case original{t.name, t.layers, t.after, t.args, t.input, [perf] {
                            fakes::install_msr();
                            install_perf(perf);
                        }};
    const Outcome expected = test_kit::run_case(original);
    const Outcome replayed = test_kit::run_case(replay_case(t, dir));

    EXPECT_NE(expected.out.find(t.shows), std::string::npos) << expected.out;
    EXPECT_EQ(test_kit::normalise(replayed.out), test_kit::normalise(expected.out));
    EXPECT_EQ(replayed.err, expected.err);
    EXPECT_EQ(replayed.status, expected.status);
}

const Layers kLaptop = test_kit::laptop_layers();
const Layers kLaptopAfter = test_kit::laptop_after_layers();
const Layers kLaptopMsr = test_kit::laptop_msr_layers();
const Layers kHaswell{"msr/haswell-4810mq", "machines/pcp-core-i7-4810mq"};
const Layers kHaswellEp{"msr/haswell-ep-2697v3", "machines/pepc-xeon-e5-2697v3-2s"};

const RoundTrip kTrips[] = {
    // Each reader over a machine whose counters move between the samples.
    {"powercap_laptop", kLaptop, kLaptopAfter, {}, "100\n", Perf::none, "package-0\t: "},
    {"powercap_two_packages", {"machines/pcp-denki-bigsystem-2s"}, {"made/bigsystem-after"}, {}, "10\n",
     Perf::none, "\tPackage 1\n"},
    // Zones past the tenth package are named in hexadecimal: intel-rapl:a to intel-rapl:f.
    {"powercap_sixteen_packages", {"made/sixteen-zones", "machines/pcp-xeon-e7-2890v2-16s"},
     {"made/sixteen-zones-after"}, {}, "64\n", Perf::none, "\tPackage 15\n"},
    {"msr_laptop", kLaptopMsr, test_kit::laptop_msr_after_layers(), {"-m"}, "", Perf::none, "Package energy"},
    {"msr_two_packages", kHaswellEp, {"msr/haswell-ep-2697v3-after"}, {"-c", "5", "-m"}, "", Perf::none,
     "Package energy"},
    {"perf_two_packages", {"perf/all-domains", "machines/hwloc-xeon-e5-2680-2s"}, {}, {"-p"}, "",
     Perf::counting, "energy-pkg Energy Consumed"},
    {"perf_short_and_failed_reads", {"perf/all-domains", "machines/hwloc-xeon-e5-2680-2s"}, {}, {"-p"}, "",
     Perf::short_reads, "Energy Consumed: unavailable"},
    // What the machine refuses comes back as the same refusal.
    {"perf_permission_denied", {"perf/paranoid-2", "perf/all-domains", "machines/hwloc-xeon-e5-2680-2s"}, {},
     {"-p"}, "", Perf::refusing_eacces, "Permission denied"},
    {"msr_open_eio", {"msr/open-eio", "msr/haswell-4810mq", "machines/pcp-core-i7-4810mq"}, {}, {"-m"}, "",
     Perf::none, "Trying /dev/msr"},
    {"msr_open_enxio", {"msr/enxio-cpu1", "msr/haswell-ep-2697v3", "machines/pepc-xeon-e5-2697v3-2s"}, {},
     {"-m"}, "", Perf::none, "Listing paramaters for package #0"},
    {"msr_short_read", {"msr/short-pkg-energy", "msr/haswell-4810mq", "machines/pcp-core-i7-4810mq"}, {},
     {"-m"}, "", Perf::none, "Listing paramaters"},
    {"no_register_devices", {"machines/pcp-core-i7-4810mq"}, {}, {"-m"}, "", Perf::none, "Trying /dev/msr"},
    // Topology and zones that wattprobe reads around.
    {"bad_package_ids", {"made/bad-package-ids"}, {"made/bad-package-ids-after"}, {}, "3\n", Perf::none,
     "Package 0"},
    {"offline_cpus", {"made/cpu0offline-dirs", "machines/hwloc-xeon-e5-2680v3-cpu0offline"}, {}, {"-m"}, "",
     Perf::none, "Detected"},
    {"energy_missing_in_one_sample", {"made/unreadable", "machines/ul-vbox-core-i5-3317u"},
     {"made/unreadable-after"}, {}, "4\n", Perf::none, "unavailable"},
    {"amd_machine", {"machines/ul-epyc-7451-2s"}, {}, {}, "", Perf::none, "not an Intel chip"},
};

INSTANTIATE_TEST_SUITE_P(Machines, CaptureRoundTrip, ::testing::ValuesIn(kTrips),
                         [](const auto& info) { return std::string(info.param.name); });

// The register table holds what each read gave, errors included, and the
// description names what could not be read.
TEST(Capture, RecordsRegisterErrorsAndDescribesThem)
{
    TempDir tmp;
    const std::string dir = tmp / "c";
    const Outcome got = take_capture({"msr/short-pkg-energy", "msr/haswell-4810mq", "machines/pcp-core-i7-4810mq"},
                                     {}, Perf::none, dir);
    ASSERT_EQ(got.status, 0) << got.err;

    const std::string table = text_of(dir + "/root/dev/cpu/0/msr");
    EXPECT_NE(table.find("0x606 0x"), std::string::npos) << table;
    EXPECT_NE(table.find("0x611 short 4\n"), std::string::npos) << table;
    EXPECT_NE(table.find("0x64d EIO\n"), std::string::npos) << table; // Haswell: no platform counter
    EXPECT_NE(got.err.find("register 0x611 MSR_PKG_ENERGY_STATUS: a short read of 4 bytes on 1 of"),
              std::string::npos)
        << got.err;
    const std::string description = text_of(dir + "/CAPTURE.txt");
    EXPECT_NE(description.find("register 0x64d MSR_PLATFORM_ENERGY_COUNTER: Input/output error (EIO) on 1 of 1 CPUs"),
              std::string::npos)
        << description;
    EXPECT_NE(description.find("kernel: "), std::string::npos);
}

// Both passes over the register devices meet the absent ones; the count
// names each once. The laptop has four CPUs and a table for cpu0 only.
TEST(Capture, CountsEachAbsentRegisterDeviceOnce)
{
    TempDir tmp;
    const std::string dir = tmp / "c";
    const Outcome got = take_capture(kLaptopMsr, test_kit::laptop_msr_after_layers(), Perf::none, dir);
    ASSERT_EQ(got.status, 0) << got.err;
    const std::string description = text_of(dir + "/CAPTURE.txt");
    EXPECT_NE(description.find("\nCPUs: 4 directories\n"), std::string::npos) << description;
    EXPECT_NE(description.find("\nregister devices: 1 opened, 3 absent\n"), std::string::npos) << description;
}

// What a capture copies is root-only on the machine: the directories it
// makes are its owner's alone (0700), and so are its files (0600), whatever
// the umask it was started with.
TEST(Capture, EverythingItMakesIsTheOwnersAloneWhateverTheUmask)
{
    // Every kind of entry: root/, after/, register tables, perf-counters.
    const Layers machine = test_kit::above("perf/all-domains", test_kit::laptop_msr_layers());
    const Layers after = test_kit::above(test_kit::kLaptopRegistersAfter, kLaptopAfter);
    for (const mode_t umask : {0000, 0022, 0077, 0777}) {
        std::array<char, 16> octal{};
        std::snprintf(octal.data(), octal.size(), "umask %04o", static_cast<unsigned>(umask));
        SCOPED_TRACE(octal.data());
        TempDir tmp;
        const std::string dir = tmp / "c";
        const Outcome got = take_capture(machine, after, Perf::counting, dir, [umask] { ::umask(umask); });
        ASSERT_EQ(got.status, 0) << got.err;
        ASSERT_TRUE(fs::exists(dir + "/" + capture::kPerfCounters));
        ASSERT_TRUE(fs::exists(dir + "/after/dev/cpu/0/msr"));

        const auto mode = [](const fs::path& p) { return fs::symlink_status(p).permissions() & fs::perms::all; };
        EXPECT_EQ(mode(dir), fs::perms::owner_all);
        int files = 0;
        for (const auto& entry : fs::recursive_directory_iterator(dir)) {
            if (entry.is_symlink())
                ADD_FAILURE() << entry.path() << " is a link";
            else if (entry.is_directory())
                EXPECT_EQ(mode(entry.path()), fs::perms::owner_all) << entry.path();
            else
                EXPECT_EQ(mode(entry.path()), fs::perms::owner_read | fs::perms::owner_write) << entry.path();
            files += entry.is_regular_file() ? 1 : 0;
        }
        EXPECT_GT(files, 20);
        EXPECT_NE(text_of(dir + "/CAPTURE.txt").find("who may read it: its owner only (directories 0700, files 0600"),
                  std::string::npos);
    }
}

// Files that open but cannot be read are kept as files without a number;
// the description lists them with the reason.
TEST(Capture, FileThatCannotBeReadIsKeptEmptyAndListed)
{
    TempDir tmp;
    const std::string source = tmp / "machine";
    // A directory where the zone's counter should be: it opens, reads fail.
    fs::create_directories(source + "/sys/class/powercap/intel-rapl/intel-rapl:0/energy_uj");
    {
        std::FILE* f = std::fopen((source + "/sys/class/powercap/intel-rapl/intel-rapl:0/name").c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("package-0\n", f);
        std::fclose(f);
    }
    const std::string dir = tmp / "c";
    const Outcome got = take_capture({source, "machines/ul-vbox-core-i5-3317u"}, {}, Perf::none, dir);
    ASSERT_EQ(got.status, 0) << got.err;
    const std::string path = "/sys/class/powercap/intel-rapl/intel-rapl:0/energy_uj";
    EXPECT_EQ(text_of(dir + "/root" + path), "");
    EXPECT_NE(got.err.find("cannot read " + path + ": Is a directory"), std::string::npos) << got.err;
    EXPECT_NE(text_of(dir + "/CAPTURE.txt").find(path + ": Is a directory (EISDIR)"), std::string::npos);
}

// A user who may not open a file: the capture leaves it out, so the replay
// fails to open it where wattprobe did, and says why on standard error.
TEST(Capture, FileTheUserMayNotOpenIsLeftOut)
{
    if (::geteuid() != 0)
        WATTPROBE_SKIP() << "needs root to drop to another user";
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr)
        WATTPROBE_SKIP() << "no user nobody to drop to";
    TempDir tmp;
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0777), 0);
    const std::string source = tmp / "machine";
    const std::string zone = source + "/sys/class/powercap/intel-rapl/intel-rapl:0";
    fs::create_directories(zone);
    for (const auto& [name, text] : {std::pair{"name", "package-0\n"}, std::pair{"energy_uj", "123456\n"}}) {
        std::FILE* f = std::fopen((zone + "/" + name).c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(text, f);
        std::fclose(f);
    }
    ASSERT_EQ(::chmod((zone + "/energy_uj").c_str(), 0400), 0); // root-only, as on Linux 5.10 and later
    const std::string dir = tmp / "c";
    const Layers layers{source, "machines/ul-vbox-core-i5-3317u"};
    const Outcome got = test_kit::run_in_child("", [&] {
        meter::platform::reset();
        meter::platform::set_layers(fixtures(layers));
        test_kit::front_layers_at_sleep({});
        if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) {
            std::fprintf(stderr, "cannot become nobody: %s\n", std::strerror(errno));
            return test_kit::kPrepareFailed;
        }
        return capture::capture_machine(dir.c_str()) == 0 ? 0 : 1;
    });
    if (got.status == test_kit::kPrepareFailed)
        WATTPROBE_SKIP() << got.err;
    ASSERT_EQ(got.status, 0) << got.err;
    const std::string path = "/sys/class/powercap/intel-rapl/intel-rapl:0/energy_uj";
    EXPECT_FALSE(fs::exists(dir + "/root" + path));
    EXPECT_TRUE(fs::exists(dir + "/root/sys/class/powercap/intel-rapl/intel-rapl:0/name"));
    EXPECT_NE(got.err.find("cannot read " + path + ": Permission denied"), std::string::npos) << got.err;
    const std::string description = text_of(dir + "/CAPTURE.txt");
    EXPECT_NE(description.find("uid " + std::to_string(nobody->pw_uid)), std::string::npos);
    // The user hears what such a capture lacks, in the summary and in the description.
    EXPECT_NE(got.out.find("\nNote: not run as root, so the root-only counters are missing"), std::string::npos)
        << got.out;
    EXPECT_NE(description.find("\nnote: not run as root, so the root-only counters are missing"), std::string::npos)
        << description;
}

// What to do with a capture: the summary and CAPTURE.txt name the archive to
// attach, the wattprobe run to attach with it, and what the capture holds;
// the tar command they show packs the directory, whatever its name.
TEST(Capture, SaysWhatToAttachWithATarCommandThatPacksIt)
{
    struct Place {
        std::string dir;     // as given, relative to the test's directory unless absolute
        std::string archive; // where the command puts the archive, relative likewise
        std::string member;  // the directory's name inside the archive
    };
    TempDir tmp;
    const Place places[] = {
        {"capture", "capture.tar.gz", "capture"},
        {"deeper/capture/", "deeper/capture.tar.gz", "capture"},
        {tmp / "my 'capture'", tmp / "my 'capture'.tar.gz", "my 'capture'"},
        {"./-capture", "-capture.tar.gz", "./-capture"},
    };
    fs::create_directory(tmp / "deeper");
    const auto in_tmp = [&] { return ::chdir(tmp.path().c_str()) == 0; };
    for (const auto& place : places) {
        SCOPED_TRACE(place.dir);
        const Outcome got = take_capture(kLaptop, kLaptopAfter, Perf::none, place.dir, [&] {
            if (!in_tmp())
                std::_Exit(test_kit::kPrepareFailed);
        });
        ASSERT_EQ(got.status, 0) << got.err;

        const auto from = got.out.find("\n  tar ");
        ASSERT_NE(from, std::string::npos) << got.out;
        const std::string command = got.out.substr(from + 3, got.out.find('\n', from + 1) - from - 3);
        EXPECT_NE(got.out.find("To report a problem, attach the archive that\n  " + command +
                               "\nmakes, with the wattprobe command you ran and all that it printed.\n"),
                  std::string::npos)
            << got.out;
        EXPECT_NE(got.out.find("look\nthrough it before you attach it to a public report.\n"), std::string::npos)
            << got.out;
        const std::string description = text_of((place.dir[0] == '/' ? place.dir : tmp / place.dir) + "/CAPTURE.txt");
        EXPECT_NE(description.find("with the wattprobe command\nyou ran and all that it printed (standard output and "
                                   "standard error):\n  " +
                                   command + "\n"),
                  std::string::npos)
            << description;
        EXPECT_NE(description.find("The capture holds the processor description"), std::string::npos);
        EXPECT_EQ(description.find("not run as root") == std::string::npos, ::geteuid() == 0) << description;

        const Outcome packed = test_kit::run_program("/bin/sh", {"sh", "-c", command}, "", in_tmp);
        ASSERT_EQ(packed.status, 0) << command << ": " << packed.err;
        const std::string archive = place.archive[0] == '/' ? place.archive : tmp / place.archive;
        const Outcome listed = test_kit::run_program("/bin/sh", {"sh", "-c", "tar -tzf \"$0\"", archive}, "");
        ASSERT_EQ(listed.status, 0) << listed.err;
        for (const char* path : {"/CAPTURE.txt", "/root/proc/cpuinfo"})
            EXPECT_NE(listed.out.find(place.member + path + "\n"), std::string::npos) << listed.out;
    }
}

TEST(Capture, LayoutNamesPerfCountersOnlyWhenPresent)
{
    struct Machine {
        Layers layers;
        Perf perf;
        bool pmu;
    };
    const Machine machines[] = {
        {{"perf/all-domains", "machines/hwloc-xeon-e5-2680-2s"}, Perf::counting, true},
        {kLaptop, Perf::none, false},
    };
    for (const auto& m : machines) {
        TempDir tmp;
        const std::string dir = tmp / "c";
        const Outcome got = take_capture(m.layers, {}, m.perf, dir);
        ASSERT_EQ(got.status, 0) << got.err;
        EXPECT_EQ(fs::exists(dir + "/" + capture::kPerfCounters), m.pmu);
        const std::string description = text_of(dir + "/CAPTURE.txt");
        EXPECT_EQ(description.find("\n  perf-counters ") != std::string::npos, m.pmu) << description;
    }
}

// It writes beneath a new or empty directory only, and never through a link.
TEST(Capture, RefusesAnOutputDirectoryItCouldSpoil)
{
    TempDir tmp;
    fs::create_directories(tmp / "full");
    std::FILE* f = std::fopen((tmp / "full/keep").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    fs::create_directories(tmp / "empty");
    fs::create_symlink(tmp / "empty", tmp / "link");
    std::FILE* g = std::fopen((tmp / "file").c_str(), "w");
    ASSERT_NE(g, nullptr);
    std::fclose(g);

    struct Refusal {
        std::string dir;
        const char* says;
    };
    const Refusal refusals[] = {
        {tmp / "full", "exists and is not empty"},
        {tmp / "link", "it is a symbolic link"},
        {tmp / "file", "Not a directory"},
        {tmp / "missing/parent", "No such file or directory"},
    };
    for (const auto& r : refusals) {
        const Outcome got = take_capture({"machines/ul-vbox-core-i5-3317u"}, {}, Perf::none, r.dir);
        EXPECT_EQ(got.status, 1) << r.dir;
        EXPECT_NE(got.err.find(r.says), std::string::npos) << r.dir << ": " << got.err;
    }
    EXPECT_TRUE(fs::is_empty(tmp / "empty"));
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "full"), fs::directory_iterator{}), 1);

    const Outcome into_empty = take_capture({"machines/ul-vbox-core-i5-3317u"}, {}, Perf::none, tmp / "empty");
    EXPECT_EQ(into_empty.status, 0) << into_empty.err;
    EXPECT_TRUE(fs::exists(tmp / "empty/root/proc/cpuinfo"));
}

// Whoever may write the output directory during the capture's second (it
// runs as root) can plant a link there to a file or directory the capture
// would then write through. Each entry the capture makes afterwards must
// refuse what it finds in its place; what the link points at stays intact.
TEST(Capture, RefusesALinkPlantedInItsDirectoryDuringTheSleep)
{
    enum class Link { hard, symbolic };
    struct Planted {
        const char* entry; // made after the sleep
        Link link;
        bool to_dir;
        const char* says;
    };
    const Planted planted[] = {
        // O_EXCL alone refuses a hard link: it is a regular file.
        {"CAPTURE.txt", Link::hard, false, "cannot write CAPTURE.txt: File exists"},
        // Either of O_EXCL and O_NOFOLLOW refuses a symbolic link to a file.
        {"CAPTURE.txt", Link::symbolic, false, "cannot write CAPTURE.txt: "},
        // A directory the capture goes into: mkdirat finds it, O_NOFOLLOW refuses it.
        {"after", Link::symbolic, true, "cannot write after/"},
    };
    for (const auto& p : planted) {
        SCOPED_TRACE(std::string(p.entry) + (p.link == Link::hard ? " hard link" : " symbolic link"));
        TempDir tmp;
        const std::string dir = tmp / "c";
        const std::string target = tmp / (p.to_dir ? "kept-dir" : "kept");
        if (p.to_dir) {
            fs::create_directory(target);
        } else {
            std::FILE* f = std::fopen(target.c_str(), "w");
            ASSERT_NE(f, nullptr);
            std::fputs("kept as it was\n", f);
            std::fclose(f);
        }
        const std::string link = dir + "/" + p.entry;
        const Outcome got = take_capture(kLaptop, kLaptopAfter, Perf::none, dir, [&] {
            auto calls = meter::platform::syscalls();
            calls.sleep = [&](unsigned) {
                if (p.link == Link::hard)
                    fs::create_hard_link(target, link);
                else
                    fs::create_symlink(target, link);
            };
            meter::platform::set_syscalls(std::move(calls));
        });
        EXPECT_EQ(got.status, 1) << got.err;
        EXPECT_NE(got.err.find(p.says), std::string::npos) << got.err;
        EXPECT_NE(got.err.find("the capture in " + dir + " is incomplete"), std::string::npos) << got.err;
        if (p.to_dir)
            EXPECT_TRUE(fs::is_empty(target));
        else
            EXPECT_EQ(text_of(target), "kept as it was\n");
        EXPECT_EQ(fs::is_symlink(link), p.link == Link::symbolic);
        // What came before the sleep was written.
        EXPECT_TRUE(fs::exists(dir + "/root/proc/cpuinfo"));
    }
}

TEST(Capture, UsageErrorsEndWithStatusOne)
{
    const std::vector<std::vector<std::string>> argvs{{}, {"a", "b"}, {"-x", "a"}};
    for (const auto& words : argvs) {
        const Outcome got = test_kit::run_in_child("", [&] {
            std::vector<std::string> all{"wattprobe-capture"};
            all.insert(all.end(), words.begin(), words.end());
            return capture::capture_main(static_cast<int>(all.size()), common::argv_of(all).data());
        });
        EXPECT_EQ(got.status, 1);
        EXPECT_NE(got.err.find("Usage: wattprobe-capture [-h] [-V] DIR"), std::string::npos) << got.err;
    }
}

// Both maintainers' tools name the kit's version and the source commit they
// were built from, and a capture records the same in its description.
TEST(Version, ToolsAndCaptureNameTheBuild)
{
    static const std::regex version_text("^([-a-z]+) \\(wattprobe kit\\) " WATTPROBE_VERSION
                                         "\nsource: ([0-9a-f]{7,40}(-dirty)?|[-A-Za-z0-9._]+)\n$");
    std::string source;
    for (const char* bin : {WATTPROBE_CAPTURE_BIN, WATTPROBE_REPLAY_BIN}) {
        for (const char* option : {"-V", "--version"}) {
            const Outcome got = test_kit::run_program(bin, {bin, option}, "");
            EXPECT_EQ(got.status, 0) << bin << " " << option;
            EXPECT_EQ(got.err, "");
            std::smatch m;
            ASSERT_TRUE(std::regex_match(got.out, m, version_text)) << got.out;
            EXPECT_EQ(m[1], fs::path(bin).filename().string());
            if (source.empty())
                source = m[2];
            EXPECT_EQ(m[2], source) << "both tools come from one build";
        }
    }
    TempDir tmp;
    const Outcome taken = take_capture({"machines/ul-vbox-core-i5-3317u"}, {}, Perf::none, tmp / "c");
    ASSERT_EQ(taken.status, 0) << taken.err;
    EXPECT_NE(text_of(tmp / "c/CAPTURE.txt").find("\nby: wattprobe-capture " WATTPROBE_VERSION ", source " + source + "\n"),
              std::string::npos)
        << text_of(tmp / "c/CAPTURE.txt");
}

// The built programs on this machine: what the capture saw, replayed, is
// what wattprobe prints here.
TEST(CaptureLive, ReplayOfThisMachineMatchesTheLiveRun)
{
    TempDir tmp;
    const std::string dir = tmp / "here";
    const Outcome captured = test_kit::run_program(WATTPROBE_CAPTURE_BIN, {"wattprobe-capture", dir}, "");
    ASSERT_EQ(captured.status, 0) << captured.err;
    EXPECT_TRUE(fs::exists(dir + "/root/proc/cpuinfo"));
    EXPECT_TRUE(fs::exists(dir + "/root/sys/devices/system/cpu/cpu0"));

    for (const std::vector<std::string>& args : {std::vector<std::string>{"-m"}, std::vector<std::string>{}}) {
        std::vector<std::string> live_argv{"wattprobe"};
        live_argv.insert(live_argv.end(), args.begin(), args.end());
        const Outcome live = test_kit::run_program(WATTPROBE_BIN, live_argv, "5\n");
        std::vector<std::string> replay_argv{"wattprobe-replay", dir, "--"};
        replay_argv.insert(replay_argv.end(), args.begin(), args.end());
        const Outcome replayed = test_kit::run_program(WATTPROBE_REPLAY_BIN, replay_argv, "5\n");

        // The identification and CPU list come first. Where the counters can
        // be read they move between the runs, so only then may the rest differ.
        const auto head = [](const std::string& out) { return out.substr(0, out.find("Detected")); };
        ASSERT_NE(live.out.find("Detected"), std::string::npos) << live.out;
        EXPECT_EQ(head(replayed.out), head(live.out));
        EXPECT_EQ(replayed.status, live.status) << replayed.err;
        const bool measured = live.out.find("J\n") != std::string::npos || live.out.find("Joules") != std::string::npos;
        if (!measured) {
            EXPECT_EQ(test_kit::normalise(replayed.out), test_kit::normalise(live.out));
            EXPECT_EQ(replayed.err, live.err);
        }
    }
}

// The maintainers' command over shipped trees: layers, after-layers and a
// perf table on its command line, standard input passed on, status kept.
TEST(ReplayCommand, RunsWattprobeOnTheTreesItIsGiven)
{
    struct Run {
        std::vector<std::string> argv;
        const char* input;
        const char* expected; // golden files of the same machine
        std::vector<std::string> lines;
    };
    const Run runs[] = {
        {{test_kit::kLaptopZones, test_kit::kLaptopProcessor, "-a", test_kit::kLaptopZonesAfter}, "1000\n",
         "typical_run", {}},
        {{"msr/haswell-ep-2697v3", "machines/pepc-xeon-e5-2697v3-2s", "-a", "msr/haswell-ep-2697v3-after", "--",
          "-m"},
         "", "msr_haswell_ep_two_packages", {}},
        {{"msr/short-pkg-energy", "msr/haswell-4810mq", "machines/pcp-core-i7-4810mq", "--", "-m"}, "",
         "msr_short_read_status_127", {}},
        {{"-P", "perf/all-domains-vbox.counters", "perf/all-domains", "machines/ul-vbox-core-i5-3317u", "--", "-p"},
         "", nullptr,
         {"\t\tenergy-cores Energy Consumed: 3.100000 Joules\n", "\t\tenergy-pkg Energy Consumed: 4.500000 Joules\n",
          "\t\tenergy-psys Energy Consumed: 6.000000 Joules\n"}},
    };
    for (const Run& run : runs) {
        std::vector<std::string> argv{"wattprobe-replay"};
        bool options = false; // after "--" they are wattprobe's
        for (const auto& word : run.argv) {
            options = options || word == "--";
            // Trees and tables are paths: the tool itself looks up only the machines it ships.
            argv.push_back(options || word.front() == '-' ? word : test_kit::fixture(word));
        }
        const Outcome got = test_kit::run_program(WATTPROBE_REPLAY_BIN, argv, run.input);
        if (run.expected != nullptr) {
            const std::string base = std::string(WATTPROBE_GOLDEN_DIR) + "/" + run.expected;
            EXPECT_EQ(test_kit::normalise(got.out), test_kit::normalise(text_of(base + ".stdout"))) << run.expected;
            EXPECT_EQ(got.err, text_of(base + ".stderr")) << run.expected;
            EXPECT_EQ(std::to_string(got.status) + "\n", text_of(base + ".status")) << run.expected;
        }
        for (const auto& line : run.lines)
            EXPECT_NE(got.out.find(line), std::string::npos) << line << got.out;
    }

    const Outcome bad = test_kit::run_program(WATTPROBE_REPLAY_BIN, {"wattprobe-replay", "no/such/tree"}, "");
    EXPECT_EQ(bad.status, 125);
    EXPECT_NE(bad.err.find("no/such/tree is not a directory nor a shipped machine"), std::string::npos) << bad.err;
}

} // namespace
