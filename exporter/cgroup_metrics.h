// SPDX-License-Identifier: GPL-2.0-or-later
// The energy of every cgroup: at each sample, each package's energy of the
// domains that follow CPU time (package, cores) split over the cgroups by
// their CPU time on the package's CPUs, so that a package's cgroups add up
// to its energy. Series are made as cgroups appear, and removed at the
// sample after the one that counted a cgroup's last interval, so that a
// scrape between sees its last value.
#pragma once

#include <cstddef>
#include <cstdio>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include "attribution/cpu_time.h"
#include "attribution/partition.h"
#include "run/sources.h"

namespace exporter {

class CgroupMetrics {
public:
    // Registers its families in `registry`; `log` takes the notes of what
    // could not be read (standard error in the program).
    CgroupMetrics(prometheus::Registry& registry, const run::Machine& machine, const std::vector<run::Channel>& channels,
                  std::unique_ptr<attribution::CpuTimeSource> source, std::size_t max_cgroups, std::FILE* log);

    // One sample, read in `parts` (oldest first): the CPU time since the
    // sample before, and the parts' energy split by it.
    void record(std::span<const run::Step> parts);

    const char* method() const { return source_->method(); }

private:
    struct Series {
        std::vector<prometheus::Counter*> energy; // by channel; null for a channel that is not split
        std::vector<prometheus::Counter*> cpu;    // by package index
    };
    Series& series(const std::string& label);
    void remove(const std::string& label);
    void unattributed(std::size_t channel, double joules);

    std::unique_ptr<attribution::CpuTimeSource> source_;
    std::vector<run::Channel> channels_;
    std::vector<int> package_ids_;           // by package index
    std::vector<std::size_t> package_index_; // by channel
    attribution::RowLimit limit_;
    std::FILE* log_;
    bool failing_ = false;
    bool unnamed_ = false; // new cgroups cannot be named: their time is other's

    prometheus::Family<prometheus::Counter>& energy_;
    prometheus::Family<prometheus::Counter>& cpu_;
    prometheus::Family<prometheus::Counter>& unattributed_;
    std::vector<prometheus::Counter*> unattributed_by_channel_;
    prometheus::Gauge* other_cgroups_;
    prometheus::Gauge* unreadable_;
    prometheus::Gauge* up_;
    prometheus::Counter* unplaced_;
    std::unordered_map<std::string, Series> series_; // by cgroup label
    std::vector<std::string> ending_;                // counted for the last time at the sample before
    attribution::CpuInterval interval_;
};

struct Options;

// With --cgroups: the first source of CPU time by cgroup that works, said
// in the start-up line (with each one passed over and why), and its
// metrics in `registry`; up to `kept_files` cgroup files kept open between
// samples. Null, after saying why on `err`, when none works.
std::unique_ptr<CgroupMetrics> open_cgroup_metrics(const Options& options, std::size_t kept_files,
                                                   const run::Machine& machine,
                                                   const std::vector<run::Channel>& channels,
                                                   prometheus::Registry& registry, std::FILE* err);

} // namespace exporter
