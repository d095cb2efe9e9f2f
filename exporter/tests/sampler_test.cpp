// SPDX-License-Identifier: GPL-2.0-or-later
// The sampler's reads: an interval longer than the longest time between two
// reads of a counter is read in parts, and recorded whole at its end.
#include <atomic>
#include <chrono>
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

} // namespace
