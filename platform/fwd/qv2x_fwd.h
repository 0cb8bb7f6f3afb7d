/* Forwarding of messages to local applications. Without a server address
 * forwarding is off and every call succeeds doing nothing. */
#ifndef QV2X_FWD_H
#define QV2X_FWD_H

#ifdef __cplusplus
extern "C" {
#endif

#define QV2X_FWD_UDP 0
#define QV2X_FWD_TCP 1
#define QV2X_FWD_TAG_TX 20
#define QV2X_FWD_TAG_RX 21

struct MessageFrame;

/* 0, or -1 for a bad type, port or address, or a TCP server that cannot be reached. */
int init_qv2x_fwd_api(int sock_type, int port, const char *ipv4);
/* Forwards a decoded frame with its tag (transmitted or received). */
void fwd_csae_to_qv2x(const struct MessageFrame *frame, int tag);
void deinit_qv2x_fwd_api(void);
/* 1 while forwarding is on */
int qv2x_fwd_active(void);

#ifdef __cplusplus
}
#endif

#endif
