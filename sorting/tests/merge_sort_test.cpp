// SPDX-License-Identifier: GPL-2.0-or-later
#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "sorting/sorting.h"

namespace {

using Values = std::vector<std::int32_t>;

// The two ends of the 32-bit range. The tests use them as ordinary data, so a sort must place them
// like other values.
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

// A given seed yields the same values in every run with the same standard library, so a failing
// input can be reproduced.
Values full_range(std::size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::uniform_int_distribution<std::int32_t> any(kMin, kMax);
    Values v(n);
    for (auto& x : v)
        x = any(gen);
    return v;
}

// Inputs for both whole-array sorts, the extremes of the 32-bit range among them.
std::vector<Values> inputs()
{
    // Runs from -350 to 349, crossing zero; the list below also holds it reversed.
    Values ascending(700);
    for (std::size_t i = 0; i < ascending.size(); ++i)
        ascending[i] = static_cast<std::int32_t>(i) - 350;
    return {
        {},
        {9},
        {2, 1},
        {5, 4, 3, 2, 1},
        {kMax, 0, -1, kMin, 1, kMin, kMax},
        {kMin, kMax},
        {kMax, kMin},
        Values(300, -7),
        ascending,
        Values(ascending.rbegin(), ascending.rend()),
        full_range(511, 1),
        full_range(513, 2),
        full_range(4000, 3),
    };
}

TEST(MergeSort, SortsEveryInput)
{
    // Each input is taken by value, so it can be sorted in place while a second copy goes through
    // std::sort as the reference.
    for (auto v : inputs()) {
        SCOPED_TRACE(v.size());
        Values expected = v;
        std::sort(expected.begin(), expected.end());
        // The last index is inclusive, so the empty input is passed as the range 0 to -1.
        sorting::mergeSort(v.data(), 0, static_cast<std::int64_t>(v.size()) - 1);
        EXPECT_EQ(v, expected);
    }
}

TEST(MergeSort, SortsOnlyTheGivenRange)
{
    // 9 in front and 0 at the end are the largest and smallest values. A sort reaching past either
    // bound would move them.
    Values v{9, 5, 4, 3, 2, 1, 0};
    sorting::mergeSort(v.data(), 1, 5);
    EXPECT_EQ(v, (Values{9, 1, 2, 3, 4, 5, 0}));
    // A range of one element and one whose end lies before its start both leave the array alone.
    sorting::mergeSort(v.data(), 6, 6);
    sorting::mergeSort(v.data(), 5, 2);
    EXPECT_EQ(v, (Values{9, 1, 2, 3, 4, 5, 0}));
}

TEST(Merge, JoinsTwoSortedRunsInsideTheRangeOnly)
{
    Values v{9, kMin, 4, kMax, -3, 3, 8, -9};
    // The runs are indices 1 to 3 (kMin, 4, kMax) and 4 to 6 (-3, 3, 8). The left run's kMax must
    // come out last, after the right run is used up.
    sorting::merge(v.data(), 1, 3, 6);
    EXPECT_EQ(v, (Values{9, kMin, -3, 3, 4, 8, kMax, -9}));
}

TEST(Merge, EmptyRightRunLeavesTheRangeAsItIs)
{
    // Even an unsorted left run is only copied back.
    Values v{7, 3, 1, 2, 0};
    // The middle index belongs to the left run, so a middle equal to the last index leaves the
    // right run empty.
    sorting::merge(v.data(), 1, 3, 3);
    EXPECT_EQ(v, (Values{7, 3, 1, 2, 0}));
}

TEST(Merge, RangeTooLargeForAStackBufferIsMerged)
{
    // 2^22 elements: widened temporaries of 32 MiB, beyond a default 8 MiB stack.
    constexpr std::int64_t half = std::int64_t{1} << 21;
    Values v(static_cast<std::size_t>(2 * half));
    // The left run gets the even values from -half, the right run the odd ones from 1 - half, so
    // the merge must alternate between them. Index k then holds k - half: index 1 holds -2097151.
    for (std::int64_t i = 0; i < half; ++i) {
        v[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(2 * i - half);          // even
        v[static_cast<std::size_t>(half + i)] = static_cast<std::int32_t>(2 * i + 1 - half); // odd
    }
    // These replace the smallest and the largest value, so both runs stay sorted. The loop below
    // skips both ends because they no longer fit its formula.
    v.front() = kMin;
    v.back() = kMax;
    sorting::merge(v.data(), 0, half - 1, 2 * half - 1);

    ASSERT_EQ(v.front(), kMin);
    ASSERT_EQ(v.back(), kMax);
    // ASSERT stops at the first wrong element; EXPECT could report millions.
    for (std::int64_t k = 1; k + 1 < 2 * half; ++k)
        ASSERT_EQ(v[static_cast<std::size_t>(k)], k - half) << k;
}

TEST(InsertionSort, SortsEveryInput)
{
    for (auto v : inputs()) {
        SCOPED_TRACE(v.size());
        Values expected = v;
        std::sort(expected.begin(), expected.end());
        // Unlike mergeSort, this takes an element count, so the empty input passes 0.
        sorting::insertionSort(v.data(), static_cast<std::int64_t>(v.size()));
        EXPECT_EQ(v, expected);
    }
}

TEST(InsertionSort, SortsOnlyTheFirstNAndNothingForShortCounts)
{
    // The trailing 0 is the smallest value, so sorting one element too many would bring it to the
    // front.
    Values v{3, 2, 1, 0};
    sorting::insertionSort(v.data(), 3);
    EXPECT_EQ(v, (Values{1, 2, 3, 0}));
    sorting::insertionSort(v.data() + 3, 1);
    sorting::insertionSort(v.data(), 0);
    sorting::insertionSort(v.data(), -4);
    EXPECT_EQ(v, (Values{1, 2, 3, 0}));
}

} // namespace
