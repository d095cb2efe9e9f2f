// Perf-event reader: the kernel's power PMU through perf_event_open, one
// system-wide counter per package and energy domain, read after one second.
#include "rapl_perf.h"

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <linux/perf_event.h>

#include "meter.h"
#include "platform.h"

namespace meter {
namespace {

constexpr const char* kPmuDir = "/sys/bus/event_source/devices/power";
constexpr const char* kParanoidPath = "/proc/sys/kernel/perf_event_paranoid";
constexpr std::size_t kNumberLen = 64; // a number's word; longer words hold none
constexpr int kParanoidUnknown = 500;  // shown when the level cannot be read

struct Domain {
    std::int32_t config = 0; // 0: no event, never opened
    double scale = 1.0;
    std::array<char, kLineLen> unit{};
};

enum class Word { none, whole, cut };

// One whitespace-delimited word, bounded by the field: what does not fit is
// left unread and the word is marked cut.
template <std::size_t N>
Word read_word(std::FILE* file, std::array<char, N>& word)
{
    static_assert(N > 1);
    int c = std::fgetc(file);
    while (c != EOF && std::isspace(c))
        c = std::fgetc(file);
    std::size_t len = 0;
    Word result = Word::whole;
    while (c != EOF && !std::isspace(c)) {
        if (len + 1 == N) {
            result = Word::cut;
            break;
        }
        word[len++] = static_cast<char>(c);
        c = std::fgetc(file);
    }
    word[len] = '\0';
    return len == 0 ? Word::none : result;
}

std::optional<double> read_scale(std::FILE* file)
{
    std::array<char, kNumberLen> word{};
    if (read_word(file, word) != Word::whole)
        return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(word.data(), &end);
    if (end == word.data() || *end != '\0')
        return std::nullopt;
    return value;
}

// Discovery of one domain: its event code, scale and unit, printed as found.
Domain discover(const char* name)
{
    Domain domain;
    std::array<char, kNameLen> path{};

    std::snprintf(path.data(), path.size(), "%s/events/%s", kPmuDir, name);
    {
        const auto file = platform::open_file(path.data());
        if (!file)
            return domain;
        const auto code = read_event_code(file.get());
        if (!code)
            return domain;
        domain.config = *code;
    }
    std::printf("\tEvent=%s Config=%d ", name, domain.config);

    std::snprintf(path.data(), path.size(), "%s/events/%s.scale", kPmuDir, name);
    if (const auto file = platform::open_file(path.data())) {
        if (const auto scale = read_scale(file.get())) {
            domain.scale = *scale;
            std::printf("scale=%g ", domain.scale);
        }
    }

    std::snprintf(path.data(), path.size(), "%s/events/%s.unit", kPmuDir, name);
    if (const auto file = platform::open_file(path.data())) {
        if (read_word(file.get(), domain.unit) != Word::none)
            std::printf("units=%s ", domain.unit.data());
    }

    std::printf("\n");
    return domain;
}

// System-wide counters need CAP_PERFMON or a paranoid level of 0 or lower.
void report_permission_denied()
{
    int level = kParanoidUnknown;
    if (const auto file = platform::open_file(kParanoidPath)) {
        level = read_int32(file.get()).value_or(kParanoidUnknown);
    } else {
        std::fprintf(stderr, "Error! could not open %s %s\n", kParanoidPath, std::strerror(errno));
    }
    if (level > 0) {
        std::printf("\t%s is %d\n", kParanoidPath, level);
        std::puts("\tThe value must be 0 or lower to read system-wide RAPL values");
    }
    std::puts("\tPermission denied; run as root or adjust paranoid value\n");
}

} // namespace

// A decimal number spelled by the whole of the file's first word, as the
// kernel writes one; anything else holds no number.
std::optional<std::int32_t> read_int32(std::FILE* file)
{
    std::array<char, kNumberLen> word{};
    if (read_word(file, word) != Word::whole)
        return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(word.data(), &end, 10);
    if (end == word.data() || *end != '\0' || errno == ERANGE || value < INT32_MIN || value > INT32_MAX)
        return std::nullopt;
    return static_cast<std::int32_t>(value);
}

// "event=0x02": the event code the kernel exports, 32 bits wide. Further
// terms after a comma are the kernel's format too and are not ours to read.
std::optional<std::int32_t> read_event_code(std::FILE* file)
{
    std::array<char, kNameLen> word{};
    if (read_word(file, word) != Word::whole)
        return std::nullopt;
    constexpr char kPrefix[] = "event=";
    constexpr std::size_t kPrefixLen = sizeof kPrefix - 1;
    if (std::strncmp(word.data(), kPrefix, kPrefixLen) != 0)
        return std::nullopt;
    const char* digits = word.data() + kPrefixLen;
    if (std::isxdigit(static_cast<unsigned char>(*digits)) == 0)
        return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(digits, &end, 16);
    if ((*end != '\0' && *end != ',') || errno == ERANGE || value > UINT32_MAX)
        return std::nullopt;
    // The code is kept as the signed 32-bit config: 0xffffffff is -1.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
}

int rapl_perf()
{
    std::puts("\nTrying perf_event interface to gather results\n");

    std::optional<std::int32_t> type;
    {
        std::array<char, kNameLen> path{};
        std::snprintf(path.data(), path.size(), "%s/type", kPmuDir);
        if (const auto file = platform::open_file(path.data()))
            type = read_int32(file.get());
    }
    if (!type) {
        std::puts("\tNo perf_event rapl support found (requires Linux 3.14)");
        std::puts("\tFalling back to raw msr support\n");
        return -1;
    }

    std::array<Domain, kPerfDomains> domains{};
    for (std::size_t i = 0; i < domains.size(); ++i)
        domains[i] = discover(rapl_domain_names[i].data());

    // Owned here: a failed open closes the counters opened before it.
    std::array<std::array<platform::Fd, kMaxPackages>, kPerfDomains> counters{};

    const PackageIds packages = package_ids();
    for (const int j : packages.ids()) {
        const int cpu = package_map[static_cast<std::size_t>(j)];
        for (std::size_t i = 0; i < domains.size(); ++i) {
            if (domains[i].config == 0)
                continue;
            // Flags and size stay 0: the counter counts from its opening on.
            perf_event_attr attr{};
            attr.type = static_cast<std::uint32_t>(*type);
            attr.config = static_cast<std::uint64_t>(static_cast<std::int64_t>(domains[i].config));
            const long fd = platform::perf_event_open(&attr, -1, cpu, -1, 0);
            if (fd < 0) {
                const int error = errno;
                if (error != EACCES) {
                    std::printf("\terror opening core %d config %d: %s\n\n", cpu, domains[i].config,
                                std::strerror(error));
                    return -1;
                }
                report_permission_denied();
                return -1;
            }
            counters[i][static_cast<std::size_t>(j)] = platform::Fd(static_cast<int>(fd));
        }
    }

    std::puts("\n\tSleeping 1 second\n");
    platform::sleep_seconds(1);

    for (const int j : packages.ids()) {
        std::printf("\tPackage %d:\n", j);
        for (std::size_t i = 0; i < domains.size(); ++i) {
            auto& counter = counters[i][static_cast<std::size_t>(j)];
            if (!counter.valid())
                continue;
            std::int64_t count = 0;
            const ssize_t got = platform::read(counter.get(), &count, sizeof count);
            counter.reset();
            const char* name = rapl_domain_names[i].data();
            if (got == static_cast<ssize_t>(sizeof count))
                std::printf("\t\t%s Energy Consumed: %lf %s\n", name, static_cast<double>(count) * domains[i].scale,
                            domains[i].unit.data());
            else
                std::printf("\t\t%s Energy Consumed: unavailable\n", name);
        }
    }
    std::printf("\n");
    return 0;
}

} // namespace meter
