/*
 * Checks ppc_compute and ppc_lookup against a second set of formulas and against cases worked out
 * by hand. The tests take their settings from one helper, and each keeps its own ppc_state.
 * ppc_compute updates that state in place, so the order of calls within a test matters: a later
 * expectation builds on the confidence left by earlier calls.
 */
#include "pp_curvature.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

ppc_settings defaults()
{
    ppc_settings s{};
    s.path_is_straight_m = 3276.7;
    s.stationary_conf = 100;
    s.min_speed_mps = 1;
    s.conf_damp_factor = 1;
    s.conf_filter_cutoff_hz = 1;
    const double yaw[11] = {25, 20, 15, 10, 5, 2.5, 2, 1.5, 1, 0.5, 0};
    // The table runs from the highest yaw rate down: index 0 is 25 deg/s with 0 %, index 5 is 2.5
    // deg/s with 50 %, index 10 is 0 deg/s with 100 %.
    for (int i = 0; i < 11; i++)
        s.lookup[i] = {yaw[i], 10.0 * i};
    s.maximum_radius_m = 2500;
    return s;
}

// The same formulas, written out independently: R = v / (yaw in rad/s), straight beyond the
// maximum radius or below the minimum speed; confidence from the table by |yaw|, filtered with
// alpha = damp * dt / (dt + 1 / (2 pi fc)).
struct Reference {
    double conf = 0;
    bool first = true;
    double table(double yaw) const
    {
        static const double y[11] = {0, 0.5, 1, 1.5, 2, 2.5, 5, 10, 15, 20, 25};
        static const double c[11] = {100, 90, 80, 70, 60, 50, 40, 30, 20, 10, 0};
        yaw = std::fabs(yaw);
        // Must come before the search, which would run past the end of y for rates above 25.
        if (yaw >= 25)
            return 0;
        int i = 0;
        while (y[i + 1] < yaw)
            i++;
        // For 7.5 deg/s the search stops at i = 6, between 5 and 10: 40 + 0.5 * (30 - 40) = 35.
        return c[i] + (yaw - y[i]) / (y[i + 1] - y[i]) * (c[i + 1] - c[i]);
    }
    std::pair<double, double> step(double v, double yaw, double dt)
    {
        double r, raw;
        if (v < 1) {
            r = 3276.7;
            raw = 100;
        } else {
            // Zero yaw would divide by zero, so a huge radius takes the straight branch. At 10
            // m/s, 0.3 deg/s gives about 1910 m and is kept; 0.1 deg/s gives about 5730 m and
            // becomes 3276.7.
            r = (yaw == 0) ? 1e300 : v / (yaw * M_PI / 180);
            if (std::fabs(r) > 2500)
                r = 3276.7;
            raw = table(yaw);
        }
        double alpha = dt / (dt + 1 / (2 * M_PI));
        // With dt = 0.1 s and a 1 Hz cutoff, alpha is about 0.386. The first value skips the
        // filter, as there is nothing to smooth from.
        conf = first ? raw : conf + alpha * (raw - conf);
        first = false;
        return {r, conf};
    }
};

TEST(PathPrediction, MatchesAnIndependentComputation)
{
    auto set = defaults();
    ppc_state st{0, 0, 0.1};
    Reference ref;
    struct {
        double v, yaw;
    } inputs[] = {{0.0, 0.0}, {0.5, 10}, {10, 0}, {10, 0.1}, {10, 0.3}, {10, 5}, {10, 5}, {10, 5},
                  {15, -7.5}, {15, -12}, {20, 30}, {20, 30}, {8, 1.25}, {8, 1.25}, {8, -0.2}, {25, 0.05}};
    // State carries over from row to row, so the repeated rows show the filter moving while the
    // input stands still.
    for (auto in : inputs) {
        ppc_compute(&set, &st, in.v, in.yaw);
        auto [r, c] = ref.step(in.v, in.yaw, 0.1);
        EXPECT_NEAR(st.radius_m, r, 1e-9) << in.v << " " << in.yaw;
        EXPECT_NEAR(st.confidence_pct, c, 1e-9) << in.v << " " << in.yaw;
    }
}

TEST(PathPrediction, RadiusCases)
{
    auto set = defaults();
    ppc_state st{0, 0, 0.1};
    ppc_compute(&set, &st, 20.0, 180.0 / M_PI * 0.1); // 0.1 rad/s
    EXPECT_NEAR(st.radius_m, 200.0, 1e-9);
    ppc_compute(&set, &st, 20.0, -180.0 / M_PI * 0.1);
    EXPECT_NEAR(st.radius_m, -200.0, 1e-9); // left turn
    ppc_compute(&set, &st, 20.0, 0.0);
    EXPECT_EQ(st.radius_m, 3276.7);
    ppc_compute(&set, &st, 0.5, 20.0); // below the minimum speed: straight, stationary confidence
    EXPECT_EQ(st.radius_m, 3276.7);
    // NaN compares false with everything, so this covers a speed that a plain "below minimum" test
    // would let through.
    ppc_compute(&set, &st, NAN, 20.0);
    EXPECT_EQ(st.radius_m, 3276.7);
}

TEST(PathPrediction, ConfidenceSettlesAndStaysInRange)
{
    auto set = defaults();
    ppc_state st{0, 0, 0.1};
    ppc_compute(&set, &st, 10, 0);
    EXPECT_EQ(st.confidence_pct, 100.0); // first value taken as it is
    // After 100 steps the remaining distance from 35 is far below the tolerance.
    for (int i = 0; i < 100; i++)
        ppc_compute(&set, &st, 10, 7.5); // table: 35 %
    EXPECT_NEAR(st.confidence_pct, 35.0, 1e-6);
    // a table reaching past 100 % or below 0 still gives 0..100
    set.lookup[10].confidence = 150;
    set.lookup[0].confidence = -20;
    for (int i = 0; i < 100; i++)
        ppc_compute(&set, &st, 10, 0);
    EXPECT_EQ(st.confidence_pct, 100.0);
    // 40 deg/s lies beyond the table, so the end value at index 0, now -20, applies.
    for (int i = 0; i < 100; i++)
        ppc_compute(&set, &st, 10, 40);
    EXPECT_EQ(st.confidence_pct, 0.0);
    // damping 0 holds the confidence
    set = defaults();
    // The state still holds 0 from above while the table now gives 100 for zero yaw, so only a
    // held filter stays at 0.
    set.conf_damp_factor = 0;
    ppc_compute(&set, &st, 10, 0);
    EXPECT_EQ(st.confidence_pct, 0.0);
    // 1.75 lies midway between 1.5 (70 %) and 2 (60 %); the sign is ignored.
    EXPECT_NEAR(ppc_lookup(&set, -1.75), 65.0, 1e-12);
}

} // namespace

namespace {

TEST(PathPrediction, MissingYawRateGivesNoConfidenceAndDoesNotStick)
{
    auto set = defaults();
    ppc_state st{0, 0, 0.1};
    ppc_compute(&set, &st, 10, 0);
    ppc_compute(&set, &st, 10, NAN);
    EXPECT_EQ(st.radius_m, 3276.7);
    EXPECT_FALSE(std::isnan(st.confidence_pct));
    EXPECT_LT(st.confidence_pct, 100.0);
    // A NaN stored in the filter would survive every later step, so good samples must bring the
    // confidence back.
    for (int i = 0; i < 100; i++)
        ppc_compute(&set, &st, 10, 0);
    EXPECT_NEAR(st.confidence_pct, 100.0, 1e-6);
}

} // namespace
