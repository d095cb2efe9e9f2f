// SPDX-License-Identifier: GPL-2.0-or-later
#include "meter/topology.h"

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include <fcntl.h>

#include "meter/kernel_paths.h"
#include "meter/platform.h"
#include "meter/words.h"

namespace meter {
namespace {

// Builds wattprobe's package map, and tells the caller's visitor too.
class MapBuilder final : public TopologyVisitor {
public:
    explicit MapBuilder(TopologyVisitor* next) : next_(next) {}
    PackageMap map;

    void visited(int cpu, const char* text, int open_errno) override
    {
        if (next_ != nullptr)
            next_->visited(cpu, text, open_errno);
    }
    void cpu(int cpu, int package) override
    {
        if (next_ != nullptr)
            next_->cpu(cpu, package);
        ++map.cpus;
        auto& slot = map.cpu_of[static_cast<std::size_t>(package)];
        if (slot == -1) {
            slot = cpu;
            ++map.packages;
        }
    }
    void skipped(int cpu, PackageIdParse why, const char* word) override
    {
        if (next_ != nullptr)
            next_->skipped(cpu, why, word);
    }

private:
    TopologyVisitor* next_;
};

} // namespace

PackageIdParse parse_package_id(const char* word, int& id, int max_packages)
{
    char* end = nullptr;
    const long value = std::strtol(word, &end, 10);
    if (end == word || *end != '\0')
        return PackageIdParse::not_a_number;
    if (value < 0 || value >= max_packages)
        return PackageIdParse::out_of_range;
    id = static_cast<int>(value);
    return PackageIdParse::ok;
}

void scan_cpus(TopologyVisitor& visitor, int max_cpus, int max_packages)
{
    // One directory descriptor for the whole scan: each CPU then costs an
    // open, a read and a close, and only a failed open asks whether the CPU
    // is there at all.
    const platform::Dir cpus = platform::open_dir(paths::kCpuDir);
    if (!cpus.valid())
        return;
    for (int cpu = 0; cpu < max_cpus; ++cpu) {
        std::array<char, 2 * kNameLen> text; // terminated by the read
        if (platform::read_file_at(cpus, paths::topology_file(cpu).data(), text.data(), text.size()) < 0) {
            const int error = errno;
            if (!platform::dir_exists_at(cpus, paths::cpu_dir(cpu).data()))
                break;
            visitor.visited(cpu, nullptr, error);
            continue; // offline CPUs have no topology directory
        }
        visitor.visited(cpu, text.data(), 0);
        std::array<char, kNameLen> word{};
        first_word(text.data(), word);
        int package = 0;
        const PackageIdParse parsed = parse_package_id(word.data(), package, max_packages);
        if (parsed != PackageIdParse::ok) {
            visitor.skipped(cpu, parsed, word.data());
            continue;
        }
        visitor.cpu(cpu, package);
    }
}

PackageMap scan_topology(TopologyVisitor* visitor)
{
    MapBuilder builder(visitor);
    scan_cpus(builder, kMaxCpus, kMaxPackages);
    return builder.map;
}

} // namespace meter
