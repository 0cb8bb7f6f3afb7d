/* The transmit side of signing: the per-message context of a BSM, the certificate-or-digest
 * choice and the pseudonym changes, and the sign request whose response comes back through
 * bsm_tx_cb. */
#include "sec_sign.h"

#include "bsm_phpp_fill.h"
#include "bsm_tx.h"
#include "bsmd.h"
#include "coc_tci.h"
#include "datasource.h"
#include "geo.h"
#include "msg_ctx.h"
#include "qv2x_log.h"
#include "qv2x_util.h"
#include "tsm_v2x_secif.h"

#include <stdlib.h>
#include <string.h>

/* Bits of the 16-bit event flags that hold no real vehicle event: flag n sits at bit 15 - n, so
 * bits 0, 1 and 2 would be flags 15, 14 and 13 (there are only 0 to 12) and bit 9 is the
 * reserved flag 6. Every real event therefore holds the pseudonym. */
#define EVENTS_NOT_HOLDING ((1u << 0) | (1u << 1) | (1u << 2) | (1u << 9))

/* ---- certificate or digest, pseudonym changes ---- */

uint32_t sec_get_cert_attach_state(const struct bsmd_ctx *ctx)
{
    return ctx->cert_attach_state;
}

void sec_set_cert_attach_state(struct bsmd_ctx *ctx, uint32_t value)
{
    ctx->cert_attach_state = value;
}

/* A time earlier than the stored one counts as no time passed. With now 900 and then 1000 the
   result is 0, where the plain unsigned subtraction would wrap to nearly 2^64 and make every
   interval look expired. */
static uint64_t elapsed(uint64_t now, uint64_t then)
{
    return now >= then ? now - then : 0;
}

/* Carries out the local half of a change only: the daemon is not asked here, so change_now calls
   this after its request was accepted. */
void sec_change_pseudonym(struct bsmd_ctx *ctx)
{
    bsmd_change_msgcnt(ctx);
    bsmd_change_tempid(ctx);
    bsmd_change_l2id(ctx);
    facility_ph_reinit(ctx);
    /* The attach and change intervals both restart at this tick, and the position taken next is
       the origin of the next distance check. */
    ctx->last_attach_time = ctx->last_change_time = ctx->tick_time;
    datasource_get_position(ctx, &ctx->change_lat, &ctx->change_lon);
    /* State 1 makes bsm_cert_attach_n_change attach a certificate even within the attach interval;
       it lasts until bsm_tx_cb moves it to 2 after a successful send. */
    ctx->cert_attach_state = 1;
    facility_count(ctx, &ctx->mgmt.stats.pseudonym_changes, NULL);
    qv2x_logmsg(LOG_SECURITY, 6, "Pseudonym changed\n");
}

/* Asks the daemon for a new pseudonym and takes it; 0 when changed. */
static int change_now(struct bsmd_ctx *ctx)
{
    /* A refused request leaves the ids, times and path history untouched, so the station goes on
       under its present pseudonym. */
    if (tsm_v2x_secif_idchange_init(ctx->sec_sign_handle, ctx->bsm_aid, 1) != 0) {
        qv2x_logmsg(LOG_SECURITY, 3, "tsm_v2x_secif_idchange_init failed: %s %d\n", "bsm_cert_attach_n_change",
                    57);
        return -1;
    }
    sec_change_pseudonym(ctx);
    return 0;
}

/* The tests run by precedence and the early ones return: security off, certificate forced by the
   data source, nothing sent yet, active event. Only a BSM that passes all of these reaches the
   attach interval and then the pseudonym change. */
