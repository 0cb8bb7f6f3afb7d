/* Security-daemon link of the facility daemon: the two connections and their responses (sign
 * responses go to the completion of their request, verify responses to reception), and the
 * per-message context's security part. The sending side of signing is in sec_sign.h, the
 * signer information of signed frames in sec_signer.h. */
#ifndef FACILITY_SEC_H
#define FACILITY_SEC_H

#include "sec_sign.h"
#include "sec_signer.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct bsmd_ctx;
struct bsm_cb_ctx;

/* Part of every per-message context: the request node that carries it (security on), and what
 * reception keeps about a received frame. */
struct bsm_sec_ext {
    void *node;        /* NULL when the context came from the allocator */
    uint16_t node_idx;
    /* the completion of a sign request, set by the request: called once with the response's
     * status, the signed frame in the context */
    void (*sign_done)(struct bsm_cb_ctx *tx, int status);
    uint32_t priority; /* received frame */
    uint32_t per_count;
    uint64_t rx_time_ms;
    int32_t rx_local[6]; /* year, month 1-12, day, hour, minute, second */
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

#define SEC_RECV_BUF 3000u

/* Opens the signing and then the verification connection and registers their sockets. */
int facility_sec_init(struct bsmd_ctx *ctx);
/* Closes the verification connection, then the signing connection. */
void facility_sec_deinit(struct bsmd_ctx *ctx);

/* Read handler of both connections (user: the bsmd_ctx). */
void sec_daemon_recv(int sock, void *eloop_data, void *user);

/* Handles the complete responses at the start of buf (len bytes); returns the bytes used. A
 * response longer than the buffer can hold gives -1 (the connection is then unusable). */
long sec_handle_responses(struct bsmd_ctx *ctx, const uint8_t *buf, size_t len);

#ifdef __cplusplus
}
#endif

#endif
