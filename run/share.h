// SPDX-License-Identifier: GPL-2.0-or-later
// The command's own share of each package's energy: per sample interval,
// the package's energy times the command's CPU time on the package's CPUs
// over the busy CPU time of those CPUs (the partition rule of
// attribution/partition.h). The busy time leaves out idle, so each
// interval's whole energy, idle power included, is split over what ran:
// the shares of all processes add up to the package however idle it was.
// Two commands each using 0.1 s of CPU a second on a CPU 78% idle got
// 4.66 J and 4.75 J of the package's 10.38 J.
//
// The command's time comes, in this order: on a machine of one package,
// from one task-clock counter on its pid for any CPU; through a cgroup of
// its own made below the tool's (cgroup v1 cpuacct.usage_percpu, or a
// task-clock counter on the cgroup for each CPU on cgroup2), which no fork
// of the command copies; otherwise from one counter on its pid for every
// CPU of each package. Counters on its pid are inherited by its children
// and threads, so each fork copies them all, and enabled at its exec. Each
// of these is a source of attribution/cpu_time.h, as the exporter's cgroup
// sources are. The busy time comes from /proc/stat.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "attribution/cpu_time.h"
#include "meter/platform.h"
#include "run/share_cgroup.h"
#include "run/sources.h"

namespace run {

// CPU time over one sample interval, by physical package id.
struct CpuTimes {
    std::map<int, std::int64_t> cmd_ns;  // the command and its descendants
    std::map<int, std::int64_t> busy_ns; // everything but idle and iowait
};

// The share by channel over a stretch of time, interval by interval.
struct ShareTotals {
    std::vector<double> joules;         // package and cores channels; 0 elsewhere
    std::vector<std::int64_t> cmd_ns;   // the channel's package's times
    std::vector<std::int64_t> busy_ns;

    void reset(std::size_t channels);
    // One interval: each shared channel's step energy by its package's times.
    // A step without joules (or a reset) adds no share, as it adds no energy.
    void add(const Step& step, const std::vector<Channel>& channels, const CpuTimes& interval);
    // cmd / busy of the channel's package, capped at 1; empty when no busy
    // time was seen and the command had none either.
    std::optional<double> cpu_share(std::size_t channel) const;
};

// Per-CPU busy time since boot from /proc/stat, in nanoseconds, by CPU
// number; CPUs the file does not list (offline) keep -1. False when the
// file cannot be read or lists no CPU.
bool read_busy_ns(std::vector<std::int64_t>& by_cpu);
// The busy ticks of one "cpuN ..." line: user, nice, system, irq, softirq,
// steal (guest time is already within user and nice). Empty when the line
// is no per-CPU line; `cpu` is its number.
std::optional<std::int64_t> busy_ticks(std::string_view line, int& cpu);

// Why the share cannot be measured, and what would let it.
struct ShareRefusal {
    std::string why;
    std::string fix;
};

// Tries one task-clock counter of this process, as the command's will be
// opened: refused here means refused before anything runs.
std::optional<ShareRefusal> check_share_counters(const Machine& machine);

// One counter per CPU can pass the usual soft limit of 1024 descriptors:
// the tool raises its own to what the counters need (up to the hard
// limit), and the command gets the limit back as the tool found it.
void raise_descriptor_limit(std::size_t needed);
// In the command's child, before its exec; nothing when never raised. The
// next raise notes the limit afresh. Async-signal-safe.
void restore_descriptor_limit();

// The packages as the sources of CPU time number them: by the order of the
// machine's package ids.
attribution::CpuLayout cpu_layout(const Machine& machine);

// The command's task-clock counters and the packages' busy time, sampled
// with the energy.
class ShareMeter {
public:
    explicit ShareMeter(const Machine& machine);

    // Sets up the reading of the CPU time of `pid`, a child that has not
    // yet exec'd, as the header says: one counter on a machine of one
    // package, else placed in a cgroup of its own where one can be made,
    // else counters on its pid (disabled until its exec,
    // inherited by its children and threads, closed on exec here). Takes
    // the first sample.
    std::optional<ShareRefusal> open(pid_t pid);
    // The times since the sample before.
    void advance(CpuTimes& interval);
    // Where no cgroup could be made on a machine of several packages: that
    // the command's forks copy a counter per CPU, and why. Empty otherwise.
    const std::string& note() const { return note_; }
    // The cgroup the command runs in; null when none was made.
    const CommandCgroup* cgroup() const { return cgroup_ ? &*cgroup_ : nullptr; }
    // Removes the command's cgroup, as the meter's end does.
    void close();

private:
    // Busy time since the sample before, by package.
    void take_busy(std::map<int, std::int64_t>& busy);
    // The first source of the command's time that can be had; the refusal
    // when none can.
    std::optional<ShareRefusal> open_source(pid_t pid);
    // A cgroup of the command's own in the hierarchy of `kind`, its time
    // read through it, the command placed in it; null with why.
    std::unique_ptr<attribution::CpuTimeSource> open_in_cgroup(CgroupKind kind, const attribution::Mounts& mounts,
                                                               pid_t pid, std::string& why);

    const Machine& machine_;
    attribution::CpuLayout layout_; // package indexes, in machine_.packages' order
    std::vector<int> package_ids_;  // by index
    std::optional<CommandCgroup> cgroup_;
    std::unique_ptr<attribution::CpuTimeSource> source_;
    std::string note_;
    std::vector<std::int64_t> by_cpu_;
    std::vector<std::int64_t> last_by_cpu_;
};

} // namespace run
