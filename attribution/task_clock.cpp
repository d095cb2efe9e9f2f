// SPDX-License-Identifier: GPL-2.0-or-later
#include "attribution/task_clock.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "meter/perf.h"
#include "meter/platform.h"

namespace attribution {
namespace {

namespace platform = meter::platform;

class TaskClock final : public CpuTimeSource {
public:
    explicit TaskClock(std::size_t packages) : packages_(packages) {}

    const char* method() const override { return "task-clock"; }

    // Adds a counter of `package`; false, with the refusal, when refused.
    bool add(perf_event_attr attr, pid_t pid, int cpu, unsigned long flags, std::size_t package,
             CounterRefusal& refused)
    {
        const long fd = platform::perf_event_open(&attr, pid, cpu, -1, flags | PERF_FLAG_FD_CLOEXEC);
        if (fd < 0) {
            refused = {cpu, errno};
            return false;
        }
        counters_.push_back({package, platform::Fd(static_cast<int>(fd)), 0});
        return true;
    }

    // The first reading, against which the first interval is measured.
    void start()
    {
        std::vector<std::int64_t> ignored(packages_, 0);
        take(ignored);
    }

    bool advance(CpuInterval& interval, std::string&) override
    {
        interval = CpuInterval{};
        CgroupTime& row = interval.cgroups.emplace_back();
        row.ns.assign(packages_, 0);
        take(row.ns);
        return true;
    }

private:
    // Adds each counter's time since the reading before to its package's.
    void take(std::vector<std::int64_t>& ns)
    {
        for (Counter& counter : counters_) {
            // One that cannot be read this time keeps its figure: the next
            // reading has its time.
            const std::optional<std::uint64_t> count = meter::read_count(counter.fd);
            if (!count)
                continue;
            const auto now = static_cast<std::int64_t>(std::min<std::uint64_t>(*count, INT64_MAX));
            ns[counter.package] += std::max<std::int64_t>(now - counter.last, 0);
            counter.last = now;
        }
    }

    struct Counter {
        std::size_t package;
        platform::Fd fd;
        std::int64_t last; // the count at the sample before
    };
    std::size_t packages_;
    std::vector<Counter> counters_;
};

// A counter on each CPU of the layout, by its package.
std::unique_ptr<CpuTimeSource> per_cpu(const CpuLayout& layout, const perf_event_attr& attr, pid_t target,
                                       unsigned long flags, CounterRefusal& refused)
{
    auto source = std::make_unique<TaskClock>(layout.packages);
    for (std::size_t cpu = 0; cpu < layout.package_of_cpu.size(); ++cpu) {
        const int package = layout.package_of_cpu[cpu];
        if (package >= 0 && !source->add(attr, target, static_cast<int>(cpu), flags,
                                         static_cast<std::size_t>(package), refused))
            return nullptr;
    }
    source->start();
    return source;
}

} // namespace

perf_event_attr task_clock_attr(bool on_pid)
{
    perf_event_attr attr{};
    attr.type = PERF_TYPE_SOFTWARE;
    attr.size = sizeof attr;
    attr.config = PERF_COUNT_SW_TASK_CLOCK;
    attr.disabled = on_pid ? 1 : 0;
    attr.inherit = on_pid ? 1 : 0;
    attr.enable_on_exec = on_pid ? 1 : 0;
    // The task clock counts the task's whole time on the CPU whatever these
    // say; with them set, perf_event_paranoid 2 lets an unprivileged user in.
    attr.exclude_kernel = 1;
    attr.exclude_hv = 1;
    return attr;
}

std::unique_ptr<CpuTimeSource> open_task_clock(const CpuLayout& layout, pid_t pid, bool on_each_cpu,
                                               CounterRefusal& refused)
{
    if (on_each_cpu)
        return per_cpu(layout, task_clock_attr(true), pid, 0, refused);
    auto source = std::make_unique<TaskClock>(layout.packages);
    if (layout.packages == 0 || !source->add(task_clock_attr(true), pid, -1, 0, 0, refused))
        return nullptr;
    source->start();
    return source;
}

std::unique_ptr<CpuTimeSource> open_cgroup_task_clock(const CpuLayout& layout, int cgroup_dir,
                                                      CounterRefusal& refused)
{
    return per_cpu(layout, task_clock_attr(false), cgroup_dir, PERF_FLAG_PID_CGROUP, refused);
}

} // namespace attribution
