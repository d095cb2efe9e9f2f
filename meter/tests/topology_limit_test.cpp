// SPDX-License-Identifier: GPL-2.0-or-later
// The CPU scan's bound: wattprobe reads a machine with more CPU directories
// than it holds up to its fixed limit, and no further; a caller with limits
// of its own (or none) reads as far as they say.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <stdlib.h>

#include "tests/support/golden.h"
#include "meter/wattprobe/meter.h"
#include "meter/platform.h"
#include "meter/topology.h"

namespace {

namespace fs = std::filesystem;

// A tree of `cpus` CPUs whose package ids alternate between the two given.
std::string make_tree(int cpus, int even_id, int odd_id)
{
    std::string root = (fs::temp_directory_path() / "topology-limit.XXXXXX").string();
    if (::mkdtemp(root.data()) == nullptr)
        return {};
    for (int cpu = 0; cpu < cpus; ++cpu) {
        const fs::path dir = fs::path(root) / ("sys/devices/system/cpu/cpu" + std::to_string(cpu)) / "topology";
        fs::create_directories(dir);
        std::FILE* f = std::fopen((dir / "physical_package_id").c_str(), "w");
        if (f == nullptr)
            return {};
        std::fprintf(f, "%d\n", cpu % 2 == 0 ? even_id : odd_id);
        std::fclose(f);
    }
    return root;
}

TEST(Topology, ScanStopsAtTheCpuLimit)
{
    // Two packages, alternating, on more CPUs than the limit.
    const int cpus = meter::kMaxCpus + 6;
    const std::string root = make_tree(cpus, 0, 1);
    ASSERT_FALSE(root.empty());

    const test_kit::Outcome got = test_kit::run_in_child("", [&root] {
        meter::platform::set_layers({root});
        wattprobe::detect_packages();
        const bool map_ok = wattprobe::package_map[0] == 0 && wattprobe::package_map[1] == 1 && wattprobe::package_map[2] == -1;
        return map_ok && wattprobe::total_cores == meter::kMaxCpus && wattprobe::total_packages == 2 ? 0 : 1;
    });
    fs::remove_all(root);

    EXPECT_EQ(got.status, 0);
    const std::string last = std::to_string(meter::kMaxCpus - 1) + " (1)";
    const std::string beyond = std::to_string(meter::kMaxCpus) + " (0)";
    EXPECT_NE(got.out.find(last), std::string::npos);
    EXPECT_EQ(got.out.find(beyond), std::string::npos);
    EXPECT_NE(got.out.find("\tDetected 1024 cores in 2 packages\n"), std::string::npos) << got.out.substr(0, 200);
}

// What a scan met, CPU by CPU.
class Seen final : public meter::TopologyVisitor {
public:
    std::vector<std::pair<int, int>> cpus; // (cpu, package)
    std::vector<std::pair<int, meter::PackageIdParse>> left_out;
    void cpu(int cpu, int package) override { cpus.emplace_back(cpu, package); }
    void skipped(int cpu, meter::PackageIdParse why, const char*) override { left_out.emplace_back(cpu, why); }
};

TEST(Topology, ScanTakesItsLimitsFromTheCaller)
{
    // Package ids 0 and 20 on more CPUs than wattprobe holds.
    const int cpus = meter::kMaxCpus + 6;
    const std::string root = make_tree(cpus, 0, 20);
    ASSERT_FALSE(root.empty());
    meter::platform::set_layers({root});

    struct Limits {
        int cpus;
        int packages;
        int read;    // CPUs whose package was taken
        int skipped; // CPUs whose id lay beyond the packages' limit
    };
    const Limits cases[] = {
        {meter::kUnbounded, meter::kUnbounded, cpus, 0},
        {meter::kMaxCpus, meter::kMaxPackages, meter::kMaxCpus / 2, meter::kMaxCpus / 2},
        {10, 21, 10, 0},
        {10, 20, 5, 5},
        {0, meter::kUnbounded, 0, 0},
    };
    for (const Limits& c : cases) {
        SCOPED_TRACE(std::to_string(c.cpus) + " CPUs, " + std::to_string(c.packages) + " packages");
        Seen seen;
        meter::scan_cpus(seen, c.cpus, c.packages);
        EXPECT_EQ(seen.cpus.size(), static_cast<std::size_t>(c.read));
        EXPECT_EQ(seen.left_out.size(), static_cast<std::size_t>(c.skipped));
        for (const auto& [cpu, package] : seen.cpus)
            ASSERT_EQ(package, cpu % 2 == 0 ? 0 : 20) << "CPU " << cpu;
        for (const auto& [cpu, why] : seen.left_out)
            ASSERT_EQ(why, meter::PackageIdParse::out_of_range) << "CPU " << cpu;
    }
    meter::platform::reset();
    fs::remove_all(root);
}

} // namespace
