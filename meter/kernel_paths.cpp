// SPDX-License-Identifier: GPL-2.0-or-later
#include "meter/kernel_paths.h"

#include <cstdio>

namespace meter::paths {
namespace {

// Each path is returned by value, so no two calls share a buffer; snprintf cuts text beyond
// kNameLen - 1 characters and still ends it with a NUL.
template <typename... Args>
Path format(const char* pattern, Args... args)
{
    Path path{};
    std::snprintf(path.data(), path.size(), pattern, args...);
    return path;
}

} // namespace

Path cpu_dir(int cpu)
{
    return format("cpu%d", cpu);
}

Path topology_file(int cpu)
{
    return format("cpu%d/topology/physical_package_id", cpu);
}

Path core_id_file(int cpu)
{
    return format("cpu%d/topology/core_id", cpu);
}

Path cpu_topology_file(int cpu, const char* file)
{
    return format("cpu%d/topology/%s", cpu, file);
}

Path zone_dir(int package)
{
    // %x takes an unsigned int, hence the cast; kZonePrefix brings its own colon.
    return format("%s/%s%x", kPowercapDir, kZonePrefix, static_cast<unsigned>(package));
}

Path subzone_dir(int package, int sub)
{
    // The package id appears twice because a sub-zone lies inside its package's directory: package
    // 10, sub 2 ends in intel-rapl:a/intel-rapl:a:2.
    return format("%s/%s%x/%s%x:%x", kPowercapDir, kZonePrefix, static_cast<unsigned>(package), kZonePrefix,
                  static_cast<unsigned>(package), static_cast<unsigned>(sub));
}

Path zone_file(const char* zone_dir, const char* file)
{
    return format("%s/%s", zone_dir, file);
}

Path pmu_type()
{
    return format("%s/type", kPmuDir);
}

Path pmu_event(const char* event, const char* suffix)
{
    // No separator precedes the suffix, so it must carry its own dot.
    return format("%s/events/%s%s", kPmuDir, event, suffix);
}

Path msr_device(int cpu)
{
    return format("/dev/cpu/%d/msr", cpu);
}

} // namespace meter::paths
