#include "dcc.h"
#include "facility_fixture.hpp"

#include <cmath>
#include <deque>

namespace {

std::deque<double> draws;
double scripted()
{
    if (draws.empty())
        return 0.999999;
    double u = draws.front();
    draws.pop_front();
    return u;
}

class Dcc : public fac_test::Facility {
protected:
    void SetUp() override
    {
        Facility::SetUp();
        dcc_init(&d_, &cfg_);
        d_.uniform = scripted;
        draws.clear();
    }
    dcc_state d_;
};

TEST_F(Dcc, InitLogsConfigurationAndStartsEmpty)
{
    EXPECT_TRUE(std::isnan(d_.vehDen));
    EXPECT_TRUE(std::isnan(d_.remLat));
    EXPECT_EQ(d_.max_ITT, 0u);
    EXPECT_EQ(dcc_get_density(&d_), 4294967295u);
    EXPECT_TRUE(fac_test::logged("vRescheduleTha 25\n"));
    EXPECT_TRUE(fac_test::logged("vDensityCoefficient 25.000000\n"));
    EXPECT_FALSE(fac_test::logged("vDensity 10\n")); // only with UseStaticVDensity
}

TEST_F(Dcc, MaxIttFollowsSmoothedDensity)
{
    struct {
        unsigned first;
        uint32_t itt;
    } cases[] = {{40, 160}, {200, 600}, {25, 100}, {26, 104}, {150, 600}};
    for (auto c : cases) {
        dcc_init(&d_, &cfg_);
        dccRecalculate(&d_, c.first, 100);
        EXPECT_EQ(d_.vehDen, c.first);
        EXPECT_EQ(d_.max_ITT, c.itt) << c.first;
    }
    dcc_init(&d_, &cfg_);
    dccRecalculate(&d_, 40, 0); // base 0 is 100
    EXPECT_EQ(d_.max_ITT, 160u);
    dccRecalculate(&d_, 0, 100);
    EXPECT_DOUBLE_EQ(d_.vehDen, 38.0);
    EXPECT_EQ(d_.max_ITT, 152u);
    EXPECT_TRUE(fac_test::logged("isnan (dcc->vehDen) @ dccRecalculate 231\n"));
    d_.vehDen = 12.5;
    EXPECT_EQ(dcc_get_density(&d_), 13u);
}

TEST_F(Dcc, PerIsCappedAtMaximum)
{
    dccSetPER(&d_, 0.5);
    EXPECT_DOUBLE_EQ(dcc_get_per(&d_), 0.3);
    dccSetPER(&d_, 0.1);
    EXPECT_DOUBLE_EQ(dcc_get_per(&d_), 0.1);
}

TEST_F(Dcc, TrackingErrorOfAThousandthDegreeAtTheEquator)
{
    double e = dcc_tracking_error_deg(0.0, 0.0, 0.001, 0.0);
    EXPECT_NEAR(e, 110.574, 0.01);
    // independent: meridian radius at 0 is a(1-e^2) and the angle 0.001 deg
    EXPECT_NEAR(e, 6335436.9201784395 * 0.001 * M_PI / 180.0, 1e-6);
    // sub-metre distances keep their precision (the thresholds are 0.2 and 0.5 m)
    double one_cm = 0.01 / 6335436.9201784395, s = 0.08182149712025563 * std::sin(0.7);
    double m07 = 6335436.9201784395 / std::pow(1.0 - s * s, 1.5);
    EXPECT_NEAR(dcc_calc_tracking_error(0.7, 0.1, 0.7 + one_cm, 0.1), m07 * one_cm, 1e-9);
    EXPECT_NEAR(dcc_calc_tracking_error(0.0, 0.0, 0.0, M_PI), 6335436.9201784395 * M_PI, 1e-3); // antipodes
}

// Picture placed so that the host estimate lies E metres north of it, at the equator.
void place(dcc_state &d, double metres_north)
{
    dccUpdate(&d, 1000, -metres_north / 6335436.9201784395 * 180.0 / M_PI, 0.0, 0.0, 0.0);
}

TEST_F(Dcc, ProbabilityCurve)
{
    struct {
        double e, p;
    } cases[] = {{0.1, 0.0}, {0.2, 0.0}, {0.35, 1.0 - std::exp(-75 * 0.0225)}, {0.5, 1.0}, {3.0, 1.0}};
    for (auto c : cases) {
        place(d_, c.e);
        fac_test::log_lines().clear();
        dccTestReschedule(&d_, 0.0, 0.0, 0.0, 0.0, 1000, 1000, 1000, 1100);
        EXPECT_NEAR(d_.prob, c.p, 1e-6) << c.e;
        EXPECT_NEAR(d_.trackingErr, c.e, 1e-6);
    }
    EXPECT_NEAR(1.0 - std::exp(-75 * 0.0225), 0.815, 0.001);
    // E equal to the minimum goes through the formula, not the "below" case
    place(d_, 0.2);
    fac_test::log_lines().clear();
    dccTestReschedule(&d_, 0.0, 0.0, 0.0, 0.0, 1000, 1000, 1000, 1100);
    EXPECT_TRUE(fac_test::logged("probability p = 0.000000\n"));
    EXPECT_FALSE(fac_test::logged("e < dcc->cfg->vTrackingErrMin case"));
}

TEST_F(Dcc, Decisions)
{
    d_.max_ITT = 600;
    place(d_, 1.0); // p = 1
    // next BSM 20 ms away: too close to move even with p = 1; max-ITT then applies
    draws = {0.0};
    EXPECT_EQ(dccTestReschedule(&d_, 0, 0, 0, 0, 1000, 1000, 1000, 1020), 1600u);
    EXPECT_EQ(d_.decision, (uint32_t)DCC_TX_DECISION_MAX_ITT);
    draws = {0.5};
    EXPECT_EQ(dccTestReschedule(&d_, 0, 0, 0, 0, 1000, 1000, 1000, 1100), 1000u);
    EXPECT_EQ(d_.decision, (uint32_t)DCC_TX_DECISION_DYNAMICS);

    place(d_, 0.0); // p = 0
    EXPECT_EQ(dccTestReschedule(&d_, 0, 0, 0, 0, 1000, 1000, 1000, 1700), 1600u);
    EXPECT_EQ(d_.decision, (uint32_t)DCC_TX_DECISION_MAX_ITT);
    EXPECT_EQ(dccTestReschedule(&d_, 0, 0, 0, 0, 1000, 1000, 1000, 1610), 1610u);
    EXPECT_EQ(d_.decision, (uint32_t)DCC_TX_DECISION_NONE);
    EXPECT_EQ(dccTestReschedule(&d_, 0, 0, 0, 0, 1000, 1000, 1000, 1590), 1590u); // |1590 - 1600| < 25
}

TEST_F(Dcc, HostPositionIsDeadReckonedOnlyWhileFresh)
{
    // picture at the origin, heading north, 0 m/s, time 1000
    dccUpdate(&d_, 1000, 0.0, 0.0, 0.0, 0.0);
    // host reported at the origin moving north at 10 m/s
    dccTestReschedule(&d_, 0, 0, 0, 10.0, 1000, 1040, 1000, 1100); // 40 ms: used as it is
    EXPECT_NEAR(d_.trackingErr, 0.0, 1e-9);
    dccTestReschedule(&d_, 0, 0, 0, 10.0, 1000, 1100, 1000, 1200); // 100 ms: 1 m along the heading
    EXPECT_NEAR(d_.trackingErr, 1.0, 1e-6);
    EXPECT_EQ(d_.hvEstValid, 1u);
    d_.trackingErr = -1;
    dccTestReschedule(&d_, 0, 0, 0, 10.0, 1000, 1200, 1000, 1300); // 200 ms: no estimate
    EXPECT_EQ(d_.hvEstValid, 0u);
    EXPECT_EQ(d_.trackingErr, -1); // untouched
    EXPECT_EQ(d_.prob, 0.0);

    // remote picture moving east at 20 m/s, 100 ms old: dead-reckoned 2 m east
    dccUpdate(&d_, 5000, 0.0, 0.0, 90.0, 20.0);
    dccTestReschedule(&d_, 0, 0, 0, 0, 5100, 5100, 5000, 5200);
    // east-west offset uses the prime-vertical radius, the distance the meridian one
    EXPECT_NEAR(d_.trackingErr, 2.0 * 6335436.9201784395 / 6378137.0, 1e-6);
    dccTestReschedule(&d_, 0, 0, 0, 0, 8101, 8101, 5000, 8200); // 3101 ms: no picture
    EXPECT_EQ(d_.rvEstValid, 0u);
}

TEST_F(Dcc, NoTrackingErrorBeforeTheFirstPicture)
{
    dccTestReschedule(&d_, 10, 10, 0, 0, 1000, 1000, 1000, 1100);
    EXPECT_EQ(d_.prob, 0.0);
    EXPECT_FALSE(fac_test::logged("calculate tracking error"));
}

TEST_F(Dcc, LostBsmsKeepThePictureAtMostMaxSuccessiveFailTimes)
{
    dccUpdate(&d_, 1000, 1.0, 2.0, 0.0, 0.0);
    d_.per = 1.0;
    for (uint32_t i = 1; i <= 3; i++) {
        draws = {0.5};
        dccUpdate(&d_, 1000 + i * 100, 5.0, 5.0, 0.0, 0.0);
        EXPECT_EQ(d_.counter, i);
        EXPECT_EQ(d_.remTime, 1000u);
    }
    draws = {0.5};
    dccUpdate(&d_, 1400, 5.0, 5.0, 90.0, 3.0);
    EXPECT_EQ(d_.counter, 0u);
    EXPECT_EQ(d_.remTime, 1400u);
    EXPECT_NEAR(d_.remLat, 5.0 * M_PI / 180.0, 1e-12);
    EXPECT_NEAR(d_.remHeading, M_PI / 2, 1e-12);
    dccUpdate(&d_, 1500, NAN, 5.0, 0, 0); // a NaN latitude changes nothing
    EXPECT_EQ(d_.remTime, 1400u);
    // low 32 bits kept
    d_.per = 0;
    dccUpdate(&d_, 0x100000005ull, 1.0, 1.0, 0, 0);
    EXPECT_EQ(d_.remTime, 5u);
}

TEST_F(Dcc, NextTransmitTimeWithJitter)
{
    d_.max_ITT = 300;
    EXPECT_EQ(dcc_next_tx_time(&d_, 1000), 1300u);
    cfg_.vTxRand = 10;
    draws = {0.0, 0.999, 0.5, 0.26};
    EXPECT_EQ(dcc_next_tx_time(&d_, 1000), 1290u);
    EXPECT_EQ(dcc_next_tx_time(&d_, 1000), 1309u);
    EXPECT_EQ(dcc_next_tx_time(&d_, 1000), 1300u);
    EXPECT_EQ(dcc_next_tx_time(&d_, 1000), 1296u); // -4.8 cut toward zero
}

} // namespace
