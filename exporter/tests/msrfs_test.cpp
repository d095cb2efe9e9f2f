// SPDX-License-Identifier: GPL-2.0-or-later
// The built exporter reading registers through the kernel: msrfs serves a
// Haswell laptop's register tables as /dev/cpu/N/msr over FUSE in the
// exporter's mount namespace, and the test takes the device away mid-run.
// The exporter keeps its devices open for the whole run, so the vanished
// device is seen on descriptors it already holds (ENOTCONN), not at an open.
// msrfs answers each open from fixed tables, so the energy before the
// device goes is 0 here; what is checked is that it stays what it was.
// Mounted again (over other tables), the device is opened afresh: the
// domains come back up, and the step across the two devices adds nothing.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/argv.h"
#include "tests/support/fixture_mount.h"
#include "tests/support/golden.h"
#include "exporter/tests/harness.h"
#include "tests/support/mount_ns.h"
#include "tests/support/skip.h"
#include "common/unique_fd.h"

namespace {

using namespace exporter_test;
using namespace std::chrono_literals;

// The host has no /dev/cpu, and making it in /dev would make it on the
// host: a mount namespace keeps mounts apart, not directories. So a tmpfs
// takes /dev's place here, with links to every host entry and an empty cpu
// directory to mount over.
bool shadow_dev(const fs::path& scratch)
{
    const fs::path host = scratch / "host-dev";
    fs::create_directories(host);
    if (!test_kit::bind_mount("/dev", host.string(), MS_REC) || ::mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=0755") != 0)
        return false;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(host, error))
        fs::create_symlink(entry.path(), fs::path("/dev") / entry.path().filename(), error);
    return fs::create_directory("/dev/cpu", error);
}

// In the child: msrfs over /dev/cpu, telling `ready` once mounted.
[[noreturn]] void exec_msrfs(int ready, const std::vector<std::string>& layers)
{
    // The copy the daemon is told about is the one kept across exec.
    std::vector<std::string> args{MSRFS_BIN, "--ready-fd", std::to_string(::fcntl(ready, F_DUPFD, 3)), "/dev/cpu"};
    args.insert(args.end(), layers.begin(), layers.end());
    ::execv(MSRFS_BIN, common::argv_of(args).data());
    ::_exit(124);
}

// The daemon's byte on the pipe; end of file: it could not mount.
bool mounted(int ready)
{
    char byte = 0;
    ssize_t got = 0;
    while ((got = ::read(ready, &byte, 1)) < 0 && errno == EINTR) {
    }
    return got == 1;
}

// In the exporter's namespace before it runs: msrfs mounted over /dev/cpu,
// its pid written to `pid_file` for the test. The daemon dies with the
// exporter at the latest.
bool serve_registers(const fs::path& scratch, const std::vector<std::string>& layers, const std::string& pid_file)
{
    if (!shadow_dev(scratch))
        return false;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return false;
    const common::UniqueFd read_end(ends[0]);
    common::UniqueFd write_end(ends[1]);
    const pid_t exporter = ::getpid();
    const pid_t daemon = ::fork();
    if (daemon < 0)
        return false;
    if (daemon == 0) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != exporter)
            ::_exit(125);
        exec_msrfs(write_end.get(), layers);
    }
    std::ofstream(pid_file) << daemon << "\n";
    write_end.reset();
    return mounted(read_end.get());
}

