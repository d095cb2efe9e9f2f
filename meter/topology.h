// SPDX-License-Identifier: GPL-2.0-or-later
// Package topology: which physical package each logical CPU belongs to,
// from /sys/devices/system/cpu/cpuN/topology/physical_package_id.
#pragma once

#include <climits>

#include "meter/readings.h"

namespace meter {

// A scan bounded only by what the kernel lists (and by int).
inline constexpr int kUnbounded = INT_MAX;

// A CPU's physical_package_id word: a whole decimal number from 0 up to
// max_packages-1 (by default a slot of the package map).
enum class PackageIdParse { ok, not_a_number, out_of_range };
PackageIdParse parse_package_id(const char* word, int& id, int max_packages = kMaxPackages);

// Told about each CPU as the scan reaches it, so a report (or a copy of
// what was read) can follow it.
class TopologyVisitor {
public:
    // Every CPU directory found, with its topology file's text, or null and
    // the errno of its open (ENOENT for an offline CPU).
    virtual void visited(int /*cpu*/, const char* /*text*/, int /*open_errno*/) {}
    // A CPU read: its package.
    virtual void cpu(int /*cpu*/, int /*package*/) {}
    // A CPU left out: its id word held no number, or named no slot.
    virtual void skipped(int /*cpu*/, PackageIdParse /*why*/, const char* /*word*/) {}

protected:
    ~TopologyVisitor() = default;
};

// Scans cpu0, cpu1, ... until a CPU directory is missing or `max_cpus`
// were scanned; a CPU without a topology file (offline) is passed over, one
// whose id is not below `max_packages` is skipped. The visitor keeps what it
// needs: the scan itself holds nothing per CPU.
void scan_cpus(TopologyVisitor& visitor, int max_cpus, int max_packages);

// wattprobe's scan, within its fixed limits: kMaxCpus CPUs, package ids
// below kMaxPackages.
PackageMap scan_topology(TopologyVisitor* visitor = nullptr);

} // namespace meter
