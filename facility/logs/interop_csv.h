/* CSV interop log: one row per sent or received BSM in the column layout of
 * logger_bsm_columns, in files that rotate by size. */
#ifndef INTEROP_CSV_H
#define INTEROP_CSV_H

#include "bsmd.h"
#include "interop_records.h"

#ifdef __cplusplus
extern "C" {
#endif

int interop_csv_logger_start(struct bsmd_ctx *ctx);
/* Opens a new file named from the local time; -1 (logged) when it cannot be. */
int interop_logger_init(struct bsmd_ctx *ctx);
/* Writes one row and rotates when the file reached Logfilesize KB. */
void interop_csv_write_record(struct bsmd_ctx *ctx, const struct logger_bsm *rec);
void interop_csv_logger_stop(struct bsmd_ctx *ctx);

/* Complete and write the row of a sent BSM (time now) or of a received one
 * (its reception time, wall-clock ms). 0, or -1 when that direction is not logged. */
int interop_log_tx_record(struct bsmd_ctx *ctx, struct logger_bsm *rec);
int interop_log_rx_record(struct bsmd_ctx *ctx, struct logger_bsm *rec, uint64_t rx_time_ms);

#ifdef __cplusplus
}
#endif

#endif
