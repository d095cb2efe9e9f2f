// SPDX-License-Identifier: GPL-2.0-or-later
// The rule that splits a package's energy over what ran on it: per sample
// interval, each part's CPU time on the package's CPUs over the CPU time
// of everything that ran there. Idle power is charged to what ran, in
// proportion, so the parts of a package add up to its whole energy.
// wattprobe-run's --share and the exporter's cgroups both use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

namespace attribution {

// One interval's part of `joules`: joules * part / whole, the whole when
// `whole` is below `part` (the two clocks differ), nothing when the part
// did not run.
double interval_share(double joules, std::int64_t part_ns, std::int64_t whole_ns);

// Splits `joules` over parts by their CPU time (`ns`, one per part, into
// `out` of the same size): each part's interval_share of the sum of all,
// so that they add up to `joules`. False, with every part 0, when nothing
// ran at all: then the energy is nobody's to take.
bool split(double joules, std::span<const std::int64_t> ns, std::span<double> out);

// A cgroup's path below the root ("" for the root, components joined by
// '/') cut to its first `depth` components: deeper cgroups are counted in
// their ancestor at that depth.
std::string_view fold_path(std::string_view path, int depth);

// A path as a label value: "/" for the root; every byte that is not part
// of valid UTF-8 written as \xNN, since the exposition format carries
// UTF-8 only (the serializer escapes backslashes, quotes and newlines).
std::string label_path(std::string_view path);

// At most `max` rows by name; the rest are counted in one "other" row. A
// row keeps its place while it is there; a place given up by a row that
// went away goes to the next row that asks.
class RowLimit {
public:
    explicit RowLimit(std::size_t max) : max_(max) {}
    // True when `row` has a place of its own.
    bool admit(const std::string& row);
    // The row went away: its place is free.
    void forget(const std::string& row) { admitted_.erase(row); }
    std::size_t admitted() const { return admitted_.size(); }

private:
    std::size_t max_;
    std::unordered_set<std::string> admitted_;
};

} // namespace attribution
