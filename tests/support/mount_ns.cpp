// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/support/mount_ns.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <sched.h>
#include <sys/mount.h>

namespace test_kit {

namespace fs = std::filesystem;

// A new namespace starts with copies of the mounts that still share propagation with the
// originals. Without the recursive MS_PRIVATE, later mounts could spread back to the host.
bool enter_private_mounts()
{
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

bool bind_mount(const std::string& from, const std::string& to, unsigned long flags)
{
    if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND | flags, nullptr) != 0) {
        std::fprintf(stderr, "bind %s over %s: %s\n", from.c_str(), to.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

bool enter_fixture(const std::string& root_path)
{
    const fs::path root(root_path);
    if (!enter_private_mounts())
        return false;
    const fs::path cpuinfo = root / "proc/cpuinfo";
    if (!bind_mount(fs::exists(cpuinfo) ? cpuinfo.string() : "/dev/null", "/proc/cpuinfo"))
        return false;
    // sysfs may have no powercap directory: a tmpfs over /sys/class makes room for the fixture's.
    if (::mount("tmpfs", "/sys/class", "tmpfs", 0, "mode=0755") != 0)
        return false;
    // The directory can be created because the fresh tmpfs is empty and writable. A fixture
    // without powercap leaves /sys/class empty.
    if (fs::exists(root / "sys/class/powercap")) {
        fs::create_directory("/sys/class/powercap");
        if (!bind_mount((root / "sys/class/powercap").string(), "/sys/class/powercap"))
            return false;
    }
    // A failure here or above does not undo the mounts already made; they last as long as the
    // namespace.
    return bind_mount((root / "sys/devices/system/cpu").string(), "/sys/devices/system/cpu");
}

bool fuse_listed()
{
    std::ifstream filesystems("/proc/filesystems");
    std::string line;
    // The whole line must match, so entries such as fuseblk or fusectl do not count as fuse.
    while (std::getline(filesystems, line))
        if (line == "nodev\tfuse")
            return true;
    return false;
}

} // namespace test_kit
