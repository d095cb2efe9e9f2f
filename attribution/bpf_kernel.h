// SPDX-License-Identifier: GPL-2.0-or-later
// The kernel-side program's calls, behind a seam: the real one loads the
// program through libbpf and reads its maps; tests stand in for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace attribution {

class BpfKernel {
public:
    virtual ~BpfKernel() = default;
    // How many per-CPU values each entry holds (the possible CPUs).
    virtual std::size_t cpus() const = 0;
    // Every cgroup id in the map and its cumulative nanoseconds by CPU
    // (cpus() values an id, in the ids' order); false with `why`.
    virtual bool read(std::vector<std::uint64_t>& ids, std::vector<std::uint64_t>& ns, std::string& why) = 0;
    // What the map had no room for: nanoseconds by CPU and the switches.
    virtual bool read_other(std::vector<std::uint64_t>& ns, std::uint64_t& switches) = 0;
    // Drops the entries of cgroups that are gone, making room.
    virtual void forget(const std::vector<std::uint64_t>& ids) = 0;
};

// Loads and attaches the program with room for `entries` cgroups; null,
// with `why`, when the kernel refuses it or the build has no libbpf.
using BpfLoader = std::function<std::unique_ptr<BpfKernel>(std::size_t entries, std::string& why)>;
std::unique_ptr<BpfKernel> load_bpf(std::size_t entries, std::string& why);

// Test hook: the loader open_ebpf uses; empty for the real one.
void set_bpf_loader(BpfLoader loader);

} // namespace attribution
