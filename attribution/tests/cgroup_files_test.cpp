// SPDX-License-Identifier: GPL-2.0-or-later
// The file sources over fixture trees: where the hierarchies are mounted,
// cpuacct.usage_percpu by package, cpu.stat spread by busy time, folding at
// the depth, cgroups made and removed, unreadable files and a tree gone.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "attribution/cpu_time.h"
#include "attribution/numbers.h"
#include "attribution/tests/cgroup_tree_fixture.h"

namespace {

using attribution::CgroupTime;
using attribution::CpuInterval;
using attribution_test::Fixture;
using attribution_test::kV1;
using attribution_test::kV2;

// Four CPUs: 0 and 1 on the first package, 2 and 3 on the second.
const attribution::CpuLayout kTwoPackages{{0, 0, 1, 1}, 2};

// Keyed by path, so the tests do not depend on the order in which a source lists its rows. Two
// rows with one path would leave only the later.
std::map<std::string, std::vector<std::int64_t>> rows(const CpuInterval& interval)
{
    std::map<std::string, std::vector<std::int64_t>> by_path;
    for (const CgroupTime& row : interval.cgroups)
        by_path[row.path] = row.ns;
    return by_path;
}

TEST(CgroupMounts, FindsEachHierarchy)
{
    struct Case {
        const char* what;
        const char* mounts;
        const char* v2;
        const char* cpuacct;
    };
    // An empty string expects that hierarchy not to be found. Options are matched as whole words
    // (cpuacctx is not cpuacct), \040 is how the mounts file writes a space, the first mount of a
    // kind wins, and a line with too few fields is passed over.
    const Case cases[] = {
        {"hybrid", attribution_test::kHybridMounts, kV2, kV1},
        {"cgroup2 alone", "cgroup2 /sys/fs/cgroup cgroup2 rw,nosuid,nodev,noexec 0 0\n", "/sys/fs/cgroup", ""},
        {"cpu and cpuacct together",
         "cgroup /sys/fs/cgroup/cpu,cpuacct cgroup rw,nosuid,cpu,cpuacct 0 0\n", "", "/sys/fs/cgroup/cpu,cpuacct"},
        {"cpuacct only as a word of the options",
         "cgroup /sys/fs/cgroup/net cgroup rw,net_cls,cpuacctx 0 0\n", "", ""},
        {"a mount point with a space", "cgroup2 /mnt/my\\040cgroups cgroup2 rw 0 0\n", "/mnt/my cgroups", ""},
        {"the first of two", "cgroup2 /a cgroup2 rw 0 0\ncgroup2 /b cgroup2 rw 0 0\n", "/a", ""},
        {"none", "proc /proc proc rw 0 0\nsysfs /sys sysfs rw 0 0\n", "", ""},
        {"a short line", "cgroup2 /x\n", "", ""},
    };
    for (const Case& c : cases) {
        const Fixture fixture;
        fixture.mounts(c.mounts);
        const attribution::Mounts mounts = attribution::find_mounts();
        EXPECT_EQ(mounts.v2, c.v2) << c.what;
        EXPECT_EQ(mounts.cpuacct, c.cpuacct) << c.what;
    }
    // No mounts file at all: nothing mounted.
    meter::platform::reset();
    // With an empty directory as the only layer, the mounts file cannot be opened at all, unlike
    // the "none" case, where it is there but lists no cgroup mount.
    const test_kit::TempDir empty;
    meter::platform::set_layers({empty.path()});
    EXPECT_TRUE(attribution::find_mounts().v2.empty());
    meter::platform::reset();
}

// The files hold cumulative counts by CPU, and each cgroup's count includes its descendants'. A
// test writes the first counts, opens the source, which takes them as its baseline, writes new
// counts, and only then calls advance for the difference.
class CpuacctTree : public ::testing::Test {
protected:
    // Tests also call this by hand, to put the files back to their first counts or to build the
    // tree again after removing it.
    void SetUp() override
    {
        // The counts nest: on CPU 0 the 100 of the root include the 40 of system.slice, which
        // include the 30 of a.service, which include the 20 of its worker.
        fixture_.cpuacct("", {100, 100, 100, 100});
        fixture_.cpuacct("system.slice", {40, 0, 0, 40});
        fixture_.cpuacct("system.slice/a.service", {30, 0, 0, 0});
        fixture_.cpuacct("system.slice/a.service/worker", {20, 0, 0, 0});
        fixture_.cpuacct("user.slice", {0, 10, 10, 0});
    }
    // Each cgroup's subtree time grown by: root +1000 on every CPU;
    // system.slice +300 on CPU 0, +200 on CPU 3; a.service +250 on CPU 0 (of
    // which worker +200); user.slice +50 on CPU 1 and 2.
    void second_reading() const
    {
        fixture_.cpuacct("", {1100, 1100, 1100, 1100});
        fixture_.cpuacct("system.slice", {340, 0, 0, 240});
        fixture_.cpuacct("system.slice/a.service", {280, 0, 0, 0});
        fixture_.cpuacct("system.slice/a.service/worker", {220, 0, 0, 0});
        fixture_.cpuacct("user.slice", {0, 60, 60, 0});
    }
    std::unique_ptr<attribution::CpuTimeSource> open(int depth)
    {
        attribution::SourceOptions options;
        options.depth = depth;
        std::string why;
        auto source = attribution::open_cpuacct(kTwoPackages, options, attribution::find_mounts(), why);
        // An EXPECT, since gtest's ASSERT macros return without a value and cannot be used here. A
        // null source can therefore come back, and callers assert on it before using it.
        EXPECT_TRUE(source) << why;
        return source;
    }
    Fixture fixture_;
};

TEST_F(CpuacctTree, SplitsOwnTimeByPackageAtTheDepth)
{
    struct Case {
        int depth;
        std::map<std::string, std::vector<std::int64_t>> expected;
    };
    // Each cgroup's own time at each depth over the second reading.
    const Case cases[] = {
        {2,
         {{"", {2000 - 300 - 50, 2000 - 200 - 50}},
          {"system.slice", {50, 200}},
          {"system.slice/a.service", {250, 0}},
          {"user.slice", {50, 50}}}},
        {1, {{"", {1650, 1750}}, {"system.slice", {300, 200}}, {"user.slice", {50, 50}}}},
        {0, {{"", {2000, 2000}}}},
        {3,
         {{"", {1650, 1750}},
          {"system.slice", {50, 200}},
          {"system.slice/a.service", {50, 0}},
          {"system.slice/a.service/worker", {200, 0}},
          {"user.slice", {50, 50}}}},
    };
    for (const Case& c : cases) {
        // The case before left the second reading in the files. Unless they are set back before
        // the source opens, its baseline would equal what second_reading writes and nothing would
        // seem to have run.
        SetUp();
        const auto source = open(c.depth);
        ASSERT_TRUE(source);
        EXPECT_STREQ(source->method(), "cpuacct");
        second_reading();
        CpuInterval interval;
        std::string why;
        ASSERT_TRUE(source->advance(interval, why)) << why;
        EXPECT_EQ(rows(interval), c.expected) << "depth " << c.depth;
        // Every CPU's time is somebody's: the rows add up to the root's.
        std::int64_t sum = 0;
        for (const auto& [path, ns] : rows(interval))
            sum += ns[0] + ns[1];
        // Four CPUs of 1000 ns each. Folding moves time between rows but must neither lose any nor
        // count it twice, so the sum is the same at each depth.
        EXPECT_EQ(sum, 4000) << "depth " << c.depth;
    }
}

TEST_F(CpuacctTree, CgroupsMadeAndRemovedBetweenSamples)
{
    const auto source = open(2);
    ASSERT_TRUE(source);
    // user.slice goes away (its time stays in the root's count, as the
    // kernel keeps it); a new service is made and runs 70 ns on CPU 2.
    fixture_.remove(kV1, "user.slice");
    fixture_.cpuacct("system.slice/new.service", {0, 0, 70, 0});
    fixture_.cpuacct("system.slice", {40, 0, 70, 40});
    fixture_.cpuacct("", {100, 150, 170, 100});
    CpuInterval interval;
    std::string why;
    ASSERT_TRUE(source->advance(interval, why)) << why;
    // The root grew by 50 on CPU 1 and 70 on CPU 2. The 70 belong to new.service, which has no
    // earlier count and is measured from 0, so they are taken off both system.slice and the root.
    // The 50 have no living child to claim them and stay with the root. Cgroups that are there but
    // did not run keep rows of zeros.
    const std::map<std::string, std::vector<std::int64_t>> expected{
        {"", {50, 0}},
        {"system.slice", {0, 0}},
        {"system.slice/a.service", {0, 0}},
        {"system.slice/new.service", {0, 70}},
    };
    EXPECT_EQ(rows(interval), expected) << "the removed cgroup is no row; its last time went to its parent";
}

TEST_F(CpuacctTree, UnreadableFilesLeaveTheTimeToTheParent)
{
    const auto source = open(2);
    ASSERT_TRUE(source);
    struct Case {
        const char* what;
        std::string text;
    };
    // The empty file is a case apart: read_numbers accepts it and hands over no numbers, so the
    // source itself has to treat a missing count as unreadable.
    const Case cases[] = {
        {"not a number", "12 x4 5\n"},
        {"a number too large", "99999999999999999999999 0 0 0\n"},
        {"empty", ""},
    };
    for (const Case& c : cases) {
        fixture_.write(std::string(kV1) + "/user.slice/cpuacct.usage_percpu", c.text);
        fixture_.cpuacct("", {100, 110, 110, 100});
        CpuInterval interval;
        std::string why;
        // One bad file does not fail the sample: advance still succeeds, counts the cgroup in
        // `unreadable` and gives it no row, rather than a row of zeros.
        ASSERT_TRUE(source->advance(interval, why)) << c.what << ": " << why;
        const auto got = rows(interval);
        EXPECT_EQ(got.count("user.slice"), 0u) << c.what;
        EXPECT_EQ(interval.unreadable, 1u) << c.what;
        ASSERT_EQ(got.count(""), 1u) << c.what;
        fixture_.cpuacct("", {100, 100, 100, 100}); // the next case starts where this one did
        source->advance(interval, why);
    }
}

TEST_F(CpuacctTree, TreeGoneMidRunSaysWhyAndStartsAfresh)
{
    const auto source = open(2);
    ASSERT_TRUE(source);
    CpuInterval interval;
    std::string why;
    // An empty path removes the top of the hierarchy itself, so there is nothing left to walk,
    // which is a failure of the whole sample and not one unreadable cgroup.
    fixture_.remove(kV1, "");
    EXPECT_FALSE(source->advance(interval, why));
    EXPECT_NE(why.find("/sys/fs/cgroup/cpuacct"), std::string::npos) << why;
    EXPECT_TRUE(interval.cgroups.empty());
    // Back, with its counts moved on meanwhile: that time is not counted.
    SetUp();
    fixture_.cpuacct("", {900, 900, 900, 900});
    why.clear();
    // This call only takes the new baseline. Measured against the counts from before the gap, the
    // root would have gone from 100 to 900 on each CPU and shown 1600 ns for each package in one
    // interval.
    EXPECT_FALSE(source->advance(interval, why)) << "the first sample after the gap is a fresh start";
    fixture_.cpuacct("", {910, 900, 900, 900});
    ASSERT_TRUE(source->advance(interval, why)) << why;
    // Only the 10 ns added on CPU 0 since the fresh start are counted, all on the first package.
    EXPECT_EQ(rows(interval).at(""), (std::vector<std::int64_t>{10, 0}));
}

TEST(CpuacctFiles, ManyCpusReadAcrossChunks)
{
    // 1024 CPUs of 15-digit counts: about 16 KB, read in pieces.
    const Fixture fixture;
    attribution::CpuLayout layout;
    layout.packages = 4;
    // CPUs 0 to 255 are on package 0, the next 256 on package 1, and so on. The digits alone take
    // 15360 bytes, more than the 8192 that read_numbers_from asks for at once, so its offset and
    // any number in progress must carry over from one read to the next.
    for (int cpu = 0; cpu < 1024; ++cpu)
        layout.package_of_cpu.push_back(cpu / 256);
    std::vector<std::int64_t> before(1024), after(1024);
    for (int cpu = 0; cpu < 1024; ++cpu) {
        before[static_cast<std::size_t>(cpu)] = 100000000000000 + cpu;
        after[static_cast<std::size_t>(cpu)] = before[static_cast<std::size_t>(cpu)] + cpu % 7;
    }
    fixture.cpuacct("", before);
    std::string why;
    const auto source = attribution::open_cpuacct(layout, {}, attribution::find_mounts(), why);
    ASSERT_TRUE(source) << why;
    fixture.cpuacct("", after);
    CpuInterval interval;
    ASSERT_TRUE(source->advance(interval, why)) << why;
    std::vector<std::int64_t> expected(4, 0);
    // The growth runs 0 to 6 over and over, which gives the packages 762, 771, 766 and 768 ns. As
    // the four sums differ, time put on the wrong package would show.
    for (int cpu = 0; cpu < 1024; ++cpu)
        expected[static_cast<std::size_t>(cpu / 256)] += cpu % 7;
    EXPECT_EQ(rows(interval).at(""), expected);
}

// Files kept open from one sample to the next are read again from their
// start, as many as allowed; the rest are opened at each sample, and a kept
// one whose read fails (its cgroup removed, perhaps made again under its
// name) is opened afresh.
TEST(CpuacctFiles, KeptFilesAreReadAgainAndOneThatFailsIsOpenedAfresh)
{
    const Fixture fixture;
    for (const char* path : {"", "a", "b"})
        fixture.cpuacct(path, {100, 100, 100, 100});
    int opens = 0;
    std::map<int, std::string> path_of_fd;
    std::string failing; // the cgroup whose kept file fails once
    auto calls = meter::platform::syscalls();
    // Opens of other files go through uncounted. The 21 is the length of the suffix compared, and
    // the path noted for each descriptor lets the read hook below tell whose file is being read.
    calls.open = [&](const char* path, int flags) {
        const int fd = meter::platform::open_layered(path, flags);
        const std::string text(path);
        if (fd >= 0 && text.size() > 21 && text.compare(text.size() - 21, 21, "/cpuacct.usage_percpu") == 0) {
            ++opens;
            path_of_fd[fd] = text;
        }
        return fd;
    };
    calls.pread = [&](int fd, void* buf, std::size_t count, off_t offset) -> ssize_t {
        const auto it = path_of_fd.find(fd);
        if (!failing.empty() && it != path_of_fd.end() &&
            it->second == std::string(kV1) + "/" + failing + "/cpuacct.usage_percpu") {
            // Cleared before failing, so only one read fails and the one after reopening succeeds.
            // ENODEV is what Linux answers for an open file whose cgroup was removed; EINTR would
            // not do, since read_numbers_from simply repeats the read on it.
            failing.clear();
            errno = ENODEV;
            return -1;
        }
        return ::pread(fd, buf, count, offset);
    };
    calls.close = [&](int fd) {
        // Descriptor numbers are used again by later opens, so a closed one must be dropped or
        // another file could be taken for the failing cgroup's.
        path_of_fd.erase(fd);
        return ::close(fd);
    };
    meter::platform::set_syscalls(std::move(calls));

    attribution::SourceOptions options;
    // One fewer than the three cgroups, so that both the kept and the reopened path are taken in
    // each sample.
    options.kept_files = 2;
    std::string why;
    const auto source = attribution::open_cpuacct(kTwoPackages, options, attribution::find_mounts(), why);
    ASSERT_TRUE(source) << why;
    EXPECT_EQ(opens, 3);

    // Writes the same count on all four CPUs and takes a sample. With two CPUs to a package, each
    // package's growth is twice the growth of the number passed in.
    const auto sample = [&](std::int64_t root, std::int64_t a, std::int64_t b) {
        fixture.cpuacct("", {root, root, root, root});
        fixture.cpuacct("a", {a, a, a, a});
        fixture.cpuacct("b", {b, b, b, b});
        CpuInterval interval;
        EXPECT_TRUE(source->advance(interval, why)) << why;
        return rows(interval);
    };
    std::map<std::string, std::vector<std::int64_t>> got = sample(400, 150, 200);
    EXPECT_EQ(opens, 4) << "only the root's, beyond the two kept, is opened again";
    EXPECT_EQ(got.at("a"), (std::vector<std::int64_t>{100, 100}));
    EXPECT_EQ(got.at("b"), (std::vector<std::int64_t>{200, 200}));
    // The root grew by 300 on each CPU, 600 for a package, less the 100 of a and the 200 of b.
    EXPECT_EQ(got.at(""), (std::vector<std::int64_t>{300, 300}));

    // The two kept are the first read, the children's (a parent is read
    // after its children): a's fails once.
    failing = "a";
    // The count of opens goes from 4 to 6. The figures checked below also show that the failed
    // read cost a nothing: it grew from 150 to 170, so 40 for a package, in the same interval.
    got = sample(500, 170, 230);
    EXPECT_TRUE(failing.empty()) << "a's kept file was read";
    EXPECT_EQ(opens, 6) << "a's opened afresh, and the one never kept";
    EXPECT_EQ(got.at("a"), (std::vector<std::int64_t>{40, 40}));
    EXPECT_EQ(got.at("b"), (std::vector<std::int64_t>{60, 60}));
    EXPECT_EQ(got.at(""), (std::vector<std::int64_t>{100, 100}));
    // The hooks refer to local variables of this test, so they are taken out before those go.
    meter::platform::reset();
}

// The numbers of a kernel file up to int64's last value, and nothing past
// it or beside digits and white space.
TEST(KernelNumbers, UpToTheLargestInt64AndNothingElse)
{
    struct Case {
        const char* text;
        bool read;
        std::vector<std::int64_t> numbers;
    };
    // The limit is tested before each digit is added. After 922337203685477580 a 7 still fits and
    // gives INT64_MAX, while an 8 is refused. The case without a final newline checks that a
    // number ended by the end of the file is still handed over.
    const Case cases[] = {
        {"1 22\t333\n", true, {1, 22, 333}},
        {"9223372036854775807\n", true, {INT64_MAX}},
        {"9223372036854775806 9223372036854775799", true, {INT64_MAX - 1, INT64_MAX - 8}},
        {"9223372036854775808\n", false, {}},
        {"9223372036854775810\n", false, {}},
        {"92233720368547758070\n", false, {}},
        {"12 -3\n", false, {}},
        {"12 3x\n", false, {}},
        {"", true, {}},
    };
    const Fixture fixture;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        fixture.write("/sys/fs/cgroup/numbers", c.text);
        std::vector<std::int64_t> got;
        const bool read = attribution::read_numbers("/sys/fs/cgroup/numbers", [&got](std::int64_t n) { got.push_back(n); });
        EXPECT_EQ(read, c.read);
        // Numbers are handed over as they are read, so "12 -3" has already delivered 12 by the
        // time it fails. What a failed read leaves in `got` is not to be relied on, and is not
        // compared.
        if (c.read) {
            EXPECT_EQ(got, c.numbers);
        }
    }
}

