/*
 * Takes received frames from the network layer through optional security verification, decoding
 * and AID checks to the local applications or the test controller. dsmp_rx_cb obtains a context
 * and copies the frame into it; with security on, the answer comes back later through verified,
 * otherwise facility_rx_process_msg runs at once. That function decodes, counts, drops late BSMs,
 * hands BSMs to bsm_rx_process for logging and tracking, and forwards the message. A context is
 * either a verification node's user data or a plain block recycled through rx_spare, and this
 * decides how it is released.
 */
#include "facility_rx.h"

#include "bsmd.h"
#include "coc_ind.h"
#include "datasource.h"
#include "interop_convert.h"
#include "interop_csv.h"
#include "interop_text.h"
#include "msg_ctx.h"
#include "oss_api.h"
#include "pdu_log.h"
#include "qv2x_fwd.h"
#include "qv2x_log.h"
#include "qv2x_util.h"
#include "rv_list.h"
#include "sec_signer.h"
#include "tsm_v2x_secif.h"

#include "MessageFrame.h"

#include <stdlib.h>
#include <string.h>

/* A secMark with this value says the sender had no time, so the message is not judged by age. */
#define SEC_MARK_UNAVAILABLE 65535u
/* secMark counts milliseconds within the current minute, so ages are worked out modulo this. */
#define MINUTE_MS 60000u

/* Without security a frame is handled before the next arrives: its context is one block, kept
 * for the next frame instead of going back to the heap (memory only, filled anew per frame). */
static struct bsm_cb_ctx *rx_spare;

static void verified(struct bsm_cb_ctx *rx, int status, uint32_t psid, const uint8_t *data, uint32_t len);

void *facility_rx_ctx_alloc(void)
{
    struct bsm_cb_ctx *rx = facility_calloc();
    /* Only contexts made here carry the completion. Blocks from take_rx_block go without it, since
       they are used only when nothing is verified. */
    if (rx)
        rx->sec.verify_done = verified;
    return rx;
}

static struct bsm_cb_ctx *take_rx_block(void)
{
    struct bsm_cb_ctx *rx = rx_spare;
    if (!rx)
        return facility_calloc();
    /* The spare is emptied while its block is in use, so a second taker gets a block of its own.
       There is no lock, so taking and giving must not run at the same time. */
    rx_spare = NULL;
    /* Clearing also resets sec.node, by which release_rx tells a plain block from a verification
       node. */
    memset(rx, 0, sizeof *rx);
    return rx;
}

static void give_rx_block(struct bsm_cb_ctx *rx)
{
    /* At most one block is kept; a further one goes back to the heap. */
    if (rx_spare)
        free(rx);
    else
        rx_spare = rx;
}

/* Gives back a context that goes no further: its verification node, or the block. */
static void release_rx(struct bsmd_ctx *ctx, struct bsm_cb_ctx *rx)
{
    if (rx->sec.node)
        tsm_v2x_secif_freenode(ctx->sec_verify_handle, tsm_v2x_secif_node_id(rx->sec.node));
    else
        give_rx_block(rx);
}

/* Returns NULL when no context can be had. With security on, the context is the user data of a
   freshly allocated node, and node and index are stored in it for the verify request and for
   release_rx. */
static struct bsm_cb_ctx *take_rx(struct bsmd_ctx *ctx)
{
    if (!ctx->config->Security_Enabled)
        return take_rx_block();
    uint16_t idx;
    void *node = tsm_v2x_secif_allocnode(ctx->sec_verify_handle, &idx);
    if (!node)
        return NULL;
    struct bsm_cb_ctx *rx = tsm_v2x_secif_node_userdata(node);
    if (!rx) {
        /* A node without user data is of no use, and returning without freeing it would lose it. */
        tsm_v2x_secif_freenode(ctx->sec_verify_handle, tsm_v2x_secif_node_id(node));
        return NULL;
    }
    rx->sec.node = node;
    rx->sec.node_idx = idx;
    return rx;
}

