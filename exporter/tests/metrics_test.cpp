// SPDX-License-Identifier: GPL-2.0-or-later
// The metrics the sampler keeps, from the steps a source gives: energy
// added, resets counted and not added, a domain down and back, the labels.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "exporter/tests/harness.h"
#include "exporter/metrics.h"
#include "meter/platform.h"
#include "tests/support/temp_dir.h"

namespace {

using exporter_test::series;
using exporter_test::value;
using namespace std::chrono_literals;

// The three helpers below cover what a channel's step can be: energy that was read, a counter that
// could not be read, or a reset. This one carries the energy with no error text and no reset flag.
run::StepEnergy joules(double j)
{
    return {j, {}, false};
}
run::StepEnergy unreadable()
{
    return {std::nullopt, "counter unreadable", false};
}
// Neither energy nor an error text: only the flag tells this from an unreadable counter, so a
// domain can stay up through a reset.
run::StepEnergy reset()
{
    return {std::nullopt, {}, true};
}

// In order: interface, vendor, family, model, version. For tests that do not look at the info
// series.
exporter::Identity identity()
{
    return {"powercap", "intel", "6", "142", "0.1.0"};
}

TEST(Metrics, StepsAddUpResetsAreCountedAndADownDomainKeepsItsEnergy)
{
    // Package 0 has two domains and package 1 repeats one of them, so a mix-up of either label
    // shows. This order is also that of each step and of the expected arrays.
    const std::vector<run::Channel> channels{{0, "package"}, {0, "cores"}, {1, "package"}};
    exporter::EnergyMetrics metrics(channels, identity(), 1s);
    struct Sample {
        run::Step step;
        // expected after it, by channel
        std::array<double, 3> energy;
        std::array<double, 3> resets;
        // Unlike energy and resets, which accumulate, this tells of the latest sample alone; a
        // reset leaves it at 1.
        std::array<double, 3> up;
    };
    // Package 0 goes 1.5, then a reset and two unreadable steps that add nothing, then 1.5 + 2.0 =
    // 3.5. Package 1 goes 2.0 + 1.0 = 3.0, holds through one unreadable step, then reaches 7.0 and
    // 7.5. The steps are multiples of 0.25, which a double holds exactly, so the sums can be
    // compared with EXPECT_EQ.
    const Sample samples[] = {
        {{joules(1.5), joules(0.5), joules(2.0)}, {1.5, 0.5, 2.0}, {0, 0, 0}, {1, 1, 1}},
        {{reset(), joules(0.25), joules(1.0)}, {1.5, 0.75, 3.0}, {1, 0, 0}, {1, 1, 1}},
        {{unreadable(), joules(0.25), unreadable()}, {1.5, 1.0, 3.0}, {1, 0, 0}, {0, 1, 0}},
        {{unreadable(), joules(0.25), joules(4.0)}, {1.5, 1.25, 7.0}, {1, 0, 0}, {0, 1, 1}},
        {{joules(2.0), reset(), joules(0.5)}, {3.5, 1.25, 7.5}, {1, 1, 0}, {1, 1, 1}},
    };
    int n = 0;
    for (const Sample& s : samples) {
        ++n;
        SCOPED_TRACE(n);
        // Duration and timestamp change with n, so a value left over from an earlier sample fails
        // the checks below.
        metrics.record(s.step, 0.001 * n, 1700000000.0 + n);
        const std::string text = metrics.text();
        for (std::size_t i = 0; i < channels.size(); ++i) {
            SCOPED_TRACE(channels[i].name() + std::to_string(channels[i].package));
            const int package = channels[i].package;
            const std::string domain = channels[i].name();
            // value() gives an optional, so a series missing from the text fails the comparison
            // instead of passing as 0.
            EXPECT_EQ(value(text, series("wattprobe_energy_joules_total", package, domain)), s.energy[i]) << text;
            EXPECT_EQ(value(text, series("wattprobe_energy_resets_total", package, domain)), s.resets[i]);
            EXPECT_EQ(value(text, series("wattprobe_domain_up", package, domain)), s.up[i]);
        }
        // Samples count even when some of their channels were unreadable or reset.
        EXPECT_EQ(value(text, "wattprobe_samples_total"), n);
        EXPECT_DOUBLE_EQ(*value(text, "wattprobe_sample_duration_seconds"), 0.001 * n);
        // The timestamp needs ten digits: printed with six, 1700000001 would come out as 1.7e+09
        // and fail.
        EXPECT_DOUBLE_EQ(*value(text, "wattprobe_last_sample_timestamp_seconds"), 1700000000.0 + n);
    }
}

TEST(Metrics, DiesAreLabelledOnlyWhereTheMachineHasThem)
{
    // Same package and same domain: the third field, the die, is all that keeps these two
    // channels' series apart.
    const std::vector<run::Channel> with_dies{{0, "package", 0}, {0, "package", 1}};
    exporter::EnergyMetrics dies(with_dies, identity(), 1s);
    dies.record({joules(1.0), joules(2.0)}, 0, 0);
    const std::string text = dies.text();
    for (const char* metric :
         {"wattprobe_energy_joules_total", "wattprobe_energy_resets_total", "wattprobe_domain_up"}) {
        // The labels are matched as one string, so their order counts too.
        EXPECT_NE(text.find(std::string(metric) + "{die=\"0\",domain=\"package\",package=\"0\"}"), std::string::npos)
            << text;
        EXPECT_NE(text.find(std::string(metric) + "{die=\"1\",domain=\"package\",package=\"0\"}"), std::string::npos);
    }
    // The second step's 2 J must land on die 1, neither swapped with die 0's nor summed to 3.
    EXPECT_EQ(value(text, "wattprobe_energy_joules_total{die=\"1\",domain=\"package\",package=\"0\"}"), 2.0);

    // A channel made without a die must have no die label at all, not an empty one. The text is
    // taken with no sample recorded.
    exporter::EnergyMetrics plain({{0, "package"}}, identity(), 1s);
    EXPECT_EQ(plain.text().find("die="), std::string::npos) << plain.text();
}

TEST(Metrics, InfoNamesTheInterfaceTheProcessorAndTheVersion)
{
    // These values differ from those of identity(), so a label filled from the wrong field is
    // noticed. The series itself is a constant 1; the facts are in its labels.
    exporter::EnergyMetrics metrics({{0, "package"}}, {"msr", "amd", "25", "1", "9.9.9"}, 1s);
    EXPECT_EQ(value(metrics.text(), "wattprobe_exporter_info{family=\"25\",interface=\"msr\",model=\"1\",vendor=\"amd\","
                                    "version=\"9.9.9\"}"),
              1.0)
        << metrics.text();
}

// The vendor label is the processor's as /proc/cpuinfo names it: intel and
// amd by their short names, any other maker by its vendor_id, "unknown"
// only where no vendor line was read.
TEST(Metrics, InfoVendorIsTheMakersVendorIdBeyondIntelAndAmd)
{
    // The least a Source can be: the interface label expected below is what name() returns, and
    // the other two methods have nothing to do.
    class Named final : public run::Source {
    public:
        const char* name() const override { return "powercap"; }
        void start() override {}
        void advance(run::Step&) override {}
    };
    struct Case {
        meter::Vendor vendor;
        const char* vendor_id;
        const char* label;
    };
    // Two makers share Vendor::other, so their label can only come from vendor_id, not from the
    // enum.
    const Case cases[] = {
        {meter::Vendor::intel, "GenuineIntel", "intel"},
        {meter::Vendor::amd, "AuthenticAMD", "amd"},
        {meter::Vendor::other, "HygonGenuine", "HygonGenuine"},
        {meter::Vendor::other, "CentaurHauls", "CentaurHauls"},
        {meter::Vendor::unknown, "", "unknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vendor_id);
        run::Machine machine;
        machine.cpu.vendor = c.vendor;
        // vendor_id is a fixed-size array: snprintf cuts to its size and ends it with a null.
        std::snprintf(machine.cpu.vendor_id.data(), machine.cpu.vendor_id.size(), "%s", c.vendor_id);
        machine.cpu.family = 24;
        machine.cpu.model = 1;
        const exporter::Identity identity = exporter::identify(machine, Named());
        EXPECT_EQ(identity.vendor, c.label);
        EXPECT_EQ(identity.interface, "powercap");
        EXPECT_EQ(identity.family, "24");
        EXPECT_EQ(identity.model, "1");
        const exporter::EnergyMetrics metrics({{0, "package"}}, identity, 1s);
        // The version is taken from the identity, so the test need not change with the program's
        // version.
        EXPECT_EQ(value(metrics.text(), std::string("wattprobe_exporter_info{family=\"24\",interface=\"powercap\","
                                                    "model=\"1\",vendor=\"") +
                                            c.label + "\",version=\"" + identity.version + "\"}"),
                  1.0)
            << metrics.text();
    }

    // The same from a machine's /proc/cpuinfo, as the exporter reads it.
    const test_kit::TempDir dir;
    std::filesystem::create_directories(dir / "proc");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the scan reads it.
    std::ofstream(dir / "proc/cpuinfo") << "processor\t: 0\nvendor_id\t: HygonGenuine\ncpu family\t: 24\n"
                                           "model\t\t: 1\nmodel name\t: Hygon C86 3185\n\n";
    meter::platform::reset();
    // The layers stay set beyond this call, so the reset after the scan keeps later tests in the
    // process from reading a directory that is gone by then.
    meter::platform::set_layers({dir.path()});
    const exporter::Identity scanned = exporter::identify(run::scan_machine(), Named());
    meter::platform::reset();
    EXPECT_EQ(scanned.vendor, "HygonGenuine");
    EXPECT_EQ(scanned.family, "24");
    EXPECT_EQ(scanned.model, "1");
}

// The interval in seconds, whatever it is: the stall alert scales with it.
TEST(Metrics, TheSampleIntervalIsExportedInSeconds)
{
    // 100 ms and 2500 ms are here because a conversion to whole seconds would give 0 and 2.
    const std::pair<std::chrono::milliseconds, double> cases[] = {
        {100ms, 0.1}, {1s, 1.0}, {2500ms, 2.5}, {300s, 300.0}, {3600s, 3600.0}};
    for (const auto& [interval, seconds] : cases) {
        SCOPED_TRACE(interval.count());
        // Nothing is recorded: the interval must be in the text before the first sample.
        const exporter::EnergyMetrics metrics({{0, "package"}}, identity(), interval);
        const std::string text = metrics.text();
        EXPECT_EQ(value(text, "wattprobe_sample_interval_seconds"), seconds) << text;
        EXPECT_NE(text.find("# TYPE wattprobe_sample_interval_seconds gauge\n"), std::string::npos) << text;
    }
}

} // namespace
