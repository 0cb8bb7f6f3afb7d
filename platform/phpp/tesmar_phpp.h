/*
 * Path-history / path-prediction library: the parameter and state block the facility keeps
 * (344 bytes) and the calls that set it up and release it. The computations come with the
 * congestion-control work.
 *
 * The block is laid out for this 64-bit build: the history list pointer sits at offset 8 (the
 * original 32-bit layout had it at 4); every other offset is the fixed one.
 */
#ifndef V2X_PLATFORM_PHPP_TESMAR_PHPP_H
#define V2X_PLATFORM_PHPP_TESMAR_PHPP_H

#include <stdint.h>

#include "qv2x_pvdp.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TESMAR_PP_LOOKUP_POINTS 11

/* A history point has the layout of the position record's history points. */
struct tesmar_ph_node {
    struct pvdp_ph_point point; /* first: readers copy these 48 bytes */
    struct tesmar_ph_node *next;
};

struct tesmar_ph_state {        /* 0..39, owned by the library */
    int32_t count;              /* 0: points in the list */
    uint8_t rsv4[4];
    struct tesmar_ph_node *head; /* 8: history list, newest first */
    uint8_t info[8];            /* 16: copied to the position record's ph_info */
    int32_t method;             /* 24: PHMethod */
    uint8_t rsv28[12];
};

struct tesmar_pp_state {        /* 40..63, owned by the library */
    double radius_m;            /* 40 */
    double confidence_pct;      /* 48 */
    double interval_s;          /* 56 */
};

struct tesmar_ph_settings {     /* 64..111 */
    int32_t chord_length_m;     /* 64 */
    uint8_t rsv68[4];
    double allowable_error_m;   /* 72 */
    double distance_m;          /* 80 */
    double small_delta_phi_deg; /* 88 */
    double max_estimated_radius_m; /* 96 */
    int32_t max_hist_points;    /* 104 */
    int32_t zero;               /* 108 */
};

struct tesmar_pp_settings {     /* 112..343 */
    double path_is_straight_m;  /* 112 */
    double stationary_conf;     /* 120 */
    double min_speed_mps;       /* 128 */
    double conf_damp_factor;    /* 136 */
    double conf_filter_cutoff_hz; /* 144 */
    struct {
        double yaw_rate;
        double confidence;
    } lookup[TESMAR_PP_LOOKUP_POINTS]; /* 152 */
    double min_speed_mps_2;     /* 328 */
    double maximum_radius_m;    /* 336 */
};

struct tesmar_phpp_block {
    struct tesmar_ph_state ph;
    struct tesmar_pp_state pp;
    struct tesmar_ph_settings ph_settings;
    struct tesmar_pp_settings pp_settings;
};

void tesmar_ph_init(struct tesmar_phpp_block *block);
/* Forgets the history (a new pseudonym starts a new path). */
void tesmar_ph_reinit(struct tesmar_phpp_block *block);
void tesmar_ph_deinit(struct tesmar_phpp_block *block);

void tesmar_pp_init(struct tesmar_pp_state *pp);
void tesmar_pp_deinit(struct tesmar_pp_state *pp);

#ifdef __cplusplus
}
#endif

#endif
