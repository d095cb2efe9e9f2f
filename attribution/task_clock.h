// SPDX-License-Identifier: GPL-2.0-or-later
// Task-clock counters as a source of one command's CPU time, behind the
// same interface as the cgroup sources: each interval is one row (path "",
// the command with what it starts) of its time by package.
#pragma once

#include <memory>

#include <linux/perf_event.h>
#include <sys/types.h>

#include "attribution/cpu_time.h"

namespace attribution {

// A counter the kernel refused: the CPU it was for (-1: any) and errno.
struct CounterRefusal {
    int cpu = -1;
    int error = 0;
};

// On a task (`on_pid`): disabled until its exec, inherited by what it
// starts. On a cgroup (`on_pid` false): counting at once, since the cgroup holds nothing
// before the command is placed in it, and never inherited, since a
// cgroup's counter follows no task.
perf_event_attr task_clock_attr(bool on_pid);

// Counters on `pid`, a child held before its exec: one for any CPU (all
// of it is the layout's first package), or one on
// each CPU of the layout (`on_each_cpu`). Each fork of the command copies
// them all. Null, with the refused counter, when one cannot be had.
std::unique_ptr<CpuTimeSource> open_task_clock(const CpuLayout& layout, pid_t pid, bool on_each_cpu,
                                               CounterRefusal& refused);

// One counter on each CPU of the layout for the cgroup whose directory is
// open at `cgroup_dir`: no fork copies them. Null, with the refused
// counter.
std::unique_ptr<CpuTimeSource> open_cgroup_task_clock(const CpuLayout& layout, int cgroup_dir,
                                                      CounterRefusal& refused);

} // namespace attribution
