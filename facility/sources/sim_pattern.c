/*
 * Works out where simulated vehicles stand from the simulation state in the context. Pattern 1
 * spreads them on a circle around the state's position and leaves the state alone; patterns 2 to 4
 * go through ahead(), which stores its end point as the next start, so successive calls build a
 * column. The state and the results of sim_apply_pattern() are in degrees, everything between them
 * in radians.
 */
#include "sim_pattern.h"

#include "qv2x_log.h"

#include <math.h>

#define D2R 0.017453292519943295
#define R2D 57.29577951308232
#define SIM_STEP_S 0.1
#define SIM_HALF_PI 1.5707963267948966

void sim_offset_position(double *lat_out, double *lon_out, double lat, double lon, double distance, double bearing)
{
    double d = distance / SIM_EARTH_RADIUS_M;
    /* Kept in a local because the longitude formula needs the new latitude as well as the old.
       Inputs come by value, so callers may pass the same variables as outputs. The longitude is
       not wrapped at 180 degrees. */
    double lat2 = asin(sin(lat) * cos(d) + cos(lat) * sin(d) * cos(bearing));
    *lat_out = lat2;
    *lon_out = lon + atan2(sin(bearing) * sin(d) * cos(lat), cos(d) - sin(lat) * sin(lat2));
}

static void log_start(const struct bsmd_ctx *ctx, double shift)
{
    qv2x_logmsg(LOG_SIMULATION, 6, "-------Simulation Message Start-------\n");
    qv2x_logmsg(LOG_SIMULATION, 6, "simulation radius (equvalant to ld): %lf\n", ctx->sim_r);
    qv2x_logmsg(LOG_SIMULATION, 6, "simulation dc_shift (equvalant to dc): %lf\n", shift);
}

/* The ahead step without its start lines. */
static void ahead(struct bsmd_ctx *ctx, double *lat_out, double *lon_out, double *hd_out)
{
    double lat = ctx->sim_lat * D2R, lon = ctx->sim_lon * D2R, hd = ctx->sim_heading * D2R;
    double yaw = ctx->sim_yaw_rate * D2R;
    /* Time to cover sim_r: 50 at speed 20 takes 2.5 s, or 25 steps. At zero speed sim_r itself
       serves as the time, which avoids the division. */
    double t = ctx->sim_speed != 0.0 ? ctx->sim_r / ctx->sim_speed : ctx->sim_r;
    double steps = floor(t / SIM_STEP_S);
    if (yaw == 0.0) {
        qv2x_logmsg(LOG_SIMULATION, 6, "SIM AHEAD NON-CURVED ROAD\n");
        sim_offset_position(&lat, &lon, lat, lon, ctx->sim_r, hd);
    } else {
        qv2x_logmsg(LOG_SIMULATION, 6, "SIM AHEAD CURVED ROAD\n");
        /* Written as a negation so that a NaN step count takes this branch too. */
        if (!(steps >= 1.0)) {
            /* under one time step: one straight step rather than no move at all */
            sim_offset_position(&lat, &lon, lat, lon, ctx->sim_r, hd);
        } else {
            /* The cap bounds the loop at very low speeds; the legs still add up to sim_r, as 25
               legs of 2 make 50. */
            long s = steps > 100000.0 ? 100000 : (long)steps;
            double leg = ctx->sim_r / (double)s;
            for (long i = 0; i < s; i++) {
                sim_offset_position(&lat, &lon, lat, lon, leg, hd);
                hd += yaw * SIM_STEP_S;
            }
        }
    }
    *lat_out = lat;
    *lon_out = lon;
    *hd_out = hd;
    ctx->sim_lat = lat * R2D;
    ctx->sim_lon = lon * R2D;
    ctx->sim_heading = hd * R2D;
}

void sim_pattern_ahead(struct bsmd_ctx *ctx, double *lat, double *lon, double *heading)
{
    log_start(ctx, ctx->sim_d);
    ahead(ctx, lat, lon, heading);
}

void sim_pattern_dc_shift(struct bsmd_ctx *ctx, double *lat, double *lon, double *heading, double shift)
{
    log_start(ctx, shift);
    qv2x_logmsg(LOG_SIMULATION, 6, "SIM DC SHIFT\n");
    ahead(ctx, lat, lon, heading);
    /* Applied after ahead() has stored the state, so the shift moves this vehicle only and does
       not build up along the column. */
    if (shift != 0.0) {
        double side = *heading + (shift > 0 ? SIM_HALF_PI : -SIM_HALF_PI);
        sim_offset_position(lat, lon, *lat, *lon, fabs(shift), side);
    }
}

void sim_apply_pattern(struct bsmd_ctx *ctx, int n, int k, double *lat, double *lon, double *heading)
{
    *lat = *lon = *heading = 0.0;
    switch (ctx->sim_p) {
    case 1: {
        log_start(ctx, ctx->sim_d);
        qv2x_logmsg(LOG_SIMULATION, 6, "SIM_CIRCULAR\n");
        /* With n = 4 and heading 0, vehicle 1 stands at 90 degrees. The heading returned is this
           outward bearing. */
        double bearing = (ctx->sim_heading + (double)k * 360.0 / (double)(n > 0 ? n : 1)) * D2R;
        sim_offset_position(lat, lon, ctx->sim_lat * D2R, ctx->sim_lon * D2R, ctx->sim_r, bearing);
        *heading = bearing;
        break;
    }
    case 2:
        sim_pattern_ahead(ctx, lat, lon, heading);
        break;
    case 3:
        sim_pattern_dc_shift(ctx, lat, lon, heading, ctx->sim_d);
        break;
    case 4:
        log_start(ctx, ctx->sim_d);
        qv2x_logmsg(LOG_SIMULATION, 6, "SIM DC ZIG ZAG\n");
        /* Even k goes right and odd k left, whatever the sign of sim_d. */
        sim_pattern_dc_shift(ctx, lat, lon, heading, (k % 2) ? -fabs(ctx->sim_d) : fabs(ctx->sim_d));
        break;
    default:
        qv2x_logmsg(LOG_SIMULATION, 6, "Invalid simulation pattern\n");
        break;
    }
    qv2x_logmsg(LOG_SIMULATION, 6, "-------Simulation Message End-------\n");
    *lat *= R2D;
    *lon *= R2D;
    /* bearings past a full turn or below zero name the same direction */
    double h = fmod(*heading * R2D, 360.0);
    /* fmod() keeps the sign, so -90 becomes 270. A tiny negative value can round up to exactly 360
       here, which the next step turns into 0. */
    if (h < 0)
        h += 360.0;
    *heading = h >= 360.0 ? 0.0 : h;
}
