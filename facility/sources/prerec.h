/* Pre-recorded data source: BSMs replayed from the TX rows of a CSV file. */
#ifndef PREREC_H
#define PREREC_H

#include "bsmd.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 0, or -1 when the file cannot be opened. */
int initialize_prerec(struct bsmd_ctx *ctx);
int deinitialize_prerec(struct bsmd_ctx *ctx);
int prerec_get_fix_mode(void);
/* Column count given to the reader: the columns and the table's end row. */
int prerec_column_count(void);
/* Reads the next TX row; the interval to its BSM in ms, 0 when the file is done. */
int prerec_read_next_record(struct bsmd_ctx *ctx);
/* Latitude and longitude of the row held, degrees (unavailable: 90.0000001, 180.0000001). */
void prerec_get_position(struct bsmd_ctx *ctx, double *lat, double *lon);

struct BasicSafetyMessage;
/* Fills from the row held: the core (0, or -1 on an invalid value or an
 * allocation failure), path prediction, path history (none), lights, events. */
int fill_bsm_part1_prerec(struct bsmd_ctx *ctx, struct BasicSafetyMessage *bsm);
int fill_bsm_pp_prerec(struct bsmd_ctx *ctx, struct BasicSafetyMessage *bsm);
int fill_bsm_ph_prerec(struct bsmd_ctx *ctx, struct BasicSafetyMessage *bsm);
int fill_bsm_vehstatus_prerec(struct bsmd_ctx *ctx, struct BasicSafetyMessage *bsm);
int fill_bsm_vehsafetyext_events_prerec(struct bsmd_ctx *ctx, struct BasicSafetyMessage *bsm);

#ifdef __cplusplus
}
#endif

#endif
