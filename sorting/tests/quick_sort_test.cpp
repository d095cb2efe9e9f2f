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

TEST(Partition, PivotLandsBetweenSmallerAndLarger)
{
    Values v{3, 1, 2};
    // The pivot is 2, the last element. One value is smaller, so it lands at index 1, which is
    // returned.
    EXPECT_EQ(sorting::partition(v.data(), 0, 2), 1);
    EXPECT_EQ(v, (Values{1, 2, 3}));

    // Elements equal to the pivot go to its left.
    Values eq{2, 5, 2, 1, 2};
    // Four of the five values are at most 2, so the pivot ends at index 3 and 5 at index 4. The
    // order left of the pivot is not fixed, hence the check by bound only.
    const auto p = sorting::partition(eq.data(), 0, 4);
    EXPECT_EQ(p, 3);
    for (std::int32_t i = 0; i < p; ++i)
        EXPECT_LE(eq[static_cast<std::size_t>(i)], 2);
    EXPECT_EQ(eq[3], 2);
    EXPECT_EQ(eq[4], 5);
}

TEST(QuickSort, SortsEveryShapeOfInput)
{
    // The fixed seed keeps the random input the same from run to run.
    std::mt19937 gen(7);
    std::uniform_int_distribution<std::int32_t> full(std::numeric_limits<std::int32_t>::min(),
                                                     std::numeric_limits<std::int32_t>::max());
    Values random(5000);
    for (auto& x : random)
        x = full(gen);
    Values sorted(2000);
    for (std::size_t i = 0; i < sorted.size(); ++i)
        sorted[i] = static_cast<std::int32_t>(i) - 1000;
    Values reversed(sorted.rbegin(), sorted.rend());

    // Equal, sorted and reversed values are the uneven cases for a split around the last element:
    // with equal values going left, one side of the pivot stays empty.
    const std::vector<Values> inputs{
        {},
        {9},
        {2, 1},
        Values(1000, 7),
        {std::numeric_limits<std::int32_t>::max(), 0, -1, std::numeric_limits<std::int32_t>::min(), 1},
        random,
        sorted,
        reversed,
    };
    for (auto v : inputs) {
        Values expected = v;
        std::sort(expected.begin(), expected.end());
        sorting::quickSort(v.data(), 0, static_cast<std::int64_t>(v.size()) - 1);
        EXPECT_EQ(v, expected);
        // sort_verify takes a count where quickSort takes an inclusive last index. Checking it
        // here also confirms that it accepts arrays known to be sorted, the empty one included.
        EXPECT_TRUE(sorting::sort_verify(v.data(), static_cast<std::int64_t>(v.size())));
    }
}

TEST(QuickSort, SortsOnlyTheGivenRange)
{
    // The outer 9 and 0 would move if the sort reached beyond indices 1 to 4.
    Values v{9, 8, 5, 4, 3, 0};
    sorting::quickSort(v.data(), 1, 4);
    EXPECT_EQ(v, (Values{9, 3, 4, 5, 8, 0}));
    // Neither a single element nor a reversed pair of bounds changes anything.
    sorting::quickSort(v.data(), 3, 3);
    sorting::quickSort(v.data(), 4, 2);
    EXPECT_EQ(v, (Values{9, 3, 4, 5, 8, 0}));
}

TEST(SortVerify, FindsTheFirstDescent)
{
    const Values ok{-5, -5, 0, 3};
    // The only descent is the last pair, 3 then 2. A count of 4 finds it and a count of 3 stops
    // before it. Equal neighbours, as in the array above, are no descent.
    const Values bad{1, 2, 3, 2};
    EXPECT_TRUE(sorting::sort_verify(ok.data(), 4));
    EXPECT_FALSE(sorting::sort_verify(bad.data(), 4));
    EXPECT_TRUE(sorting::sort_verify(bad.data(), 3));
    EXPECT_TRUE(sorting::sort_verify(bad.data(), 1));
    // With no elements there is no pair to compare, so a null pointer is accepted, and a negative
    // count is treated like zero.
    EXPECT_TRUE(sorting::sort_verify(nullptr, 0));
    EXPECT_TRUE(sorting::sort_verify(nullptr, -3));
}

TEST(Swap, ExchangesTheTwoValues)
{
    std::int32_t a = std::numeric_limits<std::int32_t>::min();
    std::int32_t b = 17;
    sorting::swap(&a, &b);
    EXPECT_EQ(a, 17);
    EXPECT_EQ(b, std::numeric_limits<std::int32_t>::min());
}

} // namespace
