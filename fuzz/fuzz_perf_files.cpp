// SPDX-License-Identifier: GPL-2.0-or-later
// The power PMU's files and the counters perf_event_open hands out, as the
// perf reader reads them. The input is cut at '|' into, in order:
//   0       power/type
//   1..15   per domain (cores, gpu, pkg, ram, psys): events/energy-X,
//           events/energy-X.scale, events/energy-X.unit
//   16      /proc/sys/kernel/perf_event_paranoid
//   17      the script of the fake kernel, raw bytes to the end
// A piece "!" (or a missing piece) is a file that does not exist.
//
// Script: byte 0 lays out the packages (bit 0: two packages, else one;
// bit 1: package ids start at 1, so slot 0 holds no CPU, as on a machine
// whose only package is numbered 1). Then one byte per perf_event_open:
// low two bits 0 refuse it (bits 2-3 pick EACCES, ENOENT or EINVAL); else
// it opens a counter whose read, by bits 2-3, gives the count in the 8
// script bytes that follow (0 or 1), only as many bytes as bits 4-6 say
// (2), or fails with EIO (3). A spent script opens counters that count 0.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include <linux/perf_event.h>
#include <unistd.h>

#include "fuzz/fuzz_support.h"
#include "meter/wattprobe/meter.h"
#include "meter/platform.h"

namespace {

constexpr std::array<const char*, meter::kPerfDomains> kDomains{"energy-cores", "energy-gpu", "energy-pkg",
                                                                "energy-ram", "energy-psys"};
constexpr std::string_view kPmu = "/sys/bus/event_source/devices/power";
constexpr std::size_t kScriptPiece = 17;
constexpr int kFirstFd = 2000; // clear of any descriptor the process really has

fuzz::Tree& tree()
{
    static fuzz::Tree instance("perf");
    return instance;
}

struct Counter {
    std::int64_t count = 0;
    ssize_t read_size = 8; // -1: the read fails with EIO
    bool closed = false;
};

// The fake kernel of one run.
struct Kernel {
    std::string_view script;
    std::size_t at = 0;
    int next_fd = kFirstFd;
    std::map<int, Counter> counters;
    int opens = 0;
    int refusals = 0;
    bool slept = false;

    // The next script byte, or `spent` once the script has run out.
    std::uint8_t next_byte(std::uint8_t spent)
    {
        return at < script.size() ? static_cast<std::uint8_t>(script[at++]) : spent;
    }

