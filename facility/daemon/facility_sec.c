/* Security-daemon link: the signing and verification connections and their responses. */
#include "facility_sec.h"

#include "bsmd.h"
#include "coc_tci.h"
#include "datasource.h"
#include "eloop.h"
#include "facility_rx.h"
#include "msg_ctx.h"
#include "qv2x_log.h"
#include "qv2x_util.h"
#include "sec_signer.h"
#include "tsm_v2x_secif.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

/* ---- connections ---- */

static int open_connection(struct bsmd_ctx *ctx, int queue, int threshold_ms, tsm_secif_alloc_fn alloc,
                           void **handle, const char *what)
{
    /* Contexts are obtained from alloc and released with free, so each allocator passed in must
       return memory that free accepts. */
    if (tsm_v2x_secif_init(queue, threshold_ms, alloc, free, ctx->run_dir, handle) != 0) {
        qv2x_logmsg(LOG_SECURITY, 2, "%s Socket connection with Security Daemon Failed\n", what);
        return -1;
    }
    qv2x_logmsg(LOG_SECURITY, 6, "%s Socket connection with Security Daemon Success\n", what);
    /* Both connections share sec_daemon_recv, which therefore cannot tell them apart by its
       arguments; the type field of a response decides which handle it belongs to. */
    if (eloop_register_read_sock(tsm_v2x_secif_getsock(*handle), sec_daemon_recv, NULL, ctx) != 0) {
        /* Without a read handler no response would ever arrive, so the connection is given up at
           once. */
        tsm_v2x_secif_deinit(handle);
        return -1;
    }
    return 0;
}

int facility_sec_init(struct bsmd_ctx *ctx)
{
    const struct facility_config *cfg = ctx->config;
    /* Signer information from an earlier run is dropped before the new connection can be used. */
    sec_clear_signer_info(ctx);
    /* Signing opens first. If verification then fails, the signing connection stays open here and
       is closed by facility_sec_deinit during the caller's shutdown. */
    if (open_connection(ctx, cfg->Signing_Queue, cfg->Signing_ThresholdinMs, facility_calloc, &ctx->sec_sign_handle,
                        "Signing") != 0)
        return -1;
    /* the contexts of verify requests carry reception's completion */
    return open_connection(ctx, cfg->Verification_Queue, cfg->Verification_ThresholdinMs, facility_rx_ctx_alloc,
                           &ctx->sec_verify_handle, "Verification");
}

static void close_connection(void **handle)
{
    /* Makes the shutdown usable after a partial start: a connection that was never opened is
       skipped. */
    if (!*handle)
        return;
    /* The socket number comes from the handle, so it has to be fetched before the handle is
       released. */
    eloop_unregister_read_sock(tsm_v2x_secif_getsock(*handle));
    tsm_v2x_secif_deinit(handle);
}

void facility_sec_deinit(struct bsmd_ctx *ctx)
{
    close_connection(&ctx->sec_verify_handle);
    close_connection(&ctx->sec_sign_handle);
}

/* ---- responses ---- */

struct sec_resp {
    /* One response in decoded form. rest is the number of bytes that follow the header, and type
       chooses the handle that node_id and idx refer to. */
    uint32_t type, rest;
    int32_t status;
    uint32_t psid, node_id;
    uint16_t idx;
    uint32_t data_len;
    /* Points into the receive buffer and owns nothing, so it holds only until the handler returns. */
    const uint8_t *data;
};

