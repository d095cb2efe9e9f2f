// SPDX-License-Identifier: GPL-2.0-or-later
// CPU time by cgroup from the kernel-side program: nanoseconds by cgroup id
// and CPU, named by walking the cgroup2 tree (a cgroup's id is its
// directory's inode number) whenever an id not yet named appears.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "attribution/bpf_kernel.h"
#include "attribution/cgroup_tree.h"
#include "attribution/cpu_time.h"
#include "attribution/partition.h"
#include "meter/platform.h"

namespace attribution {
namespace {

BpfLoader g_loader;

// A cgroup that ran is there; one that did not is looked for, to find it
// removed: at most this many looks a sample, the idle ones taking turns,
// so that hundreds of idle cgroups do not cost a lookup each at every
// sample (a removed one is found within a few samples instead of one).
constexpr std::size_t kLooksPerSample = 64;

class EbpfSource final : public CpuTimeSource {
public:
    EbpfSource(std::unique_ptr<BpfKernel> kernel, std::string root, const CpuLayout& layout, int depth)
        : kernel_(std::move(kernel)), tree_(std::move(root), kWholeTree), layout_(layout), depth_(depth)
    {
    }

    const char* method() const override { return method_name(Method::ebpf); }

    bool start(std::string& why)
    {
        if (!name_cgroups(why))
            return false;
        last_.clear();
        if (!read(why))
            return false;
        for (auto& [id, ns] : now_)
            last_[id] = ns;
        std::uint64_t switches = 0;
        kernel_->read_other(last_other_raw_, switches);
        last_switches_ = switches;
        return true;
    }

    bool advance(CpuInterval& interval, std::string& why) override
    {
        interval = CpuInterval{};
        if (!read(why))
            return false;
        bool unknown = false;
        for (const auto& [id, ns] : now_)
            unknown = unknown || paths_.count(id) == 0;
        // A tree that cannot be walked now leaves what was named as it was,
        // and is walked again at every sample until it can be.
        if (unknown || !walk_error_.empty()) {
            walk_error_.clear();
            name_cgroups(walk_error_);
        }
        why = walk_error_;

        // With no tree to look in (unmounted), no cgroup is taken for gone.
        const bool can_look = meter::platform::dir_exists(tree_.root().c_str());
        std::unordered_map<std::string, std::size_t> row_of; // folded path → row
        std::unordered_set<std::string> live;                 // folded paths with a live cgroup
        std::vector<std::uint64_t> gone;
        const auto row = [&](const std::string& path, bool other) -> CgroupTime& {
            const std::string key = other ? std::string("\0other", 6) : path;
            const auto [it, added] = row_of.emplace(key, interval.cgroups.size());
            if (added) {
                CgroupTime& fresh = interval.cgroups.emplace_back();
                fresh.path = other ? std::string() : path;
                fresh.other = other;
                fresh.ns.assign(layout_.packages, 0);
            }
            return interval.cgroups[it->second];
        };
        // Each idle cgroup is looked for at one sample in `stride`.
        const std::size_t stride = std::max<std::size_t>(1, (idle_ + kLooksPerSample - 1) / kLooksPerSample);
        ++samples_;
        idle_ = 0;
        std::vector<std::int64_t> delta(layout_.packages, 0);
        for (const auto& [id, ns] : now_) {
            const auto last = last_.find(id);
            bool ran = false;
            for (std::size_t p = 0; p < delta.size(); ++p) {
                const std::int64_t before = last != last_.end() ? last->second[p] : 0;
                delta[p] = std::max<std::int64_t>(ns[p] - before, 0);
                ran = ran || delta[p] > 0;
            }
            const auto named = paths_.find(id);
            idle_ += ran ? 0 : 1;
            const bool look = !ran && can_look && (id + samples_) % stride == 0;
            // A removed one is found the interval after its last, or a few after.
            const bool alive = named != paths_.end() &&
                               (!look || meter::platform::dir_exists(dir(named->second).c_str()));
            if (named == paths_.end()) {
                // Came and went between two samples: its time is real, its name unknown.
                if (ran) {
                    CgroupTime& r = row("", true);
                    for (std::size_t p = 0; p < delta.size(); ++p)
                        r.ns[p] += delta[p];
                }
                gone.push_back(id);
                continue;
            }
            const std::string folded(fold_path(named->second, depth_));
            CgroupTime& r = row(folded, false);
            for (std::size_t p = 0; p < delta.size(); ++p)
                r.ns[p] += delta[p];
            if (alive)
                live.insert(folded);
            else
                gone.push_back(id);
        }
        for (CgroupTime& r : interval.cgroups)
            r.gone = !r.other && live.count(r.path) == 0;

        std::vector<std::uint64_t> other_raw;
        std::uint64_t switches = 0;
        if (kernel_->read_other(other_raw, switches)) {
            const std::vector<std::int64_t> now = by_package(other_raw);
            const std::vector<std::int64_t> before = by_package(last_other_raw_);
            std::vector<std::int64_t> delta(layout_.packages, 0);
            bool any = false;
            for (std::size_t p = 0; p < delta.size(); ++p) {
                delta[p] = std::max<std::int64_t>(now[p] - before[p], 0);
                any = any || delta[p] > 0;
            }
            if (any) {
                CgroupTime& r = row("", true);
                for (std::size_t p = 0; p < delta.size(); ++p)
                    r.ns[p] += delta[p];
            }
            interval.unplaced = switches >= last_switches_ ? switches - last_switches_ : 0;
            last_other_raw_ = std::move(other_raw);
            last_switches_ = switches;
        }

        // Counted for the last time: their entries make room for others.
        if (!gone.empty())
            kernel_->forget(gone);
        last_.clear();
        for (auto& [id, ns] : now_)
            last_[id] = std::move(ns);
        for (const std::uint64_t id : gone) {
            last_.erase(id);
            paths_.erase(id);
        }
        return true;
    }

private:
    // The cumulative time of every id in the map, by package.
    bool read(std::string& why)
    {
        if (!kernel_->read(ids_, raw_, why))
            return false;
        now_.clear();
        const std::size_t cpus = kernel_->cpus();
        for (std::size_t i = 0; i < ids_.size(); ++i)
            now_[ids_[i]] = by_package({raw_.data() + i * cpus, cpus});
        return true;
    }

