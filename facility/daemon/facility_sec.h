/* Security-daemon link of the facility daemon: the two connections and their responses. A sign
 * response goes to the completion its request recorded (sec_sign.h), a verify response to the
 * completion reception recorded in its context (facility_rx.h); the per-message context is in
 * msg_ctx.h, the signer information of signed frames in sec_signer.h. */
#ifndef FACILITY_SEC_H
#define FACILITY_SEC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct bsmd_ctx;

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
