// Simulation patterns, checked with haversine distances and initial bearings
// (formulas independent of the destination-point one under test).
#include "log_capture.hpp"
#include "sim_pattern.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

// Checks where sim_apply_pattern puts each simulated vehicle, by measuring distance and bearing
// back from a known point. Each test sets the pattern number and its sizes in a zeroed context,
// calls the function for vehicle k of the group, and compares the result with the geometry. The
// column patterns advance the position held in the context, so vehicles must be asked for in order
// and a test must reset that position before it starts a new column. The circle leaves it alone.
constexpr double kD2R = M_PI / 180.0;

// Haversine distance in metres between two points in degrees. It uses the same earth radius as the
// code under test, so a difference comes from the formulas and not from the radius.
double distance_m(double lat1, double lon1, double lat2, double lon2)
{
    double p1 = lat1 * kD2R, p2 = lat2 * kD2R, dp = p2 - p1, dl = (lon2 - lon1) * kD2R;
    double a = std::sin(dp / 2) * std::sin(dp / 2) + std::cos(p1) * std::cos(p2) * std::sin(dl / 2) * std::sin(dl / 2);
    return 2 * SIM_EARTH_RADIUS_M * std::atan2(std::sqrt(a), std::sqrt(1 - a));
}

double bearing_deg(double lat1, double lon1, double lat2, double lon2)
{
    // The result is brought into 0 to 360 by adding a full turn before fmod, so -90 becomes 270.
    double p1 = lat1 * kD2R, p2 = lat2 * kD2R, dl = (lon2 - lon1) * kD2R;
    double b = std::atan2(std::sin(dl) * std::cos(p2), std::cos(p1) * std::sin(p2) - std::sin(p1) * std::cos(p2) * std::cos(dl));
    double d = std::fmod(b / kD2R + 360.0, 360.0);
    return d;
}

class Sim : public ::testing::Test {
protected:
    void SetUp() override
    {
        // make_unique zeroes the structure, so the yaw rate is 0 and columns run straight unless a
        // test sets it.
        ctx = std::make_unique<bsmd_ctx>();
        ctx->sim_lat = 39.9;
        ctx->sim_lon = 116.4;
        ctx->sim_heading = 30.0;
        ctx->sim_speed = 10.0;
    }
    LogCapture log;
    std::unique_ptr<bsmd_ctx> ctx;
    double lat = 0, lon = 0, hd = 0;
};

TEST_F(Sim, CircularPlacesTheGroupEvenlyAroundTheHost)
{
    ctx->sim_p = 1;
    ctx->sim_r = 50.0;
    // Three vehicles stand 120 degrees apart, counted from the host's heading of 30: vehicle 1 at
    // 150 and vehicle 2 at 270.
    for (int k = 1; k <= 2; k++) {
        sim_apply_pattern(ctx.get(), 3, k, &lat, &lon, &hd);
        EXPECT_NEAR(distance_m(39.9, 116.4, lat, lon), 50.0, 1e-6);
        EXPECT_NEAR(bearing_deg(39.9, 116.4, lat, lon), 30.0 + 120.0 * k, 1e-4);
        EXPECT_NEAR(hd, 30.0 + 120.0 * k, 1e-9);
    }
    EXPECT_EQ(ctx->sim_lat, 39.9); // the circle does not move the state

    ctx->sim_heading = 240.0; // exactly a full turn
    sim_apply_pattern(ctx.get(), 3, 1, &lat, &lon, &hd);
    EXPECT_EQ(hd, 0.0);
    ctx->sim_heading = 300.0; // past a full turn: the bearing's own direction
    sim_apply_pattern(ctx.get(), 3, 1, &lat, &lon, &hd);
    EXPECT_NEAR(hd, 60.0, 1e-9);
    EXPECT_NEAR(bearing_deg(39.9, 116.4, lat, lon), 60.0, 1e-4);
}

TEST_F(Sim, AheadFormsAColumnOnAStraightRoad)
{
    ctx->sim_p = 2;
    ctx->sim_r = 30.0;
    sim_apply_pattern(ctx.get(), 3, 1, &lat, &lon, &hd);
    EXPECT_NEAR(distance_m(39.9, 116.4, lat, lon), 30.0, 1e-6);
    EXPECT_NEAR(bearing_deg(39.9, 116.4, lat, lon), 30.0, 1e-4);
    // The second vehicle is placed from the first one's position, so 30 m separate neighbours and
    // 60 m lie between the start and vehicle 2.
    double lat1 = lat, lon1 = lon;
    sim_apply_pattern(ctx.get(), 3, 2, &lat, &lon, &hd);
    EXPECT_NEAR(distance_m(lat1, lon1, lat, lon), 30.0, 1e-6);
    EXPECT_NEAR(distance_m(39.9, 116.4, lat, lon), 60.0, 1e-5);
}

