/* BSM unit conversions. Every value is clamped as a double before it is narrowed, so a large
 * input saturates instead of wrapping (no sign flips, nothing the encoder would refuse), and a
 * NaN from the receiver gives the field's unavailable code. */
#include "bsm_convert.h"

#include <math.h>

uint32_t conv_trunc_u32(double v)
{
    /* Written as a negation so that NaN, which fails every comparison, also ends here. */
    if (!(v > 0))
        return 0;
    if (v >= 4294967295.0)
        return UINT32_MAX;
    /* The checks above matter because casting an out-of-range double to an integer is undefined in
       C. */
    return (uint32_t)v;
}

int32_t conv_trunc_i32(double v)
{
    if (isnan(v))
        return 0;
    if (v <= -2147483648.0)
        return INT32_MIN;
    if (v >= 2147483647.0)
        return INT32_MAX;
    return (int32_t)v;
}

/* NaN passes through unchanged, since both comparisons are false; callers test for it first or
   rely on conv_trunc_i32 giving 0. */
static double clamp(double v, double lo, double hi)
{
    return v < lo ? lo : v > hi ? hi : v;
}

long conv_semi_axis(double m)
{
    if (m == 12.75 || isnan(m))
        return 255;
    if (m >= 12.7)
        return 254;
    /* Rounding absorbs division error: 0.15 / 0.05 comes out just under 3 and would truncate to 2. */
    return (long)(conv_trunc_u32(round(m / 0.05)) & 0xFF);
}

long conv_orientation(double deg)
{
    if (deg == 360.0 || isnan(deg))
        return 65535;
    /* 90 degrees gives 16383. */
    return (long)(conv_trunc_u32(deg / 0.0054932479) & 0xFFFF);
}

/* First code whose bound is not below the value; 0 when none is. */
static long first_bound(double v, const double *bound, const long *code, int n)
{
    /* Bounds must ascend for the first match to be the tightest. An elevation confidence of 3 m
       passes 2 and stops at 5, giving code 7; NaN matches nothing. */
    for (int i = 0; i < n; i++)
        if (bound[i] >= v)
            return code[i];
    return 0;
}