TEST(CpuacctFiles, PathsWithSpacesAndOtherBytesAreKept)
{
    const Fixture fixture;
    // The last two bytes are not valid UTF-8. Sources give paths byte for byte; escaping them is
    // left to label_path, so the row must be found under the very name written here.
    const std::string odd = "user.slice/my app \xff\xfe";
    fixture.cpuacct("", {10, 10, 10, 10});
    fixture.cpuacct("user.slice", {5, 0, 0, 0});
    fixture.cpuacct(odd, {5, 0, 0, 0});
    std::string why;
    const auto source = attribution::open_cpuacct(kTwoPackages, {}, attribution::find_mounts(), why);
    ASSERT_TRUE(source) << why;
    fixture.cpuacct("", {20, 10, 10, 10});
    fixture.cpuacct("user.slice", {15, 0, 0, 0});
    fixture.cpuacct(odd, {12, 0, 0, 0});
    CpuInterval interval;
    ASSERT_TRUE(source->advance(interval, why)) << why;
    EXPECT_EQ(rows(interval).at(odd), (std::vector<std::int64_t>{7, 0}));
    // user.slice grew by 10 on CPU 0, of which 7 are its child's.
    EXPECT_EQ(rows(interval).at("user.slice"), (std::vector<std::int64_t>{3, 0}));
}

