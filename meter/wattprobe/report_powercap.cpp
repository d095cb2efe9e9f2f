// SPDX-License-Identifier: GPL-2.0-or-later
// The powercap reader as wattprobe prints it: the kernel's RAPL zones
// sampled before and after the timed sort, and the joules of each zone.
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "meter/wattprobe/meter.h"
#include "meter/platform.h"
#include "meter/powercap.h"
#include "sorting/sorting.h"

namespace wattprobe {

using meter::CounterRead;
using meter::Energy;
using meter::PowercapZones;
using meter::ZonesSample;
using meter::discover_zones;
using meter::kLineLen;
using meter::sample_zones;
namespace paths = meter::paths;

namespace {

// Every counter that could not be opened is named; one hint says what to do
// when the kernel keeps them for root.
void take_sample(const PowercapZones& zones, ZonesSample& sample, bool first)
{
    sample_zones(zones, sample);
    bool root_only = false;
    for (int j = 0; j < zones.count; ++j) {
        const auto& slots = zones.packages[static_cast<std::size_t>(j)];
        for (std::size_t i = 0; i < slots.size(); ++i) {
            const CounterRead& read = sample[static_cast<std::size_t>(j)][i];
            if (!slots[i].valid || read.open_errno == 0)
                continue;
            root_only = root_only || read.open_errno == EACCES;
            std::fprintf(stderr, "\tError opening %s!\n", slots[i].energy_path.data());
        }
    }
    // Since Linux 5.10 energy_uj is root-only (a power side channel).
    if (root_only && first)
        std::fputs("wattprobe: hint: the powercap energy counters are readable by root only on this kernel; "
                   "run wattprobe as root (sudo)\n",
                   stderr);
}

constexpr const char* kCountAccepted =
    "a whole number from -2147483648 to 2147483647 (decimal, 0x hexadecimal or 0 octal)";

// The element count, or the end of the run with a message saying why not.
std::int32_t read_element_count()
{
    std::array<char, kLineLen> word{};
    if (std::scanf("%8191s", word.data()) != 1) {
        std::fprintf(stderr, "wattprobe: no element count was read (end of input); expected %s\n", kCountAccepted);
        std::exit(-1);
    }
    std::int32_t count = 0;
    switch (parse_element_count(word.data(), count)) {
    case CountParse::ok:
        return count;
    case CountParse::not_a_number:
        std::fprintf(stderr, "wattprobe: \"%s\" is not an element count; expected %s\n", word.data(), kCountAccepted);
        break;
    case CountParse::out_of_range:
        std::fprintf(stderr, "wattprobe: element count \"%s\" is out of range; expected %s\n", word.data(),
                     kCountAccepted);
        break;
    }
    std::exit(-1);
}

} // namespace

CountParse parse_element_count(const char* word, std::int32_t& count)
{
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(word, &end, 0);
    if (end == word)
        return CountParse::not_a_number;
    if (errno == ERANGE || value < INT32_MIN || value > INT32_MAX)
        return CountParse::out_of_range;
    count = static_cast<std::int32_t>(value);
    return CountParse::ok;
}

int rapl_sysfs()
{
    std::puts("\nTrying sysfs powercap interface to gather results\n");

    PowercapZones zones;
    paths::Path missing{};
    if (!discover_zones(total_packages, zones, missing)) {
        std::fprintf(stderr, "\tCould not open %s\n", missing.data());
        return -1;
    }

    ZonesSample before{};
    take_sample(zones, before, true);

    // Nothing would be measured (energy_uj is root-only on newer kernels):
    // let the next reader try instead of reporting success.
    bool any_package = false;
    for (int j = 0; j < zones.count; ++j)
        any_package = any_package || before[static_cast<std::size_t>(j)][0].ok;
    if (zones.count > 0 && !any_package)
        return -1;

    std::puts("My code call start...");
    std::printf("How many elements do you need? ");
    const std::int32_t count = read_element_count();
    if (sorting::top_level(static_cast<std::int64_t>(count)) != 0) {
        std::fprintf(stderr, "wattprobe: cannot allocate an array of %" PRId32 " elements (%" PRId64 " bytes)\n",
                     count, static_cast<std::int64_t>(count) * static_cast<std::int64_t>(sizeof(std::int32_t)));
        std::exit(-1);
    }
    meter::platform::sleep_seconds(1);
    std::puts("My code call end....");

    ZonesSample after{};
    take_sample(zones, after, false);

    for (int j = 0; j < zones.count; ++j) {
        std::printf("\tPackage %d\n", j);
        const auto& slots = zones.packages[static_cast<std::size_t>(j)];
        for (std::size_t i = 0; i < slots.size(); ++i) {
            if (!slots[i].valid)
                continue;
            const Energy energy =
                zone_energy(slots[i], before[static_cast<std::size_t>(j)][i], after[static_cast<std::size_t>(j)][i]);
            if (energy.joules)
                std::printf("\t\t%s\t: %lfJ\n", slots[i].name.data(), *energy.joules);
            else
                std::printf("\t\t%s\t: unavailable\n", slots[i].name.data());
        }
    }
    std::printf("\n");
    return 0;
}

} // namespace wattprobe
