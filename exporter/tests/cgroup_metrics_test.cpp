// SPDX-License-Identifier: GPL-2.0-or-later
// The energy by cgroup from scripted CPU times and steps: each package's
// cgroups add up to its energy, steps without energy add none, series of a
// gone cgroup end, the limit's "other", escaped labels, and a source that
// cannot be read (the exporter goes on and says what is lost).
#include <cstdio>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>
#include <sstream>

#include "exporter/cgroup_metrics.h"
#include "exporter/tests/harness.h"
#include "tests/support/temp_dir.h"

namespace {

using attribution::CgroupTime;
using attribution::CpuInterval;
using exporter_test::value;

// Scripted intervals; a missing one is a failed read.
struct Script {
    // Taken from the front, one for each sample a test records. Running out counts as a failed
    // read too, so a test must queue as many intervals as it records samples.
    std::deque<std::optional<CpuInterval>> intervals;
};

// Stands in for the kernel's CPU times: advance() hands out the script's next interval, or fails
// with a reason.
class ScriptedSource final : public attribution::CpuTimeSource {
public:
    // Keeps a reference, not a copy, so a test can go on adding intervals after make() has handed
    // the source to the metrics.
    explicit ScriptedSource(Script& script) : script_(script) {}
    const char* method() const override { return "cpuacct"; }
    bool advance(CpuInterval& interval, std::string& why) override
    {
        // The empty check comes first because front() on an empty deque is undefined. A scripted
        // failure is then popped, so the next call gets the entry after it.
        if (script_.intervals.empty() || !script_.intervals.front()) {
            if (!script_.intervals.empty())
                script_.intervals.pop_front();
            // The test of unreadable CPU time looks for this exact text in the log.
            why = "/sys/fs/cgroup/cpuacct: No such file or directory";
            return false;
        }
        interval = *script_.intervals.front();
        script_.intervals.pop_front();
        return true;
    }

private:
    Script& script_;
};

// `ns` holds one CPU time per package, in the order of two_packages(): {300000000, 0} is 0.3 s on
// package 0 and none on package 1.
CgroupTime row(const std::string& path, std::vector<std::int64_t> ns, bool gone = false)
{
    CgroupTime r;
    r.path = path;
    r.ns = std::move(ns);
    r.gone = gone;
    return r;
}

run::Machine two_packages()
{
    run::Machine machine;
    machine.packages = {{0, {0, 1}}, {1, {2, 3}}};
    return machine;
}

// step() fills its readings in this order, so a change here needs the same change there. Package 1
// has no cores or dram channel.
const std::vector<run::Channel> kChannels{{0, "package"}, {0, "cores"}, {0, "dram"}, {1, "package"}};

// One reading per entry of kChannels, in J. A nullopt becomes a reading without energy that
// carries a reason; `reset` stays false, and a test that wants one sets it afterwards.
run::Step step(std::optional<double> p0, std::optional<double> c0, std::optional<double> d0, std::optional<double> p1)
{
    run::Step s;
    for (const auto& j : {p0, c0, d0, p1})
        s.push_back({j, j ? "" : "counter unreadable", false});
    return s;
}

// Labels are written in alphabetical order because that is how the serializer prints them,
// prometheus-cpp keeping labels in a sorted map.
std::string energy(const std::string& cgroup, int package, const char* domain)
{
    return "wattprobe_cgroup_energy_joules_total{cgroup=\"" + cgroup + "\",domain=\"" + domain + "\",package=\"" +
           std::to_string(package) + "\"}";
}
std::string cpu(const std::string& cgroup, int package)
{
    return "wattprobe_cgroup_cpu_seconds_total{cgroup=\"" + cgroup + "\",package=\"" + std::to_string(package) + "\"}";
}
std::string unattributed(int package, const char* domain)
{
    return "wattprobe_cgroup_unattributed_joules_total{domain=\"" + std::string(domain) + "\",package=\"" +
           std::to_string(package) + "\"}";
}

class CgroupEnergy : public ::testing::Test {
protected:
    // Each test calls this once, before it records; `max` is how many cgroups get series of their
    // own.
    exporter::CgroupMetrics& make(std::size_t max = 1000)
    {
        log_ = std::tmpfile();
        metrics_ = std::make_unique<exporter::CgroupMetrics>(*registry_, two_packages(), kChannels,
                                                             std::make_unique<ScriptedSource>(script_), max, log_);
        return *metrics_;
    }
    void TearDown() override
    {
        // The metrics were given log_ to write to, so they go before it is closed. log_ is still
        // null if a test never called make().
        metrics_.reset();
        if (log_ != nullptr)
            std::fclose(log_);
    }
    std::string text() const
    {
        std::ostringstream out;
        prometheus::TextSerializer().Serialize(out, registry_->Collect());
        return out.str();
    }
    std::string logged() const
    {
        // Rewinding flushes what was written and starts from the top. Reading through to the end
        // leaves the position there.
        std::rewind(log_);
        std::string said;
        // `c` is an int so that EOF stays distinct from a byte of 0xff.
        for (int c = 0; (c = std::fgetc(log_)) != EOF;)
            said += static_cast<char>(c);
        return said;
    }
    void record(const run::Step& s) { metrics_->record(std::span(&s, 1)); }
    // A cgroup without a series counts as 0 here, so a missing one shows up as a sum that is too
    // small.
    double sum_over(const std::string& text, const std::vector<std::string>& cgroups, int package, const char* domain)
    {
        double sum = 0.0;
        for (const std::string& cgroup : cgroups)
            sum += value(text, energy(cgroup, package, domain)).value_or(0.0);
        return sum;
    }