TEST(CgroupSources, RefusedWithoutTheirHierarchy)
{
    const Fixture fixture;
    fixture.mounts("proc /proc proc rw 0 0\n");
    std::string why;
    EXPECT_FALSE(attribution::open_cpuacct(kTwoPackages, {}, attribution::find_mounts(), why));
    EXPECT_NE(why.find("cpuacct"), std::string::npos) << why;
    EXPECT_FALSE(attribution::open_cpu_stat(kTwoPackages, {}, attribution::find_mounts(), why));
    EXPECT_NE(why.find("cgroup2"), std::string::npos) << why;
    std::vector<attribution::Refusal> refused;
    EXPECT_FALSE(attribution::open_cpu_time(kTwoPackages, {}, refused));
    // With no cgroup2 mount, open_ebpf refuses before it tries to load anything, so this needs no
    // privileges. The refusals come in the order the sources are tried, which the three checks
    // below hold to.
    ASSERT_EQ(refused.size(), 3u);
    EXPECT_EQ(refused[0].method, "ebpf");
    EXPECT_EQ(refused[1].method, "cpuacct");
    EXPECT_EQ(refused[2].method, "cpu.stat");
    // Mounted, but the files are not there (another kind of tree).
    fixture.mounts(attribution_test::kHybridMounts);
    // The top directory is there without its usage file, so the mount is found and the refusal
    // must name the file instead of the hierarchy.
    fixture.mkdir(kV1, "");
    EXPECT_FALSE(attribution::open_cpuacct(kTwoPackages, {}, attribution::find_mounts(), why));
    EXPECT_NE(why.find("cpuacct.usage_percpu"), std::string::npos) << why;
}