/* Finds the body behind an unsecured header: 0x80 in the second octet, then a length in one, two
   or three octets. For 03 80 81 C8 the body is 200 bytes from offset 4, so len must be at least
   204. The outputs are written only on success. */
int rx_unsecured_body(const uint8_t *payload, uint32_t len, uint32_t *offset, uint32_t *body_len)
{
    if (len < 3 || payload[1] != 0x80)
        return -1;
    uint32_t n, at;
    if (payload[2] < 0x80) {
        n = payload[2];
        at = 3;
    } else if (payload[2] == 0x81 && len >= 4) {
        n = payload[3];
        at = 4;
    } else if (payload[2] == 0x82 && len >= 5) {
        n = (uint32_t)payload[3] << 8 | payload[4];
        at = 5;
    } else {
        return -1;
    }
    /* len - at cannot wrap, as each branch above made sure that len reaches at. Bytes after the
       body are ignored. */
    if (n > len - at || n > BSM_CTX_FRAME_MAX)
        return -1;
    *offset = at;
    *body_len = n;
    return 0;
}

/* Every path after take_rx hands the context on exactly once: to release_rx, to
   facility_rx_process_msg, or to an accepted verify request. A new early return has to do the
   same, or contexts leak. */
void dsmp_rx_cb(void *user, const struct qv2x_cn_nw_rx *rec)
{
    struct bsmd_ctx *ctx = user;
    const struct facility_config *cfg = ctx->config;
    struct facility_stats *st = &ctx->mgmt.stats;
    /* Counted before any check, so this includes frames that are dropped below. */
    st->rx_frames++;
    if (ctx->mgmt.mgmt_state != MGMT_STATE_STANDBY_NO_OP && ctx->mgmt.mgmt_state != MGMT_STATE_OPERATIONAL) {
        qv2x_logmsg(LOG_BSM_RX, 4, "Facility is not in Operational nor Standby_no_op.\n");
        return;
    }
    struct bsm_cb_ctx *rx = take_rx(ctx);
    if (!rx) {
        facility_count(ctx, &st->rx_ctx_alloc_fail, &st->rx_ctx_alloc_fail_twin);
        facility_error_alloc(ctx, 1);
        qv2x_logmsg(LOG_BSM_RX, 3, "Unable to Allocate Rx CallBack Context\n");
        return;
    }
    rx->ctx = ctx;
    if (!(cfg->EnableTxRx & FACILITY_RX_BIT)) {
        facility_count(ctx, &st->rx_not_allowed, &st->rx_not_allowed_twin);
        release_rx(ctx, rx);
        return;
    }
    BSM_CTX_AID(rx) = rec->aid;
    rx->sec.per_count = rec->per_count;
    rx->sec.priority = rec->priority;
    BSM_CTX_FRAME_LEN(rx) = rec->len;
    /* Both limits have to hold before the copies below: the first protects the context's buffer,
       the second the record's payload. */
    if (rec->len > BSM_CTX_FRAME_MAX || rec->len > sizeof rec->payload) {
        facility_count(ctx, &st->decode_fail, NULL);
        qv2x_logmsg(LOG_BSM_RX, 3, "Received frame of %u bytes is too long, dropping the message\n",
                    (unsigned)rec->len);
        release_rx(ctx, rx);
        return;
    }

    if (cfg->Security_Enabled) {
        memcpy(BSM_CTX_FRAME(rx), rec->payload, rec->len);
        uint32_t psid;
        /* The network layer delivers the AID in its encoded form, while the verify request takes
           the plain number. */
        if (pencoded_to_psid(rec->aid, &psid) != 0) {
            qv2x_logmsg(LOG_BSM_RX, 3, "Invalid AID %x, dropping the message\n", (unsigned)rec->aid);
            release_rx(ctx, rx);
            return;
        }
        static const uint32_t zero;
        /* Once the request is accepted the context belongs to the pending verification and must
           not be touched here; verified continues with it. Only a refused request releases it. */
        if (tsm_v2x_secif_verify_msg(ctx->sec_verify_handle, psid, ctx->temp_id, 0, &zero, BSM_CTX_FRAME(rx),
                                     rec->len, rx->sec.node, rx->sec.node_idx) != 0) {
            st->verify_send_fail++;
            qv2x_logmsg(LOG_BSM_RX, 3, "Verification request failed\n");
            release_rx(ctx, rx);
        }
        return;
    }
    /* Without the unsecured header the payload is the encoded message itself and goes to the
       decoder whole. */
    if (!cfg->EnUnsecuredPktHdr) {
        memcpy(BSM_CTX_FRAME(rx), rec->payload, rec->len);
        facility_rx_process_msg(rx, 0, rec->len, BSM_CTX_FRAME(rx));
        return;
    }
    uint32_t at, n;
    if (rx_unsecured_body(rec->payload, rec->len, &at, &n) != 0) {
        release_rx(ctx, rx);
        qv2x_logmsg(LOG_BSM_RX, 3, "Unsecured Message without hdr\n");
        return;
    }
    /* Replaces the length of the whole frame set above, so that it matches the body copied next. */
    BSM_CTX_FRAME_LEN(rx) = n;
    memcpy(BSM_CTX_FRAME(rx), rec->payload + at, n);
    facility_rx_process_msg(rx, 0, n, BSM_CTX_FRAME(rx));
}

