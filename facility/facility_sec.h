/* Security-daemon client of the facility daemon: signing of BSMs, verification of received
 * frames, certificate-or-digest choice, pseudonym changes and the signer information of
 * signed frames. */
#ifndef FACILITY_SEC_H
#define FACILITY_SEC_H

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

/* signer_type */
#define SEC_SIGNER_CERTIFICATE 0u
#define SEC_SIGNER_DIGEST 1u
#define SEC_SIGNER_NONE 3u

/* Signer flag of a sign request */
#define SEC_ATTACH_CERTIFICATE 0
#define SEC_ATTACH_DIGEST 1

/* Status of a verify response for a frame without signature */
#define SEC_STATUS_UNSECURED (-26)
/* Status of a sign response asking for a new pseudonym */
#define SEC_STATUS_ID_CHANGE (-27)

#define SEC_RECV_BUF 3000u

struct sec_signer_info {
    uint64_t gen_time;
    uint64_t digest;
    uint32_t type;
};

/* Opens the signing and then the verification connection and registers their sockets. */
int facility_sec_init(struct bsmd_ctx *ctx);
/* Closes the verification connection, then the signing connection. */
void facility_sec_deinit(struct bsmd_ctx *ctx);

/* Read handler of both connections (user: the bsmd_ctx). */
void sec_daemon_recv(int sock, void *eloop_data, void *user);

/* Handles the complete responses at the start of buf (len bytes); returns the bytes used. A
 * response longer than the buffer can hold gives -1 (the connection is then unusable). */
long sec_handle_responses(struct bsmd_ctx *ctx, const uint8_t *buf, size_t len);

/* Chooses certificate (0) or digest (1) for the next BSM in *signer and changes the pseudonym
 * when it is due. */
void bsm_cert_attach_n_change(struct bsmd_ctx *ctx, int *signer);
uint32_t sec_get_cert_attach_state(const struct bsmd_ctx *ctx);
void sec_set_cert_attach_state(struct bsmd_ctx *ctx, uint32_t value);
/* New temporary id, message count and source L2 id; restarted path history; certificate on the
 * next BSM. */
void sec_change_pseudonym(struct bsmd_ctx *ctx);

/* Signer information of a signed frame into the context (type SEC_SIGNER_NONE when the frame
 * is not a signedData this walk understands). */
void sec_extract_signer_info(struct bsmd_ctx *ctx, const uint8_t *frame, size_t len);
/* The walk itself: 0 and *out filled, or -1 (out->type is then SEC_SIGNER_NONE). */
int sec_parse_signer_info(const uint8_t *frame, size_t len, struct sec_signer_info *out);

/* Per-message context of a BSM: with security on the user data of a signing node, otherwise a
 * block of the allocator. NULL when there is none. */
struct bsm_cb_ctx *sec_tx_ctx_take(struct bsmd_ctx *ctx);
/* Gives a context of sec_tx_ctx_take back (its node, or the block). */
void sec_tx_ctx_release(struct bsmd_ctx *ctx, struct bsm_cb_ctx *tx);
/* Sends the context's frame for signing with the AID's PSID. 0, or non-zero (the context is
 * then still the caller's to release). */
int sec_sign_request(struct bsmd_ctx *ctx, struct bsm_cb_ctx *tx, uint32_t aid, int signer);

/* Vehicle event flags of the data source (16 bits) and the path-history restart. */
uint16_t datasource_get_event_flags(struct bsmd_ctx *ctx);
void facility_ph_reinit(struct bsmd_ctx *ctx);

#ifdef __cplusplus
}
#endif

#endif