    bool owns(int fd) const { return counters.count(fd) != 0; }
};

Kernel g_kernel;

bool is_package_cpu(int cpu)
{
    // Every slot that holds a CPU is a package, wherever its id lies.
    return cpu >= 0 && std::find(wattprobe::package_map.begin(), wattprobe::package_map.end(), cpu) != wattprobe::package_map.end();
}

long fake_open(perf_event_attr*, pid_t pid, int cpu, int group_fd, unsigned long flags)
{
    Kernel& k = g_kernel;
    FUZZ_CHECK(!k.slept, "perf_event_open after the sleep: the counter would miss the measured second");
    FUZZ_CHECK(k.refusals == 0, "perf_event_open goes on after a refused open");
    FUZZ_CHECK(pid == -1 && group_fd == -1 && flags == 0,
               "perf_event_open(pid %d, group %d, flags %lu) is not a system-wide counter", pid, group_fd, flags);
    FUZZ_CHECK(is_package_cpu(cpu), "perf_event_open on cpu %d, which stands for no package", cpu);
    ++k.opens;

    const std::uint8_t control = k.next_byte(0x01);
    if ((control & 0x3) == 0) {
        constexpr std::array<int, 3> kErrors{EACCES, ENOENT, EINVAL};
        ++k.refusals;
        errno = kErrors[static_cast<std::size_t>((control >> 2) % kErrors.size())];
        return -1;
    }
    Counter counter;
    switch ((control >> 2) & 0x3) {
    case 2:
        counter.read_size = (control >> 4) & 0x7;
        break;
    case 3:
        counter.read_size = -1;
        break;
    default: {
        std::array<std::uint8_t, 8> bytes{};
        for (auto& byte : bytes)
            byte = k.next_byte(0);
        std::memcpy(&counter.count, bytes.data(), sizeof counter.count);
        break;
    }
    }
    const int fd = k.next_fd++;
    k.counters[fd] = counter;
    return fd;
}

ssize_t fake_read(int fd, void* buf, std::size_t count)
{
    Kernel& k = g_kernel;
    if (!k.owns(fd))
        return ::read(fd, buf, count);
    const Counter& counter = k.counters[fd];
    FUZZ_CHECK(!counter.closed, "read of counter %d after its close", fd);
    FUZZ_CHECK(k.slept, "counter %d read before the sleep", fd);
    if (counter.read_size < 0) {
        errno = EIO;
        return -1;
    }
    const std::size_t size = std::min(count, static_cast<std::size_t>(counter.read_size));
    std::memcpy(buf, &counter.count, std::min(size, sizeof counter.count));
    return static_cast<ssize_t>(size);
}

int fake_close(int fd)
{
    Kernel& k = g_kernel;
    if (!k.owns(fd))
        return ::close(fd);
    Counter& counter = k.counters[fd];
    FUZZ_CHECK(!counter.closed, "counter %d closed twice", fd);
    counter.closed = true;
    return 0;
}

std::string event_path(std::size_t domain, const char* suffix)
{
    return std::string(kPmu) + "/events/" + kDomains[domain] + suffix;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    meter::platform::set_layers({tree().root()});
    meter::platform::Syscalls calls;
    calls.read = fake_read;
    calls.close = fake_close;
    calls.perf_event_open = fake_open;
    calls.sleep = [](unsigned) { g_kernel.slept = true; };
    meter::platform::set_syscalls(std::move(calls));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto pieces = fuzz::split(data, size, '|', kScriptPiece + 1);
    auto& files = tree();
    fuzz::place(files, std::string(kPmu) + "/type", pieces, 0);
    for (std::size_t d = 0; d < kDomains.size(); ++d) {
        fuzz::place(files, event_path(d, ""), pieces, 1 + 3 * d);
        fuzz::place(files, event_path(d, ".scale"), pieces, 2 + 3 * d);
        fuzz::place(files, event_path(d, ".unit"), pieces, 3 + 3 * d);
    }
    fuzz::place(files, "/proc/sys/kernel/perf_event_paranoid", pieces, 16);

    g_kernel = Kernel{};
    g_kernel.script = pieces.size() > kScriptPiece ? pieces[kScriptPiece] : std::string_view{};
    const std::uint8_t layout = g_kernel.next_byte(0);
    const int packages = (layout & 0x1) != 0 ? 2 : 1;
    const int first_id = (layout & 0x2) != 0 ? 1 : 0;
    wattprobe::package_map.fill(-1);
    for (int p = 0; p < packages; ++p)
        wattprobe::package_map[static_cast<std::size_t>(first_id + p)] = p;
    wattprobe::total_packages = packages;
    wattprobe::total_cores = packages;

    const int result = wattprobe::rapl_perf();

    const Kernel& k = g_kernel;
    for (const auto& [fd, counter] : k.counters)
        FUZZ_CHECK(counter.closed, "counter %d was never closed (result %d)", fd, result);
    FUZZ_CHECK(result == 0 || result == -1, "rapl_perf returned %d", result);
    if (k.refusals > 0)
        FUZZ_CHECK(result == -1, "rapl_perf succeeded after a refused perf_event_open");
    if (result == -1 && k.refusals == 0)
        FUZZ_CHECK(k.opens == 0, "rapl_perf failed after %d opens, none refused", k.opens);
    if (result == 0)
        FUZZ_CHECK(k.slept, "rapl_perf succeeded without measuring a second");
    return 0;
}
