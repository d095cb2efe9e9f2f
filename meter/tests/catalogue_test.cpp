// SPDX-License-Identifier: GPL-2.0-or-later
// The catalogue's answers about domains, as the readers and reports rely
// on them: each interface's name of a domain leads to the one row.
#include <string_view>

#include <gtest/gtest.h>

#include "meter/catalogue.h"
#include "meter/perf.h"

namespace {

// Checks the catalogue's lookups against literal tables of names. The first two tests go from
// report and zone names to a domain row and on to its perf event and registers, or to no row at
// all. The others pin the perf event order, the vendors' registers and the rule for Intel models
// without a name. The tests share no state, so they can run in any order.
TEST(Catalogue, EveryInterfaceNameOfADomainLeadsToItsRow)
{
    struct Names {
        std::string_view report;
        std::string_view zone;
        std::string_view perf_event;
        std::string_view intel;
        std::string_view amd; // empty: AMD has no counter of it
    };
    // A new domain needs a line here, with its name in each interface; the loop checks only what
    // is listed.
    const Names kCases[] = {
        {"package", "package-0", "energy-pkg", "MSR_PKG_ENERGY_STATUS", "PKG_ENERGY_STAT"},
        {"cores", "core", "energy-cores", "MSR_PP0_ENERGY_STATUS", "CORE_ENERGY_STAT"},
        {"gpu", "uncore", "energy-gpu", "MSR_PP1_ENERGY_STATUS", ""},
        {"dram", "dram", "energy-ram", "MSR_DRAM_ENERGY_STATUS", ""},
        {"psys", "psys", "energy-psys", "MSR_PLATFORM_ENERGY_COUNTER", ""},
    };
    for (const Names& c : kCases) {
        SCOPED_TRACE(c.report);
        const meter::Domain* row = meter::find_domain(c.report);
        // Stops the test here, because the checks below dereference row.
        ASSERT_NE(row, nullptr);
        // Compares addresses: both lookups have to give the same row, not merely an equal one.
        EXPECT_EQ(meter::zone_domain(c.zone), row);
        EXPECT_EQ(c.perf_event, row->perf_event);
        // perf_position has to index rapl_domain_names as well as perf_domain, or a reading would
        // appear under another domain's name.
        EXPECT_EQ(c.perf_event, meter::rapl_domain_names[row->perf_position].data());
        EXPECT_EQ(&meter::perf_domain(row->perf_position), row);
        EXPECT_EQ(c.intel, row->intel->name);
        // A domain without an AMD counter has a null amd pointer, matched here by the empty name
        // in the table.
        EXPECT_EQ(c.amd, row->amd != nullptr ? row->amd->name : "");
        EXPECT_EQ(meter::is_package(*row), c.report == "package");
        EXPECT_EQ(meter::platform_wide(*row), c.report == "psys");
    }
}

TEST(Catalogue, ZoneNamesTheCatalogueDoesNotKnowHaveNoRow)
{
    // Report names are not zone names, and matching minds case and trailing text: "Core" and
    // "dram0" find nothing, nor does "package" without its dash.
    for (const std::string_view zone : {"package", "cores", "gpu", "Core", "dram0", "mmio", ""})
        EXPECT_EQ(meter::zone_domain(zone), nullptr) << zone;
    // Every die of a package, and any text after the prefix, is the package's.
    for (const std::string_view zone : {"package-12", "package-1-die-3", "package-x"})
        EXPECT_TRUE(meter::is_package(*meter::zone_domain(zone))) << zone;
}

TEST(Catalogue, PerfEventsKeepWattprobesOrder)
{
    // wattprobe discovers and prints the events in this order.
    const std::string_view kOrder[] = {"energy-cores", "energy-gpu", "energy-pkg", "energy-ram", "energy-psys"};
    // Position i is the index the perf reader uses, so swapping two rows fails here even if every
    // name is still present.
    for (std::size_t i = 0; i < std::size(kOrder); ++i)
        EXPECT_EQ(kOrder[i], meter::perf_domain(i).perf_event) << i;
}

TEST(Catalogue, EachVendorHasItsUnitRegisterAndTheModelFallback)
{
    EXPECT_STREQ(meter::units_register(meter::Vendor::intel).name, "MSR_RAPL_POWER_UNIT");
    EXPECT_STREQ(meter::units_register(meter::Vendor::amd).name, "RAPL_PWR_UNIT");
    EXPECT_EQ(meter::msr_register("CORE_ENERGY_STAT").scope, meter::RegisterScope::core);
    EXPECT_EQ(meter::msr_register("PKG_ENERGY_STAT").scope, meter::RegisterScope::package);
    for (const meter::Register& reg : meter::kIntelRegisters)
        EXPECT_EQ(reg.vendor, meter::Vendor::intel) << reg.name;

    EXPECT_EQ(meter::vendor_of("GenuineIntel"), meter::Vendor::intel);
    EXPECT_EQ(meter::vendor_of("AuthenticAMD"), meter::Vendor::amd);
    // vendor_of wants the whole word, while names_vendor accepts a longer word that starts with
    // the vendor's name.
    EXPECT_EQ(meter::vendor_of("GenuineIntelX"), meter::Vendor::other);
    EXPECT_TRUE(meter::names_vendor("GenuineIntelX", meter::Vendor::intel));

    using meter::Vendor;
    // Family 6 models 1042 and 143 count as unnamed Intel processors with RAPL; 41, just below
    // Sandybridge's 42, does not.
    EXPECT_TRUE(meter::unnamed_intel_rapl(Vendor::intel, 6, 42 + 1000));
    EXPECT_TRUE(meter::unnamed_intel_rapl(Vendor::intel, 6, 143));
    EXPECT_FALSE(meter::unnamed_intel_rapl(Vendor::intel, 6, 41));
    EXPECT_FALSE(meter::unnamed_intel_rapl(Vendor::intel, 6, 60)) << "a named model is no fallback";
    EXPECT_FALSE(meter::unnamed_intel_rapl(Vendor::intel, 15, 143));
    EXPECT_FALSE(meter::unnamed_intel_rapl(Vendor::amd, 6, 143));
    // With no model number read, the fallback does not apply.
    EXPECT_FALSE(meter::unnamed_intel_rapl(Vendor::intel, 6, std::nullopt));
}

} // namespace
