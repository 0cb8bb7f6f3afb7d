/*
 * Forward API: copies of transmitted and received CSAE 53 frames for local applications.
 * Wire form of one forwarded frame: tag (1 octet: 20 transmitted, 21 received), length of the
 * encoding (2 octets, most significant first), the frame's UPER encoding. Over UDP one frame
 * per datagram, over TCP back to back.
 */
#ifndef V2X_PLATFORM_FWD_QV2X_FWD_H
#define V2X_PLATFORM_FWD_QV2X_FWD_H

#ifdef __cplusplus
extern "C" {
#endif

#define QV2X_FWD_UDP 0
#define QV2X_FWD_TCP 1
#define QV2X_FWD_TAG_TX 20
#define QV2X_FWD_TAG_RX 21

struct MessageFrame;

/* Connects to ipv4:port with sock_type (QV2X_FWD_UDP or QV2X_FWD_TCP). With no address (NULL
 * or empty) forwarding is off and the call succeeds. -1 on a bad argument or a failed socket. */
int init_qv2x_fwd_api(int sock_type, int port, const char *ipv4);

/* Sends one frame value; nothing when forwarding is off. Failures drop the copy. */
void fwd_csae_to_qv2x(const struct MessageFrame *frame, int tag);

/* 1 while forwarding is on. */
int qv2x_fwd_active(void);

void deinit_qv2x_fwd_api(void);

#ifdef __cplusplus
}
#endif

#endif
