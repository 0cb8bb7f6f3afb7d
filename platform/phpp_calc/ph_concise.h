/* Concise path history: keeps the points where the travelled path bends away from a
 * straight chord by more than the allowable error (or the chord grows too long), so
 * that the polyline current position -> newest point -> ... -> oldest point stays
 * within the allowable error of every position sample, over the configured distance. */
#ifndef PH_CONCISE_H
#define PH_CONCISE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PHC_MAX_POINTS 23
#define PHC_MAX_PENDING 128

/* Same layout as a history point of the position record. */
struct phc_point {
    uint64_t time_ms;
    double latitude;  /* degrees */
    double longitude; /* degrees */
    double elevation; /* m */
    double heading;   /* degrees clockwise from north */
    double speed;     /* m/s */
};

struct phc_settings {
    double chord_length_m;
    double allowable_error_m;
    double distance_m;
    double small_delta_phi_deg;
    double max_estimated_radius_m;
    int max_points; /* 1 to 23 */
};

struct phc_state {
    struct phc_point points[PHC_MAX_POINTS]; /* oldest first */
    int count;
    /* pending[0] is the newest kept point, the rest the samples since it */
    struct phc_point pending[PHC_MAX_PENDING];
    int pending_count;
};

void phc_reset(struct phc_state *st);
void phc_add(struct phc_state *st, const struct phc_settings *set, const struct phc_point *p);
/* Copies at most max kept points, newest first; returns how many. */
int phc_history(const struct phc_state *st, struct phc_point *out, int max);

/* Local metres of b seen from a (x east, y north), on the WGS-84 tangent plane at a. */
void phc_local_xy(const struct phc_point *a, const struct phc_point *b, double *x, double *y);

#ifdef __cplusplus
}
#endif

#endif
