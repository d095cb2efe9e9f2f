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

#include "meter.h"
#include "platform.h"

namespace meter {

// Turns the command line and the kernel's files into what the energy readers need, then runs a
// reader. wattprobe_main parses the options, calls detect_cpu for the model and detect_packages
// for the topology, and tries powercap or perf_event with the MSR reader as fallback.
// detect_packages fills these three globals, and rapl_sysfs loops over total_packages, so
// detection has to come before a reader. A package_map slot is a physical package id holding the
// first CPU seen in it, or -1; before detect_packages runs the slots hold 0, which would read as
// CPU 0.
std::array<std::int32_t, kMaxPackages> package_map{};
int total_packages = 0;
int total_cores = 0;

namespace {

struct ModelName {
    int model;
    const char* name;
};

// The size is spelled out: a 22nd row does not compile until 21 is raised, and raising it without
// a row leaves an entry of model 0 with a null name.
constexpr std::array<ModelName, 21> kModelNames{{
    {42, "Sandybridge"},
    {45, "Sandybridge-EP"},
    {58, "Ivybridge"},
    {62, "Ivybridge-EP"},
    {60, "Haswell"},
    {69, "Haswell"},
    {70, "Haswell"},
    {63, "Haswell-EP"},
    {61, "Broadwell"},
    {71, "Broadwell"},
    {79, "Broadwell-EP"},
    {78, "Skylake"},
    {94, "Skylake"},
    {85, "Skylake-X"},
    {142, "Kaby Lake"},
    {158, "Kaby Lake"},
    {87, "Knight's Landing"},
    {133, "Knight's Mill"},
    {92, "Atom"},
    {95, "Atom"},
    {122, "Atom"},
}};

const char* model_name(int model)
{
    for (const auto& entry : kModelNames)
        if (entry.model == model)
            return entry.name;
    return nullptr;
}

void print_usage(const char* argv0)
{
    std::printf("Usage: %s [-c core] [-h] [-m]\n\n", argv0);
    std::puts("\t-c core : specifies which core to measure");
    std::puts("\t-h      : displays this help");
    std::puts("\t-m      : forces use of MSR mode");
    std::puts("\t-p      : forces use of perf_event mode");
    std::puts("\t-s      : forces use of sysfs mode");
}

// The number after the line's first `words` words, read as "%d" reads it
// (white space, a sign, decimal digits), or nothing when there is none or it
// does not fit an int, where "%d" would be undefined.
std::optional<int> number_after_words(const char* line, int words)
{
    const char* p = line;
    // For "cpu family\t: 6" and three words, p passes "cpu", "family" and ":"; strtol then skips
    // the blank before 6 itself.
    for (int w = 0; w < words; ++w) {
        while (std::isspace(static_cast<unsigned char>(*p)) != 0)
            ++p;
        if (*p == '\0')
            return std::nullopt;
        while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p)) == 0)
            ++p;
    }
    // strtol sets errno on overflow but does not clear it, so a leftover ERANGE would reject a
    // good number.
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(p, &end, 10);
    // ERANGE catches what overflows a long; the int bounds catch what only a 64-bit long can hold,
    // such as 4294967302.
    if (end == p || errno == ERANGE || value < INT_MIN || value > INT_MAX)
        return std::nullopt;
    return static_cast<int>(value);
}

// The -c argument as strtol reads it, kept in its low 32 bits.
std::int32_t parse_core(const char* text)
{
    // Text that starts with no number gives 0, the same core as without -c. With a 64-bit long,
    // 4294967298 keeps its low 32 bits and gives 2.
    const long value = std::strtol(text, nullptr, 10);
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<unsigned long>(value)));
}

// Turns a negative result of rapl_msr into advice on standard output and -1; any other result
// becomes 0.
int msr_step(int core, int model)
{
    if (rapl_msr(core, model) >= 0)
        return 0;
    std::puts("Unable to read RAPL counters.");
    std::puts("* Verify you have an Intel Sandybridge or newer processor");
    std::puts("* You may need to run as root or have /proc/sys/kernel/perf_event_paranoid set properly");
    std::puts("* If using raw msr access, make sure msr module is installed");
    std::printf("\n");
    return -1;
}

} // namespace

// Returns the model number if kModelNames lists it, else -1. cpuinfo repeats its fields for each
// logical CPU, so vendor and family are checked at every occurrence, a mismatch ends the scan at
// once, and the last model read wins.
int detect_cpu()
{
    int model = -1;
    const auto cpuinfo = platform::open_file("/proc/cpuinfo");
    if (!cpuinfo)
        return -1;

    std::array<char, kLineLen> line{};
    // A line longer than the buffer arrives in pieces, and each piece is tested as if it were a
    // line.
    while (std::fgets(line.data(), static_cast<int>(line.size()), cpuinfo.get()) != nullptr) {
        if (std::strncmp(line.data(), "vendor_id", 8) == 0) {
            // The vendor word is bounded by its field, whatever the file holds.
            std::array<char, kNameLen> vendor{};
            if (std::sscanf(line.data(), "%*s%*s%255s", vendor.data()) != 1)
                vendor[0] = '\0';
            // Only the first 12 characters count, so a longer word with this prefix passes, while
            // an empty vendor does not.
            if (std::strncmp(vendor.data(), "GenuineIntel", 12) != 0) {
                std::printf("%s not an Intel chip\n", vendor.data());
                return -1;
            }
        }
        if (std::strncmp(line.data(), "cpu family", 10) == 0) {
            // A family that is no int (too wide, or no number at all) is no
            // family 6 either: name it as it was read.
            const auto family = number_after_words(line.data(), 3);
            if (!family) {
                // Reads the fourth word again as text, since a value such as 4294967302 has no int
                // to print.
                std::array<char, kNameLen> text{};
                if (std::sscanf(line.data(), "%*s%*s%*s%255s", text.data()) != 1)
                    text[0] = '\0';
                std::printf("Wrong CPU family %s\n", text.data());
                return -1;
            }
            if (*family != 6) {
                std::printf("Wrong CPU family %d\n", *family);
                return -1;
            }
        }
        if (std::strncmp(line.data(), "model", 5) == 0) {
            // On the "model name" line there is no number and model stays.
            if (const auto number = number_after_words(line.data(), 2))
                model = *number;
        }
    }

    std::printf("Found ");
    if (const char* name = model_name(model)) {
        std::printf("%s", name);
    } else {
        std::printf("Unsupported model %d\n", model);
        // An unlisted model leaves as the same -1 that a wrong vendor or family gives.
        model = -1;
    }
    std::puts(" Processor type");
    return model;
}

