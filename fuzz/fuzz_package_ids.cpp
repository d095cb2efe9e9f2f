// SPDX-License-Identifier: GPL-2.0-or-later
// The CPUs' physical_package_id files as the package topology scan reads
// them. The input is cut at '|' into one piece per CPU, cpu0 first:
//   "!"   the CPU's directory without topology (an offline CPU);
//   "."   no directory for this CPU, so the scan ends here;
//   else  the content of its topology/physical_package_id.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "meter/wattprobe/meter.h"
#include "meter/platform.h"

namespace {

// Twelve lines of the CPU listing: room for every package id several times
// over. Each CPU costs the scan a handful of system calls, so the scan's own
// limit of kMaxCpus, which would take a thousand, stays out of reach.
constexpr std::size_t kMostCpus = 96;
constexpr std::string_view kNoMoreCpus = ".";

fuzz::Tree& tree()
{
    static fuzz::Tree instance("package-ids");
    return instance;
}

std::string cpu_dir(std::size_t cpu)
{
    return "/sys/devices/system/cpu/cpu" + std::to_string(cpu);
}

// The package a file names, read the way the kernel's own numbers are meant
// to be read: the first word (the scan keeps at most 255 characters of it,
// and a NUL ends it as any C string) must be an optional sign and decimal
// digits alone, worth 0..kMaxPackages-1; -1 for anything else.
int expected_package(std::string_view content)
{
    std::size_t i = 0;
    while (i < content.size() && fuzz::is_space(content[i]))
        ++i;
    std::string_view word = content.substr(i);
    std::size_t length = 0;
    while (length < word.size() && length < 255 && !fuzz::is_space(word[length]))
        ++length;
    word = word.substr(0, length);
    word = word.substr(0, word.find('\0'));

    std::size_t at = 0;
    bool negative = false;
    if (at < word.size() && (word[at] == '+' || word[at] == '-'))
        negative = word[at++] == '-';
    if (at == word.size())
        return -1;
    long long value = 0;
    for (; at < word.size(); ++at) {
        if (!fuzz::is_digit(word[at]))
            return -1;
        if (value <= meter::kMaxPackages)
            value = value * 10 + (word[at] - '0');
    }
    if (negative)
        value = -value;
    return value >= 0 && value < meter::kMaxPackages ? static_cast<int>(value) : -1;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    meter::platform::set_layers({tree().root()});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto pieces = fuzz::split(data, size, '|', kMostCpus + 1);
    std::size_t cpus = 0;
    while (cpus < pieces.size() && cpus < kMostCpus && pieces[cpus] != kNoMoreCpus)
        ++cpus;
    pieces.resize(cpus);

    auto& files = tree();
    for (std::size_t cpu = 0; cpu < cpus; ++cpu) {
        const std::string dir = cpu_dir(cpu);
        files.make_dir(dir);
        if (pieces[cpu] == fuzz::kAbsent) {
            files.drop(dir + "/topology/physical_package_id");
            files.remove_dir(dir + "/topology");
        } else {
            files.put(dir + "/topology/physical_package_id", pieces[cpu]);
        }
    }
    // The scan stops at the first CPU without a directory; what lies beyond
    // it may stay from earlier runs.
    if (cpus < kMostCpus) {
        const std::string dir = cpu_dir(cpus);
        files.drop(dir + "/topology/physical_package_id");
        files.remove_dir(dir + "/topology");
        files.remove_dir(dir);
    }

    wattprobe::package_map.fill(7); // stale values the scan must clear
    wattprobe::total_packages = -3;
    wattprobe::total_cores = -3;
    const int result = wattprobe::detect_packages();

    FUZZ_CHECK(result == 0, "detect_packages returned %d", result);
    const int total = wattprobe::total_packages;
    const int cores = wattprobe::total_cores;
    FUZZ_CHECK(total >= 0 && total <= meter::kMaxPackages, "total_packages %d", total);
    FUZZ_CHECK(cores >= 0 && static_cast<std::size_t>(cores) <= cpus && cores <= meter::kMaxCpus,
               "total_cores %d with %zu CPU directories", cores, cpus);
    FUZZ_CHECK(total <= cores, "%d packages from %d CPUs", total, cores);

    int used = 0;
    std::array<bool, meter::kMaxCpus> seen{};
    for (std::size_t slot = 0; slot < wattprobe::package_map.size(); ++slot) {
        const int cpu = wattprobe::package_map[slot];
        if (cpu == -1)
            continue;
        FUZZ_CHECK(cpu >= 0 && static_cast<std::size_t>(cpu) < cpus && cpu < meter::kMaxCpus,
                   "slot %zu holds cpu %d; %zu CPU directories", slot, cpu, cpus);
        FUZZ_CHECK(pieces[static_cast<std::size_t>(cpu)] != fuzz::kAbsent,
                   "slot %zu holds cpu %d, which has no topology", slot, cpu);
        FUZZ_CHECK(!seen[static_cast<std::size_t>(cpu)], "cpu %d stands for two packages", cpu);
        seen[static_cast<std::size_t>(cpu)] = true;
        ++used;
    }
    FUZZ_CHECK(used == total, "%d slots used, total_packages %d", used, total);

    // The whole map: each package's first CPU, and every CPU with an id counted.
    std::array<std::int32_t, meter::kMaxPackages> map{};
    map.fill(-1);
    int counted = 0;
    for (std::size_t cpu = 0; cpu < cpus && cpu < static_cast<std::size_t>(meter::kMaxCpus); ++cpu) {
        if (pieces[cpu] == fuzz::kAbsent)
            continue;
        const int package = expected_package(pieces[cpu]);
        if (package < 0)
            continue;
        ++counted;
        if (map[static_cast<std::size_t>(package)] == -1)
            map[static_cast<std::size_t>(package)] = static_cast<std::int32_t>(cpu);
    }
    FUZZ_CHECK(cores == counted, "total_cores %d, expected %d", cores, counted);
    for (std::size_t slot = 0; slot < map.size(); ++slot)
        FUZZ_CHECK(wattprobe::package_map[slot] == map[slot], "package %zu -> cpu %d, expected cpu %d", slot,
                   wattprobe::package_map[slot], map[slot]);
    return 0;
}
