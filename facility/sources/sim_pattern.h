/* Simulation patterns: simulated vehicles placed around or ahead of the host. */
#ifndef SIM_PATTERN_H
#define SIM_PATTERN_H

#include "bsmd.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SIM_EARTH_RADIUS_M 6378137.0

/* Destination from (lat, lon) over distance metres along bearing, on a sphere; radians. */
void sim_offset_position(double *lat_out, double *lon_out, double lat, double lon, double distance, double bearing);
/* Next vehicle of the column ahead of the simulation state; radians. Advances the state. */
void sim_pattern_ahead(struct bsmd_ctx *ctx, double *lat, double *lon, double *heading);
/* As the ahead step, with the result shifted sideways by shift metres (positive:
 * to the right of the heading); radians. Advances the state along the column. */
void sim_pattern_dc_shift(struct bsmd_ctx *ctx, double *lat, double *lon, double *heading, double shift);
/* Position and heading (degrees, heading in [0, 360)) of simulated vehicle k of n, by sim_p. */
void sim_apply_pattern(struct bsmd_ctx *ctx, int n, int k, double *lat, double *lon, double *heading);

struct BasicSafetyMessage;
/* The transmit path's fill while simulation is on: every sim_n-th BSM is the
 * host's (from the data source), the others a simulated vehicle's id,
 * position and heading. 0, or -1 when the BSM is to be dropped. */
int sim_fill_bsm(struct bsmd_ctx *ctx, struct BasicSafetyMessage *bsm);

#ifdef __cplusplus
}
#endif

#endif
