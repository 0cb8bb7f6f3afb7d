/*
 * Decides when the management server gets a new QoS report and lays out its bytes. The check
 * compares the channel busy ratio on every call, but the error rate and vehicle counts at most
 * once a second. Building a report also stores its values in ctx as the new baseline, so a report
 * sent on request restarts the comparison too.
 */
#include "qos_report.h"

#include "bsmd.h"
#include "dcc.h"
#include "eloop.h"
#include "qv2x_log.h"
#include "qv2x_util.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

/* process-wide time of the last once-a-second check (monotonic ms; nexfac runs one station per
 * process) */
static uint64_t qos_check_ms;

void qos_build_indication(struct bsmd_ctx *ctx, uint8_t out[QOS_INDICATION_LEN])
{
    ctx->qos_cbr = (double)ctx->cbr;
    ctx->qos_per = dcc_get_per(&ctx->dcc);
    ctx->qos_rv_in_list = (uint16_t)ctx->mgmt.stats.rv_count;
    ctx->qos_rv_in_range = (uint16_t)ctx->rv_in_range;
    /* Counts the 24 bytes after the 4-byte header; the fields fill 20 of them and the memset
       leaves the last four zero. */
    uint16_t len = QOS_INDICATION_LEN - 4;
    memset(out, 0, QOS_INDICATION_LEN);
    out[0] = 0x04;
    out[1] = 0x08;
    memcpy(out + 2, &len, 2);
    memcpy(out + 4, &ctx->qos_cbr, 8);
    memcpy(out + 12, &ctx->qos_per, 8);
    memcpy(out + 20, &ctx->qos_rv_in_list, 2);
    memcpy(out + 22, &ctx->qos_rv_in_range, 2);
}

void mgmt_send_qos_indication(struct bsmd_ctx *ctx)
{
    uint8_t msg[QOS_INDICATION_LEN];
    qos_build_indication(ctx, msg);
    if (qv2x_cn_mgmtsrv_send_indications(msg, &ctx->mgmt.lib) != 0)
        qv2x_logmsg(LOG_STATS, 3, "Send qos indication failed");
}

/* Cuts a to 16 bits because the baseline was stored that way: 65537 against a stored 1 gives 0. */
static unsigned diff16(uint32_t a, uint16_t b)
{
    return (unsigned)abs((int)(uint16_t)a - (int)b);
}

int qos_report_check(struct bsmd_ctx *ctx, uint64_t now_ms)
{
    const struct facility_config *c = ctx->config;
    int due = 0;
    if (now_ms - qos_check_ms >= 1000) {
        due = 1;
        qos_check_ms = now_ms;
    }
    if (fabs((double)ctx->cbr - ctx->qos_cbr) >= c->DeltaCBR) {
        mgmt_send_qos_indication(ctx);
        return 1;
    }
    if (!due)
        return 0;
    /* Fractions become percentage points: a move from 0.02 to 0.05 counts as about 3. */
    double per = fabs(dcc_get_per(&ctx->dcc) - ctx->qos_per) * 100.0;
    if (per >= c->DeltaPER || diff16(ctx->rv_in_range, ctx->qos_rv_in_range) >= c->DeltaInRangeCount ||
        diff16(ctx->mgmt.stats.rv_count, ctx->qos_rv_in_list) >= c->DeltaTotalCount) {
        mgmt_send_qos_indication(ctx);
        return 1;
    }
    return 0;
}
