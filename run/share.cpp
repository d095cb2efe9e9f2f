// SPDX-License-Identifier: GPL-2.0-or-later
#include "run/share.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <fcntl.h>
#include <linux/perf_event.h>
#include <sys/resource.h>
#include <unistd.h>

#include "attribution/partition.h"
#include "attribution/task_clock.h"
#include "meter/perf.h"

namespace run {
namespace {

constexpr const char* kProcStat = "/proc/stat";
constexpr const char* kNoPackage = "no CPU package found under /sys/devices/system/cpu";
constexpr std::size_t kStatChunk = 16384;
// Far above any kernel's CPU count: a number past it is no CPU's.
constexpr long kMaxStatCpu = 1L << 16;

// Empty when the nanoseconds pass 64 bits: no CPU has been busy for 292
// years, so the line is unreadable rather than a figure.
std::optional<std::int64_t> ticks_to_ns(std::int64_t ticks)
{
    static const long hz = [] {
        const long tck = ::sysconf(_SC_CLK_TCK);
        return tck > 0 ? tck : 100;
    }();
    // In two parts, so that only the whole seconds can overflow, and that
    // is checked.
    std::int64_t whole = 0;
    std::int64_t ns = 0;
    if (__builtin_mul_overflow(ticks / hz, std::int64_t{1000000000}, &whole) ||
        __builtin_add_overflow(whole, ticks % hz * 1000000000 / hz, &ns))
        return std::nullopt;
    return ns;
}

// The paranoid level at which an unprivileged user may open the counters
// attribution::task_clock_attr describes.
constexpr int kParanoidMax = 2;
// The tool's own files and pipes, beside one counter per CPU.
constexpr std::size_t kOwnDescriptors = 64;
constexpr std::size_t kStatusBytes = 8192;
// CapEff's bits that let perf_event_open past perf_event_paranoid.
constexpr std::array<int, 2> kPerfCapabilities{21 /* CAP_SYS_ADMIN */, 38 /* CAP_PERFMON */};

// True when /proc/self/status says the tool holds a capability that
// perf_event_paranoid does not stop. False when it cannot be told.
bool privileged()
{
    std::array<char, kStatusBytes> text{};
    if (meter::platform::read_file("/proc/self/status", text.data(), text.size()) < 0)
        return false;
    const char* const at = std::strstr(text.data(), "\nCapEff:");
    if (at == nullptr)
        return false;
    const char* p = at + std::strlen("\nCapEff:");
    const char* const end = text.data() + std::strlen(text.data());
    while (p < end && (*p == ' ' || *p == '\t'))
        ++p;
    std::uint64_t caps = 0;
    if (std::from_chars(p, end, caps, 16).ec != std::errc())
        return false;
    return std::any_of(kPerfCapabilities.begin(), kPerfCapabilities.end(),
                       [caps](int bit) { return ((caps >> bit) & 1U) != 0; });
}

std::string limit_text(rlim_t limit)
{
    return limit == RLIM_INFINITY ? std::string("unlimited") : std::to_string(limit);
}

// Why a task-clock counter on `cpu` was refused with `error`, and what
// would let it; `cpus` counters are needed in all.
ShareRefusal refusal(int cpu, int error, std::size_t cpus)
{
    ShareRefusal r;
    const bool denied = perf_refusal("task-clock", cpu, error, kParanoidMax, r.why, r.fix);
    // The one counter of a machine of one package counts on any CPU.
    if (const std::size_t at = r.why.find(" on CPU -1:"); cpu < 0 && at != std::string::npos)
        r.why.replace(at, std::strlen(" on CPU -1"), " on any CPU");
    if (denied) {
        // Root, CAP_PERFMON or a level that lets anyone in is refused by
        // something else: the usual advice already holds.
        const meter::Paranoid paranoid = meter::read_paranoid();
        const bool level_allows = paranoid.level && *paranoid.level <= kParanoidMax;
        if (level_allows || privileged())
            r.fix = std::string("a security policy (seccomp, an LSM, a container's profile) blocks perf_event_open, "
                                "though ") +
                    (level_allows ? "perf_event_paranoid" : "the tool's privilege") + " lets it in: allow it there";
        return r;
    }
    switch (error) {
    case EMFILE: {
        const std::size_t needed = cpus + kOwnDescriptors;
        struct rlimit limit{};
        const std::string hard = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit_text(limit.rlim_max) : "unknown";
        r.fix = "allow " + std::to_string(needed) + " open files (ulimit -n " + std::to_string(needed) +
                "; the hard limit is " + hard + "): a counter on each of the " + std::to_string(cpus) +
                " CPUs and " + std::to_string(kOwnDescriptors) + " for the tool";
        break;
    }
    case ENFILE:
        r.fix = "room in the system's table of open files (/proc/sys/fs/file-max)";
        break;
    case ENOSYS:
        r.fix = "a kernel with perf_event (CONFIG_PERF_EVENTS)";
        break;
    case ENOENT:
    case EOPNOTSUPP:
        r.fix = "a kernel with perf_event software counters (CONFIG_PERF_EVENTS)";
        break;
    default:
        // EINVAL and the rest: the kernel took the call but not these
        // settings; nothing the user sets is known to help.
        break;
    }
    return r;
}

std::size_t cpu_count(const Machine& machine)
{
    std::size_t cpus = 0;
    for (const auto& [package, list] : machine.packages)
        cpus += list.size();
    return cpus;
}

// The first CPU of the lowest package; -1 when the machine has none.
int first_cpu(const Machine& machine)
{
    for (const auto& [id, cpus] : machine.packages)
        if (!cpus.empty())
            return cpus.front();
    return -1;
}

// The most descriptors an interface keeps open for one package (powercap:
// a zone and its sub-zones, for each die).
constexpr std::size_t kKeptPerPackage = 8;

// The descriptors a counter on each CPU needs the limit to hold: those,
// the tool's own, and the counter files the energy sources keep open.
std::size_t counter_per_cpu_descriptors(const Machine& machine)
{
    return cpu_count(machine) + kOwnDescriptors + kKeptPerPackage * machine.packages.size();
}

// The limit before the first raise.
struct rlimit g_original_limit{};
bool g_raised = false;

} // namespace

void raise_descriptor_limit(std::size_t needed)
{
    struct rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= needed)
        return;
    if (!g_raised) {
        g_original_limit = limit;
        g_raised = true;
    }
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? needed : std::min<rlim_t>(needed, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

void restore_descriptor_limit()
{
    if (g_raised)
        ::setrlimit(RLIMIT_NOFILE, &g_original_limit);
    g_raised = false;
}

void ShareTotals::reset(std::size_t channels)
{
    joules.assign(channels, 0.0);
    cmd_ns.assign(channels, 0);
    busy_ns.assign(channels, 0);
}

void ShareTotals::add(const Step& step, const std::vector<Channel>& channels, const CpuTimes& interval)
{
    for (std::size_t c = 0; c < channels.size() && c < joules.size(); ++c) {
        const auto time_of = [package = channels[c].package](const std::map<int, std::int64_t>& times) {
            const auto it = times.find(package);
            return it != times.end() ? it->second : 0;
        };
        const std::int64_t cmd = time_of(interval.cmd_ns);
        const std::int64_t busy = time_of(interval.busy_ns);
        cmd_ns[c] += cmd;
        busy_ns[c] += busy;
        if (!channels[c].shared() || c >= step.size())
            continue;
        const StepEnergy& energy = step[c];
        if (!energy.reset && energy.joules)
            joules[c] += attribution::interval_share(*energy.joules, cmd, busy);
    }
}

std::optional<double> ShareTotals::cpu_share(std::size_t channel) const
{
    const std::int64_t cmd = cmd_ns[channel];
    const std::int64_t busy = busy_ns[channel];
    if (cmd <= 0 && busy <= 0)
        return std::nullopt;
    // One joule's share: the whole where busy is below cmd, none without command time.
    return attribution::interval_share(1.0, cmd, busy);
}

namespace {

// busy_ticks, and whether a CPU's line failed only for a figure past 64
// bits (a sum of fields, or one field).
std::optional<std::int64_t> busy_ticks_of(std::string_view line, int& cpu, bool& too_large)
{
    too_large = false;
    if (line.size() < 4 || line.compare(0, 3, "cpu") != 0 || line[3] < '0' || line[3] > '9')
        return std::nullopt;
    const char* p = line.data() + 3;
    const char* const end = line.data() + line.size();
    long n = 0;
    const auto [after, error] = std::from_chars(p, end, n);
    if (error != std::errc() || n >= kMaxStatCpu || after == end || (*after != ' ' && *after != '\t'))
        return std::nullopt;
    p = after;
    // user nice system idle iowait irq softirq steal: idle and iowait are not busy.
    constexpr std::array<bool, 8> kBusy{true, true, true, false, false, true, true, true};
    std::int64_t busy = 0;
    for (std::size_t field = 0; field < kBusy.size(); ++field) {
        while (p < end && (*p == ' ' || *p == '\t'))
            ++p;
        std::int64_t value = 0;
        const auto [number_end, number_error] = std::from_chars(p, end, value);
        if (number_error == std::errc::result_out_of_range) {
            too_large = true;
            return std::nullopt;
        }
        if (number_error != std::errc() || number_end == p) {
            // Old kernels end the line early (no steal before 2.6.11): the rest is 0.
            // Anything else in its place, or fewer than four, is no CPU line.
            if (field < 4 || p != end)
                return std::nullopt;
            break;
        }
        p = number_end;
        if (value < 0)
            return std::nullopt;
        if (kBusy[field] && __builtin_add_overflow(busy, value, &busy)) {
            too_large = true;
            return std::nullopt;
        }
    }
    cpu = static_cast<int>(n);
    return busy;
}

} // namespace

std::optional<std::int64_t> busy_ticks(std::string_view line, int& cpu)
{
    bool too_large = false;
    return busy_ticks_of(line, cpu, too_large);
}

bool read_busy_ns(std::vector<std::int64_t>& by_cpu)
{
    std::fill(by_cpu.begin(), by_cpu.end(), -1);
    const meter::platform::Fd fd(meter::platform::open(kProcStat, O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return false;
    // Read in chunks and taken line by line where they lie: on a large
    // machine the file runs to hundreds of kilobytes (the interrupt counts),
    // and the per-CPU lines come first, so the reading stops after them.
    std::array<char, kStatChunk> text{};
    std::size_t have = 0;
    bool seen = false;
    bool too_large = false; // a CPU's line whose figures pass 64 bits
    bool skipping = false;  // the rest of a line longer than any CPU's
    // False once the CPU lines are over. The machine's total comes first;
    // a CPU's line that cannot be read leaves that CPU without a figure,
    // not the CPUs after it.
    const auto take_line = [&](std::string_view line) {
        if (line.compare(0, 3, "cpu") != 0)
            return false;
        int cpu = -1;
        bool past_64_bits = false;
        const auto ticks = busy_ticks_of(line, cpu, past_64_bits);
        const auto ns = ticks ? ticks_to_ns(*ticks) : std::nullopt;
        if (!ns) {
            too_large = too_large || past_64_bits || ticks.has_value();
            return true;
        }
        if (static_cast<std::size_t>(cpu) >= by_cpu.size())
            by_cpu.resize(static_cast<std::size_t>(cpu) + 1, -1);
        by_cpu[static_cast<std::size_t>(cpu)] = *ns;
        seen = true;
        return true;
    };
    // errno when no CPU was read: why.
    const auto done = [&] {
        if (!seen)
            errno = too_large ? EOVERFLOW : ENODATA;
        return seen;
    };
    for (;;) {
        const ssize_t got = meter::platform::read(fd.get(), text.data() + have, text.size() - have);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && !seen)
            return false;
        if (got <= 0) {
            if (have > 0 && !skipping)
                take_line({text.data(), have});
            return done();
        }
        const std::size_t end = have + static_cast<std::size_t>(got);
        std::size_t start = 0;
        while (const void* found = std::memchr(text.data() + start, '\n', end - start)) {
            const auto newline = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
            const bool more = skipping || take_line({text.data() + start, newline - start});
            skipping = false;
            start = newline + 1;
            if (!more)
                return done();
        }
        have = end - start;
        if (have == text.size() || (skipping && have > 0)) {
            // No CPU line runs this long: its rest is passed over.
            skipping = true;
            have = 0;
        } else {
            std::memmove(text.data(), text.data() + start, have);
        }
    }
}

std::optional<ShareRefusal> check_share_counters(const Machine& machine)
{
    const int cpu = first_cpu(machine);
    if (cpu < 0)
        return ShareRefusal{kNoPackage, ""};
    perf_event_attr attr = attribution::task_clock_attr(true);
    const long fd = meter::platform::perf_event_open(&attr, 0, cpu, -1, PERF_FLAG_FD_CLOEXEC);
    if (fd < 0)
        return refusal(cpu, errno, cpu_count(machine));
    meter::platform::close(static_cast<int>(fd));
    std::vector<std::int64_t> busy;
    if (!read_busy_ns(busy)) {
        const int error = errno;
        // Figures past 64 bits are the file's own fault: no mount helps.
        return ShareRefusal{std::string("no per-CPU busy time in ") + kProcStat + ": " + std::strerror(error),
                            error == EOVERFLOW ? "" : "a mounted /proc"};
    }
    return std::nullopt;
}

attribution::CpuLayout cpu_layout(const Machine& machine)
{
    attribution::CpuLayout layout;
    int index = 0;
    for (const auto& [id, cpus] : machine.packages) {
        for (const int cpu : cpus) {
            if (cpu < 0)
                continue;
            if (static_cast<std::size_t>(cpu) >= layout.package_of_cpu.size())
                layout.package_of_cpu.resize(static_cast<std::size_t>(cpu) + 1, -1);
            layout.package_of_cpu[static_cast<std::size_t>(cpu)] = index;
        }
        ++index;
    }
    layout.packages = machine.packages.size();
    return layout;
}

namespace {

// Where --share reads the command's CPU time from, in the order tried: on
// a machine of one package, one counter on it for any CPU (nothing to
// split); then a cgroup of its own, cpuacct first, since the kernel keeps
// those times whatever reads them, while a counter on a cgroup is switched
// at each of its context switches on its CPU (see the README's figures);
// last a counter on it for each CPU, which each of its forks copies. The
// kernel-side program is not among them: its load and attach cost some
// 28 ms of CPU and 126 ms in all, against wattprobe-run's whole start-up
// of a few milliseconds.
enum class CommandSource { one_counter, cpuacct_cgroup, cgroup_counters, counter_per_cpu };
constexpr std::array<CommandSource, 4> kCommandOrder{CommandSource::one_counter, CommandSource::cpuacct_cgroup,
                                                     CommandSource::cgroup_counters, CommandSource::counter_per_cpu};

} // namespace

ShareMeter::ShareMeter(const Machine& machine) : machine_(machine), layout_(cpu_layout(machine))
{
    for (const auto& [package, cpus] : machine_.packages)
        package_ids_.push_back(package);
}

void ShareMeter::close()
{
    // The source first: the cgroup goes once no counter refers to it.
    source_.reset();
    cgroup_.reset();
}

std::unique_ptr<attribution::CpuTimeSource> ShareMeter::open_in_cgroup(CgroupKind kind, const attribution::Mounts& mounts,
                                                                       pid_t pid, std::string& why)
{
    const std::string& mount = kind == CgroupKind::cpuacct ? mounts.cpuacct : mounts.v2;
    if (mount.empty()) {
        why = kind == CgroupKind::cpuacct ? "no cgroup v1 cpuacct hierarchy mounted" : "no cgroup2 file system mounted";
        return nullptr;
    }
    std::optional<CommandCgroup> made = CommandCgroup::make(kind, mount, why);
    if (!made)
        return nullptr;
    std::unique_ptr<attribution::CpuTimeSource> source;
    if (kind == CgroupKind::cpuacct) {
        attribution::SourceOptions options;
        options.depth = 0; // the cgroup's whole time, what the command starts included
        options.root = made->dir();
        source = attribution::open_cpuacct(layout_, options, mounts, why);
    } else {
        const meter::platform::Fd dir(meter::platform::open(made->dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir.valid()) {
            why = made->dir() + ": " + std::strerror(errno);
            return nullptr;
        }
        raise_descriptor_limit(counter_per_cpu_descriptors(machine_));
        attribution::CounterRefusal refused;
        source = attribution::open_cgroup_task_clock(layout_, dir.get(), refused);
        if (!source)
            why = "perf_event_open of task-clock on its cgroup on CPU " + std::to_string(refused.cpu) + ": " +
                  std::strerror(refused.error);
    }
    if (!source || !made->place(pid, why))
        return nullptr;
    cgroup_.emplace(std::move(*made));
    return source;
}

std::optional<ShareRefusal> ShareMeter::open(pid_t pid)
{
    close();
    note_.clear();
    if (const std::optional<ShareRefusal> refused = open_source(pid))
        return refused;
    // No figure before this one: the first reading adds nothing.
    last_by_cpu_.clear();
    std::map<int, std::int64_t> busy;
    take_busy(busy);
    return std::nullopt;
}

std::optional<ShareRefusal> ShareMeter::open_source(pid_t pid)
{
    const std::size_t cpus_in_all = cpu_count(machine_);
    std::string no_cgroup;
    std::optional<attribution::Mounts> mounts; // looked up once, when a cgroup is tried
    for (const CommandSource choice : kCommandOrder) {
        std::string why;
        attribution::CounterRefusal refused;
        switch (choice) {
        case CommandSource::one_counter:
            if (machine_.packages.size() != 1)
                continue;
            // Copied by a fork as cheaply as any other descriptor.
            source_ = attribution::open_task_clock(layout_, pid, false, refused);
            if (!source_)
                return refusal(-1, refused.error, 1);
            return std::nullopt;
        case CommandSource::cpuacct_cgroup:
        case CommandSource::cgroup_counters:
            if (!mounts)
                mounts = attribution::find_mounts();
            source_ = open_in_cgroup(choice == CommandSource::cpuacct_cgroup ? CgroupKind::cpuacct : CgroupKind::v2,
                                     *mounts, pid, why);
            if (source_)
                return std::nullopt;
            // A cgroup made on the way is not left behind (the cgroup's
            // counters, if any, are closed already).
            no_cgroup += (no_cgroup.empty() ? "" : "; ") + why;
            continue;
        case CommandSource::counter_per_cpu:
            raise_descriptor_limit(counter_per_cpu_descriptors(machine_));
            source_ = attribution::open_task_clock(layout_, pid, true, refused);
            if (!source_)
                return refusal(refused.cpu, refused.error, cpus_in_all);
            note_ = "--share's CPU time came from an inherited task-clock counter on each of the " +
                    std::to_string(cpus_in_all) +
                    " CPUs, which every fork of the command copies: no cgroup could be made for it (" + no_cgroup + ")";
            return std::nullopt;
        }
    }
    // The table ends in a source that always ends the loop.
    return ShareRefusal{kNoPackage, ""};
}

void ShareMeter::take_busy(std::map<int, std::int64_t>& busy)
{
    busy.clear();
    for (const auto& [package, cpus] : machine_.packages)
        busy[package] = 0;
    // Busy time by CPU since the sample before; a CPU gone offline adds
    // nothing, and one whose figure went back (a kernel's rounding) neither.
    by_cpu_.resize(last_by_cpu_.size());
    if (!read_busy_ns(by_cpu_))
        return;
    if (last_by_cpu_.size() < by_cpu_.size())
        last_by_cpu_.resize(by_cpu_.size(), -1);
    for (const auto& [package, cpus] : machine_.packages)
        for (const int cpu : cpus) {
            const auto i = static_cast<std::size_t>(cpu);
            if (i >= by_cpu_.size() || by_cpu_[i] < 0)
                continue;
            if (last_by_cpu_[i] >= 0)
                busy[package] += std::max<std::int64_t>(by_cpu_[i] - last_by_cpu_[i], 0);
            last_by_cpu_[i] = by_cpu_[i];
        }
}

void ShareMeter::advance(CpuTimes& interval)
{
    interval.cmd_ns.clear();
    for (const int package : package_ids_)
        interval.cmd_ns[package] = 0;
    attribution::CpuInterval times;
    std::string why;
    // One that cannot be read adds no time (and the source starts afresh).
    if (source_ && source_->advance(times, why) && !times.cgroups.empty())
        for (std::size_t i = 0; i < package_ids_.size() && i < times.cgroups[0].ns.size(); ++i)
            interval.cmd_ns[package_ids_[i]] = times.cgroups[0].ns[i];
    take_busy(interval.busy_ns);
}

} // namespace run
