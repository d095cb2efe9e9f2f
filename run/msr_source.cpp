// SPDX-License-Identifier: GPL-2.0-or-later
// Energy from the RAPL registers through /dev/cpu/N/msr: Intel's counters
// for the models of the catalogue, AMD's for families 17h, 19h and 1Ah.
// Every device is kept open for the whole run, and opened again when the
// device itself went away (the msr driver unloaded and loaded again).
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include <fcntl.h>

#include "meter/cpu_list.h"
#include "meter/cpuinfo.h"
#include "meter/kernel_paths.h"
#include "meter/msr_device.h"
#include "meter/msr_reader.h"
#include "meter/platform.h"
#include "run/sources.h"

namespace run {
namespace {

using meter::platform_wide;

// Why a package's counters cannot be read at all: its device or its unit
// register; empty when they can.
struct Unusable {
    std::string why;
    int error = 0;
};

class MsrSource final : public Source {
public:
    // One 32-bit counter; a channel sums the corrected differences of its
    // counters (AMD's cores: one per core).
    struct Counter {
        std::size_t device;
        std::uint32_t reg;
        double unit;
        std::uint32_t last = 0;
        int error = 0;             // of the last read; 0 when it read
        unsigned opened = 0;       // the device's open that `last` was read through
    };

    // A CPU's device, and whether its descriptor is still one to read.
    struct Device {
        int cpu = -1;
        meter::MsrDevice handle;
        int error = 0;      // why there is no descriptor now; 0 while open
        unsigned opens = 0; // how many times it was opened
    };

    const char* name() const override { return "msr"; }

    // The device of a CPU, opened on first use and kept.
    std::size_t device(int cpu)
    {
        const auto found = by_cpu_.find(cpu);
        if (found != by_cpu_.end())
            return found->second;
        devices_.push_back({cpu, {}, 0, 0});
        open_device(devices_.back());
        by_cpu_.emplace(cpu, devices_.size() - 1);
        return devices_.size() - 1;
    }

    // A register's value through a device, or the errno why not.
    std::optional<std::int64_t> read(std::size_t index, std::uint32_t reg, int& error)
    {
        Device& dev = devices_[index];
        if (dev.error != 0) {
            error = dev.error;
            return std::nullopt;
        }
        // Stateless: one unreadable register leaves the others readable.
        const meter::MsrRead got = meter::read_register(dev.handle.fd(), dev.cpu, reg);
        if (got.error) {
            error = got.error->error;
            // The descriptor is dead for good: dropped, and the device
            // opened again at the next sample.
            if (device_gone(error)) {
                dev.handle = meter::MsrDevice{};
                dev.error = error;
            }
            return std::nullopt;
        }
        error = 0;
        return got.value;
    }

    Unusable units_problem(std::size_t index, const char* units_register, int error) const
    {
        const meter::MsrDevice& dev = devices_[index].handle;
        if (!dev.ok())
            return {std::string(dev.error()->path.data()) + ": " + std::strerror(dev.error()->error),
                    dev.error()->error};
        return {std::string(units_register) + " unreadable: " + std::strerror(error), error};
    }

    void add(int package, const meter::Domain& domain, std::vector<Counter> counters, Unusable unusable = {})
    {
        channels_.emplace_back(package, domain);
        counters_.push_back(std::move(counters));
        unusable_.push_back(std::move(unusable));
    }
    bool empty() const { return channels_.empty(); }

    // Why the package counters could not be read, for the failure report,
    // with the errno that picks its fix.
    Unusable package_failure() const
    {
        for (std::size_t i = 0; i < channels_.size(); ++i) {
            if (!channels_[i].is_package())
                continue;
            if (!unusable_[i].why.empty())
                return unusable_[i];
            for (const Counter& c : counters_[i])
                if (c.error != 0)
                    return {std::string(meter::paths::msr_device(devices_[c.device].cpu).data()) + ": " +
                                std::strerror(c.error),
                            c.error};
        }
        return {"no package counter", 0};
    }