/* Age of a message within the minute. At 500 ms into a minute, a secMark of 59800 gives -59300,
   and adding 60000 makes it 700 ms. The minute itself is not known, so a message 61 s old looks 1
   s old. With sec_mark up to 60000 the result lies between 0 and 59999. */
uint32_t rx_bsm_age_ms(uint64_t now_ms, uint32_t sec_mark)
{
    int64_t age = (int64_t)(now_ms % MINUTE_MS) - (int64_t)sec_mark;
    if (age < 0)
        age += MINUTE_MS;
    return (uint32_t)age;
}

int rx_bsm_is_late(uint64_t now_ms, uint32_t sec_mark, int32_t pos_age_jitter)
{
    /* Compared in 64 bits, so adding the margin cannot overflow and a negative jitter setting is
       not turned into a large unsigned one. */
    return (int64_t)rx_bsm_age_ms(now_ms, sec_mark) > (int64_t)pos_age_jitter + RX_BSM_AGE_MARGIN_MS;
}

/* An AID left at "none" matches nothing. */
static int aid_in(uint32_t aid, const uint32_t *set, size_t n)
{
    /* AIDs left unset in the configuration would otherwise match a frame carrying that same value. */
    if (aid == FACILITY_AID_NONE)
        return 0;
    for (size_t i = 0; i < n; i++)
        if (aid == set[i])
            return 1;
    return 0;
}

/* Whether the AID belongs to the choice, and the counters of acceptance and refusal. */
static int check_aid(struct bsmd_ctx *ctx, int choice, uint32_t aid, uint32_t **ok32, uint64_t **ok64,
                     uint32_t **wrong)
{
    const struct facility_config *c = ctx->config;
    struct facility_stats *st = &ctx->mgmt.stats;
    *ok32 = NULL;
    *ok64 = NULL;
    *wrong = NULL;
    /* V2VIAID is accepted for every known message type, next to the type's own AIDs. The BSM
       acceptance counter is 64 bits wide and the others 32, hence two pointers of which at most
       one is set. For an unknown type all three stay NULL and the caller counts only the general
       refusal. */
    switch (choice) {
    case RX_CHOICE_BSM: {
        const uint32_t set[] = {c->V2VIAID, c->BSM_AID, c->BSM_EVENT_AID, c->BSM_EMERGENCY_AID,
                                c->BSM_EMERGENCY_EVENT_AID};
        *ok64 = &st->bsm_rx_count;
        *wrong = &st->bsm_wrong_aid;
        return aid_in(aid, set, 5);
    }
    case RX_CHOICE_MAP: {
        const uint32_t set[] = {c->V2VIAID, c->MAP_AID};
        *ok32 = &st->map_ok;
        *wrong = &st->map_wrong_aid;
        return aid_in(aid, set, 2);
    }
    case RX_CHOICE_RSM: {
        const uint32_t set[] = {c->V2VIAID, c->RSM_AID};
        *ok32 = &st->rsm_ok;
        *wrong = &st->rsm_wrong_aid;
        return aid_in(aid, set, 2);
    }
    case RX_CHOICE_SPAT: {
        const uint32_t set[] = {c->V2VIAID, c->SPAT_AID};
        *ok32 = &st->spat_ok;
        *wrong = &st->spat_wrong_aid;
        return aid_in(aid, set, 2);
    }
    case RX_CHOICE_RSI: {
        const uint32_t set[] = {c->V2VIAID, c->RSI_AID, c->RSI_SS_AID, c->RSI_DYN_AID};
        *ok32 = &st->rsi_ok;
        *wrong = &st->rsi_wrong_aid;
        return aid_in(aid, set, 4);
    }
    default:
        return 0;
    }
}

