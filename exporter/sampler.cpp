// SPDX-License-Identifier: GPL-2.0-or-later
#include "exporter/sampler.h"

#include <algorithm>
#include <ctime>

#include "meter/platform.h"

namespace exporter {
namespace {

double wall_clock_s()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Reads every channel once; how long that took, in seconds.
double read(run::Source& source, run::Step& step)
{
    const std::int64_t began = meter::platform::monotonic_ns();
    source.advance(step);
    return static_cast<double>(meter::platform::monotonic_ns() - began) / 1e9;
}

} // namespace

void sample(run::Source& source, run::Step& step, EnergyMetrics& metrics, const SampleHook& hook)
{
    const double duration_s = read(source, step);
    metrics.record(step, duration_s, wall_clock_s());
    if (hook)
        hook(std::span(&step, 1));
}

Sampler::Sampler(run::Source& source, EnergyMetrics& metrics, std::chrono::milliseconds interval,
                 std::function<void()> after, SampleHook hook)
    : source_(source), metrics_(metrics), interval_(interval), after_(std::move(after)), hook_(std::move(hook)),
      thread_([this] { loop(); })
{
}

Sampler::~Sampler()
{
    {
        const std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void Sampler::loop()
{
    // The counters are read as often as wattprobe-run reads them at least:
    // a longer step could hide a wrap, or pass a reset for one. A longer
    // interval is read in equal parts and recorded whole at its end, so a
    // scrape still sees nothing finer than the interval.
    const std::int64_t interval_ns = std::chrono::nanoseconds(interval_).count();
    const std::int64_t parts = (interval_ns + run::kLongestSampleNs - 1) / run::kLongestSampleNs;
    const std::chrono::nanoseconds part(interval_ns / parts);
    // Reads keep to a fixed grid, so a slow read does not make the interval
    // drift; a read slower than a part skips to the next one due, and the
    // sample is recorded once its interval's end has passed.
    const auto start = std::chrono::steady_clock::now();
    std::int64_t slot = 1; // the read due next, at start + slot * part
    std::vector<run::Step> reads;
    std::unique_lock lock(mutex_);
    for (;;) {
        if (wake_.wait_until(lock, start + slot * part, [this] { return stop_; }))
            return;
        lock.unlock();
        const double duration_s = read(source_, reads.emplace_back());
        const std::int64_t passed = (std::chrono::steady_clock::now() - start) / part;
        const std::int64_t next = std::max(slot + 1, passed + 1);
        if ((next - 1) / parts != (slot - 1) / parts) {
            metrics_.record(reads, duration_s, wall_clock_s());
            if (hook_)
                hook_(reads);
            reads.clear();
            if (after_)
                after_();
        }
        slot = next;
        lock.lock();
    }
}

} // namespace exporter
