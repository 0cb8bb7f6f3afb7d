/* Curvature-based path prediction: the radius of the path the vehicle drives now
 * (speed over yaw rate) and a confidence taken from the yaw rate through a lookup
 * table, smoothed by a first-order low-pass filter. */
#ifndef PP_CURVATURE_H
#define PP_CURVATURE_H

#ifdef __cplusplus
extern "C" {
#endif

#define PPC_LOOKUP_POINTS 11

struct ppc_settings {
    double path_is_straight_m;  /* radius sent for a straight path */
    double stationary_conf;     /* confidence below the minimum speed, % */
    double min_speed_mps;
    double conf_damp_factor;    /* scales the filter's step (0 holds, 1 plain filter) */
    double conf_filter_cutoff_hz;
    struct {
        double yaw_rate;        /* |yaw rate|, deg/s */
        double confidence;      /* % */
    } lookup[PPC_LOOKUP_POINTS];
    double maximum_radius_m;    /* larger radii count as straight */
};

struct ppc_state {
    double radius_m;       /* 0 until the first computation */
    double confidence_pct;
    double interval_s;     /* time between computations; 0.1 s when not set */
};

void ppc_compute(const struct ppc_settings *set, struct ppc_state *st, double speed_mps, double yaw_deg_s);
/* Confidence of the table for a yaw rate: linear between the points, the end values beyond them. */
double ppc_lookup(const struct ppc_settings *set, double yaw_deg_s);

#ifdef __cplusplus
}
#endif

#endif