/* A late BSM is counted; 1 when it is to be dropped. */
static int bsm_too_late(struct bsm_cb_ctx *rx, const BasicSafetyMessage_t *bsm)
{
    struct bsmd_ctx *ctx = rx->ctx;
    const struct facility_config *cfg = ctx->config;
    struct facility_stats *st = &ctx->mgmt.stats;
    /* The age means something only when the local clock follows GNSS time and the sender gave a
       secMark. */
    if (!datasource_has(ctx, DATASOURCE_GNSS_TIME) || bsm->secMark == (long)SEC_MARK_UNAVAILABLE)
        return 0;
    if (!rx_bsm_is_late(get_time_ms(), (uint32_t)bsm->secMark, cfg->PosAgeJitter))
        return 0;
    /* The id is only for the log line; one that is missing or not 8 bytes long shows as zeros. */
    uint8_t id[8] = {0};
    if (bsm->id.buf && bsm->id.size == 8)
        memcpy(id, bsm->id.buf, 8);
    qv2x_logmsg(LOG_BSM_RX, 4, "SecMark of BSM with id %02x%02x%02x%02x%02x%02x%02x%02x is out of order", id[0],
                id[1], id[2], id[3], id[4], id[5], id[6], id[7]);
    st->bsm_late++;
    /* Without the drop setting a late BSM is counted and then handled like any other. */
    if (!cfg->DropMaxPosAgeBSM)
        return 0;
    st->bsm_late_dropped++;
    st->bsm_too_old++;
    return 1;
}

/* With the test controller as data source, received frames go to it instead of local applications. */
static void report_to_controller(struct bsmd_ctx *ctx, const MessageFrame_t *mf)
{
    /* Each message type has its own switch in the controller, and a type switched off is passed
       over silently. The decoded message stays with the caller, which frees it after this returns. */
    switch (mf->present) {
    case MessageFrame_PR_bsmFrame:
        if (coc_bsm_rx_ind_enabled(ctx))
            coc_send_bsm_rx_ind(ctx, &mf->choice.bsmFrame);
        break;
    case MessageFrame_PR_mapFrame:
        if (coc_map_rx_ind_enabled(ctx))
            coc_send_map_rx_ind(ctx, &mf->choice.mapFrame);
        break;
    case MessageFrame_PR_rsmFrame:
        if (coc_rsm_rx_ind_enabled(ctx))
            coc_send_rsm_rx_ind(ctx, &mf->choice.rsmFrame);
        break;
    case MessageFrame_PR_spatFrame:
        if (coc_spat_rx_ind_enabled(ctx))
            coc_send_spat_rx_ind(ctx, &mf->choice.spatFrame);
        break;
    case MessageFrame_PR_rsiFrame:
        if (coc_rsi_rx_ind_enabled(ctx))
            coc_send_rsi_rx_ind(ctx, &mf->choice.rsiFrame);
        break;
    default:
        qv2x_logmsg(LOG_BSM_RX, 3, "Wrong msg frame: %d\n", (int)mf->present);
        break;
    }
}

