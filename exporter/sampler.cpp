// SPDX-License-Identifier: GPL-2.0-or-later
#include "exporter/sampler.h"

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

} // namespace

void sample(run::Source& source, run::Step& step, EnergyMetrics& metrics)
{
    const std::int64_t began = meter::platform::monotonic_ns();
    source.advance(step);
    const std::int64_t ended = meter::platform::monotonic_ns();
    metrics.record(step, static_cast<double>(ended - began) / 1e9, wall_clock_s());
}

Sampler::Sampler(run::Source& source, EnergyMetrics& metrics, std::chrono::milliseconds interval,
                 std::function<void()> after)
    : source_(source), metrics_(metrics), interval_(interval), after_(std::move(after)), thread_([this] { loop(); })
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
    run::Step step;
    // Samples keep to a fixed grid, so a slow read does not make the
    // interval drift; a read slower than a whole interval skips to the next.
    auto due = std::chrono::steady_clock::now() + interval_;
    std::unique_lock lock(mutex_);
    for (;;) {
        if (wake_.wait_until(lock, due, [this] { return stop_; }))
            return;
        lock.unlock();
        sample(source_, step, metrics_);
        if (after_)
            after_();
        const auto now = std::chrono::steady_clock::now();
        due += interval_;
        while (due <= now)
            due += interval_;
        lock.lock();
    }
}

} // namespace exporter
