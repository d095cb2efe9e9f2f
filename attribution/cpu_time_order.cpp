// SPDX-License-Identifier: GPL-2.0-or-later
// The order the sources are tried in. Apart from the file sources, so that
// a program using only those (wattprobe-run's cgroup) does not link the
// kernel-side program's loader and libbpf with them.
#include <array>

#include "attribution/cpu_time.h"

namespace attribution {

namespace {

using Opener = std::unique_ptr<CpuTimeSource> (*)(const CpuLayout&, const SourceOptions&, const Mounts&,
                                                  std::string&);
struct Choice {
    Method method;
    Opener open;
};
// Exact per CPU first; the estimate last.
constexpr std::array<Choice, 3> kOrder{Choice{Method::ebpf, open_ebpf}, Choice{Method::cpuacct, open_cpuacct},
                                       Choice{Method::cpu_stat, open_cpu_stat}};

} // namespace

std::unique_ptr<CpuTimeSource> open_cpu_time(const CpuLayout& layout, const SourceOptions& options,
                                             std::vector<Refusal>& refused)
{
    const Mounts mounts = find_mounts();
    for (const Choice& choice : kOrder) {
        std::string why;
        if (auto source = choice.open(layout, options, mounts, why))
            return source;
        refused.push_back({method_name(choice.method), why});
    }
    return nullptr;
}

} // namespace attribution