static void sign_response(struct bsmd_ctx *ctx, const struct sec_resp *r)
{
    const struct facility_config *cfg = ctx->config;
    void *ud = NULL;
    /* node_id and idx together find the context stored when the request was made, which links this
       response to its message. */
    if (tsm_v2x_secif_getuserdata(ctx->sec_sign_handle, r->node_id, r->idx, &ud) != 0) {
        facility_count(ctx, &ctx->mgmt.stats.sign_no_user_data, &ctx->mgmt.stats.sign_no_user_data_twin);
        qv2x_logmsg(LOG_SECURITY, 3, " Fail to get user data: %s %d\n", "sec_sign_process_msg_resp", 81);
        return;
    }
    /* The PSID is converted before the comparison because the configured AIDs are in the p-encoded
       form. If it matches none of them, sign_done is not called, but the node is still released
       below. */
    uint32_t aid = psid_to_pencoded(r->psid);
    if (!facility_bsm_aid(cfg, aid)) {
        qv2x_logmsg(LOG_SECURITY, 3, "Invalid AID");
    } else if (!ud) {
        qv2x_logmsg(LOG_SECURITY, 3, "user data is NULL: %s %d\n", "sec_sign_process_msg_resp", 88);
    } else {
        struct bsm_cb_ctx *tx = ud;
        /* The signed data replaces the frame in the context before sign_done runs, so the callback
           can use the frame directly. handle_response has already limited data_len to
           BSM_CTX_FRAME_MAX, which keeps this copy inside the buffer. */
        memcpy(BSM_CTX_FRAME(tx), r->data, r->data_len);
        BSM_CTX_FRAME_LEN(tx) = r->data_len;
        if (tx->sec.sign_done)
            tx->sec.sign_done(tx, r->status);
        /* the first signed payload after a security transmission request is reported */
        if (datasource_security_test(ctx) && ctx->coc->sec_tx_ind_pending)
            coc_send_sec_tx_ind(ctx->coc, r->status, r->psid);
    }
    /* Reached for an invalid AID and a NULL context too, so that a finished request does not keep
       its place in the queue. It comes after the last use of the context. */
    tsm_v2x_secif_freenode(ctx->sec_sign_handle, r->node_id);
}

static void verify_response(struct bsmd_ctx *ctx, const struct sec_resp *r)
{
    void *ud = NULL;
    if (tsm_v2x_secif_getuserdata(ctx->sec_verify_handle, r->node_id, r->idx, &ud) != 0) {
        facility_count(ctx, &ctx->mgmt.stats.verify_no_user_data, NULL);
        qv2x_logmsg(LOG_SECURITY, 3, " Fail to get user data: %s %d\n", "sec_verify_process_msg_resp", 110);
        return;
    }
    struct bsm_cb_ctx *rx = ud;
    if (!rx) {
        facility_count(ctx, &ctx->mgmt.stats.verify_no_user_data, NULL);
        qv2x_logmsg(LOG_SECURITY, 3, "user data is NULL: %s %d\n", "sec_verify_process_msg_resp", 116);
    } else if (rx->sec.verify_done) {
        /* Reception gets the receive buffer itself, not a copy; what it needs later it must copy
           before it returns. */
        rx->sec.verify_done(rx, r->status, r->psid, r->data, r->data_len);
    }
    tsm_v2x_secif_freenode(ctx->sec_verify_handle, r->node_id);
}

/* A response whose data does not fit the message or a frame buffer: its node goes back. */
static void malformed_response(struct bsmd_ctx *ctx, const struct sec_resp *r)
{
    qv2x_logmsg(LOG_SECURITY, 3, "Malformed security daemon response: type %u length %u data length %u\n",
                (unsigned)r->type, (unsigned)r->rest, (unsigned)r->data_len);
    if (r->type == TSM_SECIF_SIGN_RESP) {
        /* Neither callback runs for such a response. It is counted as a failure and its node is
           freed, so bad answers cannot fill the queue. */
        facility_count(ctx, &ctx->mgmt.stats.sign_fail, &ctx->mgmt.stats.sign_fail_twin);
        tsm_v2x_secif_freenode(ctx->sec_sign_handle, r->node_id);
    } else {
        facility_count(ctx, &ctx->mgmt.stats.verify_fail, NULL);
        tsm_v2x_secif_freenode(ctx->sec_verify_handle, r->node_id);
    }
}

