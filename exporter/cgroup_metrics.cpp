// SPDX-License-Identifier: GPL-2.0-or-later
#include "exporter/cgroup_metrics.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "exporter/options.h"
#include "run/share.h"

namespace exporter {
namespace {

// The label that gathers rows the source itself marks as other and cgroups the limit turns away.
// The search at the end of record for labels missing from a sample passes over it, so its series
// stays while no time falls to it.
constexpr const char* kOther = "other";

// The die label is added only when the channel has one (die of 0 or more), so a channel without a
// die carries just package and domain.
prometheus::Labels domain_labels(const run::Channel& channel)
{
    prometheus::Labels labels{{"package", std::to_string(channel.package)}, {"domain", channel.name()}};
    if (channel.die >= 0)
        labels.emplace("die", std::to_string(channel.die));
    return labels;
}

// The energy of one channel over the parts of a sample; false when no part
// adds any (a reset, or a counter that could not be read).
bool step_joules(std::span<const run::Step> parts, std::size_t channel, double& joules)
{
    // Kept apart from the sum, because a part that was read and added 0 J still counts as a
    // reading, while a sum of 0 with no usable part does not.
    bool any = false;
    joules = 0.0;
    for (const run::Step& step : parts) {
        // A part with too few channels, a reset or no value is skipped without spoiling the
        // others: parts of 2 J, a reset and 3 J give 5 J and true.
        if (channel >= step.size() || step[channel].reset || !step[channel].joules)
            continue;
        joules += *step[channel].joules;
        any = true;
    }
    return any;
}

// What the start-up line calls each source.
std::string describe(const char* method, std::size_t packages)
{
    // The method is compared by its text, not by its address. A name that matches neither test is
    // described as cpu.stat.
    if (std::strcmp(method, "ebpf") == 0)
        return "the eBPF program on sched_switch";
    if (std::strcmp(method, "cpuacct") == 0)
        return "cgroup v1 cpuacct.usage_percpu";
    // With a single package there is nothing to spread the total over, so the words about an
    // estimate are left out.
    return packages > 1 ? "cgroup v2 cpu.stat usage_usec, spread over the packages by their busy time (an estimate)"
                        : "cgroup v2 cpu.stat usage_usec";
}

} // namespace

// The refusals are collected in both outcomes: with no source they explain the failure and null is
// returned, and with a source they are printed as the methods passed over. The start-up line comes
// before the source is moved into the metrics, because it still asks the source for its method.
std::unique_ptr<CgroupMetrics> open_cgroup_metrics(const Options& options, std::size_t kept_files,
                                                   const run::Machine& machine,
                                                   const std::vector<run::Channel>& channels,
                                                   prometheus::Registry& registry, std::FILE* err)
{
    attribution::SourceOptions source_options;
    source_options.depth = options.cgroup_depth;
    source_options.busy = run::read_busy_ns;
    source_options.kept_files = kept_files;
    std::vector<attribution::Refusal> refused;
    auto source = attribution::open_cpu_time(run::cpu_layout(machine), source_options, refused);
    if (!source) {
        std::fprintf(err, "%s: --cgroups: no CPU time by cgroup can be read here:\n", kProgram);
        for (const attribution::Refusal& refusal : refused)
            std::fprintf(err, "  %s: %s\n", refusal.method.c_str(), refusal.why.c_str());
        return nullptr;
    }
    for (const attribution::Refusal& refusal : refused)
        std::fprintf(err, "%s: cgroups: %s not used: %s\n", kProgram, refusal.method.c_str(), refusal.why.c_str());
    std::fprintf(err,
                 "%s: cgroups: energy split by CPU time from %s (method=\"%s\"); cgroups below depth %d counted in "
                 "their ancestor, at most %ld with series of their own\n",
                 kProgram, describe(source->method(), machine.packages.size()).c_str(), source->method(),
                 options.cgroup_depth, options.cgroup_max);
    return std::make_unique<CgroupMetrics>(registry, machine, channels, std::move(source),
                                           static_cast<std::size_t>(options.cgroup_max), err);
}

// The source parameter is emptied by the move into source_, so the body must use the member. The
// three families are references to objects the registry owns, so the registry has to outlive this
// object. The channels are copied, and their order is the channel index used in record, in the
// Series vectors and in the parts of a sample.
CgroupMetrics::CgroupMetrics(prometheus::Registry& registry, const run::Machine& machine,
                             const std::vector<run::Channel>& channels,
                             std::unique_ptr<attribution::CpuTimeSource> source, std::size_t max_cgroups,
                             std::FILE* log)
    : source_(std::move(source)), channels_(channels), limit_(max_cgroups), log_(log),
      energy_(prometheus::BuildCounter()
                  .Name("wattprobe_cgroup_energy_joules_total")
                  .Help("The package's energy split by the cgroup's CPU time on the package's CPUs, idle power "
                        "included, for the domains that follow CPU time.")
                  .Register(registry)),
      cpu_(prometheus::BuildCounter()
               .Name("wattprobe_cgroup_cpu_seconds_total")
               .Help("CPU time of the cgroup and of the cgroups folded into it, on the package's CPUs.")
               .Register(registry)),
      unattributed_(prometheus::BuildCounter()
                        .Name("wattprobe_cgroup_unattributed_joules_total")
                        .Help("Energy of samples whose CPU time by cgroup could not be read, or in which nothing "
                              "ran on the package: in no cgroup's energy.")
                        .Register(registry))
{
    // The position in package_ids_ is the package index used from here on; it is not the package's
    // id. The cpu counters of a Series and the columns of time in record follow the same order.
    for (const auto& [id, cpus] : machine.packages)
        package_ids_.push_back(id);
    for (const run::Channel& channel : channels_) {
        // A channel whose package is not in the machine's list gets an index equal to the number
        // of packages. The record method checks for that and gives such a channel zero time in
        // each row.
        const auto at = std::find(package_ids_.begin(), package_ids_.end(), channel.package);
        package_index_.push_back(static_cast<std::size_t>(at - package_ids_.begin()));
        // These counters are made at start, so they are served as 0 before any energy is lost.
        // Null for a channel that is not split keeps the vector aligned with channels_.
        unattributed_by_channel_.push_back(channel.shared() ? &unattributed_.Add(domain_labels(channel)) : nullptr);
    }
    // The value stays 1 and the label carries the information. The method does not change
    // afterwards, so no pointer to this gauge is kept.
    prometheus::BuildGauge()
        .Name("wattprobe_cgroup_attribution_info")
        .Help("Where the CPU time by cgroup comes from: ebpf, cpuacct (exact per CPU) or cpu.stat (a total per "
              "cgroup, spread over several packages by their busy time: an estimate).")
        .Register(registry)
        .Add({{"method", source_->method()}})
        .Set(1);
    // A family with one series and no labels; the pointer stays usable because the registry owns
    // the family and the family owns the gauge.
    other_cgroups_ = &prometheus::BuildGauge()
                          .Name("wattprobe_cgroup_other_cgroups")
                          .Help("Cgroups past --cgroup.max in the last sample, counted in cgroup=\"other\".")
                          .Register(registry)
                          .Add({});
    unreadable_ = &prometheus::BuildGauge()
                       .Name("wattprobe_cgroup_unreadable_cgroups")
                       .Help("Cgroups whose CPU time file could not be read in the last sample; their time is "
                             "counted in their parent's.")
                       .Register(registry)
                       .Add({});
    up_ = &prometheus::BuildGauge()
               .Name("wattprobe_cgroup_up")
               .Help("1 when the last sample read the CPU time by cgroup, 0 when it could not.")
               .Register(registry)
               .Add({});
    unplaced_ = &prometheus::BuildCounter()
                     .Name("wattprobe_cgroup_unplaced_switches_total")
                     .Help("Context switches whose cgroup found no room in the eBPF map: their time is in "
                           "cgroup=\"other\".")
                     .Register(registry)
                     .Add({});
}

// Looks the label up, and on first use makes its counters in both families. The reference stays
// good while other labels are added, since an unordered_map does not move its elements when it
// grows; it ends when remove erases this label.
CgroupMetrics::Series& CgroupMetrics::series(const std::string& label)
{
    const auto found = series_.find(label);
    if (found != series_.end())
        return found->second;
    Series& made = series_[label];
    for (const run::Channel& channel : channels_) {
        prometheus::Counter* counter = nullptr;
        if (channel.shared()) {
            prometheus::Labels labels = domain_labels(channel);
            labels.emplace("cgroup", label);
            counter = &energy_.Add(labels);
        }
        // Null is pushed too for a channel that is not split, so that energy[c] always belongs to
        // channels_[c].
        made.energy.push_back(counter);
    }
    for (const int id : package_ids_)
        made.cpu.push_back(&cpu_.Add({{"cgroup", label}, {"package", std::to_string(id)}}));
    return made;
}

// Does nothing for a label without series. The label must not be a reference to the key inside
// series_, because it is read again after the erase; record passes strings held in ending_.
void CgroupMetrics::remove(const std::string& label)
{
    const auto found = series_.find(label);
    if (found == series_.end())
        return;
    // Removing a counter from its family destroys it, so the pointers held in the Series are dead
    // from here and the map entry has to go as well.
    for (prometheus::Counter* counter : found->second.energy)
        if (counter != nullptr)
            energy_.Remove(counter);
    for (prometheus::Counter* counter : found->second.cpu)
        cpu_.Remove(counter);
    series_.erase(found);
    limit_.forget(label);
}

// Energy of a channel that is not split is dropped here without a count, as it has no counter.
void CgroupMetrics::unattributed(std::size_t channel, double joules)
{
    if (unattributed_by_channel_[channel] != nullptr)
        unattributed_by_channel_[channel]->Increment(joules);
}

void CgroupMetrics::record(std::span<const run::Step> parts)
{
    std::string why;
    // On failure the energy of each split channel goes whole to the unattributed counters and the
    // method returns early. No cgroup counter moves, and ending_ is left as it was, so series
    // waiting to end are still served until a later sample succeeds.
    if (!source_->advance(interval_, why)) {
        for (std::size_t c = 0; c < channels_.size(); ++c)
            if (double joules = 0.0; channels_[c].shared() && step_joules(parts, c, joules))
                unattributed(c, joules);
        up_->Set(0);
        // Said once as it starts, not at every sample.
        if (!failing_ && log_ != nullptr)
            std::fprintf(log_,
                         "wattprobe-exporter: cgroups: cannot read the CPU time by cgroup (%s); the energy is counted "
                         "in wattprobe_cgroup_unattributed_joules_total until it can\n",
                         why.c_str());
        failing_ = true;
        return;
    }
    if (failing_ && log_ != nullptr)
        std::fprintf(log_, "wattprobe-exporter: cgroups: the CPU time by cgroup is read again\n");
    failing_ = false;
    up_->Set(1);
    // Read, but with a complaint (a tree that cannot be walked): said once too.
    if (!why.empty() && !unnamed_ && log_ != nullptr)
        std::fprintf(log_,
                     "wattprobe-exporter: cgroups: %s; the time of cgroups not named before is counted as "
                     "cgroup=\"other\" until it can be walked\n",
                     why.c_str());
    // Cleared by a sample without a complaint, so a complaint that comes back later is logged
    // again.
    unnamed_ = !why.empty();

    // Each row under its label: its own, or "other" past the limit.
    const std::size_t packages = package_ids_.size();
    // The row at position i has its name in labels[i] and its time in ns[i], and index maps the
    // name back to i. Positions are handed out in order of first appearance.
    std::vector<std::string> labels;
    std::vector<std::vector<std::int64_t>> ns; // by label, by package
    std::unordered_map<std::string, std::size_t> index;
    std::unordered_set<std::string> gone;
    std::size_t folded = 0;
    for (const attribution::CgroupTime& row : interval_.cgroups) {
        std::string label = row.other ? kOther : attribution::label_path(row.path);
        // The limit is asked only about rows with a name of their own. A cgroup it refuses is
        // counted as folded and is not noted as gone, since it has no series of its own to end.
        if (!row.other && !limit_.admit(label)) {
            label = kOther;
            ++folded;
        } else if (row.gone) {
            gone.insert(label);
        }
        // The size offered as position is stored only when the label is new; a repeated label
        // keeps its first position and its time is added. Two rows labelled other with 2 s and 1 s
        // on a package end as one row of 3 s.
        const auto [at, added] = index.emplace(label, labels.size());
        if (added) {
            labels.push_back(label);
            ns.emplace_back(packages, 0);
        }
        // A row with fewer packages than the machine counts as zero for the rest.
        for (std::size_t p = 0; p < packages && p < row.ns.size(); ++p)
            ns[at->second][p] += row.ns[p];
    }
    // The two gauges describe this sample alone and are overwritten, while the unplaced switches
    // are added to a running total.
    other_cgroups_->Set(static_cast<double>(folded));
    unreadable_->Set(static_cast<double>(interval_.unreadable));
    unplaced_->Increment(static_cast<double>(interval_.unplaced));

    // The pointers stay valid through the loops below: adding labels does not move the entries of
    // series_, and nothing is removed until the energy has been handed out.
    std::vector<Series*> rows;
    rows.reserve(labels.size());
    for (std::size_t i = 0; i < labels.size(); ++i) {
        Series& s = series(labels[i]);
        rows.push_back(&s);
        // Nanoseconds become seconds, so 1500000000 adds 1.5. A row without time still has its
        // series, which keeps its value.
        for (std::size_t p = 0; p < packages; ++p)
            if (ns[i][p] > 0)
                s.cpu[p]->Increment(static_cast<double>(ns[i][p]) / 1e9);
    }
    // Scratch space, sized once for the rows of this sample and filled anew for each channel.
    std::vector<std::int64_t> on_package(labels.size());
    std::vector<double> joules_of(labels.size());
    for (std::size_t c = 0; c < channels_.size(); ++c) {
        double joules = 0.0;
        if (!channels_[c].shared() || !step_joules(parts, c, joules))
            continue;
        const std::size_t p = package_index_[c];
        for (std::size_t i = 0; i < labels.size(); ++i)
            on_package[i] = p < packages ? ns[i][p] : 0;
        // When the split reports failure, the channel's whole energy goes to the unattributed
        // counter, so it is not lost from the totals.
        if (!attribution::split(joules, on_package, joules_of)) {
            unattributed(c, joules);
            continue;
        }
        // The counter cannot be null here, because channels that are not split were skipped at the
        // top of the loop.
        for (std::size_t i = 0; i < labels.size(); ++i)
            if (joules_of[i] > 0.0)
                rows[i]->energy[c]->Increment(joules_of[i]);
    }

    // Counted for the last time the sample before (a cgroup gone, or no
    // longer there to read), and served since: their series end now,
    // unless they are back.
    for (const std::string& label : ending_)
        if (index.count(label) == 0)
            remove(label);
    // The list is rebuilt after the removals, so a label just removed is not listed again. A
    // cgroup gone in sample 5 is counted there, listed here, and removed in sample 6 unless a row
    // brings it back. A label that merely had no row in sample 5 is treated the same way.
    ending_.assign(gone.begin(), gone.end());
    for (const auto& [label, s] : series_)
        if (label != kOther && index.count(label) == 0)
            ending_.push_back(label);
}

} // namespace exporter