    void start() override
    {
        read_ok_.assign(channels_.size(), false);
        reopen();
        sample_clock();
        for (std::size_t i = 0; i < channels_.size(); ++i)
            read_ok_[i] = take(i);
    }

    void advance(Step& step) override
    {
        step.assign(channels_.size(), {});
        // No register tells a domain's limit: each counter is held to what
        // any domain can draw.
        reopen();
        const double max_joules = max_step_joules(kDomainMaxWatts, sample_clock());
        for (std::size_t i = 0; i < channels_.size(); ++i) {
            std::vector<Counter>& counters = counters_[i];
            const std::vector<Counter> before = counters;
            read_ok_[i] = take(i);
            if (!unusable_[i].why.empty()) {
                step[i].reason = unusable_[i].why;
                continue;
            }
            double joules = 0.0;
            int error = 0;
            bool reset = false;
            std::string reopened; // a counter's device, opened again since its last value
            for (std::size_t k = 0; k < counters.size() && reopened.empty(); ++k)
                if (counters[k].error == 0 && before[k].opened != 0 && counters[k].opened != before[k].opened)
                    reopened = meter::paths::msr_device(devices_[counters[k].device].cpu).data();
            if (!reopened.empty()) {
                // Its last value came through the old device: the step
                // between the two is not known, neither a wrap nor a reset.
                step[i].reason = reopened + " opened again: the step across it is not known";
                continue;
            }
            for (std::size_t k = 0; k < counters.size() && error == 0; ++k) {
                // Why it cannot be read now, else why the sample before could not.
                error = counters[k].error != 0 ? counters[k].error : before[k].error;
                // Taken modulo 2^32, every step is a wrap or a move forward;
                // one the domain could not have used in the time is a reset.
                const double used = meter::counter_joules(before[k].last, counters[k].last, counters[k].unit);
                reset = reset || used > max_joules;
                joules += used;
            }
            if (error != 0) {
                step[i].reason = std::strerror(error);
            } else if (reset) {
                step[i].reset = true;
                step[i].reason = "counter reset";
            } else {
                step[i].joules = joules;
            }
        }
    }

private:
    bool take(std::size_t channel)
    {
        if (!unusable_[channel].why.empty())
            return false;
        bool ok = !counters_[channel].empty();
        for (Counter& c : counters_[channel]) {
            const auto value = read(c.device, c.reg, c.error);
            if (value) {
                c.last = static_cast<std::uint32_t>(static_cast<std::uint64_t>(*value));
                c.opened = devices_[c.device].opens;
            }
            ok = ok && value.has_value();
        }
        return ok;
    }

    // Kept from the command, which runs with whatever privilege it drops to.
    static void open_device(Device& dev)
    {
        dev.handle = meter::MsrDevice::open(dev.cpu, O_CLOEXEC);
        dev.error = dev.handle.ok() ? 0 : dev.handle.error()->error;
        if (dev.error == 0)
            ++dev.opens;
    }

    // Each device without a descriptor tried again, once a sample.
    void reopen()
    {
        for (Device& dev : devices_)
            if (dev.error != 0)
                open_device(dev);
    }

    // A read failing so says the device itself is gone, not the register:
    // the driver unbound (ENXIO, ENODEV), or the file system serving it
    // ended (ENOTCONN); EBADF, a descriptor no longer valid.
    static bool device_gone(int error)
    {
        return error == ENXIO || error == ENODEV || error == ENOTCONN || error == EBADF;
    }