void bsm_cert_attach_n_change(struct bsmd_ctx *ctx, int *signer)
{
    const struct facility_config *cfg = ctx->config;
    if (!cfg->Security_Enabled) {
        *signer = SEC_ATTACH_DIGEST;
        return;
    }
    if (datasource_has(ctx, DATASOURCE_ALWAYS_CERT)) {
        *signer = SEC_ATTACH_CERTIFICATE;
        return;
    }
    uint64_t now = ctx->tick_time;
    /* Until bsm_tx_cb reports a first successful send, each call restarts both intervals and the
       distance origin, so they count from the last attempt before that send. */
    if (!ctx->bsm_sent) {
        datasource_get_position(ctx, &ctx->change_lat, &ctx->change_lon);
        ctx->last_attach_time = ctx->last_change_time = now;
        *signer = SEC_ATTACH_CERTIFICATE;
        if (ctx->id_change_requested) {
            ctx->id_change_requested = 0;
            if (tsm_v2x_secif_idchange_init(ctx->sec_sign_handle, ctx->bsm_aid, 0) != 0)
                qv2x_logmsg(LOG_SECURITY, 3, "tsm_v2x_secif_idchange_init failed: %s %d\n",
                            "bsm_cert_attach_n_change", 84);
        }
        return;
    }
    /* Returning here also skips the change tests, so the pseudonym stays the same while the event
       lasts. */
    if (ctx->event_active) {
        ctx->last_attach_time = now;
        *signer = SEC_ATTACH_CERTIFICATE;
        ctx->cert_attach_state = 1;
        return;
    }
    /* A digest needs both an unexpired interval and a state other than 1. With an interval of 450
       and the last certificate at 1000, a tick at 1400 gives a digest and one at 1450 a
       certificate. A negative interval converts to a huge unsigned value, leaving state 1 as the
       only trigger. */
    if (elapsed(now, ctx->last_attach_time) < (uint64_t)(int64_t)cfg->Sign_cert_attach_interval_ms &&
        ctx->cert_attach_state != 1) {
        *signer = SEC_ATTACH_DIGEST;
    } else {
        ctx->last_attach_time = now;
        *signer = SEC_ATTACH_CERTIFICATE;
    }
    /* The mask keeps the bits 0xFDF8: flags of 0x8000 stop the change, 0x0200 alone does not. The
       signer chosen above stands, and a pending change request stays set for a later call. */
    if (datasource_get_event_flags(ctx) & ~EVENTS_NOT_HOLDING & 0xFFFFu)
        return;
    /* A negative interval switches the periodic change off. Otherwise time and distance must both
       be reached; a failed change leaves last_change_time as it was, so the next call tries again. */
    if (cfg->Sign_cert_chng_interval_ms >= 0 &&
        elapsed(now, ctx->last_change_time) >= (uint64_t)cfg->Sign_cert_chng_interval_ms) {
        double lat = ctx->change_lat, lon = ctx->change_lon; /* no source: no movement */
        datasource_get_position(ctx, &lat, &lon);
        /* The signer was chosen before the change, so it is overwritten here: the first BSM under
           the new pseudonym has to carry the certificate. */
        if (find_absolute_distance(ctx->change_lat, ctx->change_lon, lat, lon) >= cfg->Sign_cert_chng_distance_m &&
            change_now(ctx) == 0)
            *signer = SEC_ATTACH_CERTIFICATE;
        return;
    }
    if (ctx->id_change_requested) {
        ctx->id_change_requested = 0;
        if (change_now(ctx) == 0)
            *signer = SEC_ATTACH_CERTIFICATE;
    }
}

/* ---- signing ---- */

void *facility_calloc(void)
{
    /* The zeroing matters: sec.node stays NULL, which is how sec_tx_ctx_release tells a heap block
       from a signing node. */
    return calloc(1, sizeof(struct bsm_cb_ctx));
}

struct bsm_cb_ctx *sec_tx_ctx_take(struct bsmd_ctx *ctx)
{
    struct bsm_cb_ctx *tx;
    if (!ctx->config->Security_Enabled) {
        tx = facility_calloc();
        if (tx)
            tx->ctx = ctx;
        return tx;
    }
    uint16_t idx;
    void *node = tsm_v2x_secif_allocnode(ctx->sec_sign_handle, &idx);
    if (!node)
        return NULL;
    tx = tsm_v2x_secif_node_userdata(node);
    if (!tx) {
        /* A node without user data cannot carry a context, so it is given back before failing;
           otherwise it would stay allocated. */
        tsm_v2x_secif_freenode(ctx->sec_sign_handle, tsm_v2x_secif_node_id(node));
        return NULL;
    }
    tx->ctx = ctx;
    tx->sec.node = node;
    tx->sec.node_idx = idx;
    return tx;
}

