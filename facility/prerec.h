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

#ifdef __cplusplus
}
#endif

#endif
