// SPDX-License-Identifier: GPL-2.0-or-later
#include "replay/fakes/moving_counters.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <unistd.h>

#include "meter/catalogue.h"
#include "meter/kernel_paths.h"
#include "meter/platform.h"
#include "meter/powercap.h"
#include "replay/fakes/msr_fake.h"

namespace fakes {
namespace {

// Two still samples of a machine's energy counters become values that follow the clock.
// read_capture_counters samples both layer trees and pairs the readings through
// counter_from_samples, giving each counter it keeps a start, a rate and a wrap.
// install_moving_counters takes that result, notes the time and hooks the platform's calls. From
// then on the hooks work out values with MovingCounter::at and share one Moving object, whose
// mutex guards the table of open zone files.
constexpr std::uint64_t kCounterFileWrap = std::uint64_t{1} << 63;
constexpr std::uint64_t kRegisterModulus = std::uint64_t{1} << 32; // the registers count in their low 32 bits
constexpr std::uint64_t kRegisterCount = kRegisterModulus - 1;

// The zone directories as the kernel lays them out: intel-rapl:N beneath
// the powercap directory, its sub-zones intel-rapl:N:M beneath it.
std::vector<std::string> zone_dirs()
{
    std::vector<std::string> dirs;
    std::vector<std::string> names;
    std::vector<std::string> subs;
    const std::string top = meter::paths::kPowercapDir;
    if (!meter::platform::list_dir(top.c_str(), names))
        return dirs;
    for (const std::string& name : names) {
        if (name.rfind(meter::paths::kZonePrefix, 0) != 0)
            continue;
        const std::string dir = top + "/" + name;
        dirs.push_back(dir);
        if (!meter::platform::list_dir(dir.c_str(), subs))
            continue;
        // The colon after the parent's name picks out its own sub-zones: beneath intel-rapl:0,
        // intel-rapl:0:1 is taken and a file such as energy_uj is not.
        for (const std::string& sub : subs)
            if (sub.rfind(name + ":", 0) == 0)
                dirs.push_back(dir + "/" + sub);
    }
    return dirs;
}

// The number a counter file holds, read as the meter reads it.
std::optional<std::uint64_t> read_counter(const std::string& path)
{
    std::array<char, 64> text{};
    std::int64_t value = 0;
    if (meter::platform::read_file(path.c_str(), text.data(), text.size()) < 0 ||
        !meter::parse_counter(text.data(), value))
        return std::nullopt;
    return static_cast<std::uint64_t>(value);
}

using Samples = std::map<std::string, std::uint64_t>;                        // energy_uj path -> value
using RegisterSamples = std::map<std::pair<int, std::uint32_t>, std::uint64_t>; // (CPU, address) -> value

// One sample of every zone's counter and every energy register's value
// under the current layers; `ranges` gets each zone's range when asked.
void sample(Samples& zones, RegisterSamples& registers, Samples* ranges)
{
    for (const std::string& dir : zone_dirs()) {
        if (const auto uj = read_counter(dir + "/energy_uj"))
            zones[dir + "/energy_uj"] = *uj;
        // A zone whose range is missing or 0 gets no entry, which read_capture_counters turns into
        // modulus 0, no wrap known.
        if (ranges != nullptr)
            if (const auto range = read_counter(dir + "/max_energy_range_uj"); range && *range > 0)
                (*ranges)[dir + "/energy_uj"] = *range;
    }
    std::vector<std::string> cpus;
    if (!meter::platform::list_dir("/dev/cpu", cpus))
        return;
    for (const std::string& name : cpus) {
        // A CPU's name is all digits; at most seven of them, up to 9999999, keep atoi within an
        // int.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos || name.size() > 7)
            continue;
        const int cpu = std::atoi(name.c_str());
        MsrDevice dev;
        if (!load_msr_device(meter::paths::msr_device(cpu).data(), dev))
            continue;
        for (const meter::Register& reg : meter::kRegisters) {
            if (reg.role != meter::RegisterRole::energy_counter)
                continue;
            // A register scripted with an error or a short read has no number to move, so it is
            // left out and the table goes on answering for it.
            const auto entry = dev.regs.find(reg.address);
            if (entry != dev.regs.end() && entry->second.kind == MsrEntry::Kind::value)
                registers[{cpu, reg.address}] = entry->second.value & kRegisterCount;
        }
    }
}

// A kernel path as the counters are keyed: no doubled slash.
std::string normalised(const char* path)
{
    // The zone keys are joined with single slashes, so a path opened with a doubled one would miss
    // its counter without this.
    std::string text;
    for (const char* p = path; *p != '\0'; ++p)
        if (*p != '/' || text.empty() || text.back() != '/')
            text += *p;
    return text;
}

// The counters, their start, and the zone files open now.
struct Moving {
    struct OpenZone {
        const MovingCounter* counter = nullptr;
        std::string text;    // made at the last read from the start
        std::size_t at = 0;  // where read() goes on
    };

