// SPDX-License-Identifier: GPL-2.0-or-later
// The three ways wattprobe-run reads the energy counters, behind one
// interface: channels (a package's domain) named the same whatever reads
// them, a first sample, and the energy of each channel between samples with
// every counter's wrap accounted for.
#pragma once

#include <array>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fixed_limits.h"
#include "processor.h"
#include "readings.h"

namespace run {

// One measured quantity: a domain of one package.
struct Channel {
    int package = 0;    // physical package id
    std::string domain; // package, cores, gpu, dram, psys, or the kernel's own zone name
    int die = -1;       // die within the package; -1 where the machine has no dies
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
    // A fresh first sample, the start of a run.
    virtual void start() = 0;
    // The next sample; each channel's energy since the one before.
    virtual void advance(Step& step) = 0;
    // True when the last sample read at least one package counter.
    bool package_read() const;

protected:
    std::vector<Channel> channels_;
    std::vector<std::string> notes_;
    std::vector<bool> read_ok_; // by channel, in the last sample
};

// What is known of the machine before any counter is read.
struct Machine {
    meter::Processor cpu;
    meter::PackageMap map;
    // Every CPU of each package slot, in number order.
    std::array<std::vector<int>, meter::kMaxPackages> cpus;
};
Machine scan_machine();

enum class Interface { automatic, powercap, perf, msr };
const char* interface_name(Interface interface);

// Why an interface cannot measure here, and what would let it.
struct Attempt {
    Interface interface = Interface::automatic;
    std::string why;
    std::string fix;
};

// Opens an interface and takes its first sample. Null, with the reason in
// `attempt`, unless that sample read at least one package counter.
std::unique_ptr<Source> open_powercap(const Machine& machine, Attempt& attempt);
std::unique_ptr<Source> open_perf(const Machine& machine, Attempt& attempt);
std::unique_ptr<Source> open_msr(const Machine& machine, Attempt& attempt);

// The chosen interface, or with `automatic` the first of powercap, perf and
// msr that measures; every failure is in `failed`, in the order tried.
std::unique_ptr<Source> open_source(Interface interface, const Machine& machine, std::vector<Attempt>& failed);

// Every interface tried, why it cannot measure and what would let it: the
// text each program gives when no interface measures.
void print_attempts(std::FILE* out, const std::vector<Attempt>& failed);

// psys measures the whole platform: it is listed once, with the lowest
// package.
inline bool platform_wide(const std::string& domain)
{
    return domain == "psys";
}

// The domain name of a powercap zone: package-N is package, core cores,
// uncore gpu; any other keeps its kernel name.
std::string zone_domain(const char* zone_name);

} // namespace run
