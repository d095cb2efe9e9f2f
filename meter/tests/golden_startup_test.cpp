// SPDX-License-Identifier: GPL-2.0-or-later
// Golden cases for start-up: banner, options, identification and topology.
#include <gtest/gtest.h>

#include "tests/support/golden.h"
#include "tests/support/laptop.h"
#include "replay/fakes/msr_fake.h"

namespace {

using Case = test_kit::GoldenCase;

// A Kaby Lake laptop: captured cpuinfo and powercap zones, counters that move.
const std::vector<std::string> kLaptop = test_kit::laptop_layers();
const std::vector<std::string> kLaptopAfter = test_kit::laptop_after_layers();
// The same laptop with its register devices, for runs that reach the MSR reader.
const std::vector<std::string> kLaptopMsr = test_kit::laptop_msr_layers();
const std::vector<std::string> kLaptopMsrAfter = test_kit::laptop_msr_after_layers();

const Case kCases[] = {
    // Options, in the order the parser hands them over.
    {"help", kLaptop, {}, {"-h"}, ""},
    {"sysfs_flag_is_default", kLaptop, kLaptopAfter, {"-s"}, "100\n"},
    {"unknown_option", kLaptop, {}, {"-x"}, ""},
    {"core_without_argument", kLaptop, {}, {"-c"}, ""},
    {"unknown_before_help", kLaptop, {}, {"-x", "-h"}, ""},
    {"help_before_unknown", kLaptop, {}, {"-h", "-x"}, ""},
    {"non_options_ignored", kLaptop, kLaptopAfter, {"extra", "-c", "3", "words"}, "100\n"},
    {"msr_flag_skips_powercap", kLaptopMsr, kLaptopMsrAfter, {"-m"}, "", fakes::install_msr},
    {"sysfs_flag_keeps_msr", kLaptopMsr, kLaptopMsrAfter, {"-s", "-m"}, "", fakes::install_msr},
    {"perf_flag_falls_back_to_msr", kLaptopMsr, kLaptopMsrAfter, {"-p"}, "", fakes::install_msr},

    // Identification.
    {"amd_vendor", {"machines/ul-epyc-7451-2s"}, {}, {"-m"}, ""},
    {"unsupported_model", {"machines/ul-core-i7-1165g7"}, {}, {"-m"}, ""},
    {"model_name_before_model", {"made/nine-cpus"}, {}, {"-m"}, ""},
    {"wrong_family", {"made/wrong-family"}, {}, {"-m"}, ""},
    // Numbers too wide for an int hold no number: a family of 2^32 + 6 is no
    // family 6, a model of 2^32 + 60 is no Haswell.
    {"numbers_beyond_int", {"made/numbers-beyond-int"}, {}, {"-m"}, ""},
    {"family_not_a_number", {"made/family-not-a-number"}, {}, {"-m"}, ""},
    {"model_beyond_int", {"made/model-beyond-int"}, {}, {"-m"}, ""},
    {"no_cpuinfo", {"made/no-cpuinfo"}, {}, {"-m"}, ""},
    // A virtual machine (cpuinfo's hypervisor flag) with no interface to
    // read: every reader is tried in turn. An Intel one without the msr
    // driver, an AMD one whose registers do not answer.
    {"virtual_machine_no_interface", {"machines/ghw-xeon-e5-2695v4-vm"}, {}, {}, ""},
    {"virtual_machine_amd", {"msr/amd-vm", "made/amd-vm"}, {}, {}, "", fakes::install_msr},
    {"haswell_one_line", {"made/haswell-zones", "machines/pcp-core-i7-4810mq"}, {"made/haswell-zones-after"}, {}, "50\n"},

    // Topology.
    {"eight_cpus", {"machines/ghw-xeon-e5-2695v4-vm"}, {}, {"-m"}, ""},
    {"nine_cpus", {"made/nine-cpus"}, {}, {"-m"}, ""},
    {"no_topology", {"made/no-topology"}, {}, {}, "5\n"},
    {"offline_cpu_in_middle", {"made/offline-middle"}, {"made/offline-middle-after"}, {}, "10\n"},
    {"offline_cpus_at_both_ends", {"made/cpu0offline-dirs", "machines/hwloc-xeon-e5-2680v3-cpu0offline"}, {}, {"-m"}, ""},
    {"bad_package_ids", {"made/bad-package-ids"}, {"made/bad-package-ids-after"}, {}, "3\n"},
    {"only_package_one", {"machines/hwloc-nehalem-es-pkgid1"}, {}, {"-m"}, ""},
    {"interleaved_four_packages", {"machines/ul-xeon-x7550-4s"}, {}, {"-m"}, ""},
    {"cpu0_on_package_one", {"machines/ghw-xeon-l5640-2s-cpu0pkg1"}, {}, {"-m"}, ""},
};

class StartupGolden : public ::testing::TestWithParam<Case> {};

TEST_P(StartupGolden, MatchesExpectedFiles)
{
    test_kit::run_and_check(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Cases, StartupGolden, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

} // namespace