long conv_elevation_confidence(double m)
{
    static const double b[] = {0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10, 20, 50, 100, 200, 500};
    static const long c[] = {15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
    return first_bound(m, b, c, 15);
}

long conv_speed_confidence(double mps)
{
    static const double b[] = {0.01, 0.05, 0.1, 1, 5, 10, 100};
    static const long c[] = {7, 6, 5, 4, 3, 2, 1};
    return first_bound(mps, b, c, 7);
}

long conv_heading_confidence(double deg)
{
    /* 0.01 before 0.0125 on purpose: exactly 0.01 is code 6, above it up to 0.0125 code 7 */
    static const double b[] = {0.01, 0.0125, 0.05, 0.1, 1, 5, 10};
    static const long c[] = {6, 7, 5, 4, 3, 2, 1};
    return first_bound(deg, b, c, 7);
}

long conv_latitude(double deg)
{
    if (!(deg >= -90.0 && deg <= 90.0))
        return 900000001;
    return conv_trunc_i32(deg / 1e-07);
}

long conv_longitude(double deg)
{
    if (!(deg >= -180.0 && deg <= 180.0))
        return 1800000001;
    /* At most 1.8e9 in size, so this fits an int32_t without saturating. */
    int32_t v = conv_trunc_i32(deg / 1e-07);
    return v < -1799999999 ? 1800000000 : v; /* -180 is +180 */
}

long conv_elevation(double m)
{
    if (isnan(m))
        return -4096;
    long v = conv_trunc_i32(m * 10.0);
    /* The floor is -4095 because -4096 is the unavailable code; 7000 m gives 70000 and saturates
       at 61439. */
    return v < -4095 ? -4095 : v > 61439 ? 61439 : v;
}

long conv_heading(double deg)
{
    /* 359.9875 * 80 is 28799, the last code before the unavailable one. */
    if (!(deg >= 0) || deg > 359.9875)
        return 28800;
    return (long)(conv_trunc_u32(deg * 80) & 0xFFFF);
}

long conv_accel(double mps2)
{
    if (isnan(mps2))
        return 2001;
    /* single precision as the units report it: 20.01 m/s2 reads as 2001, the unavailable code */
    double v = (double)((float)clamp(mps2, -1e6, 1e6) * 100.0f);
    /* Tested before the clamp, which would turn 2001 into 2000. An input of 25 m/s2 gives 2500 and
       saturates at 2000. */
    if (conv_trunc_i32(v) == 2001)
        return 2001;
    return conv_trunc_i32(clamp(v, -2000, 2000));
}

long conv_accel_vert(double mps2)
{
    if (isnan(mps2))
        return -127;
    double v = (double)((float)clamp(mps2, -1e6, 1e6) * 5.0f);
    /* -25.4 m/s2 lands on the unavailable code, while -30 gives -150 and saturates at -126. */
    if (conv_trunc_i32(v) == -127)
        return -127;
    return conv_trunc_i32(clamp(v, -126, 127));
}

long conv_yaw_rate(double dps)
{
    /* There is no unavailable code here: NaN ends as 0. */
    return conv_trunc_i32(clamp(dps * 100.0, -32767, 32767));
}

long conv_speed(double mps)
{
    if (isnan(mps))
        return 8191;
    /* Speeds from about 163.82 m/s up reach 8191, the same code as unavailable. */
    return (long)conv_trunc_u32(clamp(mps * 50.0, 0, 8191));
}

int conv_steering_angle(double deg, long *angle)
{
    /* *angle is left unwritten here, so callers must check the result before using it. */
    if (deg == 190.5 || isnan(deg))
        return 0;
    if (deg > 189.0)
        *angle = 126;
    else if (deg < -189.0)
        *angle = -126;
    else
        *angle = conv_trunc_i32(deg / 1.5);
    return 1;
}

long conv_transmission(int32_t v)
{
    return v >= 0 && v <= 3 ? v : 7;
}

static long two_bits(uint32_t bits, int low)
{
    return (long)((bits >> low) & 3u);
}

void conv_brakes(uint32_t b, struct conv_brakes *o)
{
    long pedal = two_bits(b, 15);
    /* The two bits can hold 3, which is folded into 2. */
    o->pedal = pedal > 2 ? 2 : pedal;
    o->aux = two_bits(b, 17);
    o->boost = two_bits(b, 19);
    o->boost_valid = o->boost != 3;
    o->scs = two_bits(b, 21);
    o->abs = two_bits(b, 23);
    o->traction = two_bits(b, 25);
    if (b & (1u << 31)) {
        o->wheels = 0x80; /* unavailable only */
    } else {
        /* Bits 30 to 27 move to 0x40 down to 0x08, just below the unavailable bit 0x80. */
        o->wheels = (uint8_t)(((b >> 30) & 1u) << 6 | ((b >> 29) & 1u) << 5 |
                              ((b >> 28) & 1u) << 4 | ((b >> 27) & 1u) << 3);
    }
}

void conv_lights(uint16_t lights, uint8_t out[2])
{
    uint16_t v = 0;
    /* The order is mirrored, with input bit 8 becoming the first output bit: 0x0101 gives the
       octets 0x80 0x80. */
    for (int n = 0; n <= 8; n++)
        if (lights & (1u << (8 - n)))
            v |= (uint16_t)(0x8000u >> n);
    out[0] = (uint8_t)(v >> 8);
    out[1] = (uint8_t)v;
}

void conv_events(uint16_t flags, int hard_braking, uint8_t out[2])
{
    uint16_t v = 0;
    /* Flags keep their positions; bit 6 and the three lowest are dropped, so 0xFFFF gives 0xFDF8. */
    for (int n = 0; n <= 12; n++)
        if (n != 6 && (flags & (1u << (15 - n))))
            v |= (uint16_t)(0x8000u >> n);
    if (hard_braking)
        v |= 0x8000u >> 7;
    out[0] = (uint8_t)(v >> 8);
    out[1] = (uint8_t)v;
}

unsigned conv_cbr_speed_interval(double c, double v)
{
    if (c < 0.6)
        return 100;
    if (v > 6.94)
        return 100;
    if (v < 1.39)
        return 1000;
    if (v < 2.78)
        return 500;
    /* Only speeds from 2.78 to 6.94 m/s get this far, where the channel load decides. */
    if (c < 0.8)
        return 200;
    return 400;
}

long conv_secmark(double utc_time_s, uint64_t leap_start_ms, uint64_t now_ms)
{
    /* Checking now_ms >= leap_start_ms first keeps the unsigned subtraction from wrapping. 400 ms
       into the window gives 60399. */
    if (leap_start_ms && now_ms >= leap_start_ms && now_ms - leap_start_ms <= 1000)
        return (long)(59999 + (now_ms - leap_start_ms));
    double ms = utc_time_s * 1000.0;
    if (!(ms > 0) || ms >= 18446744073709551615.0)
        return 0;
    /* 125.5 s is 125500 ms, which gives 5500. */
    return (long)((uint64_t)ms % 60000u);
}
