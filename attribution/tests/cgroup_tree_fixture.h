// SPDX-License-Identifier: GPL-2.0-or-later
// A fixture machine's cgroup trees, laid out like a filesystem root and put
// in front of the kernel paths through the platform layer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "meter/platform.h"
#include "tests/support/temp_dir.h"

namespace attribution_test {

inline constexpr const char* kV1 = "/sys/fs/cgroup/cpuacct";
inline constexpr const char* kV2 = "/sys/fs/cgroup/unified";

// This machine's own layout: v1 controllers beside cgroup2 at unified.
inline constexpr const char* kHybridMounts =
    "cgroup /sys/fs/cgroup/cpu cgroup rw,relatime,cpu 0 0\n"
    "cgroup /sys/fs/cgroup/cpuacct cgroup rw,relatime,cpuacct 0 0\n"
    "cgroup2 /sys/fs/cgroup/unified cgroup2 rw,relatime 0 0\n";

class Fixture {
public:
    Fixture()
    {
        meter::platform::reset();
        meter::platform::set_layers({dir_.path()});
        mounts(kHybridMounts);
    }
    ~Fixture() { meter::platform::reset(); }
    Fixture(const Fixture&) = delete;
    Fixture& operator=(const Fixture&) = delete;

    std::string host(const std::string& kernel_path) const { return dir_.path() + kernel_path; }

    void mounts(const std::string& text) const { write("/proc/self/mounts", text); }
    void write(const std::string& kernel_path, const std::string& text) const
    {
        std::filesystem::create_directories(std::filesystem::path(host(kernel_path)).parent_path());
        std::ofstream(host(kernel_path), std::ios::trunc) << text;
    }
    // A cgroup's per-CPU nanoseconds (its subtree's, as the kernel counts them).
    void cpuacct(const std::string& path, const std::vector<std::int64_t>& ns) const
    {
        std::string text;
        for (const std::int64_t n : ns)
            text += std::to_string(n) + " ";
        write(dir_of(kV1, path) + "/cpuacct.usage_percpu", text + "\n");
    }
    void cpu_stat(const std::string& path, std::int64_t usec) const
    {
        write(dir_of(kV2, path) + "/cpu.stat",
              "usage_usec " + std::to_string(usec) + "\nuser_usec 1\nsystem_usec 2\nnr_periods 0\n");
    }
    void mkdir(const char* root, const std::string& path) const
    {
        std::filesystem::create_directories(host(dir_of(root, path)));
    }
    void remove(const char* root, const std::string& path) const { std::filesystem::remove_all(host(dir_of(root, path))); }
    static std::string dir_of(const char* root, const std::string& path)
    {
        return path.empty() ? std::string(root) : std::string(root) + "/" + path;
    }

private:
    test_kit::TempDir dir_;
};

} // namespace attribution_test
