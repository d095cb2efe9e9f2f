// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/support/skip.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test_kit {
namespace {

// What the probe's child reports: which step failed, and its errno.
constexpr int kUnshareFailed = 1;
constexpr int kPrivateFailed = 2;

} // namespace

// The child does the unsharing, so this process keeps its own mount namespace. It sends back one
// pair, the failed step and its errno; step 0 means that both calls worked.
std::string probe_mount_namespace()
{
    int channel[2];
    if (::pipe(channel) != 0)
        return std::string("pipe: ") + std::strerror(errno);
    const pid_t pid = ::fork();
    if (pid < 0) {
        // Saved first, because close() may overwrite errno.
        const int error = errno;
        ::close(channel[0]);
        ::close(channel[1]);
        return std::string("fork: ") + std::strerror(error);
    }
    if (pid == 0) {
        ::close(channel[0]);
        int report[2] = {0, 0};
        // unshare() alone is not enough: mounts copied from a shared tree still propagate between
        // the namespaces until they are made private.
        if (::unshare(CLONE_NEWNS) != 0) {
            report[0] = kUnshareFailed;
            report[1] = errno;
        } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            report[0] = kPrivateFailed;
            report[1] = errno;
        }
        const bool sent = ::write(channel[1], report, sizeof report) == static_cast<ssize_t>(sizeof report);
        ::_exit(sent ? 0 : 1);
    }
    ::close(channel[1]);
    // With the parent's write end closed, a child that dies without reporting gives end of file
    // here instead of an endless wait.
    int report[2] = {0, 0};
    ssize_t got = 0;
    while ((got = ::read(channel[0], report, sizeof report)) < 0 && errno == EINTR) {
    }
    ::close(channel[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Checked only after waitpid(), so that no path past the fork leaves a zombie.
    if (got != static_cast<ssize_t>(sizeof report))
        return "the probe's child reported nothing";
    switch (report[0]) {
    case kUnshareFailed:
        return std::string("unshare(CLONE_NEWNS): ") + std::strerror(report[1]);
    case kPrivateFailed:
        return std::string("making / private: ") + std::strerror(report[1]);
    default:
        return {};
    }
}

bool skips_fail()
{
    const char* require = std::getenv("WATTPROBE_REQUIRE_ALL_TESTS");
    // Only the exact text "1" counts: unset, "0" or "true" leaves skips as skips.
    return require != nullptr && std::strcmp(require, "1") == 0;
}

::testing::TestPartResult::Type skip_result_type()
{
    return skips_fail() ? ::testing::TestPartResult::kFatalFailure : ::testing::TestPartResult::kSkip;
}

const char* skip_prefix()
{
    return skips_fail() ? "would skip, and WATTPROBE_REQUIRE_ALL_TESTS=1 makes that a failure: " : "";
}

const std::string& mount_namespace_refusal()
{
    // The static is initialised on the first call, so a later change in this process's privileges
    // does not alter the answer.
    static const std::string refusal = probe_mount_namespace();
    return refusal;
}

} // namespace test_kit
