// SPDX-License-Identifier: GPL-2.0-or-later
// Counts each slice of CPU time to the cgroup of the task leaving the CPU.
// Only counts: user space reads the maps, names the cgroups and splits.
#include "vmlinux.h"

#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

char LICENSE[] SEC("license") = "GPL";

// Nanoseconds by cgroup id, per CPU. User space sets the room before loading.
struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_HASH);
    __uint(max_entries, 4096);
    __type(key, __u64);
    __type(value, __u64);
} cgroup_ns SEC(".maps");

// [0]: nanoseconds the map had no room for; [1]: how many switches those were.
struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, 2);
    __type(key, __u32);
    __type(value, __u64);
} other SEC(".maps");

// When the task now on each CPU got it.
struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, __u64);
} since SEC(".maps");

SEC("tp_btf/sched_switch")
int BPF_PROG(on_switch, bool preempt, struct task_struct *prev, struct task_struct *next)
{
    __u32 zero = 0;
    __u64 now = bpf_ktime_get_ns();
    __u64 *began = bpf_map_lookup_elem(&since, &zero);
    if (!began)
        return 0;
    __u64 start = *began;
    *began = now;
    // The first switch seen on a CPU has no start; the idle task's time is nobody's.
    if (start == 0 || prev->pid == 0)
        return 0;
    __u64 slice = now - start;
    // The tracepoint runs before the switch: the current task is still prev.
    __u64 id = bpf_get_current_cgroup_id();
    __u64 *ns = bpf_map_lookup_elem(&cgroup_ns, &id);
    if (ns) {
        *ns += slice;
        return 0;
    }
    if (bpf_map_update_elem(&cgroup_ns, &id, &slice, BPF_NOEXIST) == 0)
        return 0;
    // Another CPU added it meanwhile.
    ns = bpf_map_lookup_elem(&cgroup_ns, &id);
    if (ns) {
        *ns += slice;
        return 0;
    }
    __u64 *lost = bpf_map_lookup_elem(&other, &zero);
    if (lost)
        *lost += slice;
    __u32 one = 1;
    __u64 *switches = bpf_map_lookup_elem(&other, &one);
    if (switches)
        *switches += 1;
    return 0;
}
