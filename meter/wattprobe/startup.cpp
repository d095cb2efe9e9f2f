// SPDX-License-Identifier: GPL-2.0-or-later
// Start-up: banner, options, processor identification, package topology and
// the order in which the energy readers are tried.
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include <unistd.h>

#include "meter/wattprobe/meter.h"
#include "meter/cpuinfo.h"
#include "meter/platform.h"
#include "meter/processor.h"

namespace wattprobe {

using meter::CpuIdentity;
using meter::PackageIdParse;
using meter::PackageMap;
using meter::TopologyVisitor;
using meter::describe_processor;
using meter::identify_cpu;
using meter::kMaxPackages;
using meter::kVirtualMachineHint;
using meter::scan_topology;

// Until detect_packages runs, the slots hold 0, which reads as CPU 0 and not as the -1 of an empty
// slot. No reader may run before it.
std::array<std::int32_t, kMaxPackages> package_map{};
int total_packages = 0;
// Counts the logical CPUs that gave a usable package id, so hyperthreads are included and offline
// or skipped CPUs are not.
int total_cores = 0;

namespace {

void print_usage(const char* argv0)
{
    std::printf("Usage: %s [-c core] [-h] [-m]\n\n", argv0);
    std::puts("\t-c core : specifies which core to measure");
    std::puts("\t-h      : displays this help");
    std::puts("\t-m      : forces use of MSR mode");
    std::puts("\t-p      : forces use of perf_event mode");
    std::puts("\t-s      : forces use of sysfs mode");
}

// The -c argument as strtol reads it, kept in its low 32 bits.
std::int32_t parse_core(const char* text)
{
    // Text without leading digits gives 0, and trailing characters are ignored. With a 64-bit
    // long, 4294967297 keeps its low 32 bits and becomes 1, while 4294967295 becomes -1.
    const long value = std::strtol(text, nullptr, 10);
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<unsigned long>(value)));
}

// The last reader in the chain. rapl_msr comes back negative only for a negative model, because
// its register failures exit on their own, so the advice below is printed for an unidentified or
// unsupported processor.
int msr_step(int core, int model)
{
    if (rapl_msr(core, model) >= 0)
        return 0;
    std::puts("Unable to read RAPL counters.");
    std::puts("* Verify you have an Intel Sandybridge or newer processor");
    std::puts("* You may need to run as root or have /proc/sys/kernel/perf_event_paranoid set properly");
    std::puts("* If using raw msr access, make sure msr module is installed");
    std::printf("\n");
    hint_if_virtual();
    return -1;
}

} // namespace

void hint_if_virtual()
{
    // Read again, on the way out only: identification keeps only the
    // vendor, family and model lines, not the flags.
    if (describe_processor().hypervisor)
        std::fprintf(stderr, "wattprobe: hint: %s\n", kVirtualMachineHint);
}

// Returns the model number, or -1 when the processor is not one the MSR reader can handle. The
// caller does not stop on -1, because the sysfs and perf_event readers take no model and can still
// be tried.
int detect_cpu()
{
    const CpuIdentity id = identify_cpu();
    switch (id.verdict) {
    case CpuIdentity::Verdict::no_file:
        return -1;
    case CpuIdentity::Verdict::not_intel:
        std::printf("%s not an Intel chip\n", id.text.data());
        return -1;
    case CpuIdentity::Verdict::wrong_family:
        // The family is shown as a number when it could be parsed, otherwise as the text that was
        // found.
        if (id.family)
            std::printf("Wrong CPU family %d\n", *id.family);
        else
            std::printf("Wrong CPU family %s\n", id.text.data());
        return -1;
    case CpuIdentity::Verdict::identified:
        break;
    }
    std::printf("Found ");
    int model = id.model;
    if (id.row != nullptr) {
        std::printf("%s", id.row->name);
    } else {
        std::printf("Unsupported model %d\n", model);
        // Replacing the number with -1 makes rapl_msr refuse the model. The real number has
        // already been printed above.
        model = -1;
    }
    std::puts(" Processor type");
    return model;
}

namespace {

// The CPU list, printed as the scan reaches each CPU.
class CpuList final : public TopologyVisitor {
public:
    // Called during the scan for each CPU with a valid package id. CPUs without a topology file
    // reach only visited(), which this class does not override, so they leave no mark in the list.
    void cpu(int cpu, int package) override
    {
        std::printf("%d (%d)", cpu, package);
        // Breaks the line after CPUs 7, 15, 23 and so on, going by CPU number and not by entries
        // printed. If CPU 7 is skipped, the row runs on to CPU 15.
        std::printf(cpu % 8 == 7 ? "\n\t" : ", ");
    }
    void skipped(int cpu, PackageIdParse why, const char* word) override
    {
        if (why == PackageIdParse::not_a_number)
            std::fprintf(stderr, "wattprobe: cpu%d: physical_package_id holds no number (\"%s\"); CPU skipped\n", cpu,
                         word);
        else
            std::fprintf(stderr, "wattprobe: cpu%d: package id %s lies outside 0..%d; CPU skipped\n", cpu, word,
                         kMaxPackages - 1);
    }
};

} // namespace

int detect_packages()
{
    std::printf("\t");
    CpuList list;
    // scan_topology passes each CPU on to the list while it builds the map, so one scan gives both
    // the printed list and the package map.
    const PackageMap map = scan_topology(&list);
    package_map = map.cpu_of;
    total_packages = map.packages;
    total_cores = map.cpus;
    std::printf("\n");
    std::printf("\tDetected %d cores in %d packages\n\n", total_cores, total_packages);
    // Having no package is reported but is not a failure: the function still returns 0, and the
    // readers' loops over packages then have nothing to visit.
    if (total_packages == 0)
        std::fputs("wattprobe: no CPU package found under /sys/devices/system/cpu; nothing can be measured\n", stderr);
    return 0;
}

// Gathers the three globals back into the form scan_topology returned, the reverse of the copying
// in detect_packages.
PackageMap current_packages()
{
    PackageMap map;
    map.cpu_of = package_map;
    map.packages = total_packages;
    map.cpus = total_cores;
    return map;
}

int wattprobe_main(int argc, char** argv)
{
    std::int32_t core = 0;
    bool force_msr = false;
    bool force_perf = false;

    std::printf("\n");
    std::puts("Wattprobe -- use -s for sysfs, -p for perf_event, -m for msr\n");

    int opt = 0;
    while ((opt = getopt(argc, argv, "c:hmps")) != -1) {
        switch (opt) {
        case 'c':
            core = parse_core(optarg);
            break;
        case 'h':
            print_usage(argv[0]);
            // Returns before any detection, so asking for help touches neither the processor
            // information nor the energy readers.
            return 0; // main still checks that the usage was written
        case 'm':
            force_msr = true;
            break;
        case 'p':
            force_perf = true;
            break;
        // Sysfs is already the default, so -s changes nothing and does not undo an earlier -p or
        // -m.
        case 's':
            break;
        default:
            std::fprintf(stderr, "Unknown option %c\n", opt);
            std::exit(-1);
        }
    }

    const int model = detect_cpu();
    // Must come before any reader, since all of them depend on the package globals set here.
    detect_packages();

    // -m wins over -p when both are given. Without -m one reader is tried first, perf_event with
    // -p and sysfs otherwise. If it fails, the run goes straight to the MSR reader and does not
    // try the other one.
    if (!force_msr) {
        const int result = force_perf ? rapl_perf() : rapl_sysfs();
        if (result >= 0)
            return 0;
    }
    return msr_step(core, model);
}

} // namespace wattprobe
