// SPDX-License-Identifier: GPL-2.0-or-later
// This machine's cgroups shown through a layer: a /proc/self/mounts with
// only the chosen cgroup file systems, a copy of the caller's
// /proc/self/cgroup (a child forked from it is in the same cgroups), and
// /sys/fs/cgroup as a link to the live one. Laid beneath a fixture
// machine, it lets a test or a benchmark choose which hierarchies the
// tool may make its command's cgroup in. Header-only, for tests and
// benchmarks alike.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace test_kit {

struct CgroupsShown {
    bool v2 = false;
    bool cpuacct = false;
};

// Lays the view out in the existing directory `dir`; false when it could
// not be written.
inline bool make_cgroup_view(const std::string& dir, CgroupsShown shown)
{
    namespace fs = std::filesystem;
    std::error_code error;
    fs::create_directories(fs::path(dir) / "proc/self", error);
    fs::create_directories(fs::path(dir) / "sys/fs", error);
    fs::create_symlink("/sys/fs/cgroup", fs::path(dir) / "sys/fs/cgroup", error);
    if (error)
        return false;
    std::ifstream live("/proc/self/mounts");
    std::ofstream mounts(fs::path(dir) / "proc/self/mounts");
    for (std::string line; std::getline(live, line);) {
        const bool v2 = line.find(" cgroup2 ") != std::string::npos;
        const bool cpuacct = line.find(" cgroup ") != std::string::npos && line.find("cpuacct") != std::string::npos;
        if ((v2 && shown.v2) || (cpuacct && shown.cpuacct) || (!v2 && !cpuacct))
            mounts << line << "\n";
    }
    std::ofstream own(fs::path(dir) / "proc/self/cgroup");
    own << std::ifstream("/proc/self/cgroup").rdbuf();
    return static_cast<bool>(mounts) && static_cast<bool>(own);
}

} // namespace test_kit
