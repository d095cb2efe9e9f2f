// SPDX-License-Identifier: GPL-2.0-or-later
// Where the CPU time of every cgroup comes from, behind one interface, and
// the order they are tried in: the kernel-side eBPF program (exact per CPU,
// either cgroup version), cgroup v1 cpuacct.usage_percpu (exact per CPU),
// cgroup v2 cpu.stat usage_usec (a total per cgroup, spread over the
// packages by their busy time: an estimate with several packages).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace attribution {

// Which package each CPU is on, as indexes 0..packages-1 (the caller's own
// order of its packages).
struct CpuLayout {
    std::vector<int> package_of_cpu; // by CPU number; -1 for a CPU on none
    std::size_t packages = 0;
};

// A cgroup's CPU time over one sample interval, by package index.
struct CgroupTime {
    std::string path;             // below the root, folded to the depth; "" for the root
    std::vector<std::int64_t> ns; // by package
    // Time whose cgroup could not be told (the kernel-side map was full, or
    // the cgroup came and went between two samples): counted as "other".
    bool other = false;
    // The cgroup is gone: this interval is its last.
    bool gone = false;
};

struct CpuInterval {
    std::vector<CgroupTime> cgroups;
    // Cgroups whose files could not be read this time: their time is in
    // their parent's.
    std::size_t unreadable = 0;
    // Context switches the kernel-side map had no room for (in "other").
    std::uint64_t unplaced = 0;
};

class CpuTimeSource {
public:
    virtual ~CpuTimeSource() = default;
    // The method label: "ebpf", "cpuacct" or "cpu.stat".
    virtual const char* method() const = 0;
    // The time since the sample before; false, with `why`, when none could
    // be read. The sample after a failed one is a fresh start: it counts
    // nothing either, since what happened between is unknown.
    virtual bool advance(CpuInterval& interval, std::string& why) = 0;
};

// Cumulative busy CPU time by CPU number (-1 for a CPU not listed), as
// /proc/stat gives it; false when it could not be read.
using BusyReader = std::function<bool(std::vector<std::int64_t>& by_cpu)>;

struct SourceOptions {
    int depth = 2;
    // For cpu.stat with several packages: how busy each package was.
    BusyReader busy;
    // The kernel-side map's room, in cgroups.
    std::size_t map_entries = 4096;
    // For the file sources: the directory read as the hierarchy's root in
    // place of its mount (one cgroup's own subtree); empty for the mount.
    std::string root;
    // For the file sources: how many cgroup files may be kept open from one
    // sample to the next (read again from their start, which saves a
    // lookup, an open and a close of each); the rest are opened at each.
    std::size_t kept_files = 0;
};

// A source that could not be used, and why.
struct Refusal {
    std::string method;
    std::string why;
};

// True when the comma-separated list `options` (a mount's options, a
// cgroup's controllers) holds `wanted`.
bool has_option(std::string_view options, std::string_view wanted);

enum class Method { ebpf, cpuacct, cpu_stat };
const char* method_name(Method method);

// Where each cgroup hierarchy is mounted, from /proc/self/mounts.
struct Mounts {
    std::string v2;      // the cgroup2 mount; empty when none
    std::string cpuacct; // the v1 hierarchy with the cpuacct controller; empty when none
};
Mounts find_mounts();

// The first source of the order that works; every one tried before it, in
// `refused`. Null when none works.
std::unique_ptr<CpuTimeSource> open_cpu_time(const CpuLayout& layout, const SourceOptions& options,
                                             std::vector<Refusal>& refused);

// Each source alone (for the tests and the benchmarks); null with `why`.
std::unique_ptr<CpuTimeSource> open_cpuacct(const CpuLayout& layout, const SourceOptions& options,
                                            const Mounts& mounts, std::string& why);
std::unique_ptr<CpuTimeSource> open_cpu_stat(const CpuLayout& layout, const SourceOptions& options,
                                             const Mounts& mounts, std::string& why);
std::unique_ptr<CpuTimeSource> open_ebpf(const CpuLayout& layout, const SourceOptions& options,
                                         const Mounts& mounts, std::string& why);

} // namespace attribution
