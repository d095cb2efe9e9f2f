// SPDX-License-Identifier: GPL-2.0-or-later
// The model capability table, row by row.
#include <map>

#include <gtest/gtest.h>

#include "meter/wattprobe/msr.h"

namespace {

using meter::ModelCaps;
using wattprobe::model_caps;

// pp0, pp1, dram, psys, fixed DRAM unit, perf status.
const std::map<int, ModelCaps> kExpected{
    {42, {true, true, false, false, false, false}},   {45, {true, false, true, false, false, true}},
    {58, {true, true, false, false, false, false}},   {62, {true, false, true, false, false, true}},
    {60, {true, true, true, false, false, false}},    {69, {true, true, true, false, false, false}},
    {70, {true, true, true, false, false, false}},    {63, {true, false, true, false, true, false}},
    {61, {true, true, true, false, false, false}},    {71, {true, true, true, false, false, false}},
    {79, {true, false, true, false, true, false}},    {78, {true, true, true, true, false, false}},
    {94, {true, true, true, true, false, false}},     {85, {true, false, true, false, true, false}},
    {142, {true, true, true, true, false, false}},    {158, {true, true, true, true, false, false}},
    {87, {false, false, true, false, true, false}},   {133, {false, false, true, false, true, false}},
    {92, {true, true, true, false, false, false}},    {95, {true, true, true, false, false, false}},
    {122, {true, true, true, false, false, false}},
};

// Compares flag by flag with non-fatal checks, so one bad row reports each flag that differs,
// together with its model number.
void expect_caps(int model, const ModelCaps& want)
{
    const ModelCaps got = model_caps(model);
    EXPECT_EQ(got.has_pp0_plane, want.has_pp0_plane) << "model " << model;
    EXPECT_EQ(got.has_pp1_plane, want.has_pp1_plane) << "model " << model;
    EXPECT_EQ(got.has_dram_domain, want.has_dram_domain) << "model " << model;
    EXPECT_EQ(got.has_psys_domain, want.has_psys_domain) << "model " << model;
    EXPECT_EQ(got.fixed_dram_unit, want.fixed_dram_unit) << "model " << model;
    EXPECT_EQ(got.has_perf_status, want.has_perf_status) << "model " << model;
}

TEST(ModelCaps, EveryModelAgreesWithTheTable)
{
    // Well beyond the 42..158 range, and the "not identified" model.
    for (int model = -1; model <= 300; ++model) {
        // A model without a row must have no capabilities, so the loop also catches models that
        // model_caps knows and the table does not. Model 45 is found and wants pp0, dram and perf
        // status; 43 is not found and wants an empty ModelCaps.
        const auto row = kExpected.find(model);
        expect_caps(model, row == kExpected.end() ? ModelCaps{} : row->second);
    }
}

TEST(ModelCaps, NoneForUnlistedModelsAndOnlyFixedUnitDramOnKnightsLanding)
{
    expect_caps(106, ModelCaps{}); // not listed
    const ModelCaps knl = model_caps(87);
    EXPECT_TRUE(knl.has_dram_domain && knl.fixed_dram_unit);
    EXPECT_FALSE(knl.has_pp0_plane || knl.has_pp1_plane);
    // 41 and 159 lie just outside the lowest and highest listed models, 42 and 158. The int
    // extremes must also get an empty answer; the smallest is written as a subtraction because
    // 2147483648 does not fit an int.
    for (const int model : {-1, 0, 41, 159, 2147483647, -2147483647 - 1})
        expect_caps(model, ModelCaps{});
}

TEST(ModelCaps, PerfStatusOnlyOnSandybridgeEpAndIvybridgeEp)
{
    // Checked against two literal model numbers instead of kExpected, so a wrong perf status flag
    // entered both there and in model_caps still fails here. A new model with this flag needs a
    // change in this condition too.
    for (int model = 0; model <= 255; ++model)
        EXPECT_EQ(model_caps(model).has_perf_status, model == 45 || model == 62) << "model " << model;
}

} // namespace