// Takes a whole decimal word: "" and "3x" are no number, "-1" is out of range. A number too big
// for long is clamped by strtol and so fails the range check as well. id is written only on ok.
PackageIdParse parse_package_id(const char* word, int& id)
{
    char* end = nullptr;
    const long value = std::strtol(word, &end, 10);
    if (end == word || *end != '\0')
        return PackageIdParse::not_a_number;
    if (value < 0 || value >= kMaxPackages)
        return PackageIdParse::out_of_range;
    id = static_cast<int>(value);
    return PackageIdParse::ok;
}

// Rebuilds the map and both totals from sysfs, printing each CPU as it goes. With CPUs 0 to 3 in
// packages 0, 0, 1, 1 it stores CPU 0 in slot 0 and CPU 2 in slot 1, and counts two packages.
int detect_packages()
{
    package_map.fill(-1);
    total_packages = 0;
    int cpus_read = 0;

    std::printf("\t");
    for (int cpu = 0; cpu < kMaxCpus; ++cpu) {
        std::array<char, kNameLen> path{};
        std::snprintf(path.data(), path.size(), "/sys/devices/system/cpu/cpu%d", cpu);
        // CPU numbers are probed upwards from 0, and the first one without a directory ends the
        // search.
        if (!platform::dir_exists(path.data()))
            break;
        std::snprintf(path.data(), path.size(), "/sys/devices/system/cpu/cpu%d/topology/physical_package_id", cpu);
        const auto file = platform::open_file(path.data());
        if (!file)
            continue; // offline CPUs have no topology directory

        std::array<char, kNameLen> text{};
        // An empty file leaves empty text, which parse_package_id turns down, so the CPU is
        // skipped with a message.
        if (std::fscanf(file.get(), "%255s", text.data()) != 1)
            text[0] = '\0';
        int package = 0;
        switch (parse_package_id(text.data(), package)) {
        case PackageIdParse::ok:
            break;
        case PackageIdParse::not_a_number:
            std::fprintf(stderr, "wattprobe: cpu%d: physical_package_id holds no number (\"%s\"); CPU skipped\n",
                         cpu, text.data());
            continue;
        case PackageIdParse::out_of_range:
            std::fprintf(stderr, "wattprobe: cpu%d: package id %s lies outside 0..%d; CPU skipped\n", cpu,
                         text.data(), kMaxPackages - 1);
            continue;
        }

        std::printf("%d (%d)", cpu, package);
        // Eight CPUs to a row: the break follows CPU 7, 15 and so on, by CPU number and not by how
        // many were printed.
        std::printf(cpu % 8 == 7 ? "\n\t" : ", ");
        ++cpus_read;
        // Only the first CPU of a package claims the slot, which also keeps total_packages a count
        // of distinct ids.
        if (package_map[static_cast<std::size_t>(package)] == -1) {
            package_map[static_cast<std::size_t>(package)] = cpu;
            ++total_packages;
        }
    }
    std::printf("\n");
    total_cores = cpus_read;
    std::printf("\tDetected %d cores in %d packages\n\n", total_cores, total_packages);
    if (total_packages == 0)
        std::fputs("wattprobe: no CPU package found under /sys/devices/system/cpu; nothing can be measured\n", stderr);
    return 0;
}

// Lists the occupied slots in ascending order; with CPUs in packages 0 and 2 only, it gives 0, 2
// and a count of 2.
PackageIds package_ids()
{
    PackageIds slots;
    for (int j = 0; j < kMaxPackages; ++j)
        if (package_map[static_cast<std::size_t>(j)] >= 0)
            slots.slot[slots.count++] = j;
    return slots;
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
            std::exit(0);
        case 'm':
            force_msr = true;
            break;
        case 'p':
            force_perf = true;
            break;
        // Powercap is already the default, so -s sets nothing and does not cancel an earlier -m or
        // -p.
        case 's':
            break;
        default:
            std::fprintf(stderr, "Unknown option %c\n", opt);
            std::exit(-1);
        }
    }

    // A result of -1 does not end the run: it is only handed on to the MSR step.
    const int model = detect_cpu();
    detect_packages();

    // -m wins over -p. A reader that returns a negative value has not measured, and control falls
    // through to the MSR step.
    if (!force_msr) {
        const int result = force_perf ? rapl_perf() : rapl_sysfs();
        if (result >= 0)
            return 0;
    }
    return msr_step(core, model);
}

} // namespace meter
