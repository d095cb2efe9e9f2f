// SPDX-License-Identifier: GPL-2.0-or-later
// The background sampler: every interval it reads every channel through the
// source (an interval longer than a counter may go unread in parts) and
// records the energy in the metrics. Scrapes read the metrics only, so
// however often anyone scrapes, the kernel is read on the sampler's own
// schedule.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <span>
#include <thread>

#include "exporter/metrics.h"
#include "run/sources.h"

namespace exporter {

// Runs on the sampler's thread with each sample's parts (oldest first),
// after the energy metrics have them: the energy by cgroup is split there.
using SampleHook = std::function<void(std::span<const run::Step> parts)>;

// One sample now: advances the source and records it, with how long the
// reading took and when it was taken.
void sample(run::Source& source, run::Step& step, EnergyMetrics& metrics, const SampleHook& hook = {});

class Sampler {
public:
    // After each sample, `after` runs on the sampler's thread (the text
    // file is written there).
    Sampler(run::Source& source, EnergyMetrics& metrics, std::chrono::milliseconds interval,
            std::function<void()> after = {}, SampleHook hook = {});
    Sampler(const Sampler&) = delete;
    Sampler& operator=(const Sampler&) = delete;
    // Stops the thread and waits for it.
    ~Sampler();

private:
    void loop();

    run::Source& source_;
    EnergyMetrics& metrics_;
    const std::chrono::milliseconds interval_;
    const std::function<void()> after_;
    const SampleHook hook_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

} // namespace exporter
