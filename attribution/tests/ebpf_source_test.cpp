// SPDX-License-Identifier: GPL-2.0-or-later
// The eBPF source with a stand-in for the kernel-side program: ids named by
// the cgroup2 tree's inodes, a cgroup made or removed between samples, time
// of a cgroup never named, a full map, and a refused program falling back.
#include <algorithm>
#include <map>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "attribution/bpf_kernel.h"
#include "attribution/cpu_time.h"
#include "attribution/tests/cgroup_tree_fixture.h"

namespace {

using attribution::CgroupTime;
using attribution::CpuInterval;
using attribution_test::Fixture;
using attribution_test::kV2;

constexpr std::size_t kCpus = 4;
const attribution::CpuLayout kTwoPackages{{0, 0, 1, 1}, 2};

// What the program has counted, as the test sets it.
struct Counted {
    std::map<std::uint64_t, std::vector<std::uint64_t>> ns; // by id, by CPU
    std::vector<std::uint64_t> other_ns = std::vector<std::uint64_t>(kCpus, 0);
    std::uint64_t other_switches = 0;
    std::vector<std::uint64_t> forgotten;
    std::size_t entries = 0;
    bool fail_read = false;
};

class FakeKernel final : public attribution::BpfKernel {
public:
    explicit FakeKernel(std::shared_ptr<Counted> counted) : counted_(std::move(counted)) {}
    std::size_t cpus() const override { return kCpus; }
    bool read(std::vector<std::uint64_t>& ids, std::vector<std::uint64_t>& ns, std::string& why) override
    {
        if (counted_->fail_read) {
            why = "bpf_map_lookup_batch: Bad file descriptor";
            return false;
        }
        ids.clear();
        ns.clear();
        for (const auto& [id, by_cpu] : counted_->ns) {
            ids.push_back(id);
            ns.insert(ns.end(), by_cpu.begin(), by_cpu.end());
        }
        return true;
    }
    bool read_other(std::vector<std::uint64_t>& ns, std::uint64_t& switches) override
    {
        ns = counted_->other_ns;
        switches = counted_->other_switches;
        return true;
    }
    void forget(const std::vector<std::uint64_t>& ids) override
    {
        for (const std::uint64_t id : ids) {
            counted_->ns.erase(id);
            counted_->forgotten.push_back(id);
        }
    }

private:
    std::shared_ptr<Counted> counted_;
};

class EbpfSource : public ::testing::Test {
protected:
    void SetUp() override
    {
        fixture_.mkdir(kV2, "system.slice/a.service/worker");
        fixture_.mkdir(kV2, "user.slice");
        attribution::set_bpf_loader([counted = counted_](std::size_t entries, std::string&) {
            counted->entries = entries;
            return std::make_unique<FakeKernel>(counted);
        });
    }
    void TearDown() override { attribution::set_bpf_loader({}); }

    std::uint64_t id(const std::string& path) const
    {
        struct stat st{};
        EXPECT_EQ(::stat(fixture_.host(Fixture::dir_of(kV2, path)).c_str(), &st), 0) << path;
        return st.st_ino;
    }
    std::unique_ptr<attribution::CpuTimeSource> open(int depth = 2)
    {
        attribution::SourceOptions options;
        options.depth = depth;
        options.map_entries = 64;
        std::string why;
        auto source = attribution::open_ebpf(kTwoPackages, options, attribution::find_mounts(), why);
        EXPECT_TRUE(source) << why;
        return source;
    }
    CpuInterval advance(attribution::CpuTimeSource& source)
    {
        CpuInterval interval;
        std::string why;
        EXPECT_TRUE(source.advance(interval, why)) << why;
        return interval;
    }

