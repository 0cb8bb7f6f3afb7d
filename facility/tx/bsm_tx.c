/* BSM assembly, UPER encoding and sending. */
#include "bsm_tx.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include "MessageFrame.h"
#include "bsmd.h"
#include "datasource.h"
#include "dcc.h"
#include "interop_convert.h"
#include "interop_csv.h"
#include "interop_text.h"
#include "msg_ctx.h"
#include "oss_api.h"
#include "pdu_log.h"
#include "qv2x_cn_nw.h"
#include "qv2x_fwd.h"
#include "qv2x_log.h"
#include "qv2x_util.h"
#include "sec_sign.h"
#include "sec_signer.h"
#include "sim_pattern.h"
#include "tsm_v2x_secif.h"

/* ---- sending ------------------------------------------------------------------------------- */

int bsm_unsecured_header(size_t len, uint8_t hdr[BSM_UNSECURED_HDR_MAX])
{
    hdr[0] = 0x03; /* protocolVersion 3 */
    hdr[1] = 0x80; /* content: unsecuredData */
    /* The length takes the shortest form: one byte up to 127, otherwise 0x81 with one byte or 0x82
       with two, high byte first. A length of 200 gives 03 80 81 C8, and 300 gives 03 80 82 01 2C.
       The return value is the header's size, or -1 when the length does not fit. */
    if (len <= 127) {
        hdr[2] = (uint8_t)len;
        return 3;
    }
    if (len <= 255) {
        hdr[2] = 0x81;
        hdr[3] = (uint8_t)len;
        return 4;
    }
    if (len <= BSM_UNSECURED_LEN_MAX) {
        hdr[2] = 0x82;
        hdr[3] = (uint8_t)(len >> 8);
        hdr[4] = (uint8_t)len;
        return 5;
    }
    return -1;
}

void bsm_set_sent(struct bsmd_ctx *ctx, uint8_t value)
{
    ctx->bsm_sent = value;
}

/* Returns 0 or -1. A failure is counted and sets the error code here, so the caller has just its
   own state to keep. */
int bsm_send(struct bsmd_ctx *ctx, const void *send_rec)
{
    if (qv2x_cn_nw_send(ctx->dsmp_handle, send_rec) != 0) {
        facility_count(ctx, &ctx->mgmt.stats.send_fail, &ctx->mgmt.stats.send_fail_twin);
        facility_set_error_code(&ctx->mgmt, FACILITY_ERR_GENERAL);
        qv2x_logmsg(LOG_BSM_TX, 3, "Failed to send\n");
        return -1;
    }
    return 0;
}

void bsm_tx_cleanup(struct bsmd_ctx *ctx, struct MessageFrame *frame)
{
    /* every part of the frame, the fills' bit strings included, goes with the value */
    if (frame)
        ossFreePDU((OssGlobal *)ctx->oss_world, MessageFrame_PDU, frame);
}

/* Finishes a transmission once the signing result is known. With security off bsm_tx calls it
   directly with status 0, and it then frees tx; with security on tx belongs to a signing node and
   is left alone. */
void bsm_tx_cb(struct bsm_cb_ctx *tx, int status)
{
    struct bsmd_ctx *ctx = tx->ctx;
    const struct facility_config *cfg = ctx->config;
    struct qv2x_cn_nw_send_rec *rec = &tx->send;
    if (status != 0) {
        facility_count(ctx, &ctx->mgmt.stats.sign_fail, &ctx->mgmt.stats.sign_fail_twin);
        facility_set_error_code(&ctx->mgmt, FACILITY_ERR_GENERAL);
        qv2x_logmsg(LOG_BSM_TX, 3, "Signing Failed  in bsm_tx_cb\n");
        /* The flag only records the request; nothing is changed or sent again here. */
        if (status == SEC_STATUS_ID_CHANGE)
            ctx->id_change_requested = 1;
        goto done;
    }
    /* The layer 2 identifier follows the AID that bsm_tx put in the record. An AID matching none
       of the four leaves the field as it was. */
    if (rec->aid == cfg->BSM_AID)
        rec->l2_id = cfg->BSM_L2ID;
    else if (rec->aid == cfg->BSM_EVENT_AID)
        rec->l2_id = cfg->BSM_EVENT_L2ID;
    else if (rec->aid == cfg->BSM_EMERGENCY_AID)
        rec->l2_id = cfg->BSM_EMERGENCY_L2ID;
    else if (rec->aid == cfg->BSM_EMERGENCY_EVENT_AID)
        rec->l2_id = cfg->BSM_EMERGENCY_EVENT_L2ID;

    int sent = 0;
    /* The session is the one noted when bsm_tx took the context, since the current one may have
       changed by the time a signature arrives. */
    if (datasource_may_send(ctx, tx->session_id))
        sent = bsm_send(ctx, rec);
    if (sent < 0) {
        /* Logged on the first failure of a run only, so a lasting fault does not repeat this line
           for each BSM. */
        if (!ctx->tx_failing)
            qv2x_logmsg(LOG_BSM_TX, 3, "Bsm Tx Failed\n");
        ctx->tx_failing = 1;
        goto done;
    }
    /* Logged for the first transmission and again on recovery after failures, so it must be tested
       before the two flags below are set. */
    if (ctx->tx_failing || !ctx->tx_started) {
        uint64_t now = get_time_ms();
        qv2x_logmsg(LOG_BSM_TX, 6, "BSMd transmission started %ld.%ld\n", (long)(now / 1000),
                    (long)(now % 1000));
    }
    ctx->tx_failing = 0;
    ctx->tx_started = 1;
    ctx->mgmt.stats.bsm_tx++;
    facility_count(ctx, &ctx->mgmt.stats.bsm_tx_count, NULL);
    bsm_set_sent(ctx, 1);
    /* Moves on only from state 1 and only after the send step did not fail, so a failed send
       leaves the state at 1. */
    if (ctx->cert_attach_state == 1)
        ctx->cert_attach_state = 2;
    if (cfg->TxLogEnableFlag && cfg->InteropLogLevel == 2 && ctx->interop_csv) {
        /* The signer details are read out of the signed frame. Without security they are cleared,
           so the record does not show old ones. */
        if (cfg->Security_Enabled)
            sec_extract_signer_info(ctx, rec->frame, rec->len);
        else
            sec_clear_signer_info(ctx);
        interop_log_tx_record(ctx, &tx->log_rec);
    }
done:
    /* The log record lies inside tx, so this has to come after the last use of it. */
    if (!cfg->Security_Enabled)
        free(tx);
}

