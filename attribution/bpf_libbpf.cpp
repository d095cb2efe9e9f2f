// SPDX-License-Identifier: GPL-2.0-or-later
// The kernel-side program through libbpf and its generated skeleton.
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include <sys/syscall.h>
#include <unistd.h>

#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#include "attribution/bpf_kernel.h"
// The generated skeleton holds the program as one long string literal.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Woverlength-strings"
#include "cgroup_time.skel.h"
#pragma GCC diagnostic pop

namespace attribution {
namespace {

struct SkeletonDestroyer {
    void operator()(cgroup_time_bpf* skeleton) const noexcept { cgroup_time_bpf__destroy(skeleton); }
};
using Skeleton = std::unique_ptr<cgroup_time_bpf, SkeletonDestroyer>;

// libbpf's own messages would go to standard error; the reason is said
// once, by the caller.
int quiet(libbpf_print_level, const char*, va_list)
{
    return 0;
}

std::string refusal(const char* step, int error)
{
    std::string why = std::string(step) + ": " + std::strerror(error);
    if (error == EPERM || error == EACCES)
        why += " (needs CAP_BPF and CAP_PERFMON, or root)";
    return why;
}

// How many values a per-CPU map gives for each entry, as the kernel counts
// its possible CPUs: a fresh entry of a per-CPU array, looked up over a
// buffer filled with a pattern, is zero on each of them. (libbpf reads
// /sys/devices/system/cpu/possible, which a test's made machine replaces;
// a count too small there would let the kernel write past the buffer.)
std::size_t possible_cpus(int percpu_array_fd)
{
    // The kernel's CPU mask size bounds its CPU count.
    std::vector<unsigned long> mask(1024);
    const long bytes = ::syscall(SYS_sched_getaffinity, 0, mask.size() * sizeof(unsigned long), mask.data());
    if (bytes <= 0)
        return 0;
    constexpr std::uint64_t kPattern = 0xa5a5a5a5a5a5a5a5;
    std::vector<std::uint64_t> values(static_cast<std::size_t>(bytes) * 8, kPattern);
    const std::uint32_t key = 0;
    if (bpf_map_lookup_elem(percpu_array_fd, &key, values.data()) != 0)
        return 0;
    return static_cast<std::size_t>(std::find(values.begin(), values.end(), kPattern) - values.begin());
}

class LoadedProgram final : public BpfKernel {
public:
    LoadedProgram(Skeleton skeleton, std::size_t cpus, std::size_t entries)
        : skeleton_(std::move(skeleton)), cpus_(cpus), entries_(entries)
    {
    }

    std::size_t cpus() const override { return cpus_; }

    bool read(std::vector<std::uint64_t>& ids, std::vector<std::uint64_t>& ns, std::string& why) override
    {
        const int fd = bpf_map__fd(skeleton_->maps.cgroup_ns);
        ids.resize(entries_);
        ns.resize(entries_ * cpus_);
        std::size_t have = 0;
        std::uint32_t token = 0;
        bool first = true;
        for (;;) {
            auto count = static_cast<std::uint32_t>(entries_ - have);
            if (count == 0)
                break;
            bpf_map_batch_opts opts{};
            opts.sz = sizeof opts;
            const int result = bpf_map_lookup_batch(fd, first ? nullptr : &token, &token, ids.data() + have,
                                                    ns.data() + have * cpus_, &count, &opts);
            const int error = errno;
            have += count;
            first = false;
            if (result == 0)
                continue;
            if (error == ENOENT)
                break;
            why = refusal("bpf_map_lookup_batch", error);
            return false;
        }
        ids.resize(have);
        ns.resize(have * cpus_);
        return true;
    }

    bool read_other(std::vector<std::uint64_t>& ns, std::uint64_t& switches) override
    {
        const int fd = bpf_map__fd(skeleton_->maps.other);
        ns.assign(cpus_, 0);
        std::vector<std::uint64_t> counts(cpus_, 0);
        std::uint32_t key = 0;
        if (bpf_map_lookup_elem(fd, &key, ns.data()) != 0)
            return false;
        key = 1;
        if (bpf_map_lookup_elem(fd, &key, counts.data()) != 0)
            return false;
        switches = 0;
        for (const std::uint64_t n : counts)
            switches += n;
        return true;
    }

    void forget(const std::vector<std::uint64_t>& ids) override
    {
        const int fd = bpf_map__fd(skeleton_->maps.cgroup_ns);
        for (const std::uint64_t id : ids)
            bpf_map_delete_elem(fd, &id);
    }

private:
    Skeleton skeleton_;
    std::size_t cpus_;
    std::size_t entries_;
};

} // namespace

std::unique_ptr<BpfKernel> load_bpf(std::size_t entries, std::string& why)
{
    libbpf_set_print(quiet);
    Skeleton skeleton(cgroup_time_bpf__open());
    if (!skeleton) {
        why = refusal("opening the eBPF program", errno);
        return nullptr;
    }
    if (const int error = bpf_map__set_max_entries(skeleton->maps.cgroup_ns, static_cast<std::uint32_t>(entries));
        error != 0) {
        why = refusal("sizing the eBPF map", -error);
        return nullptr;
    }
    if (const int error = cgroup_time_bpf__load(skeleton.get()); error != 0) {
        why = refusal("loading the eBPF program", -error);
        return nullptr;
    }
    // Before the program runs, while every value is still zero.
    const std::size_t cpus = possible_cpus(bpf_map__fd(skeleton->maps.since));
    if (cpus == 0) {
        why = refusal("counting the kernel's possible CPUs", errno);
        return nullptr;
    }
    if (const int error = cgroup_time_bpf__attach(skeleton.get()); error != 0) {
        why = refusal("attaching the eBPF program to sched_switch", -error);
        return nullptr;
    }
    return std::make_unique<LoadedProgram>(std::move(skeleton), cpus, entries);
}

} // namespace attribution
