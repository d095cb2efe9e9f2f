// SPDX-License-Identifier: GPL-2.0-or-later
// The energy-by-cgroup flags in process: what each sets, and the values
// refused.
#include <gtest/gtest.h>

#include "common/argv.h"
#include "exporter/options.h"

namespace {

// The words come by value, so putting the program name in front leaves the caller's list, here a
// row of a const table, as it was.
exporter::Parsed parse(std::vector<std::string> words, exporter::Options& options)
{
    words.insert(words.begin(), "wattprobe-exporter");
    std::vector<char*> argv = common::argv_of(words);
    // The count is taken after the insertion, so it includes the program name: {"--cgroups"} gives
    // 2.
    return exporter::parse_options(static_cast<int>(words.size()), argv.data(), options);
}

TEST(CgroupOptions, OffByDefaultAndEachFlagSets)
{
    exporter::Options defaults;
    ASSERT_EQ(parse({}, defaults), exporter::Parsed::serve);
    EXPECT_FALSE(defaults.cgroups);
    EXPECT_EQ(defaults.cgroup_depth, 2);
    EXPECT_EQ(defaults.cgroup_max, 1000);

    struct Case {
        std::vector<std::string> words;
        exporter::Parsed parsed;
        bool cgroups;
        int depth;
        long max;
    };
    // Both ends of each range are tried from either side: depth takes 0 and 64 but refuses -1 and
    // 65, max takes 1 and 1000000 but refuses 0 and 1000001. A limit given without --cgroups is
    // accepted and leaves the split off.
    const Case cases[] = {
        {{"--cgroups"}, exporter::Parsed::serve, true, 2, 1000},
        {{"--cgroups", "--cgroup.depth", "0"}, exporter::Parsed::serve, true, 0, 1000},
        {{"--cgroups", "--cgroup.depth=64", "--cgroup.max=1"}, exporter::Parsed::serve, true, 64, 1},
        {{"--cgroup.max", "1000000"}, exporter::Parsed::serve, false, 2, 1000000},
        {{"--cgroup.depth", "-1"}, exporter::Parsed::error, false, 2, 1000},
        {{"--cgroup.depth", "65"}, exporter::Parsed::error, false, 2, 1000},
        {{"--cgroup.depth", "2x"}, exporter::Parsed::error, false, 2, 1000},
        {{"--cgroup.depth", ""}, exporter::Parsed::error, false, 2, 1000},
        {{"--cgroup.max", "0"}, exporter::Parsed::error, false, 2, 1000},
        {{"--cgroup.max", "1000001"}, exporter::Parsed::error, false, 2, 1000},
        {{"--cgroup.max"}, exporter::Parsed::error, false, 2, 1000},
        {{"--cgroups=yes"}, exporter::Parsed::error, false, 2, 1000},
    };
    for (const Case& c : cases) {
        // Fresh for each row, so a flag not given must show its default, not an earlier row's
        // value.
        exporter::Options options;
        std::string said;
        for (const std::string& w : c.words)
            said += w + " ";
        // GoogleTest allows one stderr capture at a time, so nothing may leave the loop body
        // before the capture is read back.
        testing::internal::CaptureStderr();
        EXPECT_EQ(parse(c.words, options), c.parsed) << said;
        const std::string err = testing::internal::GetCapturedStderr();
        // A refused row checks only the result and the message prefix; its last three columns are
        // not compared.
        if (c.parsed == exporter::Parsed::error) {
            EXPECT_NE(err.find("wattprobe-exporter: "), std::string::npos) << said << err;
            continue;
        }
        EXPECT_EQ(options.cgroups, c.cgroups) << said;
        EXPECT_EQ(options.cgroup_depth, c.depth) << said;
        EXPECT_EQ(options.cgroup_max, c.max) << said;
    }
}

} // namespace
