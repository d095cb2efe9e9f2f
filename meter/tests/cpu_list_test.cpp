// SPDX-License-Identifier: GPL-2.0-or-later
// The kernel's CPU lists: what a kernel prints is read whole, anything else
// is no list at all, and the work is bounded whatever the text.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "meter/cpu_list.h"

namespace {

std::vector<int> range(int first, int last)
{
    std::vector<int> cpus;
    for (int cpu = first; cpu <= last; ++cpu)
        cpus.push_back(cpu);
    return cpus;
}

TEST(CpuList, ReadsTheKernelsSyntax)
{
    struct Case {
        std::string text;
        std::vector<int> cpus;
    };
    std::vector<int> gaps = range(0, 3);
    gaps.push_back(8);
    gaps.push_back(10);
    gaps.push_back(11);
    const Case cases[] = {
        {"0-3,8,10-11\n", gaps},
        {"0\n", {0}},
        {"0-6,8-14\n", [] {
             std::vector<int> v = range(0, 6);
             const std::vector<int> more = range(8, 14);
             v.insert(v.end(), more.begin(), more.end());
             return v;
         }()},
        {"5-5\n", {5}},
        {"0-4095\n", range(0, 4095)},
        {"3", {3}},                 // no line end
        {"1,3  \n\n", {1, 3}},      // white space after the list
        {"\n", {}},                 // an empty list: a machine with no CPU of this kind
        {"", {}},
        {"65535\n", {65535}},       // the highest number taken
        {"007\n", {7}},             // leading zeros are digits still
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<int> cpus{-1};
        EXPECT_TRUE(meter::parse_cpu_list(c.text.c_str(), cpus));
        EXPECT_EQ(cpus, c.cpus);
    }
}

TEST(CpuList, RefusesWhatNoKernelPrintsAndKeepsNothingOfIt)
{
    const char* const cases[] = {
        "0-3,,8\n",  // an empty item
        ",0\n",      // one at the start
        "0,\n",      // and at the end
        "3-1\n",     // a range backwards
        "0-\n",      // a range with no end
        "-3\n",      // a sign
        "+3\n",
        "0 - 3\n",   // white space within
        "0, 1\n",
        "a\n",
        "0x10\n",
        "1-3:2\n",   // strides are no syntax of these files
        "65536\n",   // beyond the highest number
        "0-99999999999999999999\n",
        "4,2\n",     // out of order
        "0-4,3-8\n", // overlapping
        "1,1\n",     // a CPU twice
        "0-3\n4\n",  // a second line
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        std::vector<int> cpus{-1};
        EXPECT_FALSE(meter::parse_cpu_list(text, cpus));
        EXPECT_TRUE(cpus.empty());
    }
}

// A text as long as the file buffer, every CPU written out: the list is
// read in one pass over the text, and no list names more than the highest
// number's worth of CPUs.
TEST(CpuList, WorkIsBoundedByTheHighestNumber)
{
    std::string every;
    for (int cpu = 0; cpu <= meter::kMaxListedCpu && every.size() + 8 < meter::kCpuListBytes; ++cpu) {
        if (cpu > 0)
            every += ',';
        every += std::to_string(cpu);
    }
    std::vector<int> cpus;
    ASSERT_TRUE(meter::parse_cpu_list(every.c_str(), cpus));
    EXPECT_EQ(cpus.front(), 0);
    EXPECT_EQ(cpus.size(), static_cast<std::size_t>(cpus.back() + 1));

    // The whole range, then the same again: refused at the second item.
    std::string twice = "0-65535";
    for (int i = 0; i < 1000; ++i)
        twice += ",0-65535";
    EXPECT_FALSE(meter::parse_cpu_list(twice.c_str(), cpus));
    EXPECT_TRUE(cpus.empty());
}

} // namespace
