// SPDX-License-Identifier: GPL-2.0-or-later
// The exporter's metrics: one registry whose counters and gauges the
// sampler sets and every scrape (or the text file) reads. prometheus-cpp's
// metrics are atomic, so a scrape never waits for a sample nor sees a torn
// value.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include "run/sources.h"

namespace exporter {

// What the info metric says of the machine and the build.
struct Identity {
    std::string interface;
    std::string vendor;
    std::string family;
    std::string model;
    std::string version;
};
Identity identify(const run::Machine& machine, const run::Source& source);

class EnergyMetrics {
public:
    // `interval` is the sampler's, exported so that a staleness alert can
    // tell a stalled sampler from a long interval.
    EnergyMetrics(const std::vector<run::Channel>& channels, const Identity& identity,
                  std::chrono::milliseconds interval);

    // One sample: each channel's energy since the one before. A reset adds
    // nothing and is counted; a channel without energy is down, and its
    // energy stays as it was until it can be read again.
    void record(const run::Step& step, double duration_s, double timestamp_s);
    // One sample read in several parts, oldest first: their energy and
    // resets add up, and the last part says whether a channel is up.
    void record(std::span<const run::Step> parts, double duration_s, double timestamp_s);

    const std::shared_ptr<prometheus::Registry>& registry() const { return registry_; }
    // The exposition text, as a scrape gets it.
    std::string text() const;

private:
    struct ChannelMetrics {
        prometheus::Counter* energy;
        prometheus::Counter* resets;
        prometheus::Gauge* up;
    };
    std::shared_ptr<prometheus::Registry> registry_;
    std::vector<ChannelMetrics> channels_;
    prometheus::Counter* samples_;
    prometheus::Gauge* duration_;
    prometheus::Gauge* timestamp_;
};

} // namespace exporter
