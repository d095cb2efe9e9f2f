// SPDX-License-Identifier: GPL-2.0-or-later
// Skips for a missing tool or permission, and the probes that find them.
//
//     WATTPROBE_SKIP() << "needs root to drop to another user";
//
// skips the test with that reason, like GTEST_SKIP(); with
// WATTPROBE_REQUIRE_ALL_TESTS=1 in the environment (CI sets it) it fails the
// test instead, so that a run can never pass by skipping what it should
// have tested. Use it only where this machine lacks something a test needs,
// not where the test does not apply to the machine's hardware.
#pragma once

#include <string>

#include <gtest/gtest.h>

namespace test_kit {

// True when WATTPROBE_REQUIRE_ALL_TESTS=1: every WATTPROBE_SKIP fails.
bool skips_fail();

::testing::TestPartResult::Type skip_result_type();
const char* skip_prefix();

// "" when a child process may enter a private mount namespace (and make its
// mounts private); otherwise why not, e.g. "unshare(CLONE_NEWNS): Operation
// not permitted". Found by trying it in a forked child, once per process:
// root without CAP_SYS_ADMIN may not, and a user namespace's root may.
const std::string& mount_namespace_refusal();

// The same probe, run afresh.
std::string probe_mount_namespace();

} // namespace test_kit

// Streams the reason like GTEST_SKIP(); returns from the calling function.
#define WATTPROBE_SKIP()                                                                                   \
    return ::testing::internal::AssertHelper(::test_kit::skip_result_type(), __FILE__, __LINE__, ::test_kit::skip_prefix()) = \
               ::testing::Message()

// Skips unless a private mount namespace can be entered here.
#define WATTPROBE_REQUIRE_MOUNT_NAMESPACE()                                                              \
    if (const std::string& wattprobe_refusal_ = ::test_kit::mount_namespace_refusal(); !wattprobe_refusal_.empty()) \
    WATTPROBE_SKIP() << "no private mount namespace here (" << wattprobe_refusal_ << ")"
