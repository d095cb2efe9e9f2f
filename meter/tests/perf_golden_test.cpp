// SPDX-License-Identifier: GPL-2.0-or-later
// Golden cases for the perf reader (-p): a fixture power PMU over a captured
// machine, and a scripted perf_event_open in place of the kernel's.
#include <cerrno>
#include <cstdint>

#include <gtest/gtest.h>

#include "tests/support/golden.h"
#include "tests/support/perf_counting.h"
#include "replay/fakes/perf_fake.h"

namespace {

using Case = test_kit::GoldenCase;
using Answer = fakes::PerfAnswer;

const char* const kVbox = "machines/ul-vbox-core-i5-3317u";            // one package, CPU 0
const char* const kTwoPackages = "machines/hwloc-xeon-e5-2680-2s";     // packages on CPUs 0 and 8
const char* const kAlternating = "machines/hwloc-xeon-gold6230-2s";    // packages on CPUs 0 and 1
const char* const kPackageOneOnly = "machines/hwloc-nehalem-es-pkgid1"; // slot 0 holds -1

void counting()
{
    fakes::install_perf(test_kit::counting);
}

template <int Error>
void refusing()
{
    fakes::install_perf([](int, std::uint64_t) { return Answer{Error}; });
}

Case perf(const char* name, std::vector<std::string> layers, std::function<void()> setup = counting)
{
    return {name, std::move(layers), {}, {"-p"}, "", std::move(setup)};
}

const Case kCases[] = {
    // Discovery and report.
    perf("perf_pkg_and_ram_only", {"perf/pkg-ram", kAlternating}),
    perf("perf_all_domains_two_packages", {"perf/all-domains", kTwoPackages}),
    perf("perf_event_code_zero_never_opened", {"perf/code-zero", kVbox}),
    perf("perf_no_event_files", {"perf/no-events", kTwoPackages}),
    perf("perf_zero_packages", {"perf/all-domains", "made/no-topology"}),
    // Event files that hold no usable code, scale or unit; 0xffffffff is config -1.
    perf("perf_odd_event_files", {"perf/odd-files", kAlternating}),
    perf("perf_unit_bounded_by_field", {"perf/long-unit", kVbox}),
    perf("perf_short_and_failed_reads", {"perf/all-domains", kVbox},
         [] {
             fakes::install_perf([](int cpu, std::uint64_t config) {
                 Answer answer = test_kit::counting(cpu, config);
                 if (config == 2)
                     answer.read_size = 4;
                 if (config == 3)
                     answer.read_size = -1;
                 return answer;
             });
         }),

    // Permission refused: the paranoid level decides the advice.
    perf("perf_eacces_paranoid_above_zero", {"perf/paranoid-2", "perf/all-domains", kVbox}, refusing<EACCES>),
    // 1 still refuses system-wide counters: it is named as the reason too.
    perf("perf_eacces_paranoid_one", {"perf/paranoid-1", "perf/all-domains", kVbox}, refusing<EACCES>),
    perf("perf_eacces_paranoid_zero", {"perf/paranoid-0", "perf/all-domains", kVbox}, refusing<EACCES>),
    perf("perf_eacces_no_paranoid_file", {"perf/all-domains", kVbox}, refusing<EACCES>),
    perf("perf_eacces_paranoid_not_a_number", {"perf/paranoid-junk", "perf/all-domains", kVbox},
         refusing<EACCES>),

    // Other open errors name the CPU and config.
    perf("perf_open_error_names_cpu_and_config", {"perf/all-domains", kTwoPackages},
         [] {
             fakes::install_perf([](int cpu, std::uint64_t config) {
                 return cpu == 8 && config == 3 ? Answer{ENODEV} : test_kit::counting(cpu, config);
             });
         }),
    // The only package has id 1: its slot is read, through its CPU; the
    // kernel would refuse cpu -1 for a system-wide counter.
    perf("perf_package_id_one_only", {"perf/pkg-ram", kPackageOneOnly},
         [] {
             fakes::install_perf([](int cpu, std::uint64_t config) {
                 return cpu < 0 ? Answer{EINVAL} : test_kit::counting(cpu, config);
             });
         }),

    perf("perf_package_ids_zero_and_two", {"perf/pkg-ram", "made/package-ids-0-2"}),

    // No power PMU: the MSR step runs next.
    perf("perf_no_pmu_falls_back_to_msr", {kVbox}),
    perf("perf_type_not_a_number", {"perf/type-junk", kVbox}),
};

class PerfGolden : public ::testing::TestWithParam<Case> {};

TEST_P(PerfGolden, MatchesExpectedFiles)
{
    test_kit::run_and_check(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Cases, PerfGolden, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

} // namespace