static void handle_response(struct bsmd_ctx *ctx, const uint8_t *m, size_t mlen)
{
    struct sec_resp r;
    /* Fields that a short message does not reach stay 0, also when they are logged. */
    memset(&r, 0, sizeof r);
    /* Copied with memcpy because a message may start at an unaligned address in the buffer. The
       values are taken in host byte order. */
    memcpy(&r.type, m, 4);
    memcpy(&r.rest, m + 4, 4);
    if (mlen >= 12)
        memcpy(&r.status, m + 8, 4);

    if (r.type == TSM_SECIF_INIT_RESP) {
        if (mlen < 12)
            qv2x_logmsg(LOG_SECURITY, 3, "Malformed security daemon response: type %u length %u\n", (unsigned)r.type,
                        (unsigned)r.rest);
        else if (r.status == 0)
            qv2x_logmsg(LOG_SECURITY, 6, " init response code of %d\n", r.status);
        else
            qv2x_logmsg(LOG_SECURITY, 3, " init response failure code of %d\n", r.status);
        return;
    }
    if (r.type != TSM_SECIF_SIGN_RESP && r.type != TSM_SECIF_VERIFY_RESP) {
        qv2x_logmsg(LOG_SECURITY, 3, "Invalid Msg Type = %d\n", (int)r.type);
        return;
    }
    if (mlen < TSM_SECIF_RESP_HDR_LEN) {
        /* 22 bytes reach to the end of idx (20 + 2), so node_id at offset 16 is present and its
           node can be released. With less, the message is only logged. */
        if (mlen >= 22) {
            memcpy(&r.node_id, m + 16, 4);
            malformed_response(ctx, &r);
        } else {
            qv2x_logmsg(LOG_SECURITY, 3, "Malformed security daemon response: type %u length %u\n",
                        (unsigned)r.type, (unsigned)r.rest);
        }
        return;
    }
    memcpy(&r.psid, m + 12, 4);
    memcpy(&r.node_id, m + 16, 4);
    memcpy(&r.idx, m + 20, 2);
    memcpy(&r.data_len, m + 24, 4);
    r.data = m + TSM_SECIF_RESP_HDR_LEN;
    /* Two limits: the data must lie inside this message and must fit a frame. The subtraction
       cannot wrap, since mlen was found to be at least the response header length. */
    if (r.data_len > mlen - TSM_SECIF_RESP_HDR_LEN || r.data_len > BSM_CTX_FRAME_MAX) {
        malformed_response(ctx, &r);
        return;
    }
    if (r.type == TSM_SECIF_SIGN_RESP)
        sign_response(ctx, &r);
    else
        verify_response(ctx, &r);
}

/* Length of the complete responses at the start of buf. */
static size_t complete_prefix(const uint8_t *buf, size_t len)
{
    size_t at = 0;
    while (len - at >= TSM_SECIF_HDR_LEN) {
        uint32_t rest;
        memcpy(&rest, buf + at + 4, 4);
        /* Compared by subtraction, so that a huge rest cannot overflow a sum. Taking an 8-byte
           header and 50 bytes in hand: a first rest of 20 ends at 28; a second of 30 finds only 14
           after its header, so the result is 28. */
        if (rest > len - at - TSM_SECIF_HDR_LEN)
            break;
        at += TSM_SECIF_HDR_LEN + rest;
    }
    return at;
}

long sec_handle_responses(struct bsmd_ctx *ctx, const uint8_t *buf, size_t len)
{
    size_t used = complete_prefix(buf, len);
    /* Returns -1 when the first message could never fit the receive buffer, because waiting for
       more would not help. A result of 0 means that it is just incomplete so far. */
    if (used == 0 && len >= TSM_SECIF_HDR_LEN) {
        uint32_t rest;
        memcpy(&rest, buf + 4, 4);
        if ((uint64_t)rest + TSM_SECIF_HDR_LEN > SEC_RECV_BUF)
            return -1;
    }
    for (size_t at = 0; at < used;) {
        uint32_t rest;
        memcpy(&rest, buf + at + 4, 4);
        /* The lengths were checked by complete_prefix, so each message handed on lies wholly
           inside buf. */
        handle_response(ctx, buf + at, TSM_SECIF_HDR_LEN + rest);
        at += TSM_SECIF_HDR_LEN + rest;
    }
    return (long)used;
}

