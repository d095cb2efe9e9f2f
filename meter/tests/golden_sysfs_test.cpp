// SPDX-License-Identifier: GPL-2.0-or-later
// Golden cases for the powercap reader and the timed sort it runs.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <grp.h>
#include <unistd.h>

#include "tests/support/golden.h"
#include "tests/support/laptop.h"
#include "replay/fakes/msr_fake.h"
#include "tests/support/temp_dir.h"

namespace {

using Case = test_kit::GoldenCase;

const std::vector<std::string> kLaptop = test_kit::laptop_layers();
const std::vector<std::string> kLaptopAfter = test_kit::laptop_after_layers();

Case laptop(const char* name, const char* input)
{
    return {name, kLaptop, kLaptopAfter, {}, input};
}

const Case kCases[] = {
    // The typical run: one package with three sub-zones.
    laptop("typical_run", "1000\n"),
    {"two_packages_alternating", {"machines/hwloc-xeon-gold6230-2s", "machines/pcp-denki-bigsystem-2s"},
     {"made/bigsystem-after"}, {}, "200\n"},
    {"subzone_gap", {"made/gap-zones", "machines/ul-vbox-core-i5-3317u"}, {"made/gap-zones-after"}, {}, "20\n"},
    {"sixteen_packages_hex_zones", {"made/sixteen-zones", "machines/pcp-xeon-e7-2890v2-16s"},
     {"made/sixteen-zones-after"}, {}, "64\n"},

    // The element count as "%i" reads it, and what it refuses.
    laptop("count_hex", "0x10\n"),
    laptop("count_octal", "010\n"),
    laptop("count_zero", "0\n"),
    laptop("count_negative", "-7\n"),
    laptop("count_one", "1\n"),
    laptop("count_leading_blank_lines", "\n\n  42\n"),
    laptop("count_not_a_number", "many\n"),
    laptop("count_end_of_input", ""),
    laptop("count_too_large", "2147483648\n"),
    laptop("count_too_small", "-2147483649\n"),
    laptop("count_hex_too_large", "0x80000000\n"),
    laptop("count_largest_negative", "-2147483648\n"),

    // Counters.
    {"wrap_with_and_without_range", {"made/wrap", "machines/ul-vbox-core-i5-3317u"}, {"made/wrap-after"}, {}, "4\n"},
    // 2^64 microjoules is no number a counter can hold.
    {"counter_beyond_64_bits", {"made/counter-beyond-64-bits", "machines/ul-vbox-core-i5-3317u"},
     {"made/counter-beyond-64-bits-after"}, {}, "2\n"},
    // Figures no counter can give are shown as unavailable, one kind per zone:
    // junk after the digits, a negative value, one above the zone's range, one
    // that went back with no range known; the package zone stands still within
    // its range and used 0 J.
    {"impossible_counters", {"made/impossible-counters", "machines/ul-vbox-core-i5-3317u"},
     {"made/impossible-counters-after"}, {}, "2\n"},
    // One package readable is enough to measure: the first one need not be.
    {"second_package_measured_when_first_unreadable",
     {"made/first-package-unreadable", "machines/hwloc-xeon-e5-2680-2s"}, {"made/first-package-unreadable-after"}, {},
     "2\n"},
    {"unreadable_energy_in_one_sample", {"made/unreadable", "machines/ul-vbox-core-i5-3317u"},
     {"made/unreadable-after"}, {}, "4\n"},
    {"no_package_energy_readable", {"made/no-package-energy", "msr/sandybridge-ep-2680", "machines/hwloc-xeon-e5-2680-2s"},
     {"msr/sandybridge-ep-2680-after"}, {}, "4\n", fakes::install_msr},
    {"counters_unchanged", test_kit::laptop_layers(), {}, {}, "4\n"},

    // A zone missing: the reader fails before the prompt and the MSR step runs next.
    {"missing_second_package_zone", {"made/one-zone-of-two", "msr/sandybridge-ep-2680", "machines/hwloc-xeon-e5-2680-2s"},
     {"msr/sandybridge-ep-2680-after"}, {}, "4\n", fakes::install_msr},
};

class SysfsGolden : public ::testing::TestWithParam<Case> {};

TEST_P(SysfsGolden, MatchesExpectedFiles)
{
    test_kit::run_and_check(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Cases, SysfsGolden, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

// Counters readable by root only, as energy_uj is since Linux 5.10: every
// refused file is named and one hint says what to do. Root is needed to
// drop to a user the files refuse.
TEST(SysfsRootOnly, RefusedCountersGetOneHint)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: a privilege to drop";
    namespace fs = std::filesystem;
    char dir[] = "/tmp/wattprobe-root-only.XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr) << std::strerror(errno);
    const fs::path layer(dir);
    fs::permissions(layer, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    for (const char* zone : {"intel-rapl:0", "intel-rapl:0/intel-rapl:0:0", "intel-rapl:0/intel-rapl:0:1",
                             "intel-rapl:0/intel-rapl:0:2"}) {
        const fs::path file = layer / "sys/class/powercap/intel-rapl" / zone / "energy_uj";
        fs::create_directories(file.parent_path());
        for (fs::path d = file.parent_path(); d != layer; d = d.parent_path())
            fs::permissions(d, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
        std::ofstream(file) << "12345\n";
        fs::permissions(file, fs::perms::owner_read);
    }
    constexpr int kDropFailed = 119;
    const auto drop = [] {
        constexpr uid_t kNobody = 65534;
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
            std::fprintf(stderr, "cannot become nobody: %s\n", std::strerror(errno));
            std::_Exit(kDropFailed);
        }
    };
    // nobody reads copies of the laptop: the clone may lie where nobody may enter.
    const test_kit::TempDir laptop;
    ASSERT_FALSE(laptop.path().empty()) << std::strerror(errno);
    std::vector<std::string> layers{layer.string()};
    const std::vector<std::string> copies = test_kit::copies_anyone_reads(kLaptop, laptop.path());
    layers.insert(layers.end(), copies.begin(), copies.end());
    const Case c{"sysfs_root_only_counters", layers, {}, {}, "", drop};
    const test_kit::Outcome outcome = test_kit::run_case(c);
    fs::remove_all(layer);
    if (outcome.status == kDropFailed)
        GTEST_SKIP() << outcome.err;
    test_kit::check_case(c, outcome);
}

} // namespace