/* Builds one BSM, encodes it, and forwards or sends it as mode says. Until the sign request is
   accepted or bsm_tx_cb is called, this function owns tx, and each early exit must release it
   along with the frame if that exists. Most dropped BSMs return 0; other values come from the two
   signing calls. */
int bsm_tx(struct bsmd_ctx *ctx, int mode)
{
    const struct facility_config *cfg = ctx->config;
    OssGlobal *w = (OssGlobal *)ctx->oss_world;
    struct facility_stats *st = &ctx->mgmt.stats;

    /* with security on this context is a signing node's and travels with the sign request */
    struct bsm_cb_ctx *tx = sec_tx_ctx_take(ctx);
    if (!tx) {
        facility_count(ctx, &st->tx_ctx_alloc_fail, &st->tx_ctx_alloc_fail_twin);
        facility_error_alloc(ctx, 1);
        facility_set_error_code(&ctx->mgmt, FACILITY_ERR_GENERAL);
        qv2x_logmsg(LOG_BSM_TX, 3, "Unable To allocate Tx call Back Context for bsm_cb_ctx\n");
        return 0;
    }
    tx->ctx = ctx;
    tx->session_id = ctx->coc_session_id;

    if (cfg->Security_Enabled && datasource_security_test(ctx)) {
        int rc = coc_raw_sign(ctx, tx);
        if (rc == 0)
            return 0; /* the signing node carries the context */
        /* A full queue is no reason to stop: tx is still owned here and goes on to carry an
           ordinary BSM. */
        if (rc != TSM_SECIF_E_FULL) {
            sec_tx_ctx_release(ctx, tx);
            return rc;
        }
    }

    facility_set_tx_aid(ctx, ctx->event_active ? ctx->bsm_event_aid : ctx->bsm_aid);

    /* Tested before the frame is allocated, so only tx has to be given back. */
    if (datasource_get_fix_mode(ctx) <= 1) {
        facility_count(ctx, &st->no_fix, &st->no_fix_twin);
        facility_error_no_fix(ctx);
        sec_tx_ctx_release(ctx, tx);
        return 0;
    }

    MessageFrame_t *frame = ossGetInitializedMemory(w, sizeof(*frame));
    if (!frame) {
        qv2x_logmsg(LOG_BSM_TX, 3, "Failed to allocate memory for message frame\n");
        facility_count(ctx, &st->encode_fail, &st->encode_fail_twin);
        facility_error_alloc(ctx, 1);
        sec_tx_ctx_release(ctx, tx);
        return 0;
    }
    frame->present = MessageFrame_PR_bsmFrame;

    int signer;
    bsm_cert_attach_n_change(ctx, &signer);

    int filled = ctx->sim_n > 0 ? sim_fill_bsm(ctx, &frame->choice.bsmFrame)
                                : datasource_fill_bsm(ctx, &frame->choice.bsmFrame);
    if (filled < 0) {
        qv2x_logmsg(LOG_BSM_TX, 3, "failed to fill BSM\n");
        qv2x_logmsg(LOG_BSM_TX, 3, "Failed to prepare BSM\n");
        sec_tx_ctx_release(ctx, tx);
        bsm_tx_cleanup(ctx, frame);
        return 0;
    }

    /* The fill has already run by now, so the data source is read on each tick even while
       management keeps the facility quiet. */
    if (ctx->mgmt.mgmt_state != MGMT_STATE_OPERATIONAL) {
        qv2x_logmsg(LOG_BSM_TX, 4, "Facility management state is not in Operational.\n");
        sec_tx_ctx_release(ctx, tx);
        bsm_tx_cleanup(ctx, frame);
        return 0;
    }

    /* room in front of the encoding for the unsecured header */
    int with_hdr = !cfg->Security_Enabled && cfg->EnUnsecuredPktHdr == 1;
    size_t room = with_hdr ? BSM_UNSECURED_HDR_MAX : 0;
    /* Given a buffer, ossEncode writes into it and sets out.length to the encoded size, so an
       encoding too big for the frame is an error and not an overrun. */
    OssBuf out = {(long)(sizeof(tx->send.frame) - room), tx->send.frame + room};
    if (ossEncode(w, MessageFrame_PDU, frame, &out) != 0) {
        facility_count(ctx, &st->encode_fail, &st->encode_fail_twin);
        qv2x_logmsg(LOG_BSM_TX, 3, "Encoding Failed at bsm_tx error code %s\n", ossGetErrMsg(w));
        sec_tx_ctx_release(ctx, tx);
        bsm_tx_cleanup(ctx, frame);
        return 0;
    }
    size_t len = (size_t)out.length;
    if (with_hdr) {
        uint8_t hdr[BSM_UNSECURED_HDR_MAX];
        int n = bsm_unsecured_header(len, hdr);
        if (n < 0) {
            facility_count(ctx, &st->encode_fail, &st->encode_fail_twin);
            qv2x_logmsg(LOG_BSM_TX, 3, "Encoding Failed at bsm_tx error code %s\n",
                        "encoding too long for the unsecured header");
            sec_tx_ctx_release(ctx, tx);
            bsm_tx_cleanup(ctx, frame);
            return 0;
        }
        /* The header may be shorter than the room kept for it, so the encoding is moved down to
           close the gap. A 200-byte encoding has a 4-byte header and ends up at offset 4, 204
           bytes in all. The two ranges can overlap, hence memmove. */
        memcpy(tx->send.frame, hdr, (size_t)n);
        memmove(tx->send.frame + n, tx->send.frame + room, len);
        len += (size_t)n;
    }

    if (mode != BSM_TX_SEND_ONLY)
        fwd_csae_to_qv2x(frame, QV2X_FWD_TAG_TX);
    /* Comes after the encoding, so a BSM that cannot be encoded is not forwarded either. */
    if (mode == BSM_TX_FORWARD_ONLY) {
        sec_tx_ctx_release(ctx, tx);
        bsm_tx_cleanup(ctx, frame);
        return 0;
    }

    tx->send.len = (uint32_t)len;
    /* The two log formats live in different places. The level 1 summary is a local, because it is
       written below when tx may be gone. The level 2 record sits in tx, because bsm_tx_cb writes
       it after the send. */
    struct interop_summary summary;
    memset(&summary, 0, sizeof summary);
    if (cfg->TxLogEnableFlag) {
        if (cfg->InteropLogLevel == 1) {
            fill_interop_bsm_summary(&summary, &frame->choice.bsmFrame);
            summary.fix_known = datasource_get_fix(ctx, &summary.gps_time, &summary.fix_mode) == 0;
        }
        else if (cfg->InteropLogLevel == 2)
            convert_oss_bsm_to_logger_bsm(ctx, &tx->log_rec, &frame->choice.bsmFrame);
        else
            qv2x_logmsg(LOG_BSM_TX, 7, "Unknown log format\n");
    }
    qv2x_logmsg(LOG_BSM_TX, 6, "BSM msg Length before signing is: %ld\n", (long)len);
    tx->send.aid = ctx->tx_aid;
    if (ctx->event_active) {
        tx->send.event = 1;
        tx->send.priority = BSM_PRIORITY_EVENT;
    } else {
        tx->send.event = 0;
        /* Outside an event, a BSM sent because of the vehicle's dynamics takes the configured
           priority. An active event overrides this. */
        tx->send.priority = ctx->dcc.decision == DCC_TX_DECISION_DYNAMICS ? cfg->BSMTrackingErrorUserPriority
                                                                          : BSM_PRIORITY_REGULAR;
    }
    /* Copied because tx must not be touched once it is handed over: with security off bsm_tx_cb
       has freed it before the log call below. */
    uint32_t priority = tx->send.priority;

    if (cfg->Security_Enabled) {
        int rc = sec_sign_request(ctx, tx, ctx->tx_aid, signer);
        /* A refused request leaves tx with this function, so it is released here; an accepted one
           takes it along. */
        if (rc != 0) {
            sec_tx_ctx_release(ctx, tx);
            bsm_tx_cleanup(ctx, frame);
            return rc;
        }
    } else {
        bsm_tx_cb(tx, 0); /* frees tx */
    }
    log_asn_pdu(LOG_BSM_DATA_TX, ctx, ctx->tx_aid, priority, ctx->cbr, frame);
    /* Written once the BSM has been handed over, without waiting for the result of the send. */
    if (cfg->TxLogEnableFlag && cfg->InteropLogLevel == 1)
        interop_file_log_tx(ctx, &summary);
    /* What is signed and sent is the encoded copy in tx, so the frame can go even while a
       signature is pending. */
    bsm_tx_cleanup(ctx, frame);
    return 0;
}
