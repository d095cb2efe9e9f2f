// SPDX-License-Identifier: GPL-2.0-or-later
// The CPU scan's bound: a machine with more CPU directories than the meter
// holds is read up to its limit, and no further.
#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <stdlib.h>

#include "golden.h"
#include "meter.h"
#include "platform.h"

namespace {

namespace fs = std::filesystem;

TEST(Topology, ScanStopsAtTheCpuLimit)
{
    std::string root = (fs::temp_directory_path() / "topology-limit.XXXXXX").string();
    ASSERT_NE(::mkdtemp(root.data()), nullptr);
    // Two packages, alternating, on more CPUs than the limit.
    const int cpus = meter::kMaxCpus + 6;
    for (int cpu = 0; cpu < cpus; ++cpu) {
        const fs::path dir = fs::path(root) / ("sys/devices/system/cpu/cpu" + std::to_string(cpu)) / "topology";
        fs::create_directories(dir);
        std::FILE* f = std::fopen((dir / "physical_package_id").c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fprintf(f, "%d\n", cpu % 2);
        std::fclose(f);
    }

    const golden::Outcome got = golden::run_in_child("", [&root] {
        platform::set_layers({root});
        meter::detect_packages();
        const bool map_ok = meter::package_map[0] == 0 && meter::package_map[1] == 1 && meter::package_map[2] == -1;
        return map_ok && meter::total_cores == meter::kMaxCpus && meter::total_packages == 2 ? 0 : 1;
    });
    fs::remove_all(root);

    EXPECT_EQ(got.status, 0);
    const std::string last = std::to_string(meter::kMaxCpus - 1) + " (1)";
    const std::string beyond = std::to_string(meter::kMaxCpus) + " (0)";
    EXPECT_NE(got.out.find(last), std::string::npos);
    EXPECT_EQ(got.out.find(beyond), std::string::npos);
    EXPECT_NE(got.out.find("\tDetected 1024 cores in 2 packages\n"), std::string::npos) << got.out.substr(0, 200);
}

} // namespace
