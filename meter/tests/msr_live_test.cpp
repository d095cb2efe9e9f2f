// SPDX-License-Identifier: GPL-2.0-or-later
// End to end: the built wattprobe with -m on the machine running the tests,
// which has no register devices to read.
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <regex>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/golden.h"
#include "tests/support/mount_ns.h"
#include "tests/support/skip.h"

namespace {

using test_kit::kChildSetupFailed;
using test_kit::kExecFailed;
using test_kit::Outcome;

constexpr int kNoNamespace = test_kit::kPrepareFailed;

// Runs the built program with one argument. With `cpuinfo` set, the child
// first enters a private mount namespace and binds that file over
// /proc/cpuinfo, so the real program, reading the real kernel, identifies an
// Intel processor; nothing outside the child sees the bind.
Outcome run_wattprobe(const char* arg, const char* cpuinfo = nullptr)
{
    return test_kit::run_program(WATTPROBE_BINARY, {"wattprobe", arg}, "", [cpuinfo] {
        return cpuinfo == nullptr || (test_kit::enter_private_mounts() && test_kit::bind_mount(cpuinfo, "/proc/cpuinfo"));
    });
}

bool exists(const char* path)
{
    struct stat st{};
    return ::stat(path, &st) == 0;
}

// The hint wattprobe adds when it gives up on a virtual machine, or nothing
// where this machine's cpuinfo (read here by itself) has no hypervisor flag.
std::string virtual_machine_hint()
{
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> cpuinfo(std::fopen("/proc/cpuinfo", "re"), std::fclose);
    if (!cpuinfo)
        return {};
    std::array<char, 16384> line{};
    bool hypervisor = false;
    while (std::fgets(line.data(), static_cast<int>(line.size()), cpuinfo.get()) != nullptr) {
        if (std::strncmp(line.data(), "flags", 5) == 0) {
            const std::string flags = std::string(" ") + line.data();
            hypervisor = flags.find(" hypervisor ") != std::string::npos ||
                         flags.find(" hypervisor\n") != std::string::npos;
            break;
        }
    }
    return hypervisor ? "wattprobe: hint: this machine is virtual, and virtual machines do not expose the processor's "
                        "energy counters: measure on the host, or replay a captured machine (wattprobe-replay laptop)\n"
                      : "";
}

const char* const kAdvice = "Unable to read RAPL counters.\n"
                            "* Verify you have an Intel Sandybridge or newer processor\n"
                            "* You may need to run as root or have /proc/sys/kernel/perf_event_paranoid set properly\n"
                            "* If using raw msr access, make sure msr module is installed\n\n";

TEST(MsrLive, BuiltProgramWithMsrFlagOnThisMachine)
{
    const Outcome run = run_wattprobe("-m");
    ASSERT_NE(run.status, kChildSetupFailed) << "could not set up the child";
    ASSERT_NE(run.status, kExecFailed) << "could not run " << WATTPROBE_BINARY;
    ASSERT_NE(run.out.find("\nTrying /dev/msr interface to gather results\n\n"), std::string::npos) << run.out;

    // The MSR reader refuses a processor that start-up did not identify before it
    // opens any device; only an identified one reaches the register device.
    static const std::regex identified(R"(\nFound [^\n]+ Processor type\n)");
    const bool model_known = std::regex_search(run.out, identified) &&
                             run.out.find("Unsupported model") == std::string::npos;
    if (!model_known) {
        EXPECT_EQ(run.status, 255);
        EXPECT_NE(run.out.find(std::string("\tUnsupported CPU model -1\n") + kAdvice), std::string::npos) << run.out;
        EXPECT_EQ(run.err, virtual_machine_hint());
        return;
    }
    if (exists("/dev/cpu/0/msr"))
        GTEST_SKIP() << "this machine has register devices; the outcome depends on its permissions";

    EXPECT_EQ(run.status, 127);
    static const std::regex open_failed("^rdmsr:open: No such file or directory\nTrying to open /dev/cpu/[0-9]+/msr\n"
                                        "wattprobe: hint: no register device: load the msr driver \\(modprobe msr\\)\n");
    EXPECT_TRUE(std::regex_search(run.err, open_failed)) << run.err;
    const std::string hint = virtual_machine_hint();
    EXPECT_TRUE(run.err.ends_with("(modprobe msr)\n" + hint)) << run.err;
    EXPECT_EQ(run.out.find("Unable to read RAPL counters."), std::string::npos) << "no advice after a fatal exit";
}

TEST(MsrLive, BuiltProgramOnAnIntelProcessorWithoutRegisterDevices)
{
    if (exists("/dev/cpu/0/msr"))
        GTEST_SKIP() << "this machine has register devices";
    WATTPROBE_REQUIRE_MOUNT_NAMESPACE(); // to bind a cpuinfo over the kernel's
    const std::string cpuinfo = std::string(WATTPROBE_FIXTURES) + "/machines/pcp-core-i7-4810mq/proc/cpuinfo";
    const Outcome run = run_wattprobe("-m", cpuinfo.c_str());
    ASSERT_NE(run.status, kNoNamespace) << "could not bind the cpuinfo in a private mount namespace";
    ASSERT_NE(run.status, kChildSetupFailed) << "could not set up the child";
    ASSERT_NE(run.status, kExecFailed) << "could not run " << WATTPROBE_BINARY;

    ASSERT_NE(run.out.find("\nFound Haswell Processor type\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\nTrying /dev/msr interface to gather results\n\n\tListing paramaters for package #0\n"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(run.status, 127);
    static const std::regex open_failed("^rdmsr:open: No such file or directory\nTrying to open /dev/cpu/[0-9]+/msr\n"
                                        "wattprobe: hint: no register device: load the msr driver \\(modprobe msr\\)\n$");
    EXPECT_TRUE(std::regex_search(run.err, open_failed)) << run.err;
    EXPECT_EQ(run.out.find("Unable to read RAPL counters."), std::string::npos) << "no advice after a fatal exit";
}

} // namespace
