/* The transmit-side calls of bsm_tx.h in their simplest form, until BSM assembly and sending
 * join: a BSM whose frame is already in its context is sent as it is. */
#include "bsm_tx.h"
#include "bsmd.h"
#include "qv2x_log.h"
#include "qv2x_util.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

uint64_t get_time_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    /* Both parts are cut to whole milliseconds: 5 s and 1999999 ns give 5001. */
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

uint64_t get_monotonic_time_ms(void)
{
    return qv2x_monotonic_us() / 1000u;
}

void get_local_datetime(int *year, int *month, int *day, int *hour, int *min, int *sec)
{
    time_t now = time(NULL);
    struct tm tm;
    /* The reentrant form fills the local struct. Its year counts from 1900 and its month from 0,
       hence the additions below. */
    localtime_r(&now, &tm);
    *year = tm.tm_year + 1900;
    *month = tm.tm_mon + 1;
    *day = tm.tm_mday;
    *hour = tm.tm_hour;
    *min = tm.tm_min;
    *sec = tm.tm_sec;
}

/* Overwrites the caller's values with a fixed point, so the distance test of
   bsm_cert_attach_n_change compares two equal positions. */
void datasource_get_position(struct bsmd_ctx *ctx, double *lat, double *lon)
{
    (void)ctx;
    *lat = 0;
    *lon = 0;
}

uint16_t datasource_get_event_flags(struct bsmd_ctx *ctx)
{
    (void)ctx;
    /* With no flag set, the event hold on pseudonym changes does not apply. */
    return 0;
}

void facility_ph_reinit(struct bsmd_ctx *ctx)
{
    /* The old history is torn down before the same object is set up again from the configuration. */
    path_history_prediction_deinit(&ctx->ph_pp);
    path_history_prediction_init(&ctx->ph_pp, ctx->config);
}

int bsmd_change_msgcnt(struct bsmd_ctx *ctx)
{
    uint8_t r;
    int rc = qv2x_gen_rand_buff(&r, 1);
    /* Keeps the count in 0 to 127, for example 200 becomes 72; 256 is a multiple of 128, so no
       value is favoured. */
    ctx->msg_cnt = r % 128u;
    return rc;
}

int bsmd_change_tempid(struct bsmd_ctx *ctx)
{
    return qv2x_gen_rand_buff(ctx->temp_id, sizeof ctx->temp_id);
}

void log_asn_pdu(int module, struct bsmd_ctx *ctx, uint32_t aid, uint32_t priority, float cbr,
                 struct MessageFrame *frame)
{
    (void)ctx;
    (void)frame;
    qv2x_logmsg(module, 7, "AID: %d, Priority: %d CBR: %f\n", (int)aid, (int)priority, (double)cbr);
}

void bsm_tx_cb(struct bsm_cb_ctx *tx, int status)
{
    struct bsmd_ctx *ctx = tx->ctx;
    if (status != 0) {
        ctx->mgmt.stats.sign_fail++;
        ctx->mgmt.stats.sign_fail_twin++;
        ctx->mgmt.stats.last_event_time = facility_wall_seconds();
        ctx->mgmt.error_code = FACILITY_ERR_GENERAL;
        qv2x_logmsg(LOG_BSM_TX, 3, "Signing Failed  in bsm_tx_cb\n");
        /* Only noted here; the next bsm_cert_attach_n_change that gets as far as its request tests
           acts on it. */
        if (status == SEC_STATUS_ID_CHANGE)
            ctx->id_change_requested = 1;
    } else {
        /* One static record serves every call, so calls must not overlap. */
        static struct qv2x_cn_nw_send_rec rec;
        memset(&rec, 0, QV2X_NW_SEND_HDR_LEN);
        rec.aid = BSM_CTX_AID(tx);
        rec.len = BSM_CTX_FRAME_LEN(tx);
        memcpy(rec.frame, BSM_CTX_FRAME(tx), rec.len);
        if (qv2x_cn_nw_send(ctx->dsmp_handle, &rec) == 0) {
            ctx->mgmt.stats.bsm_tx++;
            ctx->mgmt.stats.bsm_tx_count++;
            ctx->mgmt.stats.last_event_time = facility_wall_seconds();
            ctx->bsm_sent = 1;
            /* Moves on only after a successful send, so a certificate that did not go out remains
               due. */
            if (ctx->cert_attach_state == 1)
                ctx->cert_attach_state = 2;
        } else {
            qv2x_logmsg(LOG_BSM_TX, 3, "Bsm Tx Failed\n");
        }
    }
    /* With security off the context is a heap block and ends here, so the caller must not touch it
       afterwards. With security on it lies inside a signing node, which free must not be given. */
    if (!ctx->config->Security_Enabled)
        free(tx);
}
