/*
 * Conversions of position and vehicle record values into the units and codes of the BSM.
 * Every result lies inside its field's constraint, whatever the input (NaN, out of range).
 */
#ifndef FACILITY_BSM_CONVERT_H
#define FACILITY_BSM_CONVERT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Toward zero; negative and NaN give 0, values above the type saturate. */
uint32_t conv_trunc_u32(double v);
/* Toward zero; NaN gives 0, values outside the type saturate. */
int32_t conv_trunc_i32(double v);

long conv_latitude(double degrees);             /* 1e-07 deg; beyond +-90 (or NaN) 900000001 unavailable */
long conv_longitude(double degrees);            /* 1e-07 deg, -180 as +180; beyond (or NaN) 1800000001 */
long conv_elevation(double metres);             /* 0.1 m, -4095..61439 saturating; NaN -4096 unavailable */
long conv_semi_axis(double metres);             /* 0.05 m; 254 = 12.7 m or more; 255 unavailable */
long conv_orientation(double degrees);          /* 0.0054932479 deg; 65535 unavailable */
long conv_elevation_confidence(double metres);  /* ElevationConfidence, 0 unavailable */
long conv_speed_confidence(double mps);         /* SpeedConfidence, 0 unavailable */
long conv_heading_confidence(double degrees);   /* HeadingConfidence, 0 unavailable */
long conv_heading(double degrees);              /* 0.0125 deg; 28800 unavailable */
long conv_accel(double mps2);                   /* 0.01 m/s2, -2000..2000, 2001 unavailable */
long conv_accel_vert(double mps2);              /* 0.02 G, -126..127, -127 unavailable */
long conv_yaw_rate(double dps);                 /* 0.01 deg/s, -32767..32767 */
long conv_speed(double mps);                    /* 0.02 m/s, 0..8191 (8191 unavailable) */
/* 1.5 deg, -126..126; returns 0 (angle absent) for the unavailable marker 190.5, else 1. */
int conv_steering_angle(double degrees, long *angle);
long conv_transmission(int32_t value);          /* 0..3 kept, anything else 7 */

/* Brake fields from the vehicle record's brake bits. */
struct conv_brakes {
    long pedal;       /* BrakePedalStatus */
    long traction;    /* TractionControlStatus */
    long abs;         /* AntiLockBrakeStatus */
    long scs;         /* StabilityControlStatus */
    long aux;         /* AuxiliaryBrakeStatus */
    long boost;       /* BrakeBoostApplied, valid when boost_valid */
    int boost_valid;  /* 0 for the invalid value 3 */
    uint8_t wheels;   /* BrakeAppliedStatus, 5 bits from the most significant bit */
};
void conv_brakes(uint32_t brake_bits, struct conv_brakes *out);

/* ExteriorLights (9 bits) from the record's exterior_lights: two octets, first bit = MSB. */
void conv_lights(uint16_t exterior_lights, uint8_t out[2]);
/* VehicleEventFlags (13 bits) from the record's event_flags; the reserved bit stays clear and
 * hard braking is also set when hard_braking is non-zero. */
void conv_events(uint16_t event_flags, int hard_braking, uint8_t out[2]);

/* Live interval (ms) from the channel busy ratio (0..1) and the speed (m/s). */
unsigned conv_cbr_speed_interval(double cbr, double speed);

/* secMark (ms in the minute) of a fix time; inside a leap-second window (leap_start_ms != 0,
 * at most 1000 ms before now_ms on the monotonic clock) it counts 59999 to 60999 instead. */
long conv_secmark(double utc_time_s, uint64_t leap_start_ms, uint64_t now_ms);

#ifdef __cplusplus
}
#endif

#endif
