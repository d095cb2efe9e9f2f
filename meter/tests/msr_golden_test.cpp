// SPDX-License-Identifier: GPL-2.0-or-later
// Golden cases for the MSR reader: whole wattprobe runs against fixture
// machines whose register devices are served by the table fake.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/golden.h"
#include "tests/support/laptop.h"
#include "replay/fakes/msr_fake.h"
#include "tests/support/msr_reader.h"

namespace {

using Case = test_kit::GoldenCase;
using Layers = std::vector<std::string>;
using Args = std::vector<std::string>;

// Each fixture machine: register tables above the captured (or made) tree.
const Layers kHaswell{"msr/haswell-4810mq", "machines/pcp-core-i7-4810mq"};
const Layers kHaswellAfter{"msr/haswell-4810mq-after"};
const Layers kHaswellEp{"msr/haswell-ep-2697v3", "machines/pepc-xeon-e5-2697v3-2s"};
const Layers kSandybridgeEp{"msr/sandybridge-ep-2680", "machines/hwloc-xeon-e5-2680-2s"};
const Layers kKabyLake = test_kit::laptop_msr_layers();
const Layers kKabyLakeAfter = test_kit::laptop_msr_after_layers();

using test_kit::above;

Case msr(const char* name, Layers layers, Layers after, Args args, const char* input = "")
{
    return {name, std::move(layers), std::move(after), std::move(args), input, fakes::install_msr};
}

const Case kCases[] = {
    // One machine per row of the capability table.
    msr("msr_sandybridge_locked_limits", {"msr/sandybridge-2600k"}, {"msr/sandybridge-2600k-after"}, {"-m"}),
    msr("msr_sandybridge_ep_throttled_time", kSandybridgeEp, {"msr/sandybridge-ep-2680-after"}, {"-c", "3", "-m"}),
    msr("msr_ivybridge_after_powercap", {"msr/ivybridge-3317u", "machines/ul-vbox-core-i5-3317u"},
        {"msr/ivybridge-3317u-after"}, {}, "4\n"),
    msr("msr_ivybridge_ep_sixteen_packages", {"msr/ivybridge-ep-2890v2", "machines/pcp-xeon-e7-2890v2-16s"},
        {"msr/ivybridge-ep-2890v2-after"}, {"-m"}),
    msr("msr_haswell_one_package", kHaswell, kHaswellAfter, {"-m"}),
    msr("msr_haswell_ep_two_packages", kHaswellEp, {"msr/haswell-ep-2697v3-after"}, {"-m"}),
    msr("msr_broadwell", {"msr/broadwell-e3-1285lv4"}, {"msr/broadwell-e3-1285lv4-after"}, {"-m"}),
    msr("msr_broadwell_ep", {"msr/broadwell-ep-2695v4", "machines/ghw-xeon-e5-2695v4-vm"},
        {"msr/broadwell-ep-2695v4-after"}, {"-m"}),
    msr("msr_skylake_psys", {"msr/skylake-t460s", "machines/pcp-denki-thinkpad-t460s"}, {"msr/skylake-t460s-after"},
        {"-m"}),
    msr("msr_skylake_x", {"msr/skylake-x-gold6230", "machines/hwloc-xeon-gold6230-2s"},
        {"msr/skylake-x-gold6230-after"}, {"-m"}),
    msr("msr_kaby_lake", kKabyLake, kKabyLakeAfter, {"-m"}),
    msr("msr_knights_landing", {"msr/knl-7250f", "machines/sc-xeon-phi-7250f-knl"}, {"msr/knl-7250f-after"}, {"-m"}),
    msr("msr_knights_mill", {"msr/knm-7295"}, {"msr/knm-7295-after"}, {"-m"}),
    msr("msr_atom", {"msr/atom-c3958"}, {"msr/atom-c3958-after"}, {"-m"}),
    // The model numbers that share a row with another: the same registers,
    // so a wrong row shows as a line too many or too few.
    msr("msr_haswell_model_69", above("made/model-69", kHaswell), kHaswellAfter, {"-m"}),
    msr("msr_haswell_model_70", above("made/model-70", kHaswell), kHaswellAfter, {"-m"}),
    msr("msr_atom_model_92", {"made/model-92", "msr/atom-c3958"}, {"msr/atom-c3958-after"}, {"-m"}),
    msr("msr_atom_model_122", {"made/model-122", "msr/atom-c3958"}, {"msr/atom-c3958-after"}, {"-m"}),

    // Package ids need not start at 0 nor run densely: each package is read
    // through its own CPU and labelled with its id.
    msr("msr_package_id_one_only", {"msr/haswell-4810mq", "made/haswell-cpuinfo", "machines/hwloc-nehalem-es-pkgid1"},
        kHaswellAfter, {"-m"}),
    msr("msr_package_ids_zero_and_two", {"msr/haswell-ep-2697v3", "made/package-ids-0-2"},
        {"msr/haswell-ep-2697v3-after"}, {"-m"}),

    // How main reaches the reader: both flags, in either order, skip the others.
    msr("msr_perf_and_msr_flags", kKabyLake, kKabyLakeAfter, {"-p", "-m"}),
    msr("msr_msr_and_perf_flags", kKabyLake, kKabyLakeAfter, {"-m", "-p"}),

    // Counters and limits.
    msr("msr_wrapped_counter", above("msr/haswell-wrap", kHaswell), {"msr/haswell-wrap-after", "msr/haswell-4810mq-after"},
        {"-m"}),
    msr("msr_limit_disabled_but_clamped", above("msr/kaby-lake-disabled-clamped", kKabyLake), kKabyLakeAfter, {"-m"}),
    msr("msr_zero_packages", {"made/no-topology"}, {}, {"-m"}),
    msr("msr_negative_model", {"machines/ul-core-i7-1165g7"}, {}, {"-m"}),

    // The register-device exits, each in the middle of a report.
    msr("msr_open_enxio_status_2", above("msr/enxio-cpu1", kHaswellEp), {}, {"-m"}),
    msr("msr_open_eio_status_3", above("msr/open-eio", kHaswell), {}, {"-m"}),
    msr("msr_open_enoent_status_127", test_kit::laptop_layers(), {},
        {"-m"}),
    msr("msr_open_eacces_status_127", above("msr/open-eacces", kHaswell), {}, {"-m"}),
    msr("msr_short_read_status_127", above("msr/short-pkg-energy", kHaswell), {}, {"-m"}),
    msr("msr_missing_register_status_127", above("msr/snbep-cpu8-lacks-pp0-perf", kSandybridgeEp), {}, {"-m"}),
};

class MsrGolden : public ::testing::TestWithParam<Case> {};

TEST_P(MsrGolden, MatchesExpectedFiles)
{
    test_kit::run_and_check(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Cases, MsrGolden, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

// The reader called alone, with models the start-up never hands it.

TEST(MsrReaderAlone, UnlistedModelListsNoExtrasAndSamplesThePackageOnly)
{
    const test_kit::ReaderRun run{0, 106, {0}, test_kit::fixtures(kHaswell), test_kit::fixtures(kHaswellAfter)};
    test_kit::check_case(Case{"msr_reader_unlisted_model_106", {}, {}, {}, ""}, test_kit::run_reader(run));
}

TEST(MsrReaderAlone, NegativeModelWithZeroPackagesEndsAtOnce)
{
    const test_kit::ReaderRun run{0, -1, {}, {}, {}};
    test_kit::check_case(Case{"msr_reader_zero_packages_negative_model", {}, {}, {}, ""}, test_kit::run_reader(run));
}

} // namespace
