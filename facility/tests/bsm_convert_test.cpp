// Unit conversions of the live BSM, edge cases first; every result inside its constraint.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "bsm_convert.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

struct Case {
    double in;
    long out;
};

// Uses EXPECT, so one wrong case does not hide the others, and prints the input because the
// failure location is the same for all of them.
void check(long (*f)(double), std::initializer_list<Case> cases)
{
    for (const auto &c : cases)
        EXPECT_EQ(f(c.in), c.out) << "input " << c.in;
}

TEST(BsmConvert, Truncation)
{
    // Converting an out-of-range double or NaN to an integer is undefined in C, so these cases pin
    // the saturated results and 0 for NaN.
    EXPECT_EQ(conv_trunc_u32(-0.5), 0u);
    EXPECT_EQ(conv_trunc_u32(kNaN), 0u);
    EXPECT_EQ(conv_trunc_u32(1e20), UINT32_MAX);
    EXPECT_EQ(conv_trunc_u32(7.9), 7u);
    EXPECT_EQ(conv_trunc_i32(-7.9), -7);
    EXPECT_EQ(conv_trunc_i32(-1e20), INT32_MIN);
    EXPECT_EQ(conv_trunc_i32(kNaN), 0);
}

// Coordinates outside their range are unavailable, elevations saturate at the type's ends.
TEST(BsmConvert, PositionStaysInsideItsConstraints)
{
    // Values past the limits, such as 95, become the unavailable code and are not clamped to 90.
    check(conv_latitude, {{39.9042, 399042000}, {-90.0, -900000000}, {90.0, 900000000},
                          {90.0000001, 900000001}, {95.0, 900000001}, {-1e300, 900000001}, {kNaN, 900000001},
                          {kInf, 900000001}});
    // -180 comes back as +180, the same meridian, because the lowest value expected is
    // -1799999999.
    check(conv_longitude, {{116.4074, 1164074000}, {-180.0, 1800000000}, {-179.9999999, -1799999999},
                           {180.0000001, 1800000001}, {-200.0, 1800000001}, {kNaN, 1800000001}});
    // Elevation does clamp: -500 gives -4095, which leaves -4096 to mean unavailable, here for NaN
    // only.
    check(conv_elevation, {{123.45, 1234}, {-409.5, -4095}, {-500.0, -4095}, {6143.9, 61439}, {8000.01, 61439},
                           {1e300, 61439}, {-kInf, -4095}, {kNaN, -4096}});
}

TEST(BsmConvert, PositionAccuracy)
{
    // Steps of 0.05, rounded to nearest: 0.074 is 1.48 steps and gives 1, 0.076 is 1.52 and gives
    // 2. A large axis of 100 stops at 254, so it cannot be mistaken for 255, the result for NaN.
    check(conv_semi_axis, {{12.75, 255}, {12.7, 254}, {100, 254}, {0.025, 1}, {0.074, 1},
                           {0.076, 2}, {-3, 0}, {1.0, 20}, {kNaN, 255}});
    check(conv_orientation, {{360.0, 65535}, {0, 0}, {90, 16383}, {-5, 0}, {kNaN, 65535}});
    // Smaller errors get higher codes, and each limit belongs to its own class: 500 is still 1,
    // 500.1 is already 0.
    check(conv_elevation_confidence, {{0.01, 15}, {0.015, 14}, {0.0, 15}, {1, 9}, {1.01, 8},
                                      {500, 1}, {500.1, 0}, {kInf, 0}, {kNaN, 0}});
}

TEST(BsmConvert, MotionConfidence)
{
    check(conv_speed_confidence, {{0.01, 7}, {0.02, 6}, {0.1, 5}, {100, 1}, {101, 0}});
    // 0.01 before 0.0125: exactly 0.01 is 6, just above it 7
    check(conv_heading_confidence, {{0.01, 6}, {0.011, 7}, {0.0125, 7}, {0.013, 5}, {10, 1},
                                    {10.5, 0}});
}

TEST(BsmConvert, HeadingSpeedYaw)
{
    // 359.99 would truncate to 28799, but anything above 359.9875 is expected to be unavailable.
    check(conv_heading, {{359.9875, 28799}, {359.99, 28800}, {-0.5, 28800}, {0, 0},
                         {90, 7200}, {kNaN, 28800}});
    check(conv_speed, {{10, 500}, {163.82, 8191}, {200, 8191}, {1e12, 8191}, {-1, 0},
                       {kNaN, 8191}});
    check(conv_yaw_rate, {{1.5, 150}, {-1.5, -150}, {400, 32767}, {-1e9, -32767}, {kNaN, 0}});
}

TEST(BsmConvert, AccelerationsClampWithoutSignFlips)
{
    // 400 times 100 is 40000, which would turn negative in 16 bits, so it must clamp to 2000. An
    // input of 20.01 gives 2001, the same code as NaN.
    check(conv_accel, {{25, 2000}, {-25, -2000}, {20.01, 2001}, {20.0, 2000}, {-3.92, -392},
                       {400, 2000}, {-700, -2000}, {1e30, 2000}, {kNaN, 2001}});
    // -127 is reserved for unavailable, so a huge negative value stops at -126; only -25.4 and NaN
    // reach -127 here.
    check(conv_accel_vert, {{-25.4, -127}, {-25.3, -126}, {25.4, 127}, {100, 127},
                            {-1e30, -126}, {1.0, 5}, {kNaN, -127}});
}

