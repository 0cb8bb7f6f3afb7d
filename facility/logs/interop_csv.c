/*
 * Completes converted BSM records with time, direction and signer, and appends them to a CSV file
 * that is replaced when it grows past a limit. The open file lives in ctx->interop_csv, where NULL
 * means that rows are dropped. Start opens the file and stop closes it; a record must be converted
 * before it comes here, since conversion resets these columns.
 */
#include "interop_csv.h"

#include "checked_file.h"
#include "interop_text.h"
#include "qv2x_log.h"

#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

/* Process lifetime (nexfac runs one station per process): the measured transmit interval. */
static struct interop_gap csv_gap;

int interop_csv_logger_start(struct bsmd_ctx *ctx)
{
    return interop_logger_init(ctx);
}

/* Overwrites the file pointer without closing it, so a caller with an open file closes it first,
   as the rotation does. */
int interop_logger_init(struct bsmd_ctx *ctx)
{
    char name[64], path[501];
    time_t now = time(NULL);
    struct tm tm;
    localtime_r(&now, &tm);
    ctx->interop_csv = NULL;
    snprintf(name, sizeof name, "interop_%04d_%02d_%02d_%02d_%02d_%02d.csv", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    int n = snprintf(path, sizeof path, "%s%s", ctx->log_dir, name);
    /* snprintf returns the length it needed, so a value of at least the buffer size means the path
       was cut. */
    if (n < 0 || (size_t)n >= sizeof path) {
        qv2x_logmsg(LOG_INTEROPLOG, 3, " failed to open i_log file %s @ %s %u\n", path, "interop_logger_init", 646u);
        return -1;
    }
    /* another user's file, or one others may write, is never appended to */
    struct qv2x_refusal why;
    int fd = interop_log_open(ctx, name, path, &why);
    /* Here 0 from csv_file_open_fd means failure. why is read only when the open itself failed. */
    if (fd < 0 || csv_file_open_fd(fd, logger_bsm_columns, &ctx->interop_csv, 1) == 0) {
        qv2x_logmsg(LOG_INTEROPLOG, 3, " failed to open i_log file %s @ %s %u: %s\n", path, "interop_logger_init",
                    646u, fd < 0 ? why.line : "cannot write its header");
        ctx->interop_csv = NULL;
        return -1;
    }
    return 0;
}

void interop_csv_write_record(struct bsmd_ctx *ctx, const struct logger_bsm *rec)
{
    if (!ctx->interop_csv)
        return;
    int n = csv_write_record_len(ctx->interop_csv, rec);
    if (n <= 0)
        return;
    ctx->interop_csv_bytes += n;
    int32_t limit_kb = ctx->config->Logfilesize;
    /* A limit of 0 turns rotation off. The test follows the write, so a row is never split and the
       file may pass the limit by part of one. If reopening fails, the pointer stays NULL and later
       rows are dropped. */
    if (limit_kb != 0 && ctx->interop_csv_bytes / 1024 >= limit_kb) {
        csv_file_close(ctx->interop_csv);
        ctx->interop_csv = NULL;
        interop_logger_init(ctx);
        ctx->interop_csv_bytes = 0;
    }
}

void interop_csv_logger_stop(struct bsmd_ctx *ctx)
{
    if (ctx->interop_csv) {
        csv_file_close(ctx->interop_csv);
        ctx->interop_csv = NULL;
    }
}

/* local affects only the text; TimeStamp_ms keeps the epoch value. In UTC, 61005 ms ends in
   00:01:01.005. */
static void time_stamp(struct logger_bsm *rec, uint64_t ms, int local)
{
    time_t secs = (time_t)(ms / 1000);
    struct tm tm;
    if (local)
        localtime_r(&secs, &tm);
    else
        gmtime_r(&secs, &tm);
    snprintf(rec->TimeStamp, sizeof rec->TimeStamp, "%d/%02d/%02d-%02d:%02d:%02d.%03llu", tm.tm_year + 1900,
             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, (unsigned long long)(ms % 1000));
    rec->TimeStamp_ms = (int64_t)ms;
}

/* The signer of the last signed or verified frame. */
static void signer_columns(const struct bsmd_ctx *ctx, struct logger_bsm *rec)
{
    /* Without security the signer columns keep their unavailable values. */
    if (!ctx->config->Security_Enabled)
        return;
    rec->CertType = ctx->signer_type;
    rec->MsgGenTime_us = ctx->signer_gen_time;
    if (ctx->signer_digest)
        memcpy(rec->CertDigest, &ctx->signer_digest, sizeof rec->CertDigest);
}

int interop_log_tx_record(struct bsmd_ctx *ctx, struct logger_bsm *rec)
{
    const struct facility_config *cfg = ctx->config;
    /* Returning here also leaves csv_gap untouched, so the interval is measured over logged
       transmissions only. */
    if (!cfg->TxLogEnableFlag)
        return -1;
    struct timeval tv;
    gettimeofday(&tv, NULL);
    time_stamp(rec, (uint64_t)tv.tv_sec * 1000u + (uint64_t)tv.tv_usec / 1000u, 0);
    snprintf(rec->LogRecType, sizeof rec->LogRecType, "TX");
    rec->TXInterval = (int32_t)interop_measure_interval(&csv_gap, ctx->mgmt.stats.bsm_tx_count,
                                                        cfg->BSMTxInterval_ms, tv.tv_sec, tv.tv_usec);
    signer_columns(ctx, rec);
    if (cfg->Security_Enabled)
        rec->CertChgCtr = ctx->mgmt.stats.pseudonym_changes;
    interop_csv_write_record(ctx, rec);
    return 0;
}

int interop_log_rx_record(struct bsmd_ctx *ctx, struct logger_bsm *rec, uint64_t rx_time_ms)
{
    if (!ctx->config->RxLogEnableFlag)
        return -1;
    time_stamp(rec, rx_time_ms, 1);
    snprintf(rec->LogRecType, sizeof rec->LogRecType, "RX");
    signer_columns(ctx, rec);
    interop_csv_write_record(ctx, rec);
    return 0;
}