    std::vector<Device> devices_;
    std::map<int, std::size_t> by_cpu_;
    std::vector<std::vector<Counter>> counters_; // by channel
    std::vector<Unusable> unusable_;             // by channel
};

// The core of a CPU: its topology/core_id, or where the kernel gives none
// the "core id" of /proc/cpuinfo, read once when first needed.
class CoreIds {
public:
    std::optional<long> of(int cpu)
    {
        std::array<char, 64> text{};
        const std::string path = std::string(meter::paths::kCpuDir) + "/" + meter::paths::core_id_file(cpu).data();
        if (meter::platform::read_file(path.c_str(), text.data(), text.size()) > 0) {
            char* end = nullptr;
            const long id = std::strtol(text.data(), &end, 10);
            if (end != text.data())
                return id;
        }
        if (!cpuinfo_)
            cpuinfo_ = meter::cpuinfo_core_ids();
        const auto found = cpuinfo_->find(cpu);
        if (found == cpuinfo_->end())
            return std::nullopt;
        return found->second;
    }

private:
    std::optional<std::map<int, int>> cpuinfo_;
};

// A core's CPUs as its first CPU's topology lists them; the older kernels'
// name for the list second.
constexpr std::array<const char*, 2> kCoreLists{"core_cpus_list", "thread_siblings_list"};

// Each core of a package once, through its first CPU: AMD's core counter
// counts the core, whichever of its threads reads it. A core's list of
// CPUs is read once, through its first CPU, and its other CPUs are not
// asked again; where the kernel gives no list, each CPU's core id. Empty,
// with the CPU in `unknown`, when a CPU's core is not known: summing per
// thread would count each core once for every thread.
std::optional<std::vector<int>> first_cpu_per_core(const meter::platform::Dir& dir, const std::vector<int>& cpus,
                                                   CoreIds& cores, int& unknown)
{
    std::vector<int> firsts;
    std::vector<long> seen; // core ids of the CPUs without a list
    std::vector<bool> covered(cpus.size(), false);
    std::vector<int> siblings;
    bool lists = dir.valid(); // false once a CPU had neither list file
    for (std::size_t i = 0; i < cpus.size(); ++i) {
        if (covered[i])
            continue;
        const int cpu = cpus[i];
        bool listed = false;
        int absent = 0;
        for (const char* file : kCoreLists) {
            if (!lists)
                break;
            int error = 0;
            listed = meter::read_cpu_list_at(dir, meter::paths::cpu_topology_file(cpu, file).data(), siblings, error);
            if (listed || error != ENOENT)
                break;
            ++absent;
        }
        lists = lists && absent < static_cast<int>(kCoreLists.size());
        // A list that leaves out its own CPU is no list of its core.
        if (listed && std::binary_search(siblings.begin(), siblings.end(), cpu)) {
            firsts.push_back(cpu);
            for (const int sibling : siblings) {
                // The package's CPUs are in number order.
                const auto at = std::lower_bound(cpus.begin(), cpus.end(), sibling);
                if (at != cpus.end() && *at == sibling)
                    covered[static_cast<std::size_t>(at - cpus.begin())] = true;
            }
            continue;
        }
        const auto core = cores.of(cpu);
        if (!core) {
            unknown = cpu;
            return std::nullopt;
        }
        if (std::find(seen.begin(), seen.end(), *core) == seen.end()) {
            seen.push_back(*core);
            firsts.push_back(cpu);
        }
    }
    return firsts;
}

bool no_known_registers(const meter::Processor& cpu, Attempt& attempt)
{
    attempt.why = std::string(meter::processor_text(cpu).data()) + " has no RAPL registers known to wattprobe-run";
    return false;
}

// A package's unit register through its device: the value, or why none of
// the package's counters can be read.
struct PackageUnits {
    std::int64_t value = 0;
    Unusable unusable;
};
PackageUnits read_units(MsrSource& source, std::size_t dev, meter::Vendor vendor)
{
    const meter::Register& reg = meter::units_register(vendor);
    int error = 0;
    const auto u = source.read(dev, reg.address, error);
    if (!u)
        return {0, source.units_problem(dev, reg.name, error)};
    return {*u, {}};
}

// Intel: the catalogue's domains for the model; a model the catalogue
// lacks but knows to have RAPL has at least the package counter.
bool add_intel(MsrSource& source, const Machine& machine, Attempt& attempt)
{
    const meter::Processor& cpu = machine.cpu;
    meter::ModelCaps caps;
    if (cpu.intel_row != nullptr) {
        caps = cpu.intel_row->caps;
    } else if (meter::unnamed_intel_rapl(cpu.vendor, cpu.family, cpu.model)) {
        source.add_note(std::string(meter::vendor_row(cpu.vendor).name) + " family " + std::to_string(*cpu.family) +
                        " model " + std::to_string(*cpu.model) +
                        " is not in the model table: only its package domain is measured");
    } else {
        return no_known_registers(cpu, attempt);
    }
    for (const auto& [id, cpus] : machine.packages) {
        const std::size_t dev = source.device(cpus.front());
        const PackageUnits u = read_units(source, dev, meter::Vendor::intel);
        const meter::Units units = meter::decode_units(u.value, caps);
        for (const meter::Domain& domain : meter::kDomains) {
            if (!meter::has_domain(caps, domain) || (platform_wide(domain) && id != machine.lowest_package()))
                continue;
            source.add(id, domain, {{dev, domain.intel->address, meter::domain_unit(domain, units)}}, u.unusable);
        }
    }
    return true;
}

// AMD: the catalogue's domains with an AMD counter. A package counter is
// read through the package's first CPU; a core counter once for each core,
// the cores' counts summed per package.
bool add_amd(MsrSource& source, const Machine& machine, Attempt& attempt)
{
    const meter::Processor& cpu = machine.cpu;
    if (!cpu.family || !meter::amd_has_rapl(*cpu.family))
        return no_known_registers(cpu, attempt);
    CoreIds core_ids;
    const meter::platform::Dir cpu_dir = meter::platform::open_dir(meter::paths::kCpuDir);
    for (const auto& [id, cpus] : machine.packages) {
        const std::size_t dev = source.device(cpus.front());
        const PackageUnits u = read_units(source, dev, meter::Vendor::amd);
        const double unit = meter::decode_units(u.value, {}).cpu_energy;
        for (const meter::Domain& domain : meter::kDomains) {
            if (domain.amd == nullptr || (platform_wide(domain) && id != machine.lowest_package()))
                continue;
            const std::uint32_t reg = domain.amd->address;
            if (domain.amd->scope == meter::RegisterScope::package) {
                source.add(id, domain, {{dev, reg, unit}}, u.unusable);
                continue;
            }
            int unknown = -1;
            const auto firsts = first_cpu_per_core(cpu_dir, cpus, core_ids, unknown);
            if (!firsts) {
                const Unusable no_core{"the core of CPU " + std::to_string(unknown) +
                                           " is not known (no topology/core_id, no core id in /proc/cpuinfo)",
                                       0};
                source.add(id, domain, {}, u.unusable.why.empty() ? no_core : u.unusable);
                continue;
            }
            std::vector<MsrSource::Counter> cores;
            for (const int core_cpu : *firsts)
                cores.push_back({source.device(core_cpu), reg, unit});
            source.add(id, domain, std::move(cores), u.unusable);
        }
    }
    return true;
}

std::string msr_fix(int error)
{
    switch (error) {
    case ENOENT:
    case ENXIO:
        return "load the msr driver (modprobe msr) and run as root";
    case EACCES:
    case EPERM:
        return "run as root: the register devices need CAP_SYS_RAWIO";
    case EIO:
        return "none: this processor does not answer these registers";
    default:
        return {};
    }
}

} // namespace

std::unique_ptr<Source> open_msr(const Machine& machine, Attempt& attempt)
{
    auto source = std::make_unique<MsrSource>();
    const auto vendor = machine.cpu.vendor;
    const bool added = vendor == meter::Processor::Vendor::amd ? add_amd(*source, machine, attempt)
                                                               : add_intel(*source, machine, attempt);
    if (!added)
        return nullptr;
    if (source->empty()) {
        attempt.why = "no CPU package found under /sys/devices/system/cpu";
        return nullptr;
    }
    source->start();
    if (source->package_read())
        return source;
    const Unusable failure = source->package_failure();
    attempt.why = failure.why;
    attempt.fix = msr_fix(failure.error);
    return nullptr;
}

} // namespace run
