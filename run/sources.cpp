// SPDX-License-Identifier: GPL-2.0-or-later
#include "sources.h"

#include <cstring>

#include "kernel_paths.h"
#include "platform.h"
#include "topology.h"

namespace run {
namespace {

// Collects every CPU of each package as the topology scan meets it.
class CpuLists final : public meter::TopologyVisitor {
public:
    explicit CpuLists(Machine& machine) : machine_(machine) {}
    void cpu(int cpu, int package) override { machine_.cpus[static_cast<std::size_t>(package)].push_back(cpu); }
    void skipped(int, meter::PackageIdParse, const char*) override {}

private:
    Machine& machine_;
};

} // namespace

bool Source::package_read() const
{
    for (std::size_t i = 0; i < channels_.size() && i < read_ok_.size(); ++i)
        if (read_ok_[i] && channels_[i].domain == "package")
            return true;
    return false;
}

Machine scan_machine()
{
    Machine machine;
    machine.cpu = meter::describe_processor();
    CpuLists lists(machine);
    machine.map = meter::scan_topology(&lists);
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

std::unique_ptr<Source> open_source(Interface interface, const Machine& machine, std::vector<Attempt>& failed)
{
    using Opener = std::unique_ptr<Source> (*)(const Machine&, Attempt&);
    struct Choice {
        Interface interface;
        Opener open;
    };
    // The order of auto: the files first (no privilege on older kernels),
    // then the PMU, then the raw registers.
    constexpr std::array<Choice, 3> kOrder{
        Choice{Interface::powercap, open_powercap}, Choice{Interface::perf, open_perf}, Choice{Interface::msr, open_msr}};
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

void print_attempts(std::FILE* out, const std::vector<Attempt>& failed)
{
    for (const Attempt& attempt : failed) {
        std::fprintf(out, "  %s: %s\n", interface_name(attempt.interface), attempt.why.c_str());
        if (!attempt.fix.empty())
            std::fprintf(out, "    to fix: %s\n", attempt.fix.c_str());
    }
}

std::string zone_domain(const char* zone_name)
{
    struct Alias {
        const char* zone;
        const char* domain;
    };
    constexpr std::array<Alias, 4> kAliases{
        Alias{"core", "cores"}, Alias{"uncore", "gpu"}, Alias{"dram", "dram"}, Alias{"psys", "psys"}};
    if (std::strncmp(zone_name, "package-", 8) == 0)
        return "package";
    for (const Alias& alias : kAliases)
        if (std::strcmp(zone_name, alias.zone) == 0)
            return alias.domain;
    return zone_name;
}

} // namespace run
