// SPDX-License-Identifier: GPL-2.0-or-later
// RAPL register values as the MSR reader decodes them, served by a fake
// /dev/cpu/N/msr. Input layout (missing bytes read as 0):
//   byte 0      the model: below 231 one of the named models, else a number
//               from -8 to 16 (refused, or outside the capability table)
//   byte 1      bit 0: two packages, else one; bits 1-7: package 1's CPU - 1
//   bytes 2-5   the core label
//   then per package: the 12 registers below as 8 little-endian bytes each
//   (listing and first sample), then the 5 energy counters again (second
//   sample).
// Every read succeeds: a failing or short read ends the process, which the
// register tests cover and a fuzzer could only report as a crash.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "meter/catalogue.h"
#include "fuzz/fuzz_support.h"
#include "meter/wattprobe/meter.h"
#include "meter/wattprobe/msr.h"
#include "meter/platform.h"

namespace {

// The catalogue's models, registers and energy counters.
using fuzz::kNamedModels;
constexpr int kNamedPicks = 11 * static_cast<int>(kNamedModels.size()); // 11 times each named model

constexpr std::array<std::uint32_t, meter::kIntelRegisters.size()> register_addresses()
{
    std::array<std::uint32_t, meter::kIntelRegisters.size()> addresses{};
    for (std::size_t i = 0; i < addresses.size(); ++i)
        addresses[i] = meter::kIntelRegisters[i].address;
    return addresses;
}
constexpr auto kRegisters = register_addresses();

constexpr std::array<std::uint32_t, meter::kDomainCount> counter_addresses()
{
    std::array<std::uint32_t, meter::kDomainCount> addresses{};
    for (std::size_t i = 0; i < addresses.size(); ++i)
        addresses[i] = meter::kDomains[i].intel->address;
    return addresses;
}
constexpr auto kCounters = counter_addresses();
constexpr std::size_t kPackageBytes = 8 * (kRegisters.size() + kCounters.size());
constexpr std::size_t kHeaderBytes = 6;
constexpr int kFirstFd = 3000; // clear of any descriptor the process really has

fuzz::Tree& tree()
{
    static fuzz::Tree instance("msr");
    return instance;
}

// Which registers a model has; reading any other one ends a real run with
// the driver's EIO.
bool model_has(const meter::ModelCaps& caps, std::uint32_t reg)
{
    switch (reg) {
    case meter::msr("MSR_RAPL_POWER_UNIT"):
    case meter::msr("MSR_PKG_POWER_LIMIT"):
    case meter::msr("MSR_PKG_ENERGY_STATUS"):
    case meter::msr("MSR_PKG_POWER_INFO"):
        return true;
    case meter::msr("MSR_PKG_PERF_STATUS"):
    case meter::msr("MSR_PP0_POLICY"):
    case meter::msr("MSR_PP0_PERF_STATUS"):
        return caps.has_perf_status;
    case meter::msr("MSR_PP0_ENERGY_STATUS"):
        return caps.has_pp0_plane;
    case meter::msr("MSR_PP1_ENERGY_STATUS"):
    case meter::msr("MSR_PP1_POLICY"):
        return caps.has_pp1_plane;
    case meter::msr("MSR_DRAM_ENERGY_STATUS"):
        return caps.has_dram_domain;
    case meter::msr("MSR_PLATFORM_ENERGY_COUNTER"):
        return caps.has_psys_domain;
    default:
        return false;
    }
}

bool is_counter(std::uint32_t reg)
{
    return std::find(kCounters.begin(), kCounters.end(), reg) != kCounters.end();
}

struct Device {
    int package = 0;
    bool closed = false;
};

// The fake driver of one run.
struct Driver {
    std::string_view input;
    meter::ModelCaps caps;
    int packages = 1;
    std::array<int, 2> cpus{};
    int next_fd = kFirstFd;
    std::map<int, Device> devices;
    std::array<int, 2> opens{};
    bool slept = false;
    std::map<std::pair<int, std::uint32_t>, int> reads_before; // (package, register) -> reads
    std::map<std::pair<int, std::uint32_t>, int> reads_after;

