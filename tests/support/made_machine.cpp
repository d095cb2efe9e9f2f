// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/support/made_machine.h"

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

namespace test_kit {
namespace {

// Lays out a fixture machine as small text files beneath a root directory. A helper makes each
// file's parent directories and writes its text; the maker walks the CPUs for their topology, then
// the packages for their powercap zones. Both walks number packages from 0, so a CPU's package id
// matches the number in its zone's name.
void put(const std::filesystem::path& root, const std::string& relative, const std::string& text)
{
    const std::filesystem::path path = root / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

} // namespace

// `packages` must be at least 1 and divide `cpus` evenly, or the last CPUs get a package id that
// has no zone.
void make_machine(const std::string& root, int cpus, int packages)
{
    put(root, "proc/cpuinfo", "processor\t: 0\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: 63\n\n");
    const std::string all = "0-" + std::to_string(cpus - 1) + "\n";
    for (const char* list : {"present", "online", "possible"})
        put(root, std::string("sys/devices/system/cpu/") + list, all);
    // With 8 CPUs in 2 packages, `per` is 4: CPU 5 falls in package 1, whose list is "4-7", as
    // core 1.
    const int per = cpus / packages;
    for (int cpu = 0; cpu < cpus; ++cpu) {
        const int p = cpu / per;
        const std::string list = std::to_string(p * per) + "-" + std::to_string(p * per + per - 1) + "\n";
        const std::string topology = "sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
        put(root, topology + "physical_package_id", std::to_string(p) + "\n");
        put(root, topology + "core_id", std::to_string(cpu % per) + "\n");
        put(root, topology + "package_cpus_list", list);
        put(root, topology + "core_siblings_list", list);
        // The list names the CPU alone, so every core has a single thread.
        put(root, topology + "core_cpus_list", std::to_string(cpu) + "\n");
    }
    for (int p = 0; p < packages; ++p) {
        std::array<char, 16> hex{};
        // Zone directories count in hexadecimal but the name files in decimal: package 10 lies in
        // intel-rapl:a and is called package-10.
        std::snprintf(hex.data(), hex.size(), "%x", p);
        const std::string zone = "sys/class/powercap/intel-rapl/intel-rapl:" + std::string(hex.data());
        const std::vector<std::pair<std::string, std::string>> zones{
            {zone, "package-" + std::to_string(p)},
            {zone + "/intel-rapl:" + hex.data() + ":0", "core"},
            {zone + "/intel-rapl:" + hex.data() + ":1", "dram"}};
        for (const auto& [dir, name] : zones) {
            put(root, dir + "/name", name + "\n");
            put(root, dir + "/max_energy_range_uj", "262143328850\n");
            put(root, dir + "/energy_uj", "1000000\n");
            put(root, dir + "/constraint_0_max_power_uw", "145000000\n");
        }
    }
}

} // namespace test_kit
