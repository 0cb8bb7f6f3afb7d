/*
 * Thins a stream of position samples down to a short list of path points. phc_add tests each
 * sample against the chord from the newest kept point; once the chord no longer fits, the sample
 * before it becomes the next kept point, and trim then drops old points. All state lives in the
 * caller's phc_state, which needs phc_reset before the first phc_add.
 */
#include "ph_concise.h"

#include <math.h>
#include <string.h>

#define DEG2RAD (M_PI / 180.0)
#define WGS84_A 6378137.0
#define WGS84_E2 6.69437999014e-3
#define SAME_SPOT_M 0.01

void phc_local_xy(const struct phc_point *a, const struct phc_point *b, double *x, double *y)
{
    double phi = a->latitude * DEG2RAD;
    double w = 1.0 - WGS84_E2 * sin(phi) * sin(phi);
    /* North distances use the meridian radius of curvature and east distances the normal radius,
       both taken at the latitude of a. */
    double meridian = WGS84_A * (1.0 - WGS84_E2) / (w * sqrt(w));
    double normal = WGS84_A / sqrt(w);
    double dlon = b->longitude - a->longitude;
    /* Takes the short way across the 180 degree meridian: from 179.9 to -179.9 the difference
       -359.8 becomes 0.2. */
    if (dlon > 180.0)
        dlon -= 360.0;
    else if (dlon < -180.0)
        dlon += 360.0;
    *x = dlon * DEG2RAD * normal * cos(phi);
    *y = (b->latitude - a->latitude) * DEG2RAD * meridian;
}

static double distance(const struct phc_point *a, const struct phc_point *b)
{
    double x, y;
    phc_local_xy(a, b, &x, &y);
    return hypot(x, y);
}

/* Distance of q from the segment a-b. */
static double off_segment(const struct phc_point *a, const struct phc_point *b, const struct phc_point *q)
{
    double bx, by, qx, qy;
    phc_local_xy(a, b, &bx, &by);
    phc_local_xy(a, q, &qx, &qy);
    double len2 = bx * bx + by * by;
    /* If a and b coincide, t = 0 yields the plain distance to a. The clamp below does the same for
       a q beyond either end of the segment. */
    double t = len2 > 0.0 ? (qx * bx + qy * by) / len2 : 0.0;
    t = t < 0.0 ? 0.0 : t > 1.0 ? 1.0 : t;
    return hypot(qx - t * bx, qy - t * by);
}

/* Error of the chord a-b against an arc whose turn is the heading change between them. */
static double estimated_error(const struct phc_settings *set, const struct phc_point *a, const struct phc_point *b)
{
    /* Headings of 350 and 10 give 340 here, folded to a turn of 20 degrees. */
    double dphi = fabs(fmod(b->heading - a->heading, 360.0));
    if (dphi > 180.0)
        dphi = 360.0 - dphi;
    if (dphi < set->small_delta_phi_deg)
        return 0.0;
    double half = dphi * DEG2RAD / 2.0;
    /* A chord of an arc with radius r is 2 * r * sin(half) long. */
    double r = distance(a, b) / (2.0 * sin(half));
    if (r > set->max_estimated_radius_m)
        r = set->max_estimated_radius_m;
    /* Height of the arc above its chord: a radius of 15 m and a turn of 30 degrees give about 0.51
       m. */
    return r * (1.0 - cos(half));
}

static double worst_pending(const struct phc_state *st, const struct phc_point *p)
{
    double worst = 0.0;
    /* Starts at 1 because pending[0] is itself an end of the chord. */
    for (int i = 1; i < st->pending_count; i++) {
        double d = off_segment(&st->pending[0], p, &st->pending[i]);
        if (d > worst)
            worst = d;
    }
    return worst;
}

static int max_points(const struct phc_settings *set)
{
    return set->max_points < 1 ? 1 : set->max_points > PHC_MAX_POINTS ? PHC_MAX_POINTS : set->max_points;
}

/* p may point into pending, as phc_add passes the last entry. That works because the entry is
   still unchanged when it is copied to pending[0]. */
static void keep_point(struct phc_state *st, const struct phc_point *p)
{
    if (st->count == PHC_MAX_POINTS) {
        memmove(&st->points[0], &st->points[1], sizeof st->points[0] * (PHC_MAX_POINTS - 1));
        st->count--;
    }
    st->points[st->count++] = *p;
    st->pending[0] = *p;
    st->pending_count = 1;
}

/* Drops the oldest points beyond the point budget and beyond the one that completes
 * the configured distance back from the current position. */
static void trim(struct phc_state *st, const struct phc_settings *set, const struct phc_point *cur)
{
    /* A path shorter than the configured distance keeps all its points. */
    int keep = st->count;
    double span = 0.0;
    const struct phc_point *prev = cur;
    for (int i = st->count - 1; i >= 0; i--) {
        span += distance(prev, &st->points[i]);
        prev = &st->points[i];
        if (span >= set->distance_m) {
            /* The point that reaches the distance stays: with 10 points and i = 4, the six at
               indices 4 to 9 are kept. */
            keep = st->count - i;
            break;
        }
    }
    if (keep > max_points(set))
        keep = max_points(set);
    int drop = st->count - keep;
    if (drop > 0) {
        memmove(&st->points[0], &st->points[drop], sizeof st->points[0] * (size_t)keep);
        st->count = keep;
    }
}

void phc_reset(struct phc_state *st)
{
    st->count = 0;
    st->pending_count = 0;
}

void phc_add(struct phc_state *st, const struct phc_settings *set, const struct phc_point *p)
{
    if (st->count == 0) {
        keep_point(st, p);
        return;
    }
    /* standing still adds nothing but time: the last sample at the spot stands for it */
    if (distance(&st->pending[st->pending_count - 1], p) < SAME_SPOT_M) {
        /* A lone pending[0] is the kept point itself and must go on matching its copy in points. */
        if (st->pending_count > 1)
            st->pending[st->pending_count - 1] = *p;
        return;
    }
    /* At least one sample since the kept point is needed, or there would be nothing to promote. */
    if (st->pending_count >= 2) {
        double err = worst_pending(st, p);
        double est = estimated_error(set, &st->pending[0], p);
        if (err > set->allowable_error_m || est > set->allowable_error_m ||
            distance(&st->pending[0], p) > set->chord_length_m || st->pending_count == PHC_MAX_PENDING)
            keep_point(st, &st->pending[st->pending_count - 1]);
    }
    /* Always has room: a full pending array has just been cut back to one entry by keep_point. */
    st->pending[st->pending_count++] = *p;
    trim(st, set, p);
}

int phc_history(const struct phc_state *st, struct phc_point *out, int max)
{
    int n = 0;
    /* Walks backwards because points is stored oldest first; a max of 0 copies nothing. */
    for (int i = st->count - 1; i >= 0 && n < max; i--)
        out[n++] = st->points[i];
    return n;
}
