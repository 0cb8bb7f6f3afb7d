/* The per-message context of a sent BSM or a received frame: the frame with its AID, what the
 * security link keeps about its request (and the completion it calls with the response), the
 * CSV interop log row. Taken by transmission (sec_sign.h) and reception (facility_rx.h). */
#ifndef FACILITY_MSG_CTX_H
#define FACILITY_MSG_CTX_H

#include "interop_records.h"
#include "qv2x_cn_nw.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct bsmd_ctx;
struct bsm_cb_ctx;

/* Part of every per-message context: the request node that carries it (security on), the
 * completion of its request, and what reception keeps about a received frame. */
struct bsm_sec_ext {
    void *node;        /* NULL when the context came from the allocator */
    uint16_t node_idx;
    /* the completion of a sign request, set by the request: called once with the response's
     * status, the signed frame in the context */
    void (*sign_done)(struct bsm_cb_ctx *tx, int status);
    /* the completion of a verify request, set by reception: called once with the response's
     * status, PSID and verified payload (valid during the call) */
    void (*verify_done)(struct bsm_cb_ctx *rx, int status, uint32_t psid, const uint8_t *data, uint32_t len);
    uint32_t priority; /* received frame */
    uint32_t per_count;
    uint64_t rx_time_ms;
    int32_t rx_local[6]; /* year, month 1-12, day, hour, minute, second */
};

struct bsm_cb_ctx {
    uint32_t session_id; /* test-control session at the time of the request */
    struct bsmd_ctx *ctx;
    struct bsm_sec_ext sec;
    struct qv2x_cn_nw_send_rec send;
    struct logger_bsm log_rec; /* the CSV interop log row of this BSM */
};

/* The context's frame buffer, its length and its AID (shared by transmission and reception). */
#define BSM_CTX_FRAME(c) ((c)->send.frame)
#define BSM_CTX_FRAME_LEN(c) ((c)->send.len)
#define BSM_CTX_AID(c) ((c)->send.aid)
#define BSM_CTX_FRAME_MAX 8192u

/* Status of a verify response for a frame without signature */
#define SEC_STATUS_UNSECURED (-26)
/* Status of a sign response asking for a new pseudonym */
#define SEC_STATUS_ID_CHANGE (-27)

/* A zeroed context from the heap (also the allocator of the signing connection's nodes). */
void *facility_calloc(void);

#ifdef __cplusplus
}
#endif

#endif
