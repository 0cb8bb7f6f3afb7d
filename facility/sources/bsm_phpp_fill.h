/* Path history and path prediction of the live BSM: the block of the context that keeps them
 * (set up from the configuration, restarted with a new pseudonym), unit conversions of the
 * history points and of the predicted radius and confidence. */
#ifndef BSM_PHPP_FILL_H
#define BSM_PHPP_FILL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PH_MAX_CRUMBS 23
#define PH_HEADING_UNAVAILABLE 240
#define PH_TIME_OFFSET_UNAVAILABLE 65535
#define PH_TIME_OFFSET_MAX 65534

struct bsmd_ctx;
struct facility_config;
struct tesmar_phpp_block;
struct tesmar_pp_state;
struct pvdp_pos_data;
struct pvdp_ph_point;

/* The block's settings from the configuration and its start; 0, or -1 without block or configuration. */
int path_history_prediction_init(struct tesmar_phpp_block *blk, const struct facility_config *cfg);
int path_history_prediction_deinit(struct tesmar_phpp_block *blk);
/* The prediction's radius, confidence and interval into the position record. */
int pp_get_result(const struct tesmar_pp_state *pp, struct pvdp_pos_data *dst);
/* The path-history restart of a pseudonym change. */
void facility_ph_reinit(struct bsmd_ctx *ctx);

/* fill_bsm_pp_live and fill_bsm_ph_live (live_source.h) are built here. */
/* Adds the current point to the history and copies the points to send into the record. */
void ph_get_points(struct tesmar_phpp_block *blk, struct pvdp_pos_data *rec, const struct pvdp_ph_point *cur);

/* The narrowest position-LL form (1 to 6) holding both offsets (units of 1e-7 degree), or 0. */
int ph_offset_choice(double dlat, double dlon);
/* 1 when the elevation difference (metres) can be sent, else 0. */
int ph_elevation_ok(double d);
/* Age of a point in units of 10 ms. */
long ph_time_offset(uint64_t cur_ms, uint64_t point_ms);
/* Heading in units of 1.5 degrees, 0..239, or 240 when unavailable. */
long ph_coarse_heading(double heading_deg);
/* Radius of curvature in units of 10 cm. */
long pp_radius_units(double radius_m);
/* Confidence in units of 0.5 %, 0..200. */
long pp_confidence_units(double conf_pct);

#ifdef __cplusplus
}
#endif

#endif
