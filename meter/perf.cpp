// SPDX-License-Identifier: GPL-2.0-or-later
#include "meter/perf.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <linux/perf_event.h>

#include "meter/kernel_paths.h"
#include "meter/words.h"

namespace meter {
namespace {

constexpr std::size_t kNumberLen = 64; // a number's word; longer words hold none
// An event's unit is one word into a line-sized field; its file may run longer.
constexpr std::size_t kFileBytes = 2 * kLineLen;

// A file's text, or false when it could not be opened.
template <std::size_t N>
bool read_text(const paths::Path& path, std::array<char, N>& text)
{
    return platform::read_file(path.data(), text.data(), text.size()) >= 0;
}

// The code file alone decides whether the event counts as found. Scale and unit are extras: when
// their files cannot be opened, the errno is kept for the caller and the event stays found.
PerfEvent discover_event(const char* name)
{
    PerfEvent event;
    std::array<char, kFileBytes> text{};
    if (!read_text(paths::pmu_event(name, kEventFileSuffixes[0]), text))
        return event;
    const auto code = parse_event_code(text.data());
    if (!code)
        return event;
    event.config = *code;
    event.found = true;

    if (read_text(paths::pmu_event(name, kEventFileSuffixes[1]), text)) {
        // A scale file that opens but holds no number sets neither scale_read nor scale_errno,
        // which keeps that case apart from a file that could not be opened.
        if (const auto scale = parse_scale(text.data())) {
            event.scale = *scale;
            event.scale_read = true;
        }
    } else {
        // errno has to be saved here, before the unit file is read and may overwrite it.
        event.scale_errno = errno;
    }
    if (read_text(paths::pmu_event(name, kEventFileSuffixes[2]), text))
        first_word(text.data(), event.unit);
    else
        event.unit_errno = errno;
    return event;
}

} // namespace

std::optional<std::int32_t> parse_int32(const char* text)
{
    std::array<char, kNumberLen> word{};
    // A word too long for the buffer is refused, not cut, since its leading digits alone would
    // pass for a different number.
    if (first_word(text, word) != Word::whole)
        return std::nullopt;
    // strtol reports overflow through errno and does not clear it on success, so an old ERANGE
    // would reject a good number.
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(word.data(), &end, 10);
    // The whole word must be digits with an optional sign: "12x" stops at the x and is refused.
    // Where long has 64 bits, 2147483648 converts without ERANGE and the range test catches it.
    if (end == word.data() || *end != '\0' || errno == ERANGE || value < INT32_MIN || value > INT32_MAX)
        return std::nullopt;
    return static_cast<std::int32_t>(value);
}

// "event=0x02": the event code the kernel exports, 32 bits wide. Further
// terms after a comma are the kernel's format too and are not ours to read.
std::optional<std::int32_t> parse_event_code(const char* text)
{
    std::array<char, kNameLen> word{};
    if (first_word(text, word) != Word::whole)
        return std::nullopt;
    constexpr char kPrefix[] = "event=";
    // sizeof counts the terminating NUL; without the -1 the comparison would expect the word to
    // end right after "event=".
    constexpr std::size_t kPrefixLen = sizeof kPrefix - 1;
    if (std::strncmp(word.data(), kPrefix, kPrefixLen) != 0)
        return std::nullopt;
    const char* digits = word.data() + kPrefixLen;
    // strtoull would itself accept a sign, so "event=-1" has to be turned away here. "0x02" passes
    // on its leading 0, and base 16 then takes the 0x prefix.
    if (std::isxdigit(static_cast<unsigned char>(*digits)) == 0)
        return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(digits, &end, 16);
    // "event=0x02,umask=0x01" stops at the comma and gives 2. "event=0x100000000" is one past 32
    // bits and is refused.
    if ((*end != '\0' && *end != ',') || errno == ERANGE || value > UINT32_MAX)
        return std::nullopt;
    // The code is kept as the signed 32-bit config: 0xffffffff is -1.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
}

std::optional<double> parse_scale(const char* text)
{
    std::array<char, kNumberLen> word{};
    if (first_word(text, word) != Word::whole)
        return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(word.data(), &end);
    // The number must fill the word: "2.3283064365386962890625e-10" is accepted as 2^-32, while
    // "1.0J" is not.
    if (end == word.data() || *end != '\0')
        return std::nullopt;
    return value;
}

long open_system_counter(std::int32_t type, std::int32_t config, int cpu, unsigned long flags)
{
    // Flags and size stay 0: the counter counts from its opening on.
    perf_event_attr attr{};
    attr.type = static_cast<std::uint32_t>(type);
    attr.config = static_cast<std::uint64_t>(static_cast<std::int64_t>(config));
    // Process -1 with a given CPU counts whatever runs on that CPU, and group -1 opens the counter
    // on its own, outside any group.
    return platform::perf_event_open(&attr, -1, cpu, -1, flags);
}

// False means that the PMU's type could not be read as a number. Events that are not found do not
// fail the call; each keeps its place, so an index into pmu.events is also one into
// rapl_domain_names.
bool discover_pmu(PerfPmu& pmu)
{
    std::array<char, kFileBytes> text{};
    if (!read_text(paths::pmu_type(), text))
        return false;
    const auto type = parse_int32(text.data());
    if (!type)
        return false;
    pmu.type = *type;
    for (std::size_t i = 0; i < pmu.events.size(); ++i)
        pmu.events[i] = discover_event(rapl_domain_names[i].data());
    return true;
}

// counters[k][i] belongs to cpus[k] and pmu.events[i]. Opening stops at the first failure, and the
// counters opened until then stay in `counters`, owned by the caller.
std::optional<PerfOpenFailure> open_package_counters(const PerfPmu& pmu, std::span<const int> cpus,
                                                     std::vector<EventCounters>& counters, unsigned long flags)
{
    counters.clear();
    counters.resize(cpus.size());
    for (std::size_t k = 0; k < cpus.size(); ++k) {
        for (std::size_t i = 0; i < pmu.events.size(); ++i) {
            const PerfEvent& event = pmu.events[i];
            // Config 0 stands for no event to open. Its Fd stays as constructed, and open_counters
            // leaves it out through valid().
            if (event.config == 0)
                continue;
            const long fd = open_system_counter(pmu.type, event.config, cpus[k], flags);
            if (fd < 0)
                return PerfOpenFailure{cpus[k], event.config, errno};
            counters[k][i] = platform::Fd(static_cast<int>(fd));
        }
    }
    return std::nullopt;
}

std::optional<PerfOpenFailure> open_counters(const PerfPmu& pmu, const PackageMap& map, PerfCounters& counters,
                                             unsigned long flags)
{
    const PackageIds packages = package_ids(map.cpu_of);
    std::vector<int> cpus;
    // The CPUs are listed in the order of packages.slot, so one index k serves both arrays when
    // the counters are handed out below.
    for (const int j : packages.ids())
        cpus.push_back(map.cpu_of[static_cast<std::size_t>(j)]);
    std::vector<EventCounters> opened;
    const auto failure = open_package_counters(pmu, cpus, opened, flags);
    // This turns [package][event] into [event][package slot]: with packages 0 and 2, the counters
    // at k = 1 go to slot 2. It runs after a failure as well, so counters already opened pass to
    // the caller.
    for (std::size_t k = 0; k < opened.size(); ++k)
        for (std::size_t i = 0; i < opened[k].size(); ++i)
            if (opened[k][i].valid())
                counters[i][static_cast<std::size_t>(packages.slot[k])] = std::move(opened[k][i]);
    return failure;
}

Energy read_counter(platform::Fd& counter, const PerfEvent& event)
{
    std::int64_t count = 0;
    const ssize_t got = platform::read(counter.get(), &count, sizeof count);
    // Closing comes before the size check so that a short read does not leave the counter open.
    // The counter can therefore be read through this function only once.
    counter.reset();
    if (got != static_cast<ssize_t>(sizeof count))
        return {std::nullopt, "short read of the counter"};
    // The raw count becomes a quantity through the event's scale: 2^32 counts at a scale of 2^-32
    // give 1.
    return {static_cast<double>(count) * event.scale};
}

// Unlike read_counter, this leaves the descriptor open and the count unscaled, so the same counter
// can be read again and two counts compared.
std::optional<std::uint64_t> read_count(const platform::Fd& counter)
{
    std::uint64_t count = 0;
    if (platform::read(counter.get(), &count, sizeof count) != static_cast<ssize_t>(sizeof count))
        return std::nullopt;
    return count;
}

Paranoid read_paranoid()
{
    Paranoid paranoid;
    std::array<char, kFileBytes> text{};
    if (platform::read_file(paths::kParanoid, text.data(), text.size()) < 0) {
        paranoid.open_errno = errno;
        return paranoid;
    }
    // An empty level with open_errno unset means the file was read but held no whole number.
    // Negative levels such as -1 are valid and parse as they stand.
    paranoid.level = parse_int32(text.data());
    return paranoid;
}

} // namespace meter
