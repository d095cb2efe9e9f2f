// SPDX-License-Identifier: GPL-2.0-or-later
// The partition rule: one part's share, the split of a package's energy
// over every part (exact in sum), folding by depth, label paths and the
// limit on rows.
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "attribution/partition.h"

namespace {

TEST(Partition, OneIntervalsShare)
{
    struct Case {
        double joules;
        std::int64_t cmd, busy;
        double share;
    };
    const Case cases[] = {
        {10.0, 0, 0, 0.0},          // nothing ran: nobody's
        {10.0, 0, 700, 0.0},        // others ran, the command did not
        {10.0, 250, 1000, 2.5},     // a quarter of the busy time
        {10.0, 1000, 1000, 10.0},   // all of it
        {10.0, 600, 500, 10.0},     // the clocks disagree: capped at the whole
        {10.0, 5, 0, 10.0},         // busy time not yet accounted: still the whole at most
        {0.0, 500, 1000, 0.0},      // no energy, no share
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(attribution::interval_share(c.joules, c.cmd, c.busy), c.share)
            << c.joules << " J, " << c.cmd << "/" << c.busy;
}

TEST(Partition, SplitAddsUpToTheWholeEnergy)
{
    struct Case {
        const char* what;
        double joules;
        std::vector<std::int64_t> ns;
        std::vector<double> expected; // empty: only the sum is checked
        bool ran;
    };
    const std::vector<Case> cases = {
        {"one part takes all", 10.38, {1000}, {10.38}, true},
        {"two equal parts, idle power included", 10.38, {100000000, 100000000}, {5.19, 5.19}, true},
        {"proportional", 12.0, {1, 2, 3}, {2.0, 4.0, 6.0}, true},
        {"a part that did not run takes nothing", 6.0, {0, 300, 0}, {0.0, 6.0, 0.0}, true},
        {"a negative count is none", 6.0, {-5, 300}, {0.0, 6.0}, true},
        {"nothing ran: nobody's", 6.0, {0, 0}, {0.0, 0.0}, false},
        {"no parts", 6.0, {}, {}, false},
        {"awkward fractions", 97.123456789, {3, 7, 11, 13, 17, 19, 23, 29, 31}, {}, true},
    };
    for (const Case& c : cases) {
        std::vector<double> out(c.ns.size(), -1.0);
        EXPECT_EQ(attribution::split(c.joules, c.ns, out), c.ran) << c.what;
        for (std::size_t i = 0; i < c.expected.size(); ++i)
            EXPECT_NEAR(out[i], c.expected[i], 1e-12) << c.what << ", part " << i;
        const double sum = std::accumulate(out.begin(), out.end(), 0.0);
        EXPECT_NEAR(sum, c.ran ? c.joules : 0.0, 1e-9) << c.what;
    }
}

TEST(Partition, ManyPartsStillAddUpToTheJoule)
{
    // 1000 cgroups of uneven time on one package.
    std::vector<std::int64_t> ns(1000);
    for (std::size_t i = 0; i < ns.size(); ++i)
        ns[i] = static_cast<std::int64_t>((i * 7919) % 1000003 + 1);
    std::vector<double> out(ns.size());
    ASSERT_TRUE(attribution::split(123456.789, ns, out));
    EXPECT_NEAR(std::accumulate(out.begin(), out.end(), 0.0), 123456.789, 1e-6);
}

TEST(Partition, FoldsPathsToTheirAncestorAtTheDepth)
{
    struct Case {
        const char* path;
        int depth;
        const char* folded;
    };
    const Case cases[] = {
        {"", 2, ""},
        {"system.slice", 2, "system.slice"},
        {"system.slice/nginx.service", 2, "system.slice/nginx.service"},
        {"system.slice/nginx.service/worker", 2, "system.slice/nginx.service"},
        {"kubepods.slice/kubepods-burstable.slice/pod1/c1", 2, "kubepods.slice/kubepods-burstable.slice"},
        {"system.slice/nginx.service", 1, "system.slice"},
        {"system.slice/nginx.service", 0, ""},
        {"a/b/c", 3, "a/b/c"},
        {"a/b/c", 10, "a/b/c"},
        {"with space/and more", 1, "with space"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(attribution::fold_path(c.path, c.depth), c.folded) << c.path << " at depth " << c.depth;
}

TEST(Partition, LabelPathsAreValidUtf8)
{
    struct Case {
        std::string path;
        std::string label;
    };
    const Case cases[] = {
        {"", "/"},
        {"system.slice/nginx.service", "system.slice/nginx.service"},
        {"user.slice/my service", "user.slice/my service"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},                    // valid two-byte UTF-8 kept
        {"\xe2\x82\xac", "\xe2\x82\xac"},                  // three bytes
        {"\xf0\x9f\x94\x8b", "\xf0\x9f\x94\x8b"},          // four bytes
        {"bad\xff" "byte", "bad\\xffbyte"},                // never valid
        {"latin1 caf\xe9", "latin1 caf\\xe9"},             // a lead byte without its follower
        {"\xc0\xaf", "\\xc0\\xaf"},                        // an overlong slash
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},               // a surrogate
        {"cut\xe2\x82", "cut\\xe2\\x82"},                  // a sequence cut short at the end
        {"\x80start", "\\x80start"},                       // a lone follower
    };
    for (const Case& c : cases)
        EXPECT_EQ(attribution::label_path(c.path), c.label) << c.label;
}

TEST(Partition, RowLimitKeepsPlacesAndGivesUpFreedOnes)
{
    attribution::RowLimit limit(2);
    EXPECT_TRUE(limit.admit("a"));
    EXPECT_TRUE(limit.admit("b"));
    EXPECT_FALSE(limit.admit("c")) << "past the limit";
    EXPECT_TRUE(limit.admit("a")) << "a row keeps its place";
    EXPECT_EQ(limit.admitted(), 2u);
    limit.forget("a");
    EXPECT_TRUE(limit.admit("c")) << "a place given up goes to the next that asks";
    EXPECT_FALSE(limit.admit("a"));
    attribution::RowLimit none(0);
    EXPECT_FALSE(none.admit("a"));
}

} // namespace