/* Handles one frame from its verification result onwards. A frame or len of zero is acceptable
   only with a nonzero status, as it then leaves before decoding. All exits go through done, which
   frees the decoded message and, without security, gives back the block; the caller must not use
   the context afterwards. */
void facility_rx_process_msg(struct bsm_cb_ctx *rx, int status, uint32_t len, const uint8_t *frame)
{
    struct bsmd_ctx *ctx = rx->ctx;
    const struct facility_config *cfg = ctx->config;
    struct facility_stats *st = &ctx->mgmt.stats;
    OssGlobal *w = (OssGlobal *)ctx->oss_world;
    MessageFrame_t *mf = NULL;

    /* Tested ahead of the general failure, so that unsecured frames get a counter of their own. */
    if (status == SEC_STATUS_UNSECURED) {
        facility_count(ctx, &st->rx_unsecured, NULL);
        qv2x_logmsg(LOG_BSM_RX, 3, "Unsecured Message received in security mode\n");
        goto done;
    }
    if (status != 0) {
        qv2x_logmsg(LOG_BSM_RX, 3, "Failed to verify/process the message\n");
        facility_count(ctx, &st->verify_fail, NULL);
        goto done;
    }
    int pdu = MessageFrame_PDU;
    OssBuf in = {(long)len, (unsigned char *)(uintptr_t)frame};
    /* NULL asks the decoder to allocate the message itself, which is why it is given back with
       ossFreePDU. */
    void *value = NULL;
    if (!w || !frame || len == 0 || ossDecode(w, &pdu, &in, &value) != 0 || !value) {
        facility_count(ctx, &st->decode_fail, NULL);
        qv2x_logmsg(LOG_BSM_RX, 3, "Failed to decode the received message\n");
        qv2x_logmsg(LOG_BSM_RX, 6, "Decode Error: %s\n", w ? ossGetErrMsg(w) : "no codec");
        goto done;
    }
    mf = value;
    uint32_t aid = BSM_CTX_AID(rx);
    log_asn_pdu(LOG_BSM_DATA_RX, ctx, aid, rx->sec.priority, ctx->cbr, mf);

    int choice = (int)mf->present;
    uint32_t *ok32, *wrong;
    uint64_t *ok64;
    /* A refused frame raises the counter of its type, if it has one, and the general one. A MAP
       message under the RSM AID raises map_wrong_aid and rx_wrong_aid. */
    if (!check_aid(ctx, choice, aid, &ok32, &ok64, &wrong)) {
        if (wrong)
            (*wrong)++;
        facility_count(ctx, &st->rx_wrong_aid, NULL);
        qv2x_logmsg(LOG_BSM_RX, 3, "Wrong AID:0x%02X for message type 0x%02X\n", (unsigned)aid, (unsigned)choice);
        goto done;
    }
    if (ok32)
        (*ok32)++;
    if (ok64)
        (*ok64)++;
    facility_count64(ctx, &st->rx_aid_match);

    if (choice == RX_CHOICE_BSM) {
        /* A BSM dropped here is neither logged as an interop record nor tracked nor forwarded. */
        if (bsm_too_late(rx, &mf->choice.bsmFrame))
            goto done;
        /* Has to run before bsm_rx_process, which writes log_rec to the record log under these
           same settings. */
        if (cfg->InteropLogLevel == 2 && cfg->RxLogEnableFlag)
            convert_oss_bsm_to_logger_bsm(ctx, &rx->log_rec, &mf->choice.bsmFrame);
        bsm_rx_process(rx, mf);
    }
    /* The message goes to just one side, so local applications receive nothing while the
       controller takes received frames. */
    if (!datasource_has(ctx, DATASOURCE_TAKES_RX))
        fwd_csae_to_qv2x(mf, QV2X_FWD_TAG_RX);
    else
        report_to_controller(ctx, mf);
done:
    /* mf is still NULL when the frame failed before or during decoding. */
    if (mf)
        ossFreePDU(w, MessageFrame_PDU, mf);
    /* With security on, the context is part of its verification node and must not enter rx_spare. */
    if (!cfg->Security_Enabled)
        give_rx_block(rx);
}

