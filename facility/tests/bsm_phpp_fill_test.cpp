/*
 * Checks the helpers that turn path-history and path-prediction measurements into coded integers,
 * at the edges of their ranges, just past them and with NaN.
 */
#include "bsm_phpp_fill.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(PathHistoryUnits, OffsetForms)
{
    // Both offsets must fit the signed range of a form, so the larger one decides: {2500, 1999}
    // takes form 2 although 1999 alone fits form 1. Form 1 covers -2048..2047, form 6 ends at
    // -8388608..8388607, and 0 means that no form fits.
    struct {
        double dlat, dlon;
        int form;
    } cases[] = {
        {1000, -1000, 1},    {2047, -2048, 1},        {2048, 0, 2},           {2500, 1999, 2},
        {-8193, 0, 3},       {32767, -32768, 3},      {0, 131071, 4},         {-131072, 131072, 5},
        {2097151, 0, 5},     {0, -8388608, 6},        {8388607, 8388607, 6},  {8388608, 0, 0},
        {0, -8388609, 0},    {NAN, 0, 0},
    };
    for (auto c : cases)
        EXPECT_EQ(ph_offset_choice(c.dlat, c.dlon), c.form) << c.dlat << " " << c.dlon;
    // 0.00025 deg of latitude with under 0.0002 deg of longitude, and 0.0001 deg in both
    EXPECT_EQ(ph_offset_choice((31.00025 - 31.0) / 1e-07, (121.00019 - 121.0) / 1e-07), 2);
    EXPECT_EQ(ph_offset_choice((31.0001 - 31.0) / 1e-07, (121.0001 - 121.0) / 1e-07), 1);
}

TEST(PathHistoryUnits, Elevation)
{
    for (double d : {0.0, -2048.0, 2047.0, -409.6, 2125315840.0})
        EXPECT_EQ(ph_elevation_ok(d), 1) << d;
    for (double d : {-2048.5, 2047.5, 5000.0, (double)NAN})
        EXPECT_EQ(ph_elevation_ok(d), 0) << d;
}

TEST(PathHistoryUnits, TimeOffset)
{
    // The difference is divided by 10 and cut off, so 59 gives 5. Equal times still give 1, and
    // long differences stop at 65534.
    EXPECT_EQ(ph_time_offset(5000, 5000), 1);
    EXPECT_EQ(ph_time_offset(5050, 5000), 5);
    EXPECT_EQ(ph_time_offset(5059, 5000), 5);
    EXPECT_EQ(ph_time_offset(700000 + 5000, 5000), 65534);
    EXPECT_EQ(ph_time_offset(655340 + 5000, 5000), 65534);
    EXPECT_EQ(ph_time_offset(655339 + 5000, 5000), 65533);
    EXPECT_EQ(ph_time_offset(5000, 5100), 65534); // a point from the future
    EXPECT_EQ(ph_time_offset(21253158230ull + 7, 7), 65535);
}

TEST(PathHistoryUnits, CoarseHeading)
{
    // Steps of 1.5 degrees, cut off and not rounded: 358.49 / 1.5 = 238.99 gives 238.
    struct {
        double h;
        long v;
    } cases[] = {{3.0, 2},     {359.0, 239}, {360.0, 240}, {-5.0, 0},  {0.0, 0},   {1.49, 0},
                 {358.5, 239}, {240.0, 160}, {2125315840.0, 240}, {NAN, 0}, {358.49, 238}};
    for (auto c : cases)
        EXPECT_EQ(ph_coarse_heading(c.h), c.v) << c.h;
}

TEST(PathPredictionUnits, RadiusAndConfidence)
{
    EXPECT_EQ(pp_radius_units(123.45), 1234);
    EXPECT_EQ(pp_radius_units(-123.45), -1234);
    EXPECT_EQ(pp_radius_units(3276.7), 32767);
    EXPECT_EQ(pp_radius_units(5000.0), 32767);
    EXPECT_EQ(pp_radius_units(-5000.0), -32767);
    EXPECT_EQ(pp_radius_units(NAN), 32767);
    // The percentage is cut to a whole number before it is doubled: 87.9 becomes 87 and then 174,
    // where doubling first would give 175.
    EXPECT_EQ(pp_confidence_units(87.9), 174);
    EXPECT_EQ(pp_confidence_units(100.0), 200);
    EXPECT_EQ(pp_confidence_units(130.0), 200);
    EXPECT_EQ(pp_confidence_units(-3.0), 0);
    EXPECT_EQ(pp_confidence_units(NAN), 0);
}

} // namespace
