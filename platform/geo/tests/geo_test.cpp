// Distances against closed forms and published city distances; the antenna offset in every
// direction, checked by distance and bearing.
#include <gtest/gtest.h>

#include <cmath>

#include "geo.h"

namespace {

TEST(Geo, DistanceMatchesClosedFormsAndKnownPairs)
{
    const double r = 6371000.0, deg = M_PI / 180.0;
    EXPECT_NEAR(find_absolute_distance(0, 0, 1, 0), r * deg, 1e-6);     // 111194.93 m
    EXPECT_NEAR(find_absolute_distance(0, 0, 0, 1), r * deg, 1e-6);
    // along a parallel the great circle is the chord form 2r asin(cos(lat) sin(dlon / 2))
    EXPECT_NEAR(find_absolute_distance(60, 10, 60, 11), 2 * r * std::asin(0.5 * std::sin(0.5 * deg)), 1e-6);
    EXPECT_NEAR(find_absolute_distance(0, 0, 0, 180), r * M_PI, 1e-6);  // antipodes
    EXPECT_EQ(find_absolute_distance(39.9, 116.4, 39.9, 116.4), 0.0);
    EXPECT_NEAR(find_absolute_distance(0, 179.9995, 0, -179.9995), r * 0.001 * deg, 1e-6);
    // Beijing - Shanghai (Tiananmen - People's Square) is about 1067 km on the sphere
    EXPECT_NEAR(find_absolute_distance(39.9042, 116.4074, 31.2304, 121.4737) / 1000.0, 1067.3, 1.0);
    // symmetric
    EXPECT_DOUBLE_EQ(find_absolute_distance(10, 20, 30, 40), find_absolute_distance(30, 40, 10, 20));
}

TEST(Geo, AntennaOffsetMovesAlongTheVehicleAxes)
{
    struct Case {
        double x, y, heading;
        double north, east;  // expected sign of the move: +1, -1 or 0
    } cases[] = {
        {2, 0, 0, 1, 0},   {2, 0, 90, 0, 1},  {2, 0, 180, -1, 0}, {2, 0, 270, 0, -1},
        {0, 1, 0, 0, 1},   {0, 1, 90, -1, 0}, {-3, 0, 45, -1, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y << " @" << c.heading);
        double lat = 39.9042, lon = 116.4074, alt = 50.0;
        add_ant_offset_to_gps(c.x, c.y, -1.5, c.heading, &lat, &lon, &alt);
        EXPECT_NEAR(find_absolute_distance(39.9042, 116.4074, lat, lon), std::hypot(c.x, c.y), 0.01);
        EXPECT_DOUBLE_EQ(alt, 48.5);
        auto sign = [](double v) { return std::fabs(v) < 1e-12 ? 0.0 : (v > 0 ? 1.0 : -1.0); };
        EXPECT_EQ(sign(lat - 39.9042), c.north);
        EXPECT_EQ(sign(lon - 116.4074), c.east);
    }
}

TEST(Geo, AntennaOffsetKeepsLongitudeInRange)
{
    double lat = 0, lon = 179.999999, alt = 0;
    add_ant_offset_to_gps(1.0, 0, 0, 90, &lat, &lon, &alt);
    EXPECT_LT(lon, -179.99);
    add_ant_offset_to_gps(1, 1, 1, 0, nullptr, &lon, &alt);  // ignored, no crash
}

}  // namespace