/* The connection is unusable: the daemon stops. */
static void connection_lost(int sock)
{
    /* Removed first so that the loop does not call the handler again for the broken socket. The
       handle stays open until facility_sec_deinit. */
    eloop_unregister_read_sock(sock);
    eloop_terminate();
}

void sec_daemon_recv(int sock, void *eloop_data, void *user)
{
    (void)eloop_data;
    struct bsmd_ctx *ctx = user;
    /* A receive buffer, filled anew for each message. */
    static uint8_t buf[SEC_RECV_BUF];
    qv2x_logmsg(LOG_SECURITY, 6, " Incoming from Security Daemon\n");

    uint8_t hdr[TSM_SECIF_HDR_LEN];
    /* Peeking leaves the bytes in the socket, so returning early for a partial message loses
       nothing. MSG_DONTWAIT keeps the event loop from blocking here. */
    ssize_t n = recv(sock, hdr, sizeof hdr, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (n > 0 && (size_t)n < sizeof hdr) {
        qv2x_logmsg(LOG_SECURITY, 4, "There is no sufficient data to read response header.\n");
        return;
    }
    /* 0 means the peer has closed the connection; a negative result other than EAGAIN or EINTR is
       a real error. Both end the daemon. */
    if (n <= 0) {
        qv2x_logmsg(LOG_SECURITY, 3, " Fail to connect with security daemon\n");
        connection_lost(sock);
        return;
    }
    uint32_t rest;
    memcpy(&rest, hdr + 4, 4);
    /* Widened to 64 bits because rest near the top of its range would wrap a 32-bit sum and pass
       the test. An oversized message can never be read whole, so the connection is dropped. */
    if ((uint64_t)rest + TSM_SECIF_HDR_LEN > SEC_RECV_BUF) {
        qv2x_logmsg(LOG_SECURITY, 3, " Recv Buffer not enough to receive the packet =%u\n", (unsigned)rest);
        connection_lost(sock);
        return;
    }
    int avail = 0;
    if (ioctl(sock, FIONREAD, &avail) != 0) {
        qv2x_logmsg(LOG_SECURITY, 3, "ioctl failure: %s\n", strerror(errno));
        connection_lost(sock);
        return;
    }
    /* The first message has not fully arrived. Its bytes stay queued, and the next call starts
       again from its header. */
    if ((uint64_t)avail < (uint64_t)rest + TSM_SECIF_HDR_LEN) {
        qv2x_logmsg(LOG_SECURITY, 3, "ioctl: There is no enough data \n");
        return;
    }
    /* only whole responses leave the socket; a partial one waits for its rest */
    n = recv(sock, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0) {
        qv2x_logmsg(LOG_SECURITY, 3, " Fail to connect with security daemon\n");
        connection_lost(sock);
        return;
    }
    /* Several responses may be waiting; this finds how many bytes of whole ones were peeked and
       leaves out a cut one at the end. */
    size_t used = complete_prefix(buf, (size_t)n);
    if (used == 0)
        return;
    /* Reads the same bytes again, this time removing them. A different count would leave the
       stream in the middle of a message, where the next header could not be found, so it counts as
       a lost connection. */
    if (recv(sock, buf, used, MSG_DONTWAIT) != (ssize_t)used) {
        qv2x_logmsg(LOG_SECURITY, 3, " Fail to connect with security daemon\n");
        connection_lost(sock);
        return;
    }
    sec_handle_responses(ctx, buf, used);
}
