// SPDX-License-Identifier: GPL-2.0-or-later
// The built wattprobe-exporter on made machines in private mount
// namespaces: counters moved by known amounts across wraps, a zone that
// goes and comes back, junk in a counter, the text file, the signals that
// end it, and every way it refuses to start.
#include <chrono>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <functional>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/fixture_mount.h"
#include "tests/support/golden.h"
#include "exporter/tests/harness.h"
#include "tests/support/laptop.h"
#include "tests/support/skip.h"
#include "common/unique_fd.h"

namespace {

using namespace exporter_test;
using namespace std::chrono_literals;

constexpr std::uint64_t kRange = 262143328850; // a Kaby Lake package's range, in µJ
constexpr std::size_t kPackage = 0, kCores = 1, kDram = 2;

class ExporterBinary : public ::testing::Test {
protected:
    void SetUp() override { WATTPROBE_REQUIRE_MOUNT_NAMESPACE(); }

    std::vector<std::string> listen(int port) { return {"--web.listen-address", "127.0.0.1:" + std::to_string(port)}; }
    // Listening on `port` and sampling every 100 ms, so that a test's moves
    // are seen at once.
    std::vector<std::string> listen_fast(int port)
    {
        std::vector<std::string> args = listen(port);
        args.insert(args.end(), {"--interval", "100"});
        return args;
    }
};

// Each move is one sample's step; the totals are the energy moved, each
// wrap's energy counted across the counter's top.
TEST_F(ExporterBinary, EnergyIsWhatTheCountersMovedAcrossWrapsAndAGoneZone)
{
    Machine machine(kRange);
    machine.set_range(kDram, 50000000); // 50 J: it wraps every few moves
    machine.set(kPackage, kRange - 20000000);
    machine.set(kDram, 40000000);
    const int port = free_port();
    const std::vector<std::string> args = listen_fast(port);
    Exporter exporter(machine.root(), args);
    ASSERT_TRUE(scrape_when_up(port)) << exporter.err();
    Scraper scraper(port);
    const Zone& package = machine.zones()[kPackage];
    const Zone& cores = machine.zones()[kCores];
    const Zone& dram = machine.zones()[kDram];

    struct Move {
        const char* what;
        std::size_t zone;
        std::uint64_t uj;       // the counter's new value
        double package, cores, dram; // the totals then, in J
        double cores_up;
    };
    const Move moves[] = {
        {"up 10 J", kPackage, kRange - 10000000, 10, 0, 0, 1},
        {"a wrap: 10 J to the top, 5 J after", kPackage, 5000000, 25, 0, 0, 1},
        {"dram wraps", kDram, 10000000, 25, 0, 20, 1},
        {"dram", kDram, 30000000, 25, 0, 40, 1},
        {"dram wraps to 0", kDram, 0, 25, 0, 60, 1},
        {"dram", kDram, 45000000, 25, 0, 105, 1},
        {"dram wraps a third time: 5 J to the top, 1 J after", kDram, 1000000, 25, 0, 111, 1},
        {"cores", kCores, 5000000, 25, 5, 111, 1},
        {"package after the wrap", kPackage, 25000000, 45, 5, 111, 1},
    };
    for (const Move& move : moves) {
        SCOPED_TRACE(move.what);
        machine.set(move.zone, move.uj);
        const std::string text = scraper.settle();
        EXPECT_NEAR(scraper.energy(text, package), move.package, 1e-6) << text;
        EXPECT_NEAR(scraper.energy(text, cores), move.cores, 1e-6);
        EXPECT_NEAR(scraper.energy(text, dram), move.dram, 1e-6);
        EXPECT_EQ(scraper.up(text, cores), move.cores_up);
    }

    // Gone: down, its energy kept; what it did while gone is not known.
    machine.hide(kCores);
    std::string text = scraper.settle();
    EXPECT_EQ(scraper.up(text, cores), 0);
    EXPECT_EQ(scraper.up(text, package), 1);
    EXPECT_NEAR(scraper.energy(text, cores), 5, 1e-6);
    machine.set(kCores, 9000000);
    text = scraper.settle();
    EXPECT_EQ(scraper.up(text, cores), 1);
    EXPECT_NEAR(scraper.energy(text, cores), 5, 1e-6);
    machine.set(kCores, 11000000);
    text = scraper.settle();
    EXPECT_NEAR(scraper.energy(text, cores), 7, 1e-6) << "counting resumes from the value it came back with";

    // Junk: down the same way, and back.
    for (const char* junk : {"abc\n", "\n", "-5\n", "99999999999999999999999\n"}) {
        SCOPED_TRACE(junk);
        machine.write_counter(kCores, junk);
        text = scraper.settle();
        EXPECT_EQ(scraper.up(text, cores), 0) << text;
        EXPECT_NEAR(scraper.energy(text, cores), 7, 1e-6);
    }
    machine.set(kCores, 12000000);
    scraper.settle();
    machine.set(kCores, 13000000);
    text = scraper.settle();
    EXPECT_EQ(scraper.up(text, cores), 1);
    EXPECT_NEAR(scraper.energy(text, cores), 8, 1e-6);

    EXPECT_EQ(value(text, series("wattprobe_energy_resets_total", 0, "package")), 0);
    EXPECT_EQ(value(text, "wattprobe_sample_interval_seconds"), 0.1) << "--interval 100 is 0.1 s";
    EXPECT_EQ(value(text, "wattprobe_exporter_info{family=\"6\",interface=\"powercap\",model=\"142\",vendor=\"intel\","
                          "version=\"" WATTPROBE_VERSION "\"}"),
              1)
        << text;
    EXPECT_EQ(exporter.stop(SIGTERM), 0) << exporter.err();
}

// A counter that went back far less than its range in a short time was
// reset, not wrapped: the step adds nothing and is counted.
TEST_F(ExporterBinary, AResetAddsNothingAndIsCounted)
{
    Machine machine(kRange);
    machine.set(kPackage, 800000000);
    const int port = free_port();
    const std::vector<std::string> args = listen_fast(port);
    Exporter exporter(machine.root(), args);
    ASSERT_TRUE(scrape_when_up(port)) << exporter.err();
    Scraper scraper(port);
    machine.set(kPackage, 810000000);
    scraper.settle();
    machine.set(kPackage, 1000000); // back 809 J in 100 ms: a wrap would be 261 kJ
    scraper.settle();
    machine.set(kPackage, 4000000);
    const std::string text = scraper.settle();
    EXPECT_NEAR(scraper.energy(text, machine.zones()[kPackage]), 13, 1e-6) << text;
    EXPECT_EQ(value(text, series("wattprobe_energy_resets_total", 0, "package")), 1);
    EXPECT_EQ(scraper.up(text, machine.zones()[kPackage]), 1);
}

TEST_F(ExporterBinary, SigtermAndSigintEndItWithStatusZeroAndTheSocketClosed)
{
    Machine machine(kRange);
    for (const int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        const int port = free_port();
        Exporter exporter(machine.root(), listen(port));
        ASSERT_TRUE(scrape_when_up(port)) << exporter.err();
        EXPECT_EQ(exporter.stop(sig), 0) << exporter.err();
        std::string error;
        EXPECT_FALSE(http_get(port, "/metrics", &error));
        EXPECT_NE(error.find("Connection refused"), std::string::npos) << error;
        EXPECT_EQ(exporter.err(), "");
    }
}

TEST_F(ExporterBinary, TheTelemetryPathIsWhereTheMetricsAre)
{
    Machine machine(kRange);
    const int port = free_port();
    std::vector<std::string> args = listen(port);
    args.insert(args.end(), {"--web.telemetry-path", "/energy"});
    Exporter exporter(machine.root(), args);
    const auto text = scrape_when_up(port, "/energy");
    ASSERT_TRUE(text) << exporter.err();
    EXPECT_EQ(value(*text, series("wattprobe_domain_up", 0, "dram")), 1);
    std::string error;
    EXPECT_FALSE(http_get(port, "/metrics", &error));
    EXPECT_NE(error.find("404"), std::string::npos) << error;
}

// What a scrape gives, and what the text file holds, pass Prometheus' own
// check of the format and its lint without a single finding.
TEST_F(ExporterBinary, AScrapeAndTheTextfilePassPromtoolCheckMetricsSilently)
{
    if (::access("/usr/bin/promtool", X_OK) != 0)
        WATTPROBE_SKIP() << "no /usr/bin/promtool (Debian: prometheus)";
    Machine machine(kRange);
    test_kit::TempDir dir;
    const std::string file = dir / "wattprobe.prom";
    const int port = free_port();
    std::string scraped;
    {
        Exporter exporter(machine.root(), listen(port));
        const auto text = scrape_when_up(port);
        ASSERT_TRUE(text) << exporter.err();
        scraped = *text;
    }
    std::string written;
    {
        Exporter exporter(machine.root(), {"--textfile", file});
        bool found = false;
        for (int i = 0; i < 500 && written.empty(); ++i) {
            std::this_thread::sleep_for(20ms);
            written = test_kit::read_file(file, found);
        }
        ASSERT_FALSE(written.empty()) << exporter.err();
    }
    const std::pair<const char*, const std::string&> cases[] = {{"a scrape", scraped}, {"the text file", written}};
    for (const auto& [what, text] : cases) {
        SCOPED_TRACE(what);
        const std::string in = dir / "in", out = dir / "out";
        std::ofstream(in) << text;
        const std::string command = "/usr/bin/promtool check metrics < " + in + " > " + out + " 2>&1";
        const int status = std::system(command.c_str());
        bool found = false;
        const std::string findings = test_kit::read_file(out, found);
        EXPECT_EQ(status, 0) << findings << text;
        EXPECT_EQ(findings, "") << text;
    }
}

TEST_F(ExporterBinary, ThePortInUseIsAClearFailure)
{
    Machine machine(kRange);
    const common::UniqueFd taken(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = loopback();
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(taken.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(taken.get(), 1), 0);
    ASSERT_EQ(::getsockname(taken.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string where = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    Exporter exporter(machine.root(), {"--web.listen-address", where});
    EXPECT_EQ(exporter.wait(), 1);
    const std::string err = exporter.err();
    EXPECT_EQ(err.rfind("wattprobe-exporter: cannot listen on " + where + ": ", 0), 0) << err;
    EXPECT_NE(err.find("Address already in use"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

TEST_F(ExporterBinary, NoInterfaceGivesWattprobeRunsReasonsAndStatusOne)
{
    test_kit::TempDir bare;
    test_kit::merge_layers(test_kit::laptop_processor_layers(), bare.path());
    Exporter exporter(bare.path(), {"--web.listen-address", "127.0.0.1:" + std::to_string(free_port())});
    EXPECT_EQ(exporter.wait(), 1);
    const std::string err = exporter.err();
    EXPECT_EQ(err.rfind("wattprobe-exporter: cannot measure energy on this machine:\n", 0), 0) << err;
    for (const char* tried : {"\n  powercap: ", "\n  perf: ", "\n  msr: ", "\n    to fix: "})
        EXPECT_NE(err.find(tried), std::string::npos) << err;
}

TEST_F(ExporterBinary, EveryBadFlagIsOneLineNamingItAndStatusTwo)
{
    Machine machine(kRange);
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{"--interval", "99"}, "'99'"},
        {{"--interval", "0"}, "'0'"},
        {{"--interval", "1000 ms"}, "'1000 ms'"},
        {{"--interval", "90s1m"}, "'90s1m'"},
        {{"--interval", "3600001"}, "'3600001'"},
        {{"--interval"}, "'--interval'"},
        {{"-i", "rapl"}, "'rapl'"},
        {{"-i"}, "'-i'"},
        {{"--web.listen-address", "localhost"}, "'localhost'"},
        {{"--web.listen-address", "::1:9877"}, "'::1:9877'"},
        {{"--web.listen-address", "127.0.0.1"}, "'127.0.0.1'"},
        {{"--web.listen-address", "127.0.0.1:70000"}, "'127.0.0.1:70000'"},
        {{"--web.telemetry-path", "metrics"}, "'metrics'"},
        {{"--web.telemetry-path", "/"}, "'/'"},
        {{"--web.telemetry-path", "/a b"}, "'/a b'"},
        {{"--textfile", ""}, "--textfile"},
        {{"--no-such-flag"}, "'--no-such-flag'"},
        {{"-x"}, "'-x'"},
        {{"stray"}, "'stray'"},
    };
    for (const auto& [args, named] : cases) {
        SCOPED_TRACE(args.front());
        Exporter exporter(machine.root(), args);
        EXPECT_EQ(exporter.wait(), 2);
        const std::string err = exporter.err();
        EXPECT_EQ(err.rfind("wattprobe-exporter: ", 0), 0) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_NE(err.find(named), std::string::npos) << err;
    }
}

TEST_F(ExporterBinary, TheTextfileIsReplacedWholeAtEveryIntervalAndNoHttpIsServed)
{
    Machine machine(kRange);
    test_kit::TempDir dir;
    const std::string file = dir / "wattprobe.prom";
    const int port = free_port();
    std::vector<std::string> args = listen(port);
    args.insert(args.end(), {"--interval", "100", "--textfile", file});
    // The unit's umask: node exporter, as its own user, must read it all the same.
    Exporter exporter(machine.root(), args, [] {
        ::umask(0077);
        return true;
    });
    const auto read_when = [&file](const std::function<bool(const std::string&)>& done) {
        std::string text;
        for (int i = 0; i < 500 && !done(text); ++i) {
            std::this_thread::sleep_for(20ms);
            bool found = false;
            text = test_kit::read_file(file, found);
        }
        return text;
    };
    std::string text = read_when([](const std::string& t) { return !t.empty(); });
    EXPECT_EQ(value(text, series("wattprobe_energy_joules_total", 0, "package")), 0) << text << exporter.err();
    machine.set(kPackage, 3000000);
    text = read_when([](const std::string& t) {
        return value(t, series("wattprobe_energy_joules_total", 0, "package")).value_or(0) > 0;
    });
    EXPECT_EQ(value(text, series("wattprobe_energy_joules_total", 0, "package")), 3) << text;
    EXPECT_NE(text.find("# TYPE wattprobe_energy_joules_total counter\n"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644U) << "readable by every user";
    std::string error;
    EXPECT_FALSE(http_get(port, "/metrics", &error));
    EXPECT_EQ(exporter.stop(SIGTERM), 0) << exporter.err();
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"wattprobe.prom"}) << "a temporary file was left behind";
}

TEST_F(ExporterBinary, ATextfileInAReadOnlyDirectoryIsAClearFailure)
{
    Machine machine(kRange);
    test_kit::TempDir dir;
    const std::string where = dir.path();
    Exporter exporter(machine.root(), {"--textfile", where + "/wattprobe.prom"},
                      [&where] { return ::mount("tmpfs", where.c_str(), "tmpfs", MS_RDONLY, nullptr) == 0; });
    EXPECT_EQ(exporter.wait(), 1);
    EXPECT_EQ(exporter.err(), "wattprobe-exporter: cannot create a file beside " + where +
                                  "/wattprobe.prom: Read-only file system\n");
}

// A rename over a device node, a pipe or a link replaces it (as root,
// --textfile /dev/full would leave a plain file there): refused at start,
// the target left as it was. Made here, never the machine's own /dev.
TEST_F(ExporterBinary, ATextfileTargetThatIsNotARegularFileIsRefusedAtStart)
{
    Machine machine(kRange);
    test_kit::TempDir dir;
    std::ofstream(dir / "plain") << "node exporter's\n";
    struct Case {
        const char* name;
        const char* kind;
        std::function<bool(const std::string&)> make;
        mode_t type;
    };
    const Case cases[] = {
        {"full", "a character device",
         [](const std::string& p) { return ::mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0; }, S_IFCHR},
        {"loop", "a block device",
         [](const std::string& p) { return ::mknod(p.c_str(), S_IFBLK | 0600, makedev(7, 0)) == 0; }, S_IFBLK},
        {"fifo.prom", "a named pipe", [](const std::string& p) { return ::mkfifo(p.c_str(), 0600) == 0; }, S_IFIFO},
        {"dir.prom", "a directory", [](const std::string& p) { return ::mkdir(p.c_str(), 0700) == 0; }, S_IFDIR},
        {"link.prom", "a symbolic link",
         [&dir](const std::string& p) { return ::symlink((dir / "plain").c_str(), p.c_str()) == 0; }, S_IFLNK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = dir / c.name;
        if (!c.make(target))
            WATTPROBE_SKIP() << "cannot make " << c.kind << " " << target << ": " << std::strerror(errno);
        Exporter exporter(machine.root(), {"--interval", "100", "--textfile", target});
        EXPECT_EQ(exporter.wait_for(10s), 1) << "still running, writing over it";
        EXPECT_EQ(exporter.err(), "wattprobe-exporter: will not replace " + target + " with the metrics: it is " +
                                      c.kind + ", not a regular file\n");
        struct stat st {};
        ASSERT_EQ(::lstat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & S_IFMT, c.type) << "the target was replaced";
    }
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        left.push_back(entry.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"dir.prom", "fifo.prom", "full", "link.prom", "loop", "plain"}));
    bool found = false;
    EXPECT_EQ(test_kit::read_file(dir / "plain", found), "node exporter's\n") << "the link's file was written";
}

// The file's directory on a file system of its own, which the test fills
// and frees from outside the exporter's namespace (through /proc/PID/root):
// a failure that lasts many samples is one line, a new cause one more, and
// the file written again one more.
TEST_F(ExporterBinary, AFailingTextfileIsSaidOncePerCauseAndOnceWhenItIsWrittenAgain)
{
    Machine machine(kRange);
    test_kit::TempDir dir;
    const std::string where = dir.path();
    const std::string file = where + "/wattprobe.prom";
    Exporter exporter(machine.root(), {"--interval", "100", "--textfile", file}, [&where] {
        return ::mount("tmpfs", where.c_str(), "tmpfs", 0, "size=256k,mode=0755") == 0;
    });
    const std::string inside = "/proc/" + std::to_string(exporter.pid()) + "/root" + where;
    const auto wait_for = [&](const std::function<bool()>& done) {
        for (int i = 0; i < 500 && !done(); ++i)
            std::this_thread::sleep_for(20ms);
        return done();
    };
    const auto lines = [&exporter] {
        const std::string err = exporter.err();
        return static_cast<std::size_t>(std::count(err.begin(), err.end(), '\n'));
    };
    ASSERT_TRUE(wait_for([&] { return fs::exists(inside + "/wattprobe.prom"); })) << exporter.err();

    // Full: every block taken by a file of the test's.
    {
        const common::UniqueFd filler(::open((inside + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_GE(filler.get(), 0) << std::strerror(errno);
        const std::string block(4096, 'x');
        while (::write(filler.get(), block.data(), block.size()) > 0) {
        }
        ASSERT_EQ(errno, ENOSPC);
    }
    const std::string prefix = "wattprobe-exporter: ";
    std::string said = prefix + "cannot write the new metrics beside " + file + ": No space left on device\n";
    ASSERT_TRUE(wait_for([&] { return lines() >= 1; }));
    std::this_thread::sleep_for(1500ms); // 15 samples more
    EXPECT_EQ(exporter.err(), said);

    // Still full, the file moved aside and a directory in its place; then
    // space again, so that only the rename fails.
    fs::rename(inside + "/wattprobe.prom", inside + "/aside");
    fs::create_directory(inside + "/wattprobe.prom");
    fs::remove(inside + "/aside");
    fs::remove(inside + "/filler");
    said += prefix + "cannot rename the new metrics over " + file + ": Is a directory\n";
    ASSERT_TRUE(wait_for([&] { return lines() >= 2; }));
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(exporter.err(), said);

    fs::remove(inside + "/wattprobe.prom");
    said += prefix + "the metrics are written to " + file + " again\n";
    ASSERT_TRUE(wait_for([&] { return lines() >= 3; }));
    machine.set(kPackage, 3000000);
    std::string text;
    EXPECT_TRUE(wait_for([&] {
        bool found = false;
        text = test_kit::read_file(inside + "/wattprobe.prom", found);
        return value(text, series("wattprobe_energy_joules_total", 0, "package")) == 3.0;
    })) << text;
    EXPECT_EQ(exporter.err(), said);
    EXPECT_EQ(exporter.stop(SIGTERM), 0);
}

// The exporter in a child whose RLIMIT_NOFILE is `limit`.
std::function<bool()> limit_descriptors(int limit)
{
    return [limit] {
        const rlimit l{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
        return ::setrlimit(RLIMIT_NOFILE, &l) == 0;
    };
}

// Too few descriptors to sample and serve is said at start, the same line
// whichever open would have failed first (a zone's name, the socket, a
// later sample, or none while it waits, unable to answer). The exporter
// starts with its three standard streams.
TEST_F(ExporterBinary, TooFewFileDescriptorsAtStartAreOneLineAndStatusOne)
{
    Machine machine(kRange);
    for (const int limit : {7, 9, 18}) {
        SCOPED_TRACE(limit);
        Exporter exporter(machine.root(), listen(free_port()), limit_descriptors(limit));
        EXPECT_EQ(exporter.wait_for(10s), 1) << "still running with too few descriptors";
        EXPECT_EQ(exporter.err(), "wattprobe-exporter: too few file descriptors free: fewer than 16 under the limit "
                                  "of " + std::to_string(limit) +
                                      " (RLIMIT_NOFILE); raise it (ulimit -n, or LimitNOFILE= in the unit)\n");
    }
    const int port = free_port();
    Exporter exporter(machine.root(), listen(port), limit_descriptors(19));
    EXPECT_TRUE(scrape_when_up(port)) << exporter.err();
    EXPECT_EQ(exporter.stop(SIGTERM), 0) << exporter.err();
}

// Scrapers that hold their connections open under the tightest limit the
// exporter starts with do not take the descriptors the sampler opens: the
// domains stay up and count what moved while the connections were held
// (had a sample failed, counting would resume from the value it came back
// with), and scrapes are answered once the connections end.
TEST_F(ExporterBinary, HeldConnectionsUnderATightLimitLeaveTheSamplerCounting)
{
    Machine machine(kRange);
    machine.set(kPackage, 1000000);
    const int port = free_port();
    const std::vector<std::string> args = listen_fast(port);
    constexpr int kLimit = 19; // three streams and the spare 16
    Exporter exporter(machine.root(), args, limit_descriptors(kLimit));
    ASSERT_TRUE(scrape_when_up(port)) << exporter.err();
    Scraper scraper(port);
    const Zone& package = machine.zones()[kPackage];
    machine.set(kPackage, 3000000);
    EXPECT_NEAR(scraper.energy(scraper.settle(), package), 2, 1e-6);

    // More connections than descriptors left, fewer than the kernel queues.
    std::vector<common::UniqueFd> held;
    const sockaddr_in address = loopback(port);
    for (int i = 0; i < 20; ++i) {
        held.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_EQ(::connect(held.back().get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    }
    machine.set(kPackage, 8000000);
    std::size_t most = 0;
    for (int i = 0; i < 50; ++i) { // five samples
        most = std::max(most, open_descriptors(exporter.pid()));
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_LT(most, static_cast<std::size_t>(kLimit)) << "the connections took every descriptor";
    ASSERT_TRUE(exporter.running()) << exporter.err();
    held.clear();

    const std::string text = scraper.settle();
    EXPECT_EQ(scraper.up(text, package), 1) << text;
    EXPECT_NEAR(scraper.energy(text, package), 7, 1e-6) << "a sample failed while the connections were held";
    EXPECT_EQ(exporter.stop(SIGTERM), 0) << exporter.err();
}

} // namespace
