// SPDX-License-Identifier: GPL-2.0-or-later
// The three ways wattprobe-run reads the energy counters, behind one
// interface: channels (a package's domain) named the same whatever reads
// them, a first sample, and the energy of each channel between samples with
// every counter's wrap accounted for.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meter/catalogue.h"
#include "meter/processor.h"
#include "meter/readings.h"

namespace run {

// One measured quantity: a domain of one package.
struct Channel {
    Channel(int package_id, const meter::Domain& row, int die_index = -1)
        : package(package_id), domain(&row), die(die_index)
    {
    }
    // A domain by its report name; a name the catalogue does not know is a
    // powercap zone of the kernel's own, reported under that name.
    Channel(int package_id, std::string_view name, int die_index = -1)
        : package(package_id), domain(meter::find_domain(name)), die(die_index)
    {
        if (domain == nullptr)
            own_name.assign(name);
    }

    // The name the report gives it: package, cores, gpu, dram, psys, or the
    // zone's own.
    const char* name() const { return domain != nullptr ? domain->name : own_name.c_str(); }
    bool is_package() const { return domain != nullptr && meter::is_package(*domain); }
    // With --share: the command's part of it is its part of the CPU time;
    // the other domains, and zones the catalogue does not know, are whole.
    bool shared() const { return domain != nullptr && domain->cpu_driven; }

    int package = 0;                        // physical package id
    const meter::Domain* domain = nullptr;  // the catalogue's row; null for a zone it does not know
    int die = -1;                           // die within the package; -1 where the machine has no dies
    std::string own_name;                   // that zone's kernel name
};

// A channel's energy between two samples, or why there is none.
struct StepEnergy {
    std::optional<double> joules;
    std::string reason;
    // The counter went back further than any wrap could explain: it was
    // reset (suspend and resume do this). The step adds nothing.
    bool reset = false;
};
using Step = std::vector<StepEnergy>; // by channel

class Source {
public:
    virtual ~Source() = default;
    virtual const char* name() const = 0;
    const std::vector<Channel>& channels() const { return channels_; }
    // Said in the report: what is left out, and why.
    const std::vector<std::string>& notes() const { return notes_; }
    void add_note(std::string note) { notes_.push_back(std::move(note)); } // the run's own, said the same way
    // A fresh first sample, the start of a run.
    virtual void start() = 0;
    // The next sample; each channel's energy since the one before.
    virtual void advance(Step& step) = 0;
    // True when the last sample read at least one package counter.
    bool package_read() const;

protected:
    // The time of a sample, noted as it is taken; the time since the one
    // before.
    std::int64_t sample_clock();

    std::vector<Channel> channels_;
    std::vector<std::string> notes_;
    std::vector<bool> read_ok_; // by channel, in the last sample

private:
    std::int64_t sampled_ns_ = 0;
};

// The longest time between two samples of a counter: none wraps twice
// within it, and a reset stands out from a wrap.
inline constexpr std::int64_t kLongestSampleNs = 1000000000;

// What a domain draws at most where the kernel gives no limit of its own.
inline constexpr double kDomainMaxWatts = 5000.0;

// The most energy a domain drawing at most `watts` uses in `ns`. Counters
// move about once a millisecond, so no step counts as shorter than that.
double max_step_joules(double watts, std::int64_t ns);

// What is known of the machine before any counter is read: every package
// and CPU the kernel lists, however many, in memory that grows with them.
struct Machine {
    meter::Processor cpu;
    // By physical package id (any, in id order): its CPUs in number order.
    std::map<int, std::vector<int>> packages;

    // The package that platform-wide domains and unnamed zones go with.
    int lowest_package() const { return packages.empty() ? 0 : packages.begin()->first; }
};
Machine scan_machine();

enum class Interface { automatic, powercap, perf, msr };
const char* interface_name(Interface interface);
// The interface an option names as interface_name spells it; false for any
// other text.
bool parse_interface(const char* text, Interface& out);

// Why an interface cannot measure here, and what would let it.
struct Attempt {
    Interface interface = Interface::automatic;
    std::string why;
    std::string fix;
};

// A perf_event_open of `event` on `cpu` refused with `error`, in `why`, the
// same from every program that opens one. Refused permission, it adds the
// perf_event_paranoid level and sets `fix`: a level of `paranoid_max` or
// lower lets the event in. False, `fix` untouched, for any other error.
bool perf_refusal(std::string_view event, int cpu, int error, int paranoid_max, std::string& why, std::string& fix);

// Opens an interface and takes its first sample. Null, with the reason in
// `attempt`, unless that sample read at least one package counter.
std::unique_ptr<Source> open_powercap(const Machine& machine, Attempt& attempt);
std::unique_ptr<Source> open_perf(const Machine& machine, Attempt& attempt);
std::unique_ptr<Source> open_msr(const Machine& machine, Attempt& attempt);

// The chosen interface, or with `automatic` the first of powercap, perf and
// msr that measures; every failure is in `failed`, in the order tried.
std::unique_ptr<Source> open_source(Interface interface, const Machine& machine, std::vector<Attempt>& failed);

// Every interface tried, why it cannot measure and what would let it: the
// text each program gives when no interface measures. On a virtual machine
// it ends with the hint that names `replay`, the command that runs the
// program on a shipped machine instead.
void print_attempts(std::FILE* out, const std::vector<Attempt>& failed, bool virtual_machine,
                    std::string_view replay);

// Where a zone's name places it; see the catalogue.
using meter::ZonePlace;
using meter::zone_place;

} // namespace run
