// SPDX-License-Identifier: GPL-2.0-or-later
// A fixture machine put in front of the live kernel paths, in a private
// mount namespace of the calling process (a forked child's, in tests), so
// that built programs read it as they read the real machine.
#pragma once

#include <string>

namespace test_kit {

// Unshares the mount namespace and makes every mount in it private; false
// with errno set when the kernel refuses (no CAP_SYS_ADMIN).
bool enter_private_mounts();

// Binds `from` over `to` (flags as mount(2)'s, MS_BIND added); false with
// a line on standard error naming both when it fails.
bool bind_mount(const std::string& from, const std::string& to, unsigned long flags = 0);

// In a private namespace: the fixture's cpuinfo (or an empty one) over
// /proc/cpuinfo, its CPUs over /sys/devices/system/cpu, and its powercap
// zones in a tmpfs over /sys/class.
bool enter_fixture(const std::string& root);

// The kernel serves FUSE file systems (/proc/filesystems lists fuse).
bool fuse_listed();

} // namespace test_kit
