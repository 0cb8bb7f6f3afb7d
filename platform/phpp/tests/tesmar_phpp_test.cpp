/*
 * Feeds a simulated circular drive into the path-history calls and one speed and yaw-rate pair
 * into the prediction, then checks the state kept in the block. The fixture zeroes the block,
 * fills the history settings and runs both init calls; drive adds samples and walk checks the
 * resulting list.
 */
#include "tesmar_phpp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

class Phpp : public ::testing::Test {
protected:
    void SetUp() override
    {
        memset(&b_, 0, sizeof b_);
        b_.ph_settings = {210, {}, 1.0, 300.0, 1.145916, 8388607.0, 23, 0};
        tesmar_ph_init(&b_);
        tesmar_pp_init(&b_.pp);
    }
    void TearDown() override
    {
        tesmar_ph_deinit(&b_);
        tesmar_pp_deinit(&b_.pp);
    }
    // A tight circle (radius 15 m at 10 m/s), one point per 100 ms
    void drive(int steps)
    {
        // k_ is not reset between calls, so a later drive continues the same path in time and
        // position.
        for (int i = 0; i < steps; i++, k_++) {
            // Each step covers 1 m, which turns the heading by 1/15 rad or about 3.8 degrees,
            // above the 1.145916 degrees in the settings.
            double a = k_ * 10.0 * 0.1 / 15.0;
            pvdp_ph_point p{};
            p.time_ms = 1000 + 100 * (uint64_t)k_;
            p.latitude = 40.0 + 15.0 * std::sin(a) / 111000.0;
            p.longitude = 116.0 + 15.0 * (1 - std::cos(a)) / (111000.0 * std::cos(40.0 * M_PI / 180));
            p.heading = std::fmod(a * 180 / M_PI, 360.0);
            p.speed = 10;
            ASSERT_EQ(tesmar_ph_compute(&b_.ph_settings, &b_, &p, 0), 0);
        }
    }
    int walk(uint64_t *newest = nullptr)
    {
        int n = 0;
        // The largest value lets the first node pass the check that times strictly decrease.
        uint64_t prev = UINT64_MAX;
        for (tesmar_ph_node *e = b_.ph.head; e; e = e->next, n++) {
            EXPECT_LT(e->point.time_ms, prev);
            prev = e->point.time_ms;
            if (n == 0 && newest)
                *newest = e->point.time_ms;
        }
        EXPECT_EQ(n, b_.ph.count);
        return n;
    }
    tesmar_phpp_block b_;
    int k_ = 0;
};

TEST_F(Phpp, HistoryListIsNewestFirstAndBounded)
{
    drive(1);
    EXPECT_EQ(walk(), 1);
    drive(600);
    EXPECT_EQ(walk(), 23); // a 15 m circle needs more than 23 points for 300 m
    b_.ph_settings.max_hist_points = 15;
    drive(10);
    EXPECT_EQ(walk(), 15);
    b_.ph_settings.max_hist_points = 40; // above what a message holds
    drive(600);
    EXPECT_LE(walk(), 23);
}

TEST_F(Phpp, ReinitStartsANewPath)
{
    drive(100);
    ASSERT_GT(walk(), 1);
    tesmar_ph_reinit(&b_);
    EXPECT_EQ(b_.ph.head, nullptr);
    EXPECT_EQ(b_.ph.count, 0);
    uint64_t newest = 0;
    drive(1);
    EXPECT_EQ(walk(&newest), 1);
    // The last sample driven has index k_ - 1: after 101 steps that is 1000 + 100 * 100 = 11000
    // ms.
    EXPECT_EQ(newest, 1000 + 100 * (uint64_t)(k_ - 1));
    EXPECT_EQ(tesmar_ph_compute(&b_.ph_settings, &b_, nullptr, 0), -1);
}

TEST_F(Phpp, PredictionIntoTheState)
{
    b_.pp_settings.path_is_straight_m = 3276.7;
    b_.pp_settings.stationary_conf = 100;
    b_.pp_settings.min_speed_mps = 1;
    b_.pp_settings.conf_damp_factor = 1;
    b_.pp_settings.conf_filter_cutoff_hz = 1;
    b_.pp_settings.maximum_radius_m = 2500;
    // Yaw rates fall from 25 to 0 while confidence rises from 0 to 100, that is 4 points per
    // degree per second.
    for (int i = 0; i < 11; i++)
        b_.pp_settings.lookup[i] = {25.0 - 2.5 * i, 10.0 * i};
    b_.pp.interval_s = 0.1;
    // Speed, then yaw rate: 0.1 rad/s is about 5.73 deg/s, so the radius is 20 / 0.1 = 200 m and
    // the confidence 100 - 4 * 5.73, about 77.1.
    const double in[2] = {20.0, 180.0 / M_PI * 0.1};
    tesmar_pp_compute(&b_.pp_settings, &b_.pp, in, nullptr);
    EXPECT_NEAR(b_.pp.radius_m, 200.0, 1e-9);
    EXPECT_NEAR(b_.pp.confidence_pct, 100.0 - 180.0 / M_PI * 0.1 * 4, 1e-9);
    EXPECT_EQ(b_.pp.interval_s, 0.1);
}

} // namespace
