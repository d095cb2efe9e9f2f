// SPDX-License-Identifier: GPL-2.0-or-later
// The sampler's reads: an interval longer than the longest time between two
// reads of a counter is read in parts, and recorded whole at its end.
#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "exporter/metrics.h"
#include "exporter/sampler.h"
#include "exporter/tests/harness.h"

namespace {

using exporter_test::series;
using exporter_test::value;
using namespace std::chrono_literals;

// One package whose every read gives 1 J; counts its reads.
class CountingSource : public run::Source {
public:
    CountingSource() { channels_ = {{0, "package"}}; }
    const char* name() const override { return "counting"; }
    void start() override {}
    void advance(run::Step& step) override
    {
        step.assign(1, {1.0, {}, false});
        ++reads;
    }
    std::atomic<int> reads{0};
};

TEST(Sampler, AnIntervalLongerThanASampleMayBeIsReadInPartsAndRecordedWhole)
{
    CountingSource source;
    exporter::EnergyMetrics metrics(source.channels(), {"counting", "intel", "6", "142", "0.1.0"}, 2500ms);
    std::optional<double> samples;
    int reads_at_first = 0;
    {
        // 2.5 s: three reads of 833 ms, then one sample.
        const exporter::Sampler sampler(source, metrics, 2500ms);
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        while (!(samples = value(metrics.text(), "wattprobe_samples_total")).value_or(0) &&
               std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(5ms);
        reads_at_first = source.reads;
    }
    ASSERT_EQ(samples, 1.0) << metrics.text();
    EXPECT_EQ(reads_at_first, 3) << "reads before the first sample";
    EXPECT_EQ(value(metrics.text(), series("wattprobe_energy_joules_total", 0, "package")),
              static_cast<double>(3 * (source.reads / 3))) << "whole intervals only";
}

// The stamp of a sample is when it was taken, in seconds since the epoch:
// a staleness alert compares it with the time of the scrape. Taken first on
// its own, then by the sampler.
TEST(Sampler, ASamplesStampIsTheClocksTimeInSeconds)
{
    CountingSource source;
    exporter::EnergyMetrics metrics(source.channels(), {"counting", "intel", "6", "142", "0.1.0"}, 1s);
    const auto stamp = [&metrics] { return value(metrics.text(), "wattprobe_last_sample_timestamp_seconds"); };
    const auto now_s = [] {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
    run::Step step;
    const double before = now_s();
    exporter::sample(source, step, metrics);
    ASSERT_TRUE(stamp().has_value()) << metrics.text();
    EXPECT_GE(*stamp(), before - 1.0);
    EXPECT_LE(*stamp(), now_s() + 1.0);

    std::optional<double> samples;
    {
        const exporter::Sampler sampler(source, metrics, 20ms);
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        while ((samples = value(metrics.text(), "wattprobe_samples_total")).value_or(0) < 3 &&
               std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(5ms);
    }
    ASSERT_GE(samples.value_or(0), 3.0) << metrics.text();
    EXPECT_GE(*stamp(), before - 1.0);
    EXPECT_LE(*stamp(), now_s() + 1.0);
}

// One package whose `slow`-th read takes `slow_for`; notes when each read
// began and ended.
class SlowReadSource : public run::Source {
public:
    using Clock = std::chrono::steady_clock;
    SlowReadSource(std::size_t slow, Clock::duration slow_for) : slow_(slow), slow_for_(slow_for)
    {
        channels_ = {{0, "package"}};
    }
    const char* name() const override { return "slow"; }
    void start() override {}
    void advance(run::Step& step) override
    {
        const std::lock_guard lock(mutex_);
        began_.push_back(Clock::now());
        if (began_.size() == slow_)
            std::this_thread::sleep_for(slow_for_);
        step.assign(1, {1.0, {}, false});
        ended_.push_back(Clock::now());
    }
    std::size_t reads() const
    {
        const std::lock_guard lock(mutex_);
        return ended_.size();
    }
    Clock::time_point began(std::size_t i) const
    {
        const std::lock_guard lock(mutex_);
        return began_.at(i);
    }

private:
    const std::size_t slow_;
    const Clock::duration slow_for_;
    mutable std::mutex mutex_;
    std::vector<Clock::time_point> began_;
    std::vector<Clock::time_point> ended_;
};

// A read slower than the interval does not shift the reads after it: the
// next one waits for the next time on the grid of start + k * interval
// (the one the slow read passed is skipped), not starting at once where the
// slow one ended. Reads are due at 200 ms, 400 ms, ...; the second one takes
// 300 ms, so it ends past 600 ms and the third is due at 800 ms. A wait
// never ends before its time, so the bound holds however loaded the machine.
TEST(Sampler, AReadSlowerThanTheIntervalKeepsTheNextOnTheGrid)
{
    constexpr auto kInterval = 200ms;
    SlowReadSource source(2, kInterval * 3 / 2);
    exporter::EnergyMetrics metrics(source.channels(), {"slow", "intel", "6", "142", "0.1.0"}, 1s);
    const auto before = SlowReadSource::Clock::now();
    {
        const exporter::Sampler sampler(source, metrics, kInterval);
        const auto give_up = SlowReadSource::Clock::now() + 10s;
        while (source.reads() < 3 && SlowReadSource::Clock::now() < give_up)
            std::this_thread::sleep_for(5ms);
    }
    ASSERT_GE(source.reads(), 3u);
    EXPECT_GE(source.began(0) - before, kInterval);
    EXPECT_GE(source.began(1) - before, 2 * kInterval);
    EXPECT_GE(source.began(2) - before, 4 * kInterval)
        << "the read after the slow one began "
        << std::chrono::duration_cast<std::chrono::milliseconds>(source.began(2) - before).count()
        << " ms after the start, off the grid";
}

} // namespace