    std::shared_ptr<prometheus::Registry> registry_ = std::make_shared<prometheus::Registry>();
    // Declared before metrics_, whose source refers to it, so that it is destroyed after it.
    Script script_;
    std::FILE* log_ = nullptr;
    std::unique_ptr<exporter::CgroupMetrics> metrics_;
};

TEST_F(CgroupEnergy, EachPackageSplitByTimeOnItsCpusAddsUpExactly)
{
    make();
    // Package 0: 3 : 1 : 0 ("/" : a : b); package 1: b alone.
    script_.intervals.push_back(
        CpuInterval{{row("", {300000000, 0}), row("system.slice/a", {100000000, 0}), row("user.slice/b", {0, 7})}});
    // Thirds that do not come out even, and one cgroup on both packages.
    script_.intervals.push_back(CpuInterval{
        {row("", {1, 0}), row("system.slice/a", {1, 5}), row("user.slice/b", {1, 5})}});
    // On package 0 the times are 3 : 1 : 0, so its 8 J split into 6, 2 and 0, and the cores' 4 J
    // into 3, 1 and 0. Only b ran on package 1 and gets all 6 J, however short its 7 ns.
    record(step(8.0, 4.0, 2.0, 6.0));
    std::string t = text();
    EXPECT_EQ(value(t, energy("/", 0, "package")), 6.0) << t;
    EXPECT_EQ(value(t, energy("system.slice/a", 0, "package")), 2.0);
    EXPECT_EQ(value(t, energy("system.slice/a", 0, "cores")), 1.0);
    EXPECT_EQ(value(t, energy("user.slice/b", 0, "package")), 0.0);
    EXPECT_EQ(value(t, energy("user.slice/b", 1, "package")), 6.0);
    EXPECT_EQ(value(t, cpu("/", 0)), 0.3);
    EXPECT_EQ(value(t, cpu("system.slice/a", 0)), 0.1);
    EXPECT_FALSE(value(t, energy("/", 0, "dram"))) << "dram does not follow CPU time: it is not split";
    EXPECT_EQ(value(t, "wattprobe_cgroup_attribution_info{method=\"cpuacct\"}"), 1.0);

    // Package 0 splits three ways, 10.38 / 3 = 3.46 J each. On package 1 "/" did not run, so a and
    // b get 1.65 J each.
    record(step(10.38, 1.0, 2.0, 3.3));
    t = text();
    const std::vector<std::string> all{"/", "system.slice/a", "user.slice/b"};
    EXPECT_NEAR(sum_over(t, all, 0, "package"), 8.0 + 10.38, 1e-6);
    EXPECT_NEAR(sum_over(t, all, 0, "cores"), 4.0 + 1.0, 1e-6);
    EXPECT_NEAR(sum_over(t, all, 1, "package"), 6.0 + 3.3, 1e-6);
    EXPECT_NEAR(*value(t, energy("system.slice/a", 0, "package")), 2.0 + 10.38 / 3, 1e-9);
    EXPECT_EQ(value(t, unattributed(0, "package")), 0.0);
}

TEST_F(CgroupEnergy, StepsWithoutEnergyAddNone)
{
    make();
    // Equal times on both packages, so each cgroup gets half of whatever energy a step has.
    for (int i = 0; i < 3; ++i)
        script_.intervals.push_back(CpuInterval{{row("a", {5, 5}), row("b", {5, 5})}});
    record(step(2.0, 1.0, 1.0, 2.0));
    run::Step with_reset = step(std::nullopt, 1.0, 1.0, std::nullopt);
    with_reset[0].reset = true; // package 0 was reset; package 1 could not be read
    record(with_reset);
    std::string t = text();
    EXPECT_EQ(value(t, energy("a", 0, "package")), 1.0) << t;
    EXPECT_EQ(value(t, energy("a", 1, "package")), 1.0);
    EXPECT_EQ(value(t, energy("a", 0, "cores")), 1.0);
    EXPECT_EQ(value(t, unattributed(0, "package")), 0.0) << "no energy is no lost energy";
    // A sample read in parts: the energy of each part that has some.
    const std::vector<run::Step> parts{step(1.0, std::nullopt, 0.0, 1.0), step(3.0, 2.0, 0.0, std::nullopt)};
    // Both parts share the one interval left. For b, package 0 adds 0.5 + 1.5 J to the 1 J it had;
    // the cores have energy in the second part only, the package 1 channel in the first only.
    metrics_->record(parts);
    t = text();
    EXPECT_EQ(value(t, energy("b", 0, "package")), 1.0 + 2.0);
    EXPECT_EQ(value(t, energy("b", 0, "cores")), 0.5 + 0.5 + 1.0);
    EXPECT_EQ(value(t, energy("b", 1, "package")), 1.0 + 0.5);
}

TEST_F(CgroupEnergy, AGoneCgroupsSeriesEndAfterItsLastIntervalIsServed)
{
    make();
    script_.intervals.push_back(CpuInterval{{row("", {1, 1}), row("a", {1, 1})}});
    // The row marked gone still carries time, so a gets half of this step's 2 J as well: 1 + 1 =
    // 2.
    script_.intervals.push_back(CpuInterval{{row("", {1, 1}), row("a", {1, 1}, true)}}); // its last
    script_.intervals.push_back(CpuInterval{{row("", {1, 1})}});
    record(step(2.0, 2.0, 0.0, 2.0));
    record(step(2.0, 2.0, 0.0, 2.0));
    std::string t = text();
    EXPECT_EQ(value(t, energy("a", 0, "package")), 2.0) << "its last interval is counted and served";
    // The interval no longer has a, so its series end here and "/" takes the whole 2 J.
    record(step(2.0, 2.0, 0.0, 2.0));
    t = text();
    EXPECT_FALSE(value(t, energy("a", 0, "package"))) << t;
    EXPECT_FALSE(value(t, cpu("a", 1))) << t;
    EXPECT_EQ(value(t, energy("/", 0, "package")), 1.0 + 1.0 + 2.0);
    // A cgroup that is simply no longer read (the file sources) ends the same way.
    script_.intervals.push_back(CpuInterval{{row("b", {1, 1})}});
    // "/" is missing from this interval without having been marked gone. Its series outlast this
    // sample and end at the next, one sample later than those of a marked cgroup.
    record(step(2.0, 2.0, 0.0, 2.0));
    t = text();
    EXPECT_TRUE(value(t, energy("/", 0, "package"))) << "still served the sample after its last";
    script_.intervals.push_back(CpuInterval{{row("b", {1, 1})}});
    record(step(2.0, 2.0, 0.0, 2.0));
    EXPECT_FALSE(value(text(), energy("/", 0, "package")));
}

TEST_F(CgroupEnergy, PastTheLimitCgroupsAreOther)
{
    // With room for two, a and b keep their own series, while c and d are summed as "other".
    make(2);
    CpuInterval many{{row("a", {1, 0}), row("b", {1, 0}), row("c", {1, 0}), row("d", {1, 0})}};
    CgroupTime unplaced = row("", {0, 4});
    // The flag decides, not the path: an empty path would otherwise be "/". This row is not among
    // the two cgroups counted as "other" below.
    unplaced.other = true;
    many.cgroups.push_back(unplaced);
    many.unplaced = 9;
    script_.intervals.push_back(many);
    record(step(4.0, 0.0, 0.0, 1.0));
    const std::string t = text();
    EXPECT_EQ(value(t, energy("a", 0, "package")), 1.0) << t;
    EXPECT_EQ(value(t, energy("b", 0, "package")), 1.0);
    EXPECT_EQ(value(t, energy("other", 0, "package")), 2.0);
    EXPECT_EQ(value(t, energy("other", 1, "package")), 1.0) << "time the eBPF map had no room for";
    EXPECT_FALSE(value(t, energy("c", 0, "package")));
    EXPECT_EQ(value(t, "wattprobe_cgroup_other_cgroups"), 2.0);
    EXPECT_EQ(value(t, "wattprobe_cgroup_unplaced_switches_total"), 9.0);
}

TEST_F(CgroupEnergy, PathsWithSpacesAndOtherBytesAreEscaped)
{
    make();
    // \xff is not valid UTF-8, so the label must carry it as the four characters \xff instead of
    // the raw byte.
    script_.intervals.push_back(CpuInterval{{row("user.slice/my \"app\" \xff", {1, 1})}});
    record(step(1.0, 0.0, 0.0, 1.0));
    const std::string t = text();
    // The serializer escapes the quotes and the backslash that \xNN brings.
    EXPECT_NE(t.find("cgroup=\"user.slice/my \\\"app\\\" \\\\xff\""), std::string::npos) << t;
}

TEST_F(CgroupEnergy, UnreadableCpuTimeKeepsServingAndSaysWhatIsLost)
{
    make();
    script_.intervals.push_back(CpuInterval{{row("a", {1, 1})}});
    // The second and third samples fail to read, and their energy goes to the unattributed
    // counters: 2 + 4 J for package 0, 1 + 1 J for its cores.
    script_.intervals.push_back(std::nullopt);
    script_.intervals.push_back(std::nullopt);
    script_.intervals.push_back(CpuInterval{{row("a", {1, 1})}});
    script_.intervals.push_back(CpuInterval{{row("a", {0, 0})}});
    record(step(1.0, 1.0, 0.0, 1.0));
    record(step(2.0, 1.0, 0.0, 1.0));
    record(step(4.0, 1.0, 0.0, 1.0));
    std::string t = text();
    EXPECT_EQ(value(t, "wattprobe_cgroup_up"), 0.0);
    EXPECT_EQ(value(t, unattributed(0, "package")), 6.0) << t;
    EXPECT_EQ(value(t, unattributed(0, "cores")), 2.0);
    EXPECT_EQ(value(t, energy("a", 0, "package")), 1.0) << "the series stay as they were";
    record(step(1.0, 1.0, 0.0, 1.0));
    t = text();
    EXPECT_EQ(value(t, "wattprobe_cgroup_up"), 1.0);
    // Only the new step's 1 J is added; the 6 J lost meanwhile are not handed out later.
    EXPECT_EQ(value(t, energy("a", 0, "package")), 2.0);
    // Nothing ran on a package: nobody's energy, counted as lost too.
    record(step(1.0, 1.0, 0.0, 1.0));
    t = text();
    EXPECT_EQ(value(t, unattributed(0, "package")), 7.0);
    EXPECT_EQ(value(t, energy("a", 0, "package")), 2.0);
    const std::string said = logged();
    EXPECT_NE(said.find("cannot read the CPU time by cgroup (/sys/fs/cgroup/cpuacct: No such file or directory)"),
              std::string::npos)
        << said;
    // The first and last match are at the same place only if there is just one; the check above
    // rules out none at all.
    EXPECT_EQ(said.find("cannot read"), said.rfind("cannot read")) << "said once, not at every sample: " << said;
    EXPECT_NE(said.find("read again"), std::string::npos) << said;
}

} // namespace
