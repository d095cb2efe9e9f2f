// SPDX-License-Identifier: GPL-2.0-or-later
#include "exporter/metrics.h"

#include <sstream>

#include <prometheus/text_serializer.h>

#include "common/version.h"
#include "meter/processor.h"

namespace exporter {
namespace {

// Registers the exporter's metric families once, then keeps raw pointers to their series so that
// recording a sample does no label lookup. The constructor builds one entry in channels_ for each
// channel, in the order given, and record matches a step's entries to them by index alone, so
// steps must list the channels in that same order. The pointers lead into the registry that
// registry_ keeps alive. text serializes whatever that registry holds at the moment, while
// identify supplies the label values of the info metric.
const char* vendor_name(const meter::Processor& cpu)
{
    switch (cpu.vendor) {
    case meter::Processor::Vendor::intel:
        return "intel";
    case meter::Processor::Vendor::amd:
        return "amd";
    case meter::Processor::Vendor::other:
        // The pointer leads into `cpu` and is read as a C string, so it must be copied while the
        // processor still exists; identify does so by building a std::string from it.
        return cpu.vendor_id.data();
    case meter::Processor::Vendor::unknown:
        break;
    }
    return "unknown";
}

std::string number(const std::optional<int>& value)
{
    // An absent number becomes an empty label value, which Prometheus treats like a missing label.
    return value ? std::to_string(*value) : std::string();
}

// Where a machine has dies, every series of a channel names its die, so that
// two dies of one package are two series.
prometheus::Labels channel_labels(const run::Channel& channel)
{
    prometheus::Labels labels{{"package", std::to_string(channel.package)}, {"domain", channel.name()}};
    // A negative die means the channel names none: the label is left out instead of being exported
    // as die="-1".
    if (channel.die >= 0)
        labels.emplace("die", std::to_string(channel.die));
    return labels;
}

} // namespace

Identity identify(const run::Machine& machine, const run::Source& source)
{
    // The values follow the member order of Identity. All five are strings, so swapping two would
    // still compile and only mislabel the info metric.
    return {source.name(), vendor_name(machine.cpu), number(machine.cpu.family), number(machine.cpu.model),
            common::version()};
}

EnergyMetrics::EnergyMetrics(const std::vector<run::Channel>& channels, const Identity& identity,
                             std::chrono::milliseconds interval)
    : registry_(std::make_shared<prometheus::Registry>())
{
    using prometheus::BuildCounter;
    using prometheus::BuildGauge;
    auto& energy = BuildCounter()
                       .Name("wattprobe_energy_joules_total")
                       .Help("Energy used since the exporter started, wraps of the hardware counter included.")
                       .Register(*registry_);
    auto& resets = BuildCounter()
                       .Name("wattprobe_energy_resets_total")
                       .Help("Counter resets seen (suspend and resume); the energy of those samples is not counted.")
                       .Register(*registry_);
    auto& up = BuildGauge()
                   .Name("wattprobe_domain_up")
                   .Help("1 when the last sample read the domain's counter, 0 when it could not.")
                   .Register(*registry_);
    // Adding the series here makes them visible at 0 before any sample, so `up` reads 0 until the
    // first record.
    for (const run::Channel& channel : channels) {
        const prometheus::Labels labels = channel_labels(channel);
        channels_.push_back({&energy.Add(labels), &resets.Add(labels), &up.Add(labels)});
    }
    BuildGauge()
        .Name("wattprobe_exporter_info")
        .Help("The interface the counters are read through, the processor and the exporter's version.")
        .Register(*registry_)
        .Add({{"interface", identity.interface},
              {"vendor", identity.vendor},
              {"family", identity.family},
              {"model", identity.model},
              {"version", identity.version}})
        .Set(1);
    BuildGauge()
        .Name("wattprobe_sample_interval_seconds")
        .Help("How often every counter is sampled (--interval).")
        .Register(*registry_)
        .Add({})
        .Set(std::chrono::duration<double>(interval).count());
    samples_ = &BuildCounter()
                    .Name("wattprobe_samples_total")
                    .Help("Samples of every counter taken.")
                    .Register(*registry_)
                    .Add({});
    duration_ = &BuildGauge()
                     .Name("wattprobe_sample_duration_seconds")
                     .Help("How long the last sample took to read every counter.")
                     .Register(*registry_)
                     .Add({});
    timestamp_ = &BuildGauge()
                      .Name("wattprobe_last_sample_timestamp_seconds")
                      .Help("When the last sample was taken, in seconds since the Unix epoch.")
                      .Register(*registry_)
                      .Add({});
}

void EnergyMetrics::record(const run::Step& step, double duration_s, double timestamp_s)
{
    record(std::span(&step, 1), duration_s, timestamp_s);
}

void EnergyMetrics::record(std::span<const run::Step> parts, double duration_s, double timestamp_s)
{
    for (const run::Step& step : parts) {
        // Bounded by both sizes: a channel beyond the end of a short step keeps its energy, resets
        // and up values unchanged.
        for (std::size_t i = 0; i < step.size() && i < channels_.size(); ++i) {
            const run::StepEnergy& energy = step[i];
            if (energy.reset)
                channels_[i].resets->Increment();
            else if (energy.joules)
                channels_[i].energy->Increment(*energy.joules);
            // A reset was read all the same: only a step with neither is down.
            channels_[i].up->Set(energy.reset || energy.joules ? 1 : 0);
        }
    }
    // Counted once per call, not per part: two parts of 5 J and 3 J add 8 J but one sample.
    samples_->Increment();
    duration_->Set(duration_s);
    timestamp_->Set(timestamp_s);
}

std::string EnergyMetrics::text() const
{
    // A scrape during record can find some channels already advanced and others not, since each
    // metric is atomic only by itself.
    std::ostringstream out;
    prometheus::TextSerializer().Serialize(out, registry_->Collect());
    return out.str();
}

} // namespace exporter
