// SPDX-License-Identifier: GPL-2.0-or-later
#include "run/sources.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "meter/cpu_list.h"
#include "meter/kernel_paths.h"
#include "meter/perf.h"
#include "meter/platform.h"
#include "meter/topology.h"
#include "meter/words.h"

namespace run {
namespace {

// Collects every CPU of each package as the topology scan meets it.
class CpuLists final : public meter::TopologyVisitor {
public:
    explicit CpuLists(Machine& machine) : machine_(machine) {}
    // The first CPU of a package creates its list, so a package without CPUs has no entry. The
    // lists keep the order in which the scan reports CPUs; nothing here sorts them.
    void cpu(int cpu, int package) override { machine_.packages[package].push_back(cpu); }

private:
    Machine& machine_;
};

} // namespace

bool Source::package_read() const
{
    // Bounded by both vectors: a channel that has no flag yet, as before the first sample, counts
    // as not read.
    for (std::size_t i = 0; i < channels_.size() && i < read_ok_.size(); ++i)
        if (read_ok_[i] && channels_[i].is_package())
            return true;
    return false;
}

// Each call moves the mark, so a source calls it once per sample. The mark starts at 0, so the
// first call returns the clock's own value rather than an interval.
std::int64_t Source::sample_clock()
{
    const std::int64_t now = meter::platform::monotonic_ns();
    const std::int64_t since = now - sampled_ns_;
    sampled_ns_ = now;
    return since;
}

double max_step_joules(double watts, std::int64_t ns)
{
    // With 5000 W, a step of 200000 ns is taken as 1000000 ns and may hold 5 J instead of 1 J; a
    // step of one second may hold 5000 J.
    constexpr std::int64_t kCounterUpdateNs = 1000000;
    return watts * static_cast<double>(std::max(ns, kCounterUpdateNs)) / 1e9;
}

bool perf_refusal(std::string_view event, int cpu, int error, int paranoid_max, std::string& why, std::string& fix)
{
    // The text is made from the error passed in, not from errno, which later calls may have
    // changed. It is set for every error, before the permission check decides on a fix.
    why = "perf_event_open of " + std::string(event) + " on CPU " + std::to_string(cpu) + ": " + std::strerror(error);
    if (error != EACCES && error != EPERM)
        return false;
    const meter::Paranoid paranoid = meter::read_paranoid();
    // When the level could not be read, the reason goes without it and the fix is still given.
    if (paranoid.level)
        why += " (perf_event_paranoid is " + std::to_string(*paranoid.level) + ")";
    fix = "run as root, give wattprobe-run CAP_PERFMON, or set /proc/sys/kernel/perf_event_paranoid to " +
          std::to_string(paranoid_max) + " or lower";
    return true;
}

namespace {

// A CPU's physical package id, or none when its topology file cannot be
// read (an offline CPU) or holds no id.
std::optional<int> package_id(const meter::platform::Dir& cpus, int cpu)
{
    std::array<char, 2 * meter::kNameLen> text; // terminated by the read
    if (meter::platform::read_file_at(cpus, meter::paths::topology_file(cpu).data(), text.data(), text.size()) < 0)
        return std::nullopt;
    std::array<char, meter::kNameLen> word{};
    meter::first_word(text.data(), word);
    int id = 0;
    if (meter::parse_package_id(word.data(), id, meter::kUnbounded) != meter::PackageIdParse::ok)
        return std::nullopt;
    return id;
}

// A package's CPUs as its first CPU's topology lists them; the older
// kernels' name for the list second.
constexpr std::array<const char*, 2> kPackageLists{"package_cpus_list", "core_siblings_list"};

// The CPUs the kernel lists as present and online, each placed in its
// package: a CPU's package id and its package's list are read through the
// package's first CPU, and the CPUs of that list are not asked again. Where
// the kernel gives no package list, each CPU's id is read.
void scan_listed(const meter::platform::Dir& dir, const std::vector<int>& present, Machine& machine)
{
    // By CPU number (the lists bound it by kMaxListedCpu): whether the CPU
    // is still to be placed. A sibling is looked up at once, not searched
    // for, so the scan stays linear in the CPUs however many share a package.
    std::vector<char> waiting(present.empty() ? 0 : static_cast<std::size_t>(present.back()) + 1, 0);
    for (const int cpu : present)
        waiting[static_cast<std::size_t>(cpu)] = 1;
    const auto is_waiting = [&waiting](int cpu) {
        return cpu >= 0 && static_cast<std::size_t>(cpu) < waiting.size() && waiting[static_cast<std::size_t>(cpu)] != 0;
    };
    std::vector<int> online;
    int error = 0;
    // A kernel without CPU hotplug has no online list: every present CPU
    // is online, and one without topology is passed over as an offline one.
    if (meter::read_cpu_list_at(dir, meter::paths::kOnlineCpus, online, error)) {
        std::vector<char> both(waiting.size(), 0);
        for (const int cpu : online)
            if (is_waiting(cpu))
                both[static_cast<std::size_t>(cpu)] = 1;
        waiting = std::move(both);
    }
    bool lists = true; // false once a CPU had neither list file
    std::vector<int> siblings;
    for (const int cpu : present) {
        if (!is_waiting(cpu))
            continue;
        waiting[static_cast<std::size_t>(cpu)] = 0;
        const std::optional<int> id = package_id(dir, cpu);
        if (!id)
            continue;
        std::vector<int>& package = machine.packages[*id];
        package.push_back(cpu);
        if (!lists)
            continue;
        bool found = false;
        int absent = 0;
        for (const char* file : kPackageLists) {
            found = meter::read_cpu_list_at(dir, meter::paths::cpu_topology_file(cpu, file).data(), siblings, error);
            if (found || error != ENOENT)
                break;
            ++absent;
        }
        lists = absent < static_cast<int>(kPackageLists.size());
        // A list that leaves out its own CPU is no list of its package.
        if (!found || !std::binary_search(siblings.begin(), siblings.end(), cpu))
            continue;
        for (const int sibling : siblings)
            if (is_waiting(sibling)) {
                waiting[static_cast<std::size_t>(sibling)] = 0;
                package.push_back(sibling);
            }
    }
    // A package met again through another first CPU (lists that disagree)
    // still lists each CPU once, in order; as the kernel lists agree, each
    // package is in order already.
    for (auto& [id, cpus] : machine.packages)
        if (!std::is_sorted(cpus.begin(), cpus.end()))
            std::sort(cpus.begin(), cpus.end());
}

} // namespace

Machine scan_machine()
{
    Machine machine;
    machine.cpu = meter::describe_processor();
    const meter::platform::Dir dir = meter::platform::open_dir(meter::paths::kCpuDir);
    std::vector<int> present;
    int error = 0;
    if (dir.valid() && meter::read_cpu_list_at(dir, meter::paths::kPresentCpus, present, error)) {
        scan_listed(dir, present, machine);
        return machine;
    }
    // No list of the CPUs: cpu0, cpu1, ... each asked in turn.
    CpuLists lists(machine);
    // wattprobe-run has no limits of its own: every CPU and package id the kernel lists.
    meter::scan_cpus(lists, meter::kUnbounded, meter::kUnbounded);
    return machine;
}

const char* interface_name(Interface interface)
{
    // There is no default case, so a compiler can warn about an enumerator left out; the "?" below
    // is for a value outside the enumeration.
    switch (interface) {
    case Interface::automatic:
        return "auto";
    case Interface::powercap:
        return "powercap";
    case Interface::perf:
        return "perf";
    case Interface::msr:
        return "msr";
    }
    return "?";
}

bool parse_interface(const char* text, Interface& out)
{
    // Comparing against interface_name keeps the spelling in one place, but a new enumerator must
    // be added to this list too. The match is exact, case included, and `out` is untouched when
    // nothing matches.
    for (const Interface interface : {Interface::automatic, Interface::powercap, Interface::perf, Interface::msr})
        if (std::strcmp(text, interface_name(interface)) == 0) {
            out = interface;
            return true;
        }
    return false;
}

namespace {

using Opener = std::unique_ptr<Source> (*)(const Machine&, Attempt&);
struct Choice {
    Interface interface;
    Opener open;
};
// The order of auto: the files first (no privilege on older kernels),
// then the PMU, then the raw registers.
constexpr std::array<Choice, 3> kOrder{
    Choice{Interface::powercap, open_powercap}, Choice{Interface::perf, open_perf}, Choice{Interface::msr, open_msr}};

// The interfaces that -i left out, as the options name them: "-i perf, -i msr".
std::string untried(const std::vector<Attempt>& failed)
{
    std::string names;
    for (const Choice& choice : kOrder) {
        // An interface counts as tried once it has an attempt in the list. After a failed
        // automatic run all three have one, and the result is empty.
        const bool tried = std::any_of(failed.begin(), failed.end(),
                                       [&choice](const Attempt& attempt) { return attempt.interface == choice.interface; });
        if (!tried)
            names += (names.empty() ? "-i " : ", -i ") + std::string(interface_name(choice.interface));
    }
    return names;
}

} // namespace

std::unique_ptr<Source> open_source(Interface interface, const Machine& machine, std::vector<Attempt>& failed)
{
    for (const Choice& choice : kOrder) {
        // A named interface skips the other two, so its failure leaves one attempt and there is no
        // fallback.
        if (interface != Interface::automatic && interface != choice.interface)
            continue;
        // A new attempt for each choice keeps one interface's reason and fix out of the next
        // one's.
        Attempt attempt;
        attempt.interface = choice.interface;
        if (auto source = choice.open(machine, attempt))
            return source;
        // Failures stay in the list even when a later interface opens: if powercap fails and perf
        // works, the caller gets the perf source and the powercap attempt.
        failed.push_back(std::move(attempt));
    }
    return nullptr;
}

void print_attempts(std::FILE* out, const std::vector<Attempt>& failed, bool virtual_machine,
                    std::string_view replay)
{
    for (const Attempt& attempt : failed) {
        std::fprintf(out, "  %s: %s\n", interface_name(attempt.interface), attempt.why.c_str());
        if (!attempt.fix.empty())
            std::fprintf(out, "    to fix: %s\n", attempt.fix.c_str());
    }
    // A fix never names another interface: only this line does, and only one not tried yet.
    if (const std::string others = untried(failed); !others.empty())
        std::fprintf(out, "  not tried: %s\n", others.c_str());
    if (virtual_machine)
        std::fprintf(out, "  %s\n", meter::virtual_machine_hint(replay).c_str());
}

} // namespace run
