/*
 * Replays a CSV file as a source of BSMs, holding one row at a time in the context. Opening sets
 * up the reader but loads no row; each read then moves to the next TX row and returns the delay
 * that goes with it, and the position getter works on whatever row is held. The reader, the row
 * and the started and end flags all live in the context, so initialization has to come before the
 * first read.
 */
#include "prerec.h"

#include "checked_file.h"
#include "interop_records.h"
#include "qv2x_log.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int prerec_get_fix_mode(void)
{
    return 3;
}

int prerec_column_count(void)
{
    return PREREC_COLUMNS + 1;
}

int initialize_prerec(struct bsmd_ctx *ctx)
{
    char path[300];
    /* The two parts are joined without a separator, so config_dir has to end in one. */
    int n = snprintf(path, sizeof path, "%s%s", ctx->config_dir,
                     ctx->config->PreRecFileName ? ctx->config->PreRecFileName : "PreRefFile");
    /* Cleared before anything can fail, so that after a failed open a read returns 0 and a close
       does nothing. */
    ctx->prerec_csv = NULL;
    ctx->prerec_started = 0;
    ctx->prerec_eof = 0;
    csv_record_init(prerec_columns, &ctx->prerec_rec);
    /* a path cut short would name another file */
    if (n < 0 || (size_t)n >= sizeof path) {
        qv2x_logmsg(LOG_BSM_TX, 3, " Can't open %s\n", path);
        return -1;
    }
    /* read where checked: no link followed, no FIFO waited on, nothing others may write */
    struct qv2x_refusal why;
    int fd = qv2x_file_open_read(path, QV2X_READ_LINKS, &why);
    if (fd < 0 || csv_file_open_fd(fd, prerec_columns, &ctx->prerec_csv, 0) == 0) {
        /* a refusal's line names the file and what was found there */
        qv2x_logmsg(LOG_BSM_TX, 3, " Can't open %s\n", fd < 0 && errno != ENOENT ? why.line : path);
        return -1;
    }
    return 0;
}

int deinitialize_prerec(struct bsmd_ctx *ctx)
{
    if (ctx->prerec_csv) {
        csv_file_close(ctx->prerec_csv);
        ctx->prerec_csv = NULL;
    }
    return 0;
}

/* Reads rows up to the next "TX" one into the context. > 0 when one was read.
 * Unreadable rows are skipped: they give no BSM. */
static int next_tx_row(struct bsmd_ctx *ctx)
{
    /* A local row keeps skipped rows from overwriting the one held, whose time stamp the next
       interval is measured from. */
    struct prerec_record row;
    for (;;) {
        int r = csv_read_record(ctx->prerec_csv, &row, prerec_column_count());
        if (r == CSV_ERR_ROW) {
            qv2x_logmsg(LOG_BSM_TX, 4, " Skipping an unreadable pre-recorded row\n");
            continue;
        }
        if (r <= 0)
            return r;
        if (strncmp(row.LogRecType, "TX", 2) == 0) {
            ctx->prerec_rec = row;
            return r;
        }
    }
}

int prerec_read_next_record(struct bsmd_ctx *ctx)
{
    const struct facility_config *cfg = ctx->config;
    if (!ctx->prerec_csv)
        return 0;
    /* Saved first, because next_tx_row() replaces the held row. */
    int64_t prev = ctx->prerec_rec.TimeStamp_ms;
    if (next_tx_row(ctx) > 0) {
        int interval;
        if (ctx->prerec_started) {
            /* Stamps 5000 then 5100 give 100 ms. Equal stamps give 1, since 0 would mean the end,
               and a step backwards wraps to a huge unsigned value and is cut to 1000. */
            uint32_t d = (uint32_t)ctx->prerec_rec.TimeStamp_ms - (uint32_t)prev;
            interval = d == 0 ? 1 : d >= 1000 ? 1000 : (int)d;
        } else {
            interval = cfg->BSMTxInterval_ms;
            ctx->prerec_started = 1;
        }
        ctx->prerec_eof = 0;
        return interval;
    }
    qv2x_logmsg(LOG_BSM_TX, 0, " End of Pre Recorded file\n");
    ctx->prerec_eof = 1;
    if (cfg->PreRecFileRepEnable == 0)
        return 0;
    csv_file_rewind(ctx->prerec_csv);
    /* A file without any TX row ends here instead of being rewound forever. */
    if (next_tx_row(ctx) <= 0)
        return 0;
    /* The stamps of the last and first rows say nothing about the gap between two passes, so a
       configured delay stands in. */
    return cfg->PreRecFileRepDelay_ms ? cfg->PreRecFileRepDelay_ms : cfg->BSMTxInterval_ms;
}

void prerec_get_position(struct bsmd_ctx *ctx, double *lat, double *lon)
{
    double a = strtod(ctx->prerec_rec.lat, NULL), b = strtod(ctx->prerec_rec.lon, NULL);
    *lat = a == INTEROP_NA_REAL ? 90.0000001 : a;
    *lon = b == INTEROP_NA_REAL ? 180.0000001 : b;
}