void sec_tx_ctx_release(struct bsmd_ctx *ctx, struct bsm_cb_ctx *tx)
{
    if (!tx)
        return;
    /* The context itself decides how it is released, not the present Security_Enabled setting. */
    if (tx->sec.node)
        tsm_v2x_secif_freenode(ctx->sec_sign_handle, tsm_v2x_secif_node_id(tx->sec.node));
    else
        free(tx);
}

int sec_sign_request(struct bsmd_ctx *ctx, struct bsm_cb_ctx *tx, uint32_t aid, int signer)
{
    /* Set before the request goes out, so the completion is in place however early the response
       arrives. */
    tx->sec.sign_done = bsm_tx_cb;
    uint32_t psid;
    if (pencoded_to_psid(aid, &psid) != 0) {
        qv2x_logmsg(LOG_BSM_TX, 3, "Bsm Tx Failed to sign Message. Invalid AID %x\n", (unsigned)aid);
        return -1;
    }
    int rc = tsm_v2x_secif_sign_msg(ctx->sec_sign_handle, psid, 0, 0, &signer, BSM_CTX_FRAME(tx),
                                    BSM_CTX_FRAME_LEN(tx), tx->sec.node, tx->sec.node_idx);
    if (rc != 0) {
        facility_count(ctx, &ctx->mgmt.stats.sign_fail, &ctx->mgmt.stats.sign_fail_twin);
        qv2x_logmsg(LOG_BSM_TX, 3, "Bsm Tx Sign Request Fail\n");
        return rc;
    }
    qv2x_logmsg(LOG_BSM_TX, 6, "Bsm Tx Sign Request Sent\n");
    return 0;
}

/* ---- raw payloads of the test controller's security test ---- */

int coc_raw_sign(struct bsmd_ctx *ctx, struct bsm_cb_ctx *tx)
{
    const struct facility_config *cfg = ctx->config;
    const struct coc_record *c = ctx->coc;
    /* Both the destination buffer and the source array bound the copy; a length equal to the limit
       still passes. */
    if (c->spdu_len > BSM_CTX_FRAME_MAX || c->spdu_len > sizeof c->spdu) {
        qv2x_logmsg(LOG_BSM_TX, 3, "Bsm Tx Failed to sign Message. enc_buf_len is more than 8k\n");
        return -1;
    }
    memcpy(BSM_CTX_FRAME(tx), c->spdu, c->spdu_len);
    BSM_CTX_FRAME_LEN(tx) = c->spdu_len;
    /* The selector and the signer flag run opposite ways: option 0 gives the digest, whose flag is
       1, and any other value the certificate, flag 0. */
    int signer = c->signer_opt == 0 ? SEC_ATTACH_DIGEST : SEC_ATTACH_CERTIFICATE;
    uint32_t aid;
    switch (c->aid_sel) {
    case 2:
        aid = cfg->BSM_EVENT_AID;
        break;
    case 3:
        aid = cfg->BSM_EMERGENCY_AID;
        break;
    case 4:
        aid = cfg->BSM_EMERGENCY_EVENT_AID;
        break;
    default:
        aid = cfg->BSM_AID;
        break;
    }
    facility_set_tx_aid(ctx, aid);
    /* bsm_tx_cb reads the AID back from the context when it fills the send record. */
    tx->send.aid = aid;
    int rc = sec_sign_request(ctx, tx, aid, signer);
    if (rc != 0)
        qv2x_logmsg(LOG_BSM_TX, 3, "Bsm Tx Failed to sign Message\n");
    return rc;
}