/* Stamps the reception time, writes the interop log and updates the list of remote vehicles. Level
   2 logs a full record before that update, level 1 a summary after it, because the summary carries
   the outcome of the update. */
void bsm_rx_process(struct bsm_cb_ctx *rx, struct MessageFrame *frame)
{
    struct bsmd_ctx *ctx = rx->ctx;
    const BasicSafetyMessage_t *bsm = &frame->choice.bsmFrame;
    int32_t *d = rx->sec.rx_local;
    int y, mo, da, h, mi, s;
    rx->sec.rx_time_ms = get_time_ms();
    get_local_datetime(&y, &mo, &da, &h, &mi, &s);
    d[0] = y;
    d[1] = mo;
    d[2] = da;
    d[3] = h;
    d[4] = mi;
    d[5] = s;
    const struct facility_config *cfg = ctx->config;
    if (cfg->RxLogEnableFlag && cfg->InteropLogLevel == 2 && ctx->interop_csv) {
        if (cfg->Security_Enabled && BSM_CTX_FRAME_LEN(rx) != 0) {
            /* The signer is read from the context's own copy of the frame, which still has its
               security envelope; the decoded message no longer shows it. */
            sec_extract_signer_info(ctx, BSM_CTX_FRAME(rx), BSM_CTX_FRAME_LEN(rx));
        } else {
            /* Otherwise the record would carry the signer of an earlier frame, as these fields
               live in the shared ctx. */
            sec_clear_signer_info(ctx);
        }
        interop_log_rx_record(ctx, &rx->log_rec, rx->sec.rx_time_ms);
    }
    /* another station with our temporary id: ours changes */
    if (bsm->id.buf && bsm->id.size == sizeof ctx->temp_id && memcmp(bsm->id.buf, ctx->temp_id, 8) == 0) {
        qv2x_logmsg(LOG_BSM_RX, 4, "Received BSM with our own temporary id; changing it\n");
        bsmd_change_tempid(ctx);
    }
    /* With the controller taking received frames, the vehicle list and the level 1 log are left
       out; the level 2 record and the id check above still happen. */
    if (datasource_has(ctx, DATASOURCE_TAKES_RX))
        return;
    /* NULL from the list means it did not take the BSM, and the row then shows 0 under BSMValid. */
    int valid = rv_list_update_bsm(ctx, bsm, rx->sec.per_count) != NULL;
    if (cfg->RxLogEnableFlag && cfg->InteropLogLevel == 1) {
        struct interop_summary summary;
        /* Fields that the fill step leaves alone are logged as zero instead of stack contents. */
        memset(&summary, 0, sizeof summary);
        fill_interop_bsm_summary(&summary, bsm);
        interop_file_log_rx(ctx, &summary, valid);
    }
}

/* The verify completion: the security daemon's answer for a received frame. */
static void verified(struct bsm_cb_ctx *rx, int status, uint32_t psid, const uint8_t *data, uint32_t len)
{
    struct bsmd_ctx *ctx = rx->ctx;
    if (datasource_security_test(ctx)) {
        /* security test: the verification result goes to the controller unprocessed */
        if (facility_bsm_aid(ctx->config, psid_to_pencoded(psid)))
            ctx->mgmt.stats.bsm_rx_count++;
        else
            qv2x_logmsg(LOG_SECURITY, 3, "Invalid AID");
        /* Raised whether or not the AID was a BSM one, unlike bsm_rx_count. */
        facility_count64(ctx, &ctx->mgmt.stats.rx_aid_match);
        coc_send_sec_rx_ind(ctx->coc, status, psid, data, len);
    } else if (status != 0) {
        /* A failed frame is passed on without data, only to be counted and cleaned up. */
        facility_rx_process_msg(rx, status, 0, NULL);
    } else {
        facility_rx_process_msg(rx, 0, len, data);
    }
}
