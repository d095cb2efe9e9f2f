// SPDX-License-Identifier: GPL-2.0-or-later
#include "run/sources.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "meter/perf.h"
#include "meter/platform.h"
#include "meter/topology.h"

namespace run {
namespace {

// Collects every CPU of each package as the topology scan meets it.
class CpuLists final : public meter::TopologyVisitor {
public:
    explicit CpuLists(Machine& machine) : machine_(machine) {}
    void cpu(int cpu, int package) override { machine_.packages[package].push_back(cpu); }

private:
    Machine& machine_;
};

} // namespace

bool Source::package_read() const
{
    for (std::size_t i = 0; i < channels_.size() && i < read_ok_.size(); ++i)
        if (read_ok_[i] && channels_[i].is_package())
            return true;
    return false;
}

std::int64_t Source::sample_clock()
{
    const std::int64_t now = meter::platform::monotonic_ns();
    const std::int64_t since = now - sampled_ns_;
    sampled_ns_ = now;
    return since;
}

double max_step_joules(double watts, std::int64_t ns)
{
    constexpr std::int64_t kCounterUpdateNs = 1000000;
    return watts * static_cast<double>(std::max(ns, kCounterUpdateNs)) / 1e9;
}

bool perf_refusal(std::string_view event, int cpu, int error, int paranoid_max, std::string& why, std::string& fix)
{
    why = "perf_event_open of " + std::string(event) + " on CPU " + std::to_string(cpu) + ": " + std::strerror(error);
    if (error != EACCES && error != EPERM)
        return false;
    const meter::Paranoid paranoid = meter::read_paranoid();
    if (paranoid.level)
        why += " (perf_event_paranoid is " + std::to_string(*paranoid.level) + ")";
    fix = "run as root, give wattprobe-run CAP_PERFMON, or set /proc/sys/kernel/perf_event_paranoid to " +
          std::to_string(paranoid_max) + " or lower";
    return true;
}

Machine scan_machine()
{
    Machine machine;
    machine.cpu = meter::describe_processor();
    CpuLists lists(machine);
    // wattprobe-run has no limits of its own: every CPU and package id the kernel lists.
    meter::scan_cpus(lists, meter::kUnbounded, meter::kUnbounded);
    return machine;
}

const char* interface_name(Interface interface)
{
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
        if (interface != Interface::automatic && interface != choice.interface)
            continue;
        Attempt attempt;
        attempt.interface = choice.interface;
        if (auto source = choice.open(machine, attempt))
            return source;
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
