// SPDX-License-Identifier: GPL-2.0-or-later
#include "meter/powercap.h"

#include <cctype>
#include <cerrno>
#include <cstring>

#include "meter/platform.h"
#include "meter/words.h"

namespace meter {
namespace {

// Counter and name files are short; one that fills this holds no counter.
constexpr std::size_t kFileBytes = kLineLen;

// Whether a counter file's text, `got` bytes read into `text` of `size`,
// holds a counter: a file that fills the buffer, or holds a NUL, holds none.
bool counter_text(const char* text, ssize_t got, std::size_t size, std::int64_t& value)
{
    return got >= 0 && static_cast<std::size_t>(got) + 1 < size && std::strlen(text) == static_cast<std::size_t>(got) &&
           parse_counter(text, value);
}

// Reads a zone file beneath the powercap directory, which a pass opens
// once: no walk of the whole path for every file. A path elsewhere is read
// whole.
ssize_t read_zone_file(const platform::Dir& dir, const char* path, char* buf, std::size_t size)
{
    // The character after the prefix must be a slash, so a sibling directory whose name merely
    // begins the same way goes to the whole-path read. Skipping the slash too leaves a path
    // relative to `dir`.
    const std::size_t prefix = std::strlen(paths::kPowercapDir);
    if (std::strncmp(path, paths::kPowercapDir, prefix) == 0 && path[prefix] == '/')
        return platform::read_file_at(dir, path + prefix + 1, buf, size);
    return platform::read_file(path, buf, size);
}

// The number a counter file holds; a file that fills the buffer, or holds
// a NUL, holds none. `open_errno` tells why the file could not be opened.
bool read_number_file(const platform::Dir& dir, const char* path, std::int64_t& value, int& open_errno)
{
    std::array<char, kFileBytes> text; // terminated by the read
    const ssize_t got = read_zone_file(dir, path, text.data(), text.size());
    open_errno = got < 0 ? errno : 0;
    return counter_text(text.data(), got, text.size(), value);
}

// Reads the zone's name and notes where its counter and range live; its
// range read too unless `range` says it is read when needed.
bool set_up_zone(const platform::Dir& dir, Zone& zone, const char* zone_dir, ZoneRange range)
{
    std::array<char, kFileBytes> text; // terminated by the read
    if (read_zone_file(dir, paths::zone_file(zone_dir, "name").data(), text.data(), text.size()) < 0) {
        zone.name_errno = errno;
        return false;
    }
    zone.valid = true;
    first_word(text.data(), zone.name);
    zone.energy_path = paths::zone_file(zone_dir, "energy_uj");
    if (range == ZoneRange::now)
        read_zone_range(dir, zone);
    return true;
}

} // namespace

void read_zone_range(const platform::Dir& dir, Zone& zone)
{
    paths::Path zone_dir = zone.energy_path;
    if (char* slash = std::strrchr(zone_dir.data(), '/'))
        *slash = '\0';
    int open_errno = 0;
    zone.range_known = read_number_file(dir, paths::zone_file(zone_dir.data(), "max_energy_range_uj").data(),
                                        zone.range_uj, open_errno) &&
                       zone.range_uj > 0;
}

bool set_up_zone_tree(const platform::Dir& dir, const char* zone_dir, std::span<const char* const> sub_dirs,
                      Zone& zone, std::span<Zone> subs, ZoneRange range)
{
    if (!set_up_zone(dir, zone, zone_dir, range))
        return false;
    for (std::size_t i = 0; i < sub_dirs.size() && i < subs.size(); ++i)
        set_up_zone(dir, subs[i], sub_dirs[i], range);
    return true;
}

bool parse_counter(const char* text, std::int64_t& value)
{
    // 2^63, one more than the largest value an int64_t holds.
    constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
    const char* p = text;
    while (std::isspace(static_cast<unsigned char>(*p)) != 0)
        ++p;
    std::uint64_t number = 0;
    const char* digits = p;
    for (; std::isdigit(static_cast<unsigned char>(*p)) != 0; ++p) {
        const auto digit = static_cast<std::uint64_t>(*p - '0');
        // Tested before multiplying, so the sum never passes 2^63 - 1. With number
        // 922337203685477580, a next digit 7 gives a limit of 922337203685477580 and is taken; a
        // digit 8 gives 922337203685477579 and is refused.
        if (number > (kLimit - 1 - digit) / 10)
            return false;
        number = number * 10 + digit;
    }
    // No digit was seen: empty or blank text, or a sign as in "-5". `value` is written only on
    // success.
    if (p == digits)
        return false;
    while (std::isspace(static_cast<unsigned char>(*p)) != 0)
        ++p;
    // Anything left after the trailing space, as in "12 34" or "12x", refuses the whole text.
    if (*p != '\0')
        return false;
    value = static_cast<std::int64_t>(number);
    return true;
}

std::array<paths::Path, kSysfsSlots> zone_dirs(int package)
{
    std::array<paths::Path, kSysfsSlots> dirs{};
    dirs[0] = paths::zone_dir(package);
    // Sub-zone i goes to slot i + 1, because slot 0 is the package zone.
    for (int i = 0; i < kSysfsSlots - 1; ++i)
        dirs[static_cast<std::size_t>(i) + 1] = paths::subzone_dir(package, i);
    return dirs;
}

bool set_up_zone_tree(const char* zone_dir, std::span<const char* const> sub_dirs, Zone& zone, std::span<Zone> subs)
{
    return set_up_zone_tree(platform::open_dir(paths::kPowercapDir), zone_dir, sub_dirs, zone, subs);
}

bool discover_zones(int packages, PowercapZones& zones, paths::Path& missing_name)
{
    zones.count = 0;
    const platform::Dir dir = platform::open_dir(paths::kPowercapDir);
    for (int j = 0; j < packages && j < kMaxPackages; ++j) {
        auto& slots = zones.packages[static_cast<std::size_t>(j)];
        const auto dirs = zone_dirs(j);
        std::array<const char*, kSysfsSlots - 1> subs{};
        // These pointers look into `dirs`, which must outlive the set-up call below.
        for (std::size_t i = 0; i < subs.size(); ++i)
            subs[i] = dirs[i + 1].data();
        if (!set_up_zone_tree(dir, dirs[0].data(), subs, slots[0], std::span(slots).subspan(1))) {
            missing_name = paths::zone_file(dirs[0].data(), "name");
            return false;
        }
        // Raised only once the package zone is set up, so after a failure at package 2 the count
        // is 2 and packages 0 and 1 remain usable.
        zones.count = j + 1;
    }
    return true;
}

CounterRead read_zone_counter(const platform::Dir& dir, const Zone& zone)
{
    CounterRead read;
    read.ok = read_number_file(dir, zone.energy_path.data(), read.uj, read.open_errno);
    return read;
}

CounterRead read_counter_at(int fd)
{
    CounterRead read;
    std::array<char, kFileBytes> text; // terminated after the read: read every second, not cleared
    ssize_t got = -1;
    do
        got = platform::pread(fd, text.data(), text.size() - 1, 0);
    while (got < 0 && errno == EINTR);
    if (got < 0) {
        read.read_errno = errno;
        return read;
    }
    text[static_cast<std::size_t>(got)] = '\0';
    read.ok = counter_text(text.data(), got, text.size(), read.uj);
    return read;
}

void sample_zones(const PowercapZones& zones, ZonesSample& sample)
{
    const platform::Dir dir = platform::open_dir(paths::kPowercapDir);
    for (int j = 0; j < zones.count; ++j) {
        const auto& slots = zones.packages[static_cast<std::size_t>(j)];
        // The sample entry of an invalid slot is not written and keeps what the caller had there.
        for (std::size_t i = 0; i < slots.size(); ++i)
            if (slots[i].valid)
                sample[static_cast<std::size_t>(j)][i] = read_zone_counter(dir, slots[i]);
    }
}

Energy zone_energy(const Zone& zone, const CounterRead& before, const CounterRead& after)
{
    if (!before.ok || !after.ok)
        return {std::nullopt, "counter unreadable"};
    // Comes before the wrap arithmetic, which holds only for counts within the range.
    if (zone.range_known && (before.uj > zone.range_uj || after.uj > zone.range_uj))
        return {std::nullopt, "counter above its range"};
    // Equal counts give 0 J. The counters are in microjoules, hence the division. A full wrap that
    // ends above `before` looks like a plain rise, so samples must lie closer together than one
    // wrap.
    if (after.uj >= before.uj)
        return {(static_cast<double>(after.uj) - static_cast<double>(before.uj)) / 1000000.0};
    if (!zone.range_known)
        return {std::nullopt, "counter went back with no range known"};
    // The counter restarted from 0 after max_energy_range_uj.
    return {(static_cast<double>(zone.range_uj) - static_cast<double>(before.uj) + static_cast<double>(after.uj)) /
            1000000.0};
}

Energy zone_step_energy(const Zone& zone, const CounterRead& before, const CounterRead& after, double max_joules,
                        bool& reset)
{
    reset = false;
    // Handled before zone_energy, which would give no joules here either but could not tell a
    // reset from an unreadable counter.
    if (before.ok && after.ok && after.uj < before.uj && !zone.range_known) {
        reset = true;
        return {std::nullopt, "counter reset"};
    }
    const Energy energy = zone_energy(zone, before, after);
    // Catches a restart that looks like a wrap. With a range of 1000 J and at most 50 J allowed,
    // 990 to 10 is a wrap of 20 J, while 600 to 10 would be 410 J and is a reset. Unreadable
    // samples carry no joules and leave `reset` false.
    if (energy.joules && *energy.joules > max_joules) {
        reset = true;
        return {std::nullopt, "counter reset"};
    }
    return energy;
}

} // namespace meter
