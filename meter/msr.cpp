// Register access through the msr driver and the model capability table.
#include "msr.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>

#include "meter.h"
#include "platform.h"

namespace meter {
namespace {

constexpr int kFirstModel = 42;
constexpr int kLastModel = 158;
constexpr std::size_t kCapsEntries = kLastModel - kFirstModel + 1; // 117

struct CapsRow {
    int model;
    ModelCaps caps;
};

// Capabilities per model: pp0, pp1, dram, psys, fixed DRAM unit, perf status.
constexpr ModelCaps kSandybridge{true, true, false, false, false, false};
constexpr ModelCaps kServerPerfStatus{true, false, true, false, false, true}; // SNB-EP, IVB-EP
constexpr ModelCaps kClient{true, true, true, false, false, false};          // HSW, BDW, Atom
constexpr ModelCaps kServerFixedDram{true, false, true, false, true, false}; // HSX, BDX, SKX
constexpr ModelCaps kClientPsys{true, true, true, true, false, false};       // SKL, KBL
constexpr ModelCaps kXeonPhi{false, false, true, false, true, false};        // KNL, KNM

constexpr std::array<CapsRow, 21> kCapsRows{{
    {42, kSandybridge},       // Sandybridge
    {45, kServerPerfStatus},  // Sandybridge-EP
    {58, kSandybridge},       // Ivybridge
    {62, kServerPerfStatus},  // Ivybridge-EP
    {60, kClient},            // Haswell
    {69, kClient},
    {70, kClient},
    {63, kServerFixedDram},   // Haswell-EP
    {61, kClient},            // Broadwell
    {71, kClient},
    {79, kServerFixedDram},   // Broadwell-EP
    {78, kClientPsys},        // Skylake
    {94, kClientPsys},
    {85, kServerFixedDram},   // Skylake-X
    {142, kClientPsys},       // Kaby Lake
    {158, kClientPsys},
    {87, kXeonPhi},           // Knight's Landing
    {133, kXeonPhi},          // Knight's Mill
    {92, kClient},            // Atom
    {95, kClient},
    {122, kClient},
}};

// Indexed by model - 42: one entry per model from 42 to 158.
constexpr std::array<ModelCaps, kCapsEntries> make_caps_table()
{
    std::array<ModelCaps, kCapsEntries> table{};
    for (const auto& row : kCapsRows)
        table[static_cast<std::size_t>(row.model - kFirstModel)] = row.caps;
    return table;
}

constexpr std::array<ModelCaps, kCapsEntries> kCapsTable = make_caps_table();

} // namespace

int open_msr(int cpu)
{
    std::array<char, kNameLen> path{};
    std::snprintf(path.data(), path.size(), "/dev/cpu/%d/msr", cpu);
    const int fd = platform::open(path.data(), O_RDONLY);
    if (fd >= 0)
        return fd;

    // The status tells the cause; the msr driver answers ENXIO for a CPU that
    // is not there and EIO for one without model-specific registers.
    if (errno == ENXIO) {
        std::fprintf(stderr, "rdmsr: No CPU %d\n", cpu);
        std::exit(2);
    }
    if (errno == EIO) {
        std::fprintf(stderr, "rdmsr: CPU %d doesn't support MSRs\n", cpu);
        std::exit(3);
    }
    const int error = errno;
    std::perror("rdmsr:open");
    std::fprintf(stderr, "Trying to open %s\n", path.data());
    if (error == ENOENT)
        std::fputs("wattprobe: hint: no register device: load the msr driver (modprobe msr)\n", stderr);
    else if (error == EACCES || error == EPERM)
        std::fputs("wattprobe: hint: register devices need root or CAP_SYS_RAWIO; run wattprobe as root (sudo)\n",
                   stderr);
    std::exit(127);
}

std::int64_t read_msr(int fd, std::uint32_t which)
{
    std::uint64_t data = 0;
    const ssize_t got = platform::pread(fd, &data, sizeof data, static_cast<off_t>(which));
    if (got != static_cast<ssize_t>(sizeof data)) {
        // A short read sets no errno of its own; name it as the I/O failure it is.
        if (got >= 0)
            errno = EIO;
        std::perror("rdmsr:pread");
        std::exit(127);
    }
    return static_cast<std::int64_t>(data);
}

ModelCaps model_caps(int model)
{
    if (model < kFirstModel || model > kLastModel)
        return ModelCaps{};
    return kCapsTable[static_cast<std::size_t>(model - kFirstModel)];
}

} // namespace meter