    std::uint64_t value(int package, std::uint32_t reg) const
    {
        std::size_t offset = kHeaderBytes + static_cast<std::size_t>(package) * kPackageBytes;
        if (slept && is_counter(reg))
            offset += 8 * kRegisters.size() +
                      8 * static_cast<std::size_t>(std::find(kCounters.begin(), kCounters.end(), reg) -
                                                   kCounters.begin());
        else
            offset += 8 * static_cast<std::size_t>(std::find(kRegisters.begin(), kRegisters.end(), reg) -
                                                   kRegisters.begin());
        std::array<std::uint8_t, 8> bytes{};
        for (std::size_t i = 0; i < bytes.size() && offset + i < input.size(); ++i)
            bytes[i] = static_cast<std::uint8_t>(input[offset + i]);
        std::uint64_t result = 0;
        std::memcpy(&result, bytes.data(), sizeof result);
        return result;
    }
};

Driver g_driver;

int fake_open(const char* path, int flags)
{
    Driver& d = g_driver;
    int cpu = -1;
    int consumed = 0;
    FUZZ_CHECK(std::sscanf(path, "/dev/cpu/%d/msr%n", &cpu, &consumed) == 1 && path[consumed] == '\0',
               "open of %s, which is no register device", path);
    FUZZ_CHECK(flags == O_RDONLY, "register device %s opened with flags %#x", path, static_cast<unsigned>(flags));
    int package = -1;
    for (int j = 0; j < d.packages; ++j)
        if (d.cpus[static_cast<std::size_t>(j)] == cpu)
            package = j;
    FUZZ_CHECK(package >= 0, "register device of cpu %d, which stands for no package", cpu);
    ++d.opens[static_cast<std::size_t>(package)];
    const int fd = d.next_fd++;
    d.devices[fd] = Device{package, false};
    return fd;
}

ssize_t fake_pread(int fd, void* buf, std::size_t count, off_t offset)
{
    Driver& d = g_driver;
    const auto device = d.devices.find(fd);
    FUZZ_CHECK(device != d.devices.end(), "pread of descriptor %d, which is no register device", fd);
    FUZZ_CHECK(!device->second.closed, "pread of register device %d after its close", fd);
    FUZZ_CHECK(count == 8, "register read of %zu bytes", count);
    const auto reg = static_cast<std::uint32_t>(offset);
    FUZZ_CHECK(offset >= 0 && static_cast<off_t>(reg) == offset && model_has(d.caps, reg),
               "register %#llx read, which this model does not have", static_cast<long long>(offset));
    const int package = device->second.package;
    FUZZ_CHECK(!d.slept || is_counter(reg), "register %#x read after the sleep", reg);
    auto& reads = d.slept ? d.reads_after : d.reads_before;
    ++reads[{package, reg}];

    const std::uint64_t value = d.value(package, reg);
    std::memcpy(buf, &value, sizeof value);
    return 8;
}

int fake_close(int fd)
{
    Driver& d = g_driver;
    const auto device = d.devices.find(fd);
    if (device == d.devices.end())
        return ::close(fd);
    FUZZ_CHECK(!device->second.closed, "register device %d closed twice", fd);
    device->second.closed = true;
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // No file of the live system is read: any path the reader tries lands
    // in an empty private tree.
    meter::platform::set_layers({tree().root()});
    meter::platform::Syscalls calls;
    calls.open = fake_open;
    calls.pread = fake_pread;
    calls.close = fake_close;
    calls.sleep = [](unsigned) { g_driver.slept = true; };
    meter::platform::set_syscalls(std::move(calls));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto byte = [&](std::size_t i) { return i < size ? data[i] : std::uint8_t{0}; };

    const int pick = byte(0);
    const int model = pick < kNamedPicks ? kNamedModels[static_cast<std::size_t>(pick) % kNamedModels.size()]
                                         : pick - kNamedPicks - 8;
    std::uint32_t core_bits = 0;
    for (std::size_t i = 0; i < 4; ++i)
        core_bits |= static_cast<std::uint32_t>(byte(2 + i)) << (8 * i);
    const auto core = static_cast<std::int32_t>(core_bits);

    g_driver = Driver{};
    Driver& d = g_driver;
    d.input = input;
    d.caps = wattprobe::model_caps(model);
    d.packages = (byte(1) & 0x1) != 0 ? 2 : 1;
    d.cpus = {0, 1 + (byte(1) >> 1)};
    wattprobe::package_map.fill(-1);
    for (int j = 0; j < d.packages; ++j)
        wattprobe::package_map[static_cast<std::size_t>(j)] = d.cpus[static_cast<std::size_t>(j)];
    wattprobe::total_packages = d.packages;
    wattprobe::total_cores = d.packages;

    const int result = wattprobe::rapl_msr(core, model);

    if (model < 0) {
        FUZZ_CHECK(result == -1, "rapl_msr(%d, %d) returned %d", core, model, result);
        FUZZ_CHECK(d.devices.empty(), "rapl_msr opened a register device for model %d", model);
        return 0;
    }
    FUZZ_CHECK(result == 0, "rapl_msr(%d, %d) returned %d", core, model, result);
    for (const auto& [fd, device] : d.devices)
        FUZZ_CHECK(device.closed, "register device %d was never closed", fd);
    for (int j = 0; j < d.packages; ++j) {
        // Listing, first sample, second sample: one open each.
        FUZZ_CHECK(d.opens[static_cast<std::size_t>(j)] == 3, "package %d's device opened %d times", j,
                   d.opens[static_cast<std::size_t>(j)]);
        for (const std::uint32_t reg : kCounters) {
            if (!model_has(d.caps, reg))
                continue;
            const int before = d.reads_before[{j, reg}];
            const int after = d.reads_after[{j, reg}];
            FUZZ_CHECK(before == 1 && after == 1, "model %d package %d: counter %#x read %d times before, %d after",
                       model, j, reg, before, after);
        }
    }
    return 0;
}