    std::vector<std::int64_t> by_package(std::span<const std::uint64_t> by_cpu) const
    {
        std::vector<std::int64_t> ns(layout_.packages, 0);
        for (std::size_t cpu = 0; cpu < by_cpu.size() && cpu < layout_.package_of_cpu.size(); ++cpu) {
            const int package = layout_.package_of_cpu[cpu];
            if (package >= 0)
                ns[static_cast<std::size_t>(package)] += static_cast<std::int64_t>(by_cpu[cpu]);
        }
        return ns;
    }

    bool name_cgroups(std::string& why)
    {
        if (!tree_.walk(why))
            return false;
        paths_.clear();
        for (const CgroupTree::Node& node : tree_.nodes())
            paths_[node.inode] = node.path;
        return true;
    }

    std::string dir(const std::string& path) const { return path.empty() ? tree_.root() : tree_.root() + "/" + path; }

    std::unique_ptr<BpfKernel> kernel_;
    CgroupTree tree_;
    const CpuLayout layout_;
    const int depth_;
    std::unordered_map<std::uint64_t, std::string> paths_; // cgroup id → path
    std::vector<std::uint64_t> ids_;
    std::vector<std::uint64_t> raw_;
    std::unordered_map<std::uint64_t, std::vector<std::int64_t>> now_;
    std::unordered_map<std::uint64_t, std::vector<std::int64_t>> last_;
    std::vector<std::uint64_t> last_other_raw_;
    std::uint64_t last_switches_ = 0;
    std::string walk_error_; // why the last walk failed; empty when it did not
    std::size_t idle_ = 0;   // cgroups that did not run in the interval before
    std::uint64_t samples_ = 0;
};

} // namespace

void set_bpf_loader(BpfLoader loader)
{
    g_loader = std::move(loader);
}

std::unique_ptr<CpuTimeSource> open_ebpf(const CpuLayout& layout, const SourceOptions& options, const Mounts& mounts,
                                         std::string& why)
{
    if (mounts.v2.empty()) {
        why = "no cgroup2 file system mounted to name the cgroups by";
        return nullptr;
    }
    std::unique_ptr<BpfKernel> kernel = g_loader ? g_loader(options.map_entries, why) : load_bpf(options.map_entries, why);
    if (!kernel)
        return nullptr;
    auto source = std::make_unique<EbpfSource>(std::move(kernel), mounts.v2, layout, options.depth);
    if (!source->start(why))
        return nullptr;
    return source;
}

} // namespace attribution