TEST_F(Sim, AheadFollowsTheCurvature)
{
    ctx->sim_p = 2;
    ctx->sim_r = 30.0;
    // At 10 m/s, 30 m take 3 s, and 10 degrees per second over that time turn the heading from 30
    // to 60.
    ctx->sim_yaw_rate = 10.0; // 3 s of travel: 30 steps turning 1 degree each
    sim_apply_pattern(ctx.get(), 2, 1, &lat, &lon, &hd);
    EXPECT_NEAR(hd, 60.0, 1e-6);
    double chord = distance_m(39.9, 116.4, lat, lon);
    // An arc of 30 m that turns 30 degrees has a chord of about 29.7 m, so the straight distance
    // must fall just short of 30.
    EXPECT_LT(chord, 30.0);
    EXPECT_GT(chord, 29.0);

    // under one time step: one straight step, not the zero position
    ctx->sim_lat = 39.9;
    ctx->sim_lon = 116.4;
    ctx->sim_heading = 30.0;
    // 30 m now take 0.03 s, less than the 0.1 s step.
    ctx->sim_speed = 1000.0;
    sim_apply_pattern(ctx.get(), 2, 1, &lat, &lon, &hd);
    EXPECT_NEAR(distance_m(39.9, 116.4, lat, lon), 30.0, 1e-6);
}

TEST_F(Sim, ShiftAndZigZagStandBesideTheColumn)
{
    ctx->sim_r = 20.0;
    ctx->sim_d = 3.5;
    // A separate copy runs the plain column, giving the unshifted place to measure from without
    // moving ctx.
    bsmd_ctx straight = *ctx;
    straight.sim_p = 2;
    double alat, alon, ahd;
    sim_apply_pattern(&straight, 3, 1, &alat, &alon, &ahd);

    ctx->sim_p = 3;
    sim_apply_pattern(ctx.get(), 3, 1, &lat, &lon, &hd);
    EXPECT_NEAR(distance_m(alat, alon, lat, lon), 3.5, 1e-6);
    EXPECT_NEAR(bearing_deg(alat, alon, lat, lon), 120.0, 1e-3); // right of heading 30
    EXPECT_NEAR(ctx->sim_lat, straight.sim_lat, 1e-12);         // the column itself is not shifted

    // zig-zag: odd vehicles to the left, even ones to the right
    bsmd_ctx zz = *ctx;
    // The copy was taken after ctx had advanced, so it goes back to the start to make its first
    // vehicle match alat and alon.
    zz.sim_lat = 39.9;
    zz.sim_lon = 116.4;
    zz.sim_heading = 30.0;
    zz.sim_p = 4;
    sim_apply_pattern(&zz, 3, 1, &lat, &lon, &hd);
    EXPECT_NEAR(bearing_deg(alat, alon, lat, lon), 300.0, 1e-3);
    EXPECT_NEAR(distance_m(alat, alon, lat, lon), 3.5, 1e-6);
    double lat2, lon2, hd2;
    // Copied while zz stands at the first column position, so one plain step from here gives the
    // second vehicle's unshifted place.
    bsmd_ctx second = zz;
    sim_apply_pattern(&zz, 3, 2, &lat2, &lon2, &hd2);
    sim_pattern_ahead(&second, &alat, &alon, &ahd);
    // sim_pattern_ahead returns radians, unlike sim_apply_pattern, hence the conversion.
    EXPECT_NEAR(bearing_deg(alat * 180 / M_PI, alon * 180 / M_PI, lat2, lon2), 120.0, 1e-3);
}

TEST_F(Sim, UnknownPatternGivesZeros)
{
    ctx->sim_p = 7;
    // Values other than 0 beforehand prove that the function writes the outputs itself.
    lat = lon = hd = 5;
    sim_apply_pattern(ctx.get(), 3, 1, &lat, &lon, &hd);
    EXPECT_EQ(lat, 0.0);
    EXPECT_EQ(lon, 0.0);
    EXPECT_EQ(hd, 0.0);
    EXPECT_TRUE(log.has("Invalid simulation pattern\n"));
}

} // namespace