// msrfs mounted again over /dev/cpu in the exporter's mount namespace, the
// dead mount a killed daemon left taken off first. The daemon's pid, or -1.
pid_t remount_registers(pid_t exporter, const std::vector<std::string>& layers)
{
    const common::UniqueFd ns(::open(("/proc/" + std::to_string(exporter) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC));
    // setns puts the caller at the namespace's own root; in a chroot that is
    // not the exporter's root, so the child goes back to the exporter's.
    const common::UniqueFd root(
        ::open(("/proc/" + std::to_string(exporter) + "/root").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    int ends[2];
    if (!ns.valid() || !root.valid() || ::pipe2(ends, O_CLOEXEC) != 0)
        return -1;
    const common::UniqueFd read_end(ends[0]);
    common::UniqueFd write_end(ends[1]);
    const pid_t test = ::getpid();
    const pid_t daemon = ::fork();
    if (daemon < 0)
        return -1;
    if (daemon == 0) {
        // A mount namespace takes no process that shares its file-system
        // attributes, as a sanitizer's threads in the child do.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != test || ::unshare(CLONE_FS) != 0 ||
            ::setns(ns.get(), CLONE_NEWNS) != 0 || ::fchdir(root.get()) != 0 || ::chroot(".") != 0)
            ::_exit(125);
        ::umount2("/dev/cpu", MNT_DETACH); // none left after SIGTERM: it unmounted itself
        exec_msrfs(write_end.get(), layers);
    }
    write_end.reset();
    if (mounted(read_end.get()))
        return daemon;
    ::waitpid(daemon, nullptr, 0);
    return -1;
}

// The process gone or a zombie (the exporter, its parent, need not reap it).
bool ended(pid_t pid)
{
    for (int i = 0; i < 500; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line))
            return true;
        const auto close = line.rfind(')');
        if (close != std::string::npos && line.compare(close, 3, ") Z") == 0)
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// msrfs ended mid-run, killed (the device gone at once) or told to stop
// (it unmounts on the way out): every domain reads as down with its energy
// kept, the exporter keeps sampling and serving; with msrfs mounted again
// every domain is back up, its energy still what it was; and the exporter
// ends cleanly.
TEST(ExporterMsrfs, TheRegisterDeviceVanishingMidRunTakesTheDomainsDownUntilItIsBack)
{
    WATTPROBE_REQUIRE_MOUNT_NAMESPACE();
    if (::access("/dev/fuse", R_OK | W_OK) != 0 || !test_kit::fuse_listed())
        WATTPROBE_SKIP() << "no FUSE here (/dev/fuse, or fuse in /proc/filesystems)";
    test_kit::TempDir machine;
    test_kit::merge_layers({"machines/pcp-core-i7-4810mq"}, machine.path());
    const std::vector<std::string> layers = test_kit::fixtures({"msr/haswell-4810mq"});
    // Other counts: a step counted from the old device's would move the energy.
    const std::vector<std::string> later = test_kit::fixtures({"msr/haswell-4810mq-after", "msr/haswell-4810mq"});
    const std::vector<std::string> domains{"package", "cores", "gpu", "dram"};

    for (const int sig : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE(strsignal(sig));
        test_kit::TempDir scratch;
        const std::string pid_file = scratch / "msrfs.pid";
        const int port = free_port();
        Exporter exporter(machine.path(),
                          {"-i", "msr", "--interval", "100", "--web.listen-address", "127.0.0.1:" + std::to_string(port)},
                          [&] { return serve_registers(scratch.path(), layers, pid_file); });
        const auto first = scrape_when_up(port);
        ASSERT_TRUE(first) << exporter.err();
        Scraper scraper(port);
        std::string text = scraper.settle();
        EXPECT_NE(text.find("interface=\"msr\""), std::string::npos) << text;
        std::vector<double> energy;
        for (const std::string& domain : domains) {
            EXPECT_EQ(value(text, series("wattprobe_domain_up", 0, domain)), 1) << domain << "\n" << text;
            energy.push_back(value(text, series("wattprobe_energy_joules_total", 0, domain)).value_or(-1));
            EXPECT_GE(energy.back(), 0) << domain;
        }

        pid_t daemon = 0;
        std::ifstream(pid_file) >> daemon;
        ASSERT_GT(daemon, 0);
        ASSERT_EQ(::kill(daemon, sig), 0) << std::strerror(errno);
        // Down within a few samples, and staying down.
        for (int i = 0; i < 50 && value(text, series("wattprobe_domain_up", 0, "package")) != 0; ++i)
            text = scraper.settle();
        text = scraper.settle();
        for (std::size_t d = 0; d < domains.size(); ++d) {
            EXPECT_EQ(value(text, series("wattprobe_domain_up", 0, domains[d])), 0) << domains[d] << "\n" << text;
            EXPECT_EQ(value(text, series("wattprobe_energy_joules_total", 0, domains[d])), energy[d]) << domains[d];
        }
        EXPECT_TRUE(exporter.running()) << exporter.err();

        // Its way out done (on SIGTERM it unmounts), so that it takes off no new mount.
        ASSERT_TRUE(ended(daemon));
        const pid_t again = remount_registers(exporter.pid(), later);
        ASSERT_GT(again, 0) << "msrfs could not mount again";
        for (int i = 0; i < 50 && value(text, series("wattprobe_domain_up", 0, "package")) != 1; ++i)
            text = scraper.settle();
        text = scraper.settle();
        for (std::size_t d = 0; d < domains.size(); ++d) {
            EXPECT_EQ(value(text, series("wattprobe_domain_up", 0, domains[d])), 1) << domains[d] << "\n" << text;
            EXPECT_EQ(value(text, series("wattprobe_energy_joules_total", 0, domains[d])), energy[d]) << domains[d];
        }
        EXPECT_TRUE(exporter.running()) << exporter.err();
        ::kill(again, SIGTERM);
        ::waitpid(again, nullptr, 0);
        EXPECT_EQ(exporter.stop(SIGTERM), 0) << exporter.err();
        EXPECT_EQ(exporter.err(), "");
    }
}

} // namespace