TEST(BsmConvert, SteeringAndTransmission)
{
    // An input of exactly 190.5 means no angle, while 200 is clamped to 126. 4.4 / 1.5 is 2.93 and
    // truncates to 2, with the same magnitude for -4.4.
    struct {
        double in;
        int present;
        long out;
    } cases[] = {{190.5, 0, 0}, {200, 1, 126}, {-190, 1, -126}, {4.4, 1, 2}, {-4.4, 1, -2},
                 {189.0, 1, 126}, {kNaN, 0, 0}};
    for (const auto &c : cases) {
        long a = 0;
        EXPECT_EQ(conv_steering_angle(c.in, &a), c.present) << c.in;
        if (c.present) {
            EXPECT_EQ(a, c.out) << c.in;
        }
    }
    EXPECT_EQ(conv_transmission(0), 0);
    EXPECT_EQ(conv_transmission(3), 3);
    EXPECT_EQ(conv_transmission(4), 7);
    EXPECT_EQ(conv_transmission(-1), 7);
}

TEST(BsmConvert, BrakeBits)
{
    struct conv_brakes b;
    // The status fields are two bits wide, starting at bit 15. The wheel flags keep their order
    // when moved down by 24: bit 30 becomes 0x40 and bit 27 becomes 0x08.
    conv_brakes((3u << 15) | (1u << 17) | (2u << 19) | (3u << 21) | (2u << 23) | (1u << 25) |
                    (1u << 30) | (1u << 27),
                &b);
    EXPECT_EQ(b.pedal, 2);  // 3 is read as 2
    EXPECT_EQ(b.aux, 1);
    EXPECT_EQ(b.boost, 2);
    EXPECT_TRUE(b.boost_valid);
    EXPECT_EQ(b.scs, 3);
    EXPECT_EQ(b.abs, 2);
    EXPECT_EQ(b.traction, 1);
    EXPECT_EQ(b.wheels, 0x40 | 0x08);  // left front, right rear

    // A boost field of 3 is reported as not valid, and the flag at bit 31 suppresses the left
    // front flag set beside it.
    conv_brakes((3u << 19) | (1u << 31) | (1u << 30), &b);
    EXPECT_FALSE(b.boost_valid);
    EXPECT_EQ(b.wheels, 0x80);  // unavailable alone
    conv_brakes(0, &b);
    EXPECT_EQ(b.pedal, 0);
    EXPECT_EQ(b.wheels, 0);
}

TEST(BsmConvert, LightsAndEvents)
{
    uint8_t o[2];
    // The order is reversed: word bit 8 lands on string bit 0 and word bit 0 on string bit 8.
    conv_lights(1u << 8, o);  // low beam = bit 0
    EXPECT_EQ(o[0], 0x80);
    EXPECT_EQ(o[1], 0x00);
    conv_lights(1u << 0, o);  // parking = bit 8
    EXPECT_EQ(o[0], 0x00);
    EXPECT_EQ(o[1], 0x80);
    conv_lights(0xFE00, o);  // bits above the nine are ignored
    EXPECT_EQ(o[0], 0x00);
    EXPECT_EQ(o[1], 0x00);

    // Word bit 15 - n is event n, so 1 << 8 is event 7 and 1 << 3 is event 12.
    conv_events(0x8000, 0, o);  // hazard lights = bit 0
    EXPECT_EQ(o[0], 0x80);
    conv_events(1u << 9, 0, o);  // reserved (bit 6) never copied
    EXPECT_EQ(o[0], 0x00);
    conv_events(1u << 8, 0, o);  // hard braking flag = bit 7
    EXPECT_EQ(o[0], 0x01);
    // The second argument sets event 7 even when the flag word is empty.
    conv_events(0, 1, o);  // hard braking from the deceleration
    EXPECT_EQ(o[0], 0x01);
    conv_events(1u << 3, 0, o);  // airbag = bit 12
    EXPECT_EQ(o[0], 0x00);
    EXPECT_EQ(o[1], 0x08);
    conv_events(0xFFFF, 0, o);
    // 0xFD is all ones except 0x02, the place of reserved bit 6.
    EXPECT_EQ(o[0], 0xFD);
    EXPECT_EQ(o[1], 0xF8);  // 13 bits, the last three octet bits clear
}

TEST(BsmConvert, IntervalTable)
{
    // At 0.7 the interval shortens as v grows, and the pair 6.94 and 7.0 pins the step from 200 to
    // 100. At 0.5 v makes no difference, even at 0.
    struct {
        double c, v;
        unsigned ms;
    } cases[] = {{0.5, 30, 100}, {0.5, 0, 100}, {0.7, 7.0, 100}, {0.7, 1.0, 1000},
                 {0.7, 2.0, 500}, {0.7, 5.0, 200}, {0.9, 5.0, 400}, {0.7, 6.94, 200}};
    for (const auto &c : cases)
        EXPECT_EQ(conv_cbr_speed_interval(c.c, c.v), c.ms) << c.c << " " << c.v;
}

TEST(BsmConvert, SecMarkAndLeapSecond)
{
    // 1699999980 is a whole minute
    EXPECT_EQ(conv_secmark(1699999992.5, 0, 0), 12500);
    EXPECT_EQ(conv_secmark(1700000039.75, 0, 0), 59750);
    // Inside the leap second the mark runs on past 59999 by the difference of the last two
    // arguments: 59999 + 300 is 60299. A difference of 1000 still counts; 1001 falls back to the
    // ordinary 12500.
    EXPECT_EQ(conv_secmark(1699999992.5, 5000, 5300), 60299);
    EXPECT_EQ(conv_secmark(1699999992.5, 5000, 6000), 60999);
    EXPECT_EQ(conv_secmark(1699999992.5, 5000, 6001), 12500);
    // NaN and negative times give 0 instead of a mark outside the minute.
    EXPECT_EQ(conv_secmark(kNaN, 0, 0), 0);
    EXPECT_EQ(conv_secmark(-5, 0, 0), 0);
}

}  // namespace