    CaptureCounters counters;
    std::int64_t start_ns = 0;
    std::mutex mutex; // the exporter reads on its sampler's thread
    std::map<int, OpenZone> open;

    std::int64_t elapsed() const { return meter::platform::monotonic_ns() - start_ns; }

    // A read of `count` bytes at `offset` of the zone's file.
    ssize_t serve(OpenZone& zone, void* buf, std::size_t count, std::size_t offset) const
    {
        // The number is made at offset 0 and kept for the reads that follow, so one taken in
        // pieces cannot mix two values: with 4-byte reads "123456\n" comes as "1234", then "56\n",
        // then 0 bytes for the end.
        if (offset == 0)
            zone.text = std::to_string(zone.counter->at(elapsed())) + "\n";
        if (offset >= zone.text.size())
            return 0;
        const std::size_t n = std::min(count, zone.text.size() - offset);
        std::memcpy(buf, zone.text.data() + offset, n);
        return static_cast<ssize_t>(n);
    }
};

} // namespace

std::uint64_t MovingCounter::at(std::int64_t elapsed_ns) const
{
    const long double wrap = static_cast<long double>(modulus != 0 ? modulus : kCounterFileWrap);
    // 50000000 a second over 1000 s makes 5e19 before the division, more than 64 bits hold, hence
    // the floating point. A time before the start counts as 0.
    const long double moved =
        static_cast<long double>(per_second) * static_cast<long double>(std::max<std::int64_t>(elapsed_ns, 0)) / 1e9L;
    // Reducing the movement first keeps the sum small however long the run. With first 4294967290,
    // 10 a second and modulus 2^32, 1.5 s add 15 and the value is 9. The cast drops any fraction.
    const long double value = std::fmod(static_cast<long double>(first) + std::fmod(moved, wrap), wrap);
    return static_cast<std::uint64_t>(value);
}

std::optional<MovingCounter> counter_from_samples(std::uint64_t first, std::uint64_t second, std::uint64_t modulus)
{
    const std::uint64_t wrap = modulus != 0 ? modulus : kCounterFileWrap;
    if (first > wrap || second > wrap)
        return std::nullopt;
    // A counter that reads its range has wrapped to 0 there.
    first %= wrap;
    second %= wrap;
    if (second < first && modulus == 0)
        return std::nullopt;
    // A smaller second sample counts as one wrap: with modulus 1000, 990 then 15 gives 1000 - 990
    // + 15 = 25. Equal samples give 0, a counter that stands still.
    const std::uint64_t moved = second >= first ? second - first : wrap - first + second;
    return MovingCounter{first, moved, modulus};
}

CaptureCounters read_capture_counters(const std::vector<std::string>& first, const std::vector<std::string>& second)
{
    Samples zones_before;
    Samples zones_after;
    Samples ranges;
    RegisterSamples registers_before;
    RegisterSamples registers_after;
    // Sampling the second tree first saves a switch back: the last set_layers leaves `first` in
    // place.
    meter::platform::set_layers(second);
    sample(zones_after, registers_after, nullptr);
    meter::platform::set_layers(first);
    sample(zones_before, registers_before, &ranges);

    CaptureCounters counters;
    for (const auto& [path, before] : zones_before) {
        const auto after = zones_after.find(path);
        const auto range = ranges.find(path);
        if (after == zones_after.end())
            continue;
        // With no range found, a zone that went backwards is dropped here and keeps its file's
        // number.
        if (const auto counter = counter_from_samples(before, after->second, range == ranges.end() ? 0 : range->second))
            counters.zones.emplace(path, *counter);
    }
    for (const auto& [key, before] : registers_before) {
        const auto after = registers_after.find(key);
        if (after == registers_after.end())
            continue;
        if (const auto counter = counter_from_samples(before, after->second, kRegisterModulus))
            counters.registers.emplace(key, *counter);
    }
    return counters;
}

void install_moving_counters(CaptureCounters counters)
{
    auto moving = std::make_shared<Moving>();
    moving->counters = std::move(counters);
    moving->start_ns = meter::platform::monotonic_ns();

    // This goes in before syscalls() is read below, so that `inner` holds the register fake's
    // calls; with a table copied earlier, the final set_syscalls would take them out again.
    install_msr_with([moving](int cpu, std::uint32_t address, std::uint64_t table_value) {
        const auto counter = moving->counters.registers.find({cpu, address});
        if (counter == moving->counters.registers.end())
            return table_value;
        // The low 32 bits move and the table's upper half stays: a table value of 0x500000010 with
        // the counter at 0x20 answers 0x500000020.
        return (table_value & ~kRegisterCount) | counter->second.at(moving->elapsed());
    });

    meter::platform::Syscalls calls = meter::platform::syscalls();
    const meter::platform::Syscalls inner = calls;
    calls.open = [moving, inner](const char* path, int flags) {
        // The file is opened even for a moving counter: that yields a descriptor number to key the
        // entry by, and a missing file still fails.
        const int fd = inner.open ? inner.open(path, flags) : meter::platform::open_layered(path, flags);
        if (fd < 0)
            return fd;
        const std::lock_guard lock(moving->mutex);
        const auto counter = moving->counters.zones.find(normalised(path));
        if (counter != moving->counters.zones.end())
            moving->open[fd] = Moving::OpenZone{&counter->second, {}, 0};
        else
            moving->open.erase(fd); // a number used again for another file
        return fd;
    };
    calls.read = [moving, inner](int fd, void* buf, std::size_t count) -> ssize_t {
        {
            // The lock ends with this block, so a read passed on to the inner call does not hold
            // up other threads.
            const std::lock_guard lock(moving->mutex);
            const auto zone = moving->open.find(fd);
            if (zone != moving->open.end()) {
                const ssize_t n = moving->serve(zone->second, buf, count, zone->second.at);
                zone->second.at += static_cast<std::size_t>(n);
                return n;
            }
        }
        return inner.read ? inner.read(fd, buf, count) : ::read(fd, buf, count);
    };
    calls.pread = [moving, inner](int fd, void* buf, std::size_t count, off_t offset) -> ssize_t {
        {
            const std::lock_guard lock(moving->mutex);
            const auto zone = moving->open.find(fd);
            if (zone != moving->open.end()) {
                // Checked before the cast, as a negative offset would turn into a huge one and
                // read as end of file.
                if (offset < 0) {
                    errno = EINVAL;
                    return -1;
                }
                return moving->serve(zone->second, buf, count, static_cast<std::size_t>(offset));
            }
        }
        return inner.pread ? inner.pread(fd, buf, count, offset) : ::pread(fd, buf, count, offset);
    };
    calls.close = [moving, inner](int fd) {
        {
            const std::lock_guard lock(moving->mutex);
            // Forgotten before the descriptor is closed: after that, another thread's open may get
            // the same number, and this erase would remove its fresh entry.
            moving->open.erase(fd);
        }
        return inner.close ? inner.close(fd) : ::close(fd);
    };
    meter::platform::set_syscalls(std::move(calls));
}

} // namespace fakes