    Fixture fixture_;
    std::shared_ptr<Counted> counted_ = std::make_shared<Counted>();
};

struct Row {
    std::vector<std::int64_t> ns;
    bool gone;
    bool operator==(const Row&) const = default;
};
void PrintTo(const Row& row, std::ostream* out)
{
    *out << "{";
    for (const std::int64_t ns : row.ns)
        *out << ns << " ";
    *out << (row.gone ? "gone}" : "there}");
}
std::map<std::string, Row> rows(const CpuInterval& interval)
{
    std::map<std::string, Row> by_path;
    for (const CgroupTime& row : interval.cgroups)
        by_path[row.other ? "(other)" : row.path] = {row.ns, row.gone};
    return by_path;
}

TEST_F(EbpfSource, NamesIdsByInodeAndFoldsThemByPackage)
{
    counted_->ns[1] = {5, 5, 5, 5};
    counted_->ns[id("system.slice/a.service/worker")] = {10, 0, 0, 0};
    const auto source = open(2);
    ASSERT_TRUE(source);
    EXPECT_STREQ(source->method(), "ebpf");
    EXPECT_EQ(counted_->entries, 64u);
    counted_->ns[1] = {15, 5, 5, 25};
    counted_->ns[id("system.slice/a.service/worker")] = {10, 30, 40, 0};
    counted_->ns[id("system.slice/a.service")] = {0, 0, 0, 7};  // first seen now: all of it is new
    counted_->ns[id("user.slice")] = {1, 0, 0, 0};
    const std::map<std::string, Row> expected{
        {"", {{10, 20}, false}},
        {"system.slice/a.service", {{30, 47}, false}},
        {"user.slice", {{1, 0}, false}},
    };
    EXPECT_EQ(rows(advance(*source)), expected);
    EXPECT_TRUE(counted_->forgotten.empty());
}

TEST_F(EbpfSource, MadeAndRemovedCgroups)
{
    counted_->ns[id("user.slice")] = {1, 0, 0, 0};
    const auto source = open(2);
    ASSERT_TRUE(source);
    // Made after the tree was walked: its id is unknown until walked again.
    fixture_.mkdir(kV2, "system.slice/b.service");
    const std::uint64_t b = id("system.slice/b.service");
    counted_->ns[b] = {0, 0, 9, 0};
    EXPECT_EQ(rows(advance(*source)), (std::map<std::string, Row>{{"system.slice/b.service", {{0, 9}, false}},
                                                                  {"user.slice", {{0, 0}, false}}}));
    // Removed after running 3 ns more: that time counts. Only a cgroup that
    // did not run is looked for (a running one is there), so the next
    // interval finds it gone: its last, after which its entry is dropped.
    const std::uint64_t user = id("user.slice");
    counted_->ns[user] = {4, 0, 0, 0};
    fixture_.remove(kV2, "user.slice");
    EXPECT_EQ(rows(advance(*source)), (std::map<std::string, Row>{{"system.slice/b.service", {{0, 0}, false}},
                                                                  {"user.slice", {{3, 0}, false}}}));
    EXPECT_TRUE(counted_->forgotten.empty());
    EXPECT_EQ(rows(advance(*source)), (std::map<std::string, Row>{{"system.slice/b.service", {{0, 0}, false}},
                                                                  {"user.slice", {{0, 0}, true}}}));
    EXPECT_EQ(counted_->forgotten, std::vector<std::uint64_t>{user});
    EXPECT_EQ(rows(advance(*source)).count("user.slice"), 0u);
}

// Hundreds of idle cgroups are looked for in turns, a few dozen a sample:
// each removed one is still found gone within a few samples, once, and no
// cgroup that is there is taken for gone.
TEST_F(EbpfSource, ManyIdleCgroupsAreLookedForInTurns)
{
    constexpr int kCgroups = 300;
    const auto path = [](int i) { return "many.slice/c" + std::to_string(i) + ".service"; };
    for (int i = 0; i < kCgroups; ++i) {
        fixture_.mkdir(kV2, path(i));
        counted_->ns[id(path(i))] = {1, 0, 0, 0};
    }
    const auto source = open(2);
    ASSERT_TRUE(source);
    advance(*source); // every one idle from here on
    std::map<std::string, int> gone_at; // removed path → the sample that said so
    std::vector<std::uint64_t> removed;
    for (int i = 0; i < kCgroups; i += 30) {
        removed.push_back(id(path(i)));
        fixture_.remove(kV2, path(i));
    }
    // 300 idle over 64 looks a sample: each is looked for at one sample in 5.
    for (int sample = 1; sample <= 5; ++sample)
        for (const auto& [row, seen] : rows(advance(*source)))
            if (seen.gone) {
                EXPECT_EQ(gone_at.count(row), 0u) << row << " said gone twice";
                gone_at[row] = sample;
            }
    EXPECT_EQ(gone_at.size(), removed.size());
    for (int i = 0; i < kCgroups; i += 30)
        EXPECT_EQ(gone_at.count(path(i)), 1u) << path(i);
    std::vector<std::uint64_t> forgotten = counted_->forgotten;
    std::sort(forgotten.begin(), forgotten.end());
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(forgotten, removed) << "only the removed ones' entries are dropped";
}

TEST_F(EbpfSource, TimeOfAnUnnamedCgroupAndOfAFullMapIsOther)
{
    const auto source = open(2);
    ASSERT_TRUE(source);
    // An id no directory has (made and removed between two samples).
    counted_->ns[987654321] = {2, 0, 0, 2};
    counted_->other_ns = {0, 0, 6, 0};
    counted_->other_switches = 3;
    const CpuInterval interval = advance(*source);
    EXPECT_EQ(rows(interval), (std::map<std::string, Row>{{"(other)", {{2, 8}, false}}}));
    EXPECT_EQ(interval.unplaced, 3u);
    EXPECT_EQ(counted_->forgotten, std::vector<std::uint64_t>{987654321});
    // Nothing more: no other row.
    EXPECT_TRUE(rows(advance(*source)).empty());
}

TEST_F(EbpfSource, TreeGoneMidRunKeepsTheNamesAndSaysWhy)
{
    const std::uint64_t a = id("system.slice/a.service");
    const std::uint64_t user = id("user.slice");
    counted_->ns[a] = {1, 0, 0, 0};
    counted_->ns[user] = {1, 0, 0, 0};
    const auto source = open(2);
    ASSERT_TRUE(source);
    fixture_.remove(kV2, "");
    // What was named keeps its name, idle or not (nothing can be looked for,
    // so nothing is taken for gone); a cgroup that appears meanwhile is other.
    counted_->ns[a] = {5, 0, 0, 0};
    counted_->ns[1234567] = {0, 0, 7, 0};
    CpuInterval interval;
    std::string why;
    ASSERT_TRUE(source->advance(interval, why));
    EXPECT_NE(why.find("/sys/fs/cgroup/unified: No such file or directory"), std::string::npos) << why;
    EXPECT_EQ(rows(interval), (std::map<std::string, Row>{{"system.slice/a.service", {{4, 0}, false}},
                                                          {"user.slice", {{0, 0}, false}},
                                                          {"(other)", {{0, 7}, false}}}));
    // Said while it lasts, even when nothing new asks for a walk.
    counted_->ns[a] = {6, 0, 0, 0};
    why.clear();
    ASSERT_TRUE(source->advance(interval, why));
    EXPECT_FALSE(why.empty());
    EXPECT_EQ(rows(interval), (std::map<std::string, Row>{{"system.slice/a.service", {{1, 0}, false}},
                                                          {"user.slice", {{0, 0}, false}}}));
    // Back: named again, and quiet.
    fixture_.mkdir(kV2, "system.slice/a.service/worker");
    fixture_.mkdir(kV2, "user.slice");
    counted_->ns[id("user.slice")] = {2, 0, 0, 0};
    why.clear();
    ASSERT_TRUE(source->advance(interval, why));
    EXPECT_EQ(why, "");
    ASSERT_EQ(rows(interval).count("user.slice"), 1u);
    EXPECT_FALSE(rows(interval).at("user.slice").gone);
}

TEST_F(EbpfSource, AFailedReadSaysWhy)
{
    const auto source = open(2);
    ASSERT_TRUE(source);
    counted_->fail_read = true;
    CpuInterval interval;
    std::string why;
    EXPECT_FALSE(source->advance(interval, why));
    EXPECT_NE(why.find("bpf_map_lookup_batch"), std::string::npos) << why;
}

TEST_F(EbpfSource, RefusedProgramFallsBackToTheFiles)
{
    attribution::set_bpf_loader([](std::size_t, std::string& why) -> std::unique_ptr<attribution::BpfKernel> {
        why = "loading the eBPF program: Operation not permitted (needs CAP_BPF and CAP_PERFMON, or root)";
        return nullptr;
    });
    fixture_.cpuacct("", {1, 1, 1, 1});
    std::vector<attribution::Refusal> refused;
    const auto source = attribution::open_cpu_time(kTwoPackages, {}, refused);
    ASSERT_TRUE(source);
    EXPECT_STREQ(source->method(), "cpuacct");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].method, "ebpf");
    EXPECT_NE(refused[0].why.find("CAP_BPF"), std::string::npos);
    // No cpuacct either: cpu.stat.
    fixture_.mounts("cgroup2 /sys/fs/cgroup/unified cgroup2 rw 0 0\n");
    fixture_.cpu_stat("", 10);
    refused.clear();
    const auto last = attribution::open_cpu_time(kTwoPackages, {}, refused);
    ASSERT_TRUE(last);
    EXPECT_STREQ(last->method(), "cpu.stat");
    EXPECT_EQ(refused.size(), 2u);
}

} // namespace
