// SPDX-License-Identifier: GPL-2.0-or-later
#include "bench/made_machine.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <utility>
#include <system_error>

#include <unistd.h>

namespace bench {
namespace {

namespace fs = std::filesystem;

// One CPU's block of a Haswell-EP's /proc/cpuinfo, with its flags line.
constexpr const char* kCpuBlock =
    "vendor_id\t: GenuineIntel\n"
    "cpu family\t: 6\n"
    "model\t\t: 63\n"
    "model name\t: Intel(R) Xeon(R) CPU E5-2697 v3 @ 2.60GHz\n"
    "stepping\t: 2\n"
    "microcode\t: 0x49\n"
    "cpu MHz\t\t: 2600.000\n"
    "cache size\t: 35840 KB\n"
    "physical id\t: %d\n"
    "siblings\t: 28\n"
    "core id\t\t: %d\n"
    "cpu cores\t: 14\n"
    "apicid\t\t: %d\n"
    "initial apicid\t: %d\n"
    "fpu\t\t: yes\n"
    "fpu_exception\t: yes\n"
    "cpuid level\t: 15\n"
    "wp\t\t: yes\n"
    "flags\t\t: fpu vme de pse tsc msr pae mce cx8 apic sep mtrr pge mca cmov pat pse36 clflush dts acpi mmx "
    "fxsr sse sse2 ss ht tm pbe syscall nx pdpe1gb rdtscp lm constant_tsc arch_perfmon pebs bts rep_good nopl "
    "xtopology nonstop_tsc cpuid aperfmperf pni pclmulqdq dtes64 monitor ds_cpl vmx smx est tm2 ssse3 sdbg fma "
    "cx16 xtpr pdcm pcid dca sse4_1 sse4_2 x2apic movbe popcnt tsc_deadline_timer aes xsave avx f16c rdrand "
    "lahf_lm abm cpuid_fault epb invpcid_single pti intel_ppin ssbd ibrs ibpb stibp tpr_shadow vnmi "
    "flexpriority ept vpid ept_ad fsgsbase tsc_adjust bmi1 avx2 smep bmi2 erms invpcid cqm xsaveopt cqm_llc "
    "cqm_occup_llc dtherm ida arat pln pts md_clear flush_l1d\n"
    "bugs\t\t: cpu_meltdown spectre_v1 spectre_v2 spec_store_bypass l1tf mds swapgs itlb_multihit mmio_stale_data\n"
    "bogomips\t: 5187.78\n"
    "clflush size\t: 64\n"
    "cache_alignment\t: 64\n"
    "address sizes\t: 46 bits physical, 48 bits virtual\n"
    "power management:\n"
    "\n";

// An ofstream makes no directories, so the parents come first. A file that is already there is
// overwritten.
void put(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

} // namespace

// A machine of `cpus` CPUs in `packages` packages, CPUs in blocks by
// package, each package zone with two sub-zones.
const Machine& machine(int cpus, int packages)
{
    // Made once per size and number of packages, removed when the
    // benchmarks end.
    static struct Made {
        // A std::map leaves its elements in place when others are added, so the references that
        // machine() hands out stay good while more sizes are made.
        std::map<std::pair<int, int>, Machine> machines;
        // Runs as a static destructor at normal exit. The children that run_bench.cpp forks leave
        // through std::_Exit, which runs no such destructors, so they do not delete the trees
        // their parent still uses.
        ~Made()
        {
            for (const auto& [size, m] : machines) {
                // With an error code remove_all reports a failed removal there; an exception
                // leaving a destructor would end the program.
                std::error_code ignored;
                fs::remove_all(m.root, ignored);
            }
        }
    } made;
    auto found = made.machines.find({cpus, packages});
    if (found != made.machines.end())
        return found->second;

    const char* tmp = std::getenv("TMPDIR");
    // mkdtemp replaces the six X's in place, so the string has to be writable, and after the call
    // it holds the path of the new directory.
    std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/wattprobe-startup.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    Machine m;
    m.root = pattern;
    const fs::path root(m.root);
    // The number of CPUs has to be a multiple of the packages. 1024 in 4 gives 256, so CPU 300 is
    // in package 1 with core id 44. 10 in 4 would give 2 and put CPU 9 in package 4, which gets no
    // zone below; fewer CPUs than packages would give 0 and a division by zero.
    const int per_package = cpus / packages;
    std::string cpuinfo;
    for (int cpu = 0; cpu < cpus; ++cpu) {
        const int package = cpu / per_package;
        // snprintf cuts off what does not fit, so a kCpuBlock grown past this size needs a larger
        // buffer.
        std::array<char, 4096> block{};
        std::snprintf(block.data(), block.size(), "processor\t: %d\n", cpu);
        cpuinfo += block.data();
        // The arguments follow the order of the block's four %d: physical id, core id, apicid and
        // initial apicid.
        std::snprintf(block.data(), block.size(), kCpuBlock, package, cpu % per_package, cpu, cpu);
        cpuinfo += block.data();
        const fs::path file = root / ("sys/devices/system/cpu/cpu" + std::to_string(cpu)) / "topology" /
                              "physical_package_id";
        put(file, std::to_string(package) + "\n");
        // Added in the order of the CPUs, so the file at index n is CPU n's.
        m.topology_files.push_back(file.string());
    }
    put(root / "proc/cpuinfo", cpuinfo);
    // Each CPU's times since boot, as --share reads them, and the interrupt
    // counts that follow them on a large machine.
    std::string stat = "cpu  1000 0 500 90000 10 0 20 0 0 0\n";
    for (int cpu = 0; cpu < cpus; ++cpu)
        stat += "cpu" + std::to_string(cpu) + " 1000 0 500 90000 10 0 20 0 0 0\n";
    stat += "intr 1234567";
    // Four counts per CPU make the line grow with the machine: 32 zeros for 8 CPUs, 4096 for 1024.
    for (int irq = 0; irq < 4 * cpus; ++irq)
        stat += " 0";
    stat += "\nctxt 123456\nbtime 1700000000\nprocesses 4321\nprocs_running 1\nprocs_blocked 0\n";
    put(root / "proc/stat", stat);
    for (int j = 0; j < packages; ++j) {
        std::array<char, 64> id{};
        // The zone's directory is numbered in hexadecimal and its name file in decimal: package 10
        // has the directory intel-rapl:a and the name package-10.
        std::snprintf(id.data(), id.size(), "%x", static_cast<unsigned>(j));
        const fs::path zone = root / "sys/class/powercap/intel-rapl" / ("intel-rapl:" + std::string(id.data()));
        put(zone / "name", "package-" + std::to_string(j) + "\n");
        // Written once and not changed here, so the counter stands still between two reads, well
        // below the range at which it would wrap.
        put(zone / "energy_uj", "123456789\n");
        put(zone / "max_energy_range_uj", "262143328850\n");
        const char* subs[] = {"core", "dram"};
        for (int i = 0; i < 2; ++i) {
            // Sub-zones lie inside their package's directory and repeat its id: intel-rapl:0 holds
            // intel-rapl:0:0 for core and intel-rapl:0:1 for dram.
            const fs::path sub = zone / ("intel-rapl:" + std::string(id.data()) + ":" + std::to_string(i));
            put(sub / "name", std::string(subs[i]) + "\n");
            put(sub / "energy_uj", "4567890\n");
            put(sub / "max_energy_range_uj", "65712999613\n");
        }
    }
    // The machine enters the map once its tree is complete, and the reference returned is to the
    // map's element, as the local m ends here.
    return made.machines.emplace(std::make_pair(cpus, packages), std::move(m)).first->second;
}

} // namespace bench
