// Powercap reader: the kernel's RAPL zones under /sys/class/powercap, sampled
// before and after the timed sort.
#include <array>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "meter.h"
#include "platform.h"
#include "sorting.h"

namespace meter {
namespace {

struct Sample {
    bool ok = false;
    std::int64_t uj = 0;
};

struct Slot {
    bool valid = false;
    std::array<char, kNameLen> name{};
    std::array<char, kNameLen> energy_path{};
    bool range_known = false;
    std::int64_t range_uj = 0;
    Sample before;
    Sample after;
};

using PackageSlots = std::array<Slot, kSysfsSlots>;

// A counter file holds one whole non-negative decimal number, as the kernel
// writes it: junk after the digits, a sign, a second word or a number beyond
// 64 bits means the file holds no number, never a figure to subtract.
bool read_counter(std::FILE* file, std::int64_t& value)
{
    constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
    int c = std::fgetc(file);
    while (c != EOF && std::isspace(c) != 0)
        c = std::fgetc(file);
    std::uint64_t number = 0;
    int digits = 0;
    for (; c != EOF && std::isdigit(c) != 0; c = std::fgetc(file), ++digits) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (number > (kLimit - 1 - digit) / 10)
            return false;
        number = number * 10 + digit;
    }
    while (c != EOF && std::isspace(c) != 0)
        c = std::fgetc(file);
    if (digits == 0 || c != EOF)
        return false;
    value = static_cast<std::int64_t>(number);
    return true;
}

bool read_int64(const char* path, std::int64_t& value)
{
    const auto file = platform::open_file(path);
    return file && read_counter(file.get(), value);
}

// Reads the zone's name and notes where its counter and range live.
bool set_up_slot(Slot& slot, const char* zone_dir)
{
    std::array<char, kNameLen> path{};
    std::snprintf(path.data(), path.size(), "%s/name", zone_dir);
    const auto file = platform::open_file(path.data());
    if (!file)
        return false;
    slot.valid = true;
    if (std::fscanf(file.get(), "%255s", slot.name.data()) != 1)
        slot.name[0] = '\0';
    std::snprintf(slot.energy_path.data(), slot.energy_path.size(), "%s/energy_uj", zone_dir);
    std::snprintf(path.data(), path.size(), "%s/max_energy_range_uj", zone_dir);
    slot.range_known = read_int64(path.data(), slot.range_uj) && slot.range_uj > 0;
    return true;
}

void take_sample(std::array<PackageSlots, kMaxPackages>& zones, bool first)
{
    bool root_only = false;
    for (int j = 0; j < total_packages; ++j) {
        for (auto& slot : zones[static_cast<std::size_t>(j)]) {
            if (!slot.valid)
                continue;
            Sample& sample = first ? slot.before : slot.after;
            const auto file = platform::open_file(slot.energy_path.data());
            if (!file) {
                root_only = root_only || errno == EACCES;
                std::fprintf(stderr, "\tError opening %s!\n", slot.energy_path.data());
                sample.ok = false;
                continue;
            }
            sample.ok = read_counter(file.get(), sample.uj);
        }
    }
    // Since Linux 5.10 energy_uj is root-only (a power side channel).
    if (root_only && first)
        std::fputs("wattprobe: hint: the powercap energy counters are readable by root only on this kernel; "
                   "run wattprobe as root (sudo)\n",
                   stderr);
}

// Joules used between the samples, or nothing when a sample holds no number
// or the pair cannot be an energy: above the zone's own range, or gone back
// with no range known to wrap at. No run prints a negative energy.
std::optional<double> used_joules(const Slot& slot)
{
    if (!slot.before.ok || !slot.after.ok)
        return std::nullopt;
    const std::int64_t before = slot.before.uj;
    const std::int64_t after = slot.after.uj;
    if (slot.range_known && (before > slot.range_uj || after > slot.range_uj))
        return std::nullopt;
    if (after >= before)
        return (static_cast<double>(after) - static_cast<double>(before)) / 1000000.0;
    if (!slot.range_known)
        return std::nullopt;
    // The counter restarted from 0 after max_energy_range_uj.
    return (static_cast<double>(slot.range_uj) - static_cast<double>(before) + static_cast<double>(after)) /
           1000000.0;
}

void report_slot(const Slot& slot)
{
    if (const auto joules = used_joules(slot))
        std::printf("\t\t%s\t: %lfJ\n", slot.name.data(), *joules);
    else
        std::printf("\t\t%s\t: unavailable\n", slot.name.data());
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
    std::array<PackageSlots, kMaxPackages> zones{};

    std::puts("\nTrying sysfs powercap interface to gather results\n");

    for (int j = 0; j < total_packages; ++j) {
        auto& slots = zones[static_cast<std::size_t>(j)];
        // The kernel names zones with hexadecimal ids: intel-rapl:a is package 10.
        std::array<char, kNameLen> zone_dir{};
        std::snprintf(zone_dir.data(), zone_dir.size(), "/sys/class/powercap/intel-rapl/intel-rapl:%x",
                      static_cast<unsigned>(j));
        if (!set_up_slot(slots[0], zone_dir.data())) {
            std::fprintf(stderr, "\tCould not open %s/name\n", zone_dir.data());
            return -1;
        }
        for (unsigned i = 0; i < kSysfsSlots - 1; ++i) {
            std::array<char, kNameLen> sub_dir{};
            std::snprintf(sub_dir.data(), sub_dir.size(),
                          "/sys/class/powercap/intel-rapl/intel-rapl:%x/intel-rapl:%x:%x", static_cast<unsigned>(j),
                          static_cast<unsigned>(j), i);
            set_up_slot(slots[i + 1], sub_dir.data());
        }
    }

    take_sample(zones, true);

    // Nothing would be measured (energy_uj is root-only on newer kernels):
    // let the next reader try instead of reporting success.
    bool any_package = false;
    for (int j = 0; j < total_packages; ++j)
        any_package = any_package || zones[static_cast<std::size_t>(j)][0].before.ok;
    if (total_packages > 0 && !any_package)
        return -1;

    std::puts("My code call start...");
    std::printf("How many elements do you need? ");
    const std::int32_t count = read_element_count();
    top_level(static_cast<std::int64_t>(count));
    platform::sleep_seconds(1);
    std::puts("My code call end....");

    take_sample(zones, false);

    for (int j = 0; j < total_packages; ++j) {
        std::printf("\tPackage %d\n", j);
        for (const auto& slot : zones[static_cast<std::size_t>(j)])
            if (slot.valid)
                report_slot(slot);
    }
    std::printf("\n");
    return 0;
}

} // namespace meter