TEST(CpuStatFiles, TotalsSpreadByEachPackagesBusyTime)
{
    const Fixture fixture;
    fixture.cpu_stat("", 1000);
    fixture.cpu_stat("system.slice", 400);
    fixture.cpu_stat("system.slice/a.service", 100);
    // Busy time by CPU: package 0 (CPUs 0, 1) gets three quarters of it.
    std::vector<std::int64_t> busy{0, 0, 0, 0};
    attribution::SourceOptions options;
    // Holds `busy` by reference, so changing the vector between opening and advance is what makes
    // the CPUs seem to have worked.
    options.busy = [&busy](std::vector<std::int64_t>& by_cpu) {
        by_cpu = busy;
        return true;
    };
    std::string why;
    const auto source = attribution::open_cpu_stat(kTwoPackages, options, attribution::find_mounts(), why);
    ASSERT_TRUE(source) << why;
    EXPECT_STREQ(source->method(), "cpu.stat");
    busy = {500, 250, 200, 50};
    fixture.cpu_stat("", 2000);        // +1000 us
    fixture.cpu_stat("system.slice", 600); // +200 us, of which a.service +100
    fixture.cpu_stat("system.slice/a.service", 200);
    CpuInterval interval;
    ASSERT_TRUE(source->advance(interval, why)) << why;
    // cpu.stat counts microseconds and rows are in nanoseconds. The root's own growth is 1000 -
    // 200 = 800 us, or 800000 ns; package 0 was busy for 750 of 1000, so it gets 600000.
    // system.slice keeps 200 - 100 = 100 us, split 75000 and 25000.
    const std::map<std::string, std::vector<std::int64_t>> expected{
        {"", {600000, 200000}},
        {"system.slice", {75000, 25000}},
        {"system.slice/a.service", {75000, 25000}},
    };
    EXPECT_EQ(rows(interval), expected);

    // No busy time known: by the packages' CPUs.
    options.busy = [](std::vector<std::int64_t>&) { return false; };
    // A new source with its own baseline, the counts written last: only the root's rise from 2000
    // to 2400 us is seen. Each package has two of the four CPUs, so each gets half of the 400000
    // ns.
    const auto blind = attribution::open_cpu_stat(kTwoPackages, options, attribution::find_mounts(), why);
    ASSERT_TRUE(blind) << why;
    fixture.cpu_stat("", 2400);
    ASSERT_TRUE(blind->advance(interval, why)) << why;
    EXPECT_EQ(rows(interval).at(""), (std::vector<std::int64_t>{200000, 200000}));
}

TEST(CpuStatFiles, OnePackageIsExact)
{
    const Fixture fixture;
    fixture.cpu_stat("", 5);
    fixture.cpu_stat("a", 3);
    // With a single package there is nothing to spread, so the figures are exact though no busy
    // function is given: the root's 10 us less the 4 us of a leave 6000 ns.
    const attribution::CpuLayout one{{0, 0}, 1};
    std::string why;
    const auto source = attribution::open_cpu_stat(one, {}, attribution::find_mounts(), why);
    ASSERT_TRUE(source) << why;
    fixture.cpu_stat("", 15);
    fixture.cpu_stat("a", 7);
    CpuInterval interval;
    ASSERT_TRUE(source->advance(interval, why)) << why;
    const std::map<std::string, std::vector<std::int64_t>> expected{{"", {6000}}, {"a", {4000}}};
    EXPECT_EQ(rows(interval), expected);
    // A line that is no number makes the cgroup unreadable.
    fixture.write(std::string(kV2) + "/a/cpu.stat", "usage_usec 12abc\n");
    ASSERT_TRUE(source->advance(interval, why)) << why;
    EXPECT_EQ(interval.unreadable, 1u);
    EXPECT_EQ(rows(interval).count("a"), 0u);
}

} // namespace
