/*
 * Estimates the radius of the path ahead and a confidence for it from speed and yaw rate.
 * ppc_lookup turns the size of the yaw rate into a raw confidence, and ppc_compute smooths that
 * through a low-pass filter whose memory is the caller's state, so calls must pass the same state
 * in time order.
 */
#include "pp_curvature.h"

#include <math.h>

#define DEG2RAD (M_PI / 180.0)
#define DEFAULT_INTERVAL_S 0.1

double ppc_lookup(const struct ppc_settings *set, double yaw_deg_s)
{
    double y = fabs(yaw_deg_s);
    /* the table may list its yaw rates in either order */
    int lo = 0, hi = 0;
    for (int i = 1; i < PPC_LOOKUP_POINTS; i++) {
        if (set->lookup[i].yaw_rate < set->lookup[lo].yaw_rate)
            lo = i;
        if (set->lookup[i].yaw_rate > set->lookup[hi].yaw_rate)
            hi = i;
    }
    /* Yaw rates outside the table take the value of the nearest end. */
    if (y <= set->lookup[lo].yaw_rate)
        return set->lookup[lo].confidence;
    if (y >= set->lookup[hi].yaw_rate)
        return set->lookup[hi].confidence;
    /* nearest table points below and above y */
    int below = lo, above = hi;
    for (int i = 0; i < PPC_LOOKUP_POINTS; i++) {
        double v = set->lookup[i].yaw_rate;
        if (v <= y && v >= set->lookup[below].yaw_rate)
            below = i;
        if (v >= y && v <= set->lookup[above].yaw_rate)
            above = i;
    }
    double y0 = set->lookup[below].yaw_rate, y1 = set->lookup[above].yaw_rate;
    if (y1 == y0)
        return set->lookup[below].confidence;
    /* Between 5 deg/s at 80 and 7.5 deg/s at 70, a yaw rate of 6 gives f = 0.4 and a confidence of
       76. */
    double f = (y - y0) / (y1 - y0);
    return set->lookup[below].confidence + f * (set->lookup[above].confidence - set->lookup[below].confidence);
}

void ppc_compute(const struct ppc_settings *set, struct ppc_state *st, double speed_mps, double yaw_deg_s)
{
    double radius, raw;
    /* Written as a negation so that a NaN speed also counts as stationary. */
    if (!(speed_mps >= set->min_speed_mps)) {
        radius = set->path_is_straight_m;
        raw = set->stationary_conf;
    } else {
        double w = yaw_deg_s * DEG2RAD;
        radius = w != 0.0 ? speed_mps / w : INFINITY;
        /* Infinity and NaN fail this comparison too and end up as a straight path. */
        if (!(fabs(radius) <= set->maximum_radius_m))
            radius = set->path_is_straight_m;
        /* no yaw rate, no confidence; a NaN would stick in the filter */
        raw = isnan(yaw_deg_s) ? 0.0 : ppc_lookup(set, yaw_deg_s);
    }
    double dt = st->interval_s > 0.0 ? st->interval_s : DEFAULT_INTERVAL_S;
    double alpha = 1.0;
    if (set->conf_filter_cutoff_hz > 0.0)
        alpha = dt / (dt + 1.0 / (2.0 * M_PI * set->conf_filter_cutoff_hz));
    alpha *= set->conf_damp_factor;
    alpha = alpha < 0.0 ? 0.0 : alpha > 1.0 ? 1.0 : alpha;
    double prev = isnan(st->confidence_pct) ? raw : st->confidence_pct;
    /* A radius of 0, as in a zeroed state, means there is no earlier value, so the raw one is
       taken unfiltered. */
    double conf = st->radius_m == 0.0 ? raw : prev + alpha * (raw - prev);
    if (isnan(conf)) /* a table or setting without a number */
        conf = 0.0;
    st->confidence_pct = conf < 0.0 ? 0.0 : conf > 100.0 ? 100.0 : conf;
    st->radius_m = radius;
}
