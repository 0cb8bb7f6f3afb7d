/* Client of the network-layer daemon (DSMPd).
 *
 * Transport: two SOCK_SEQPACKET connections to "<run_dir>/" QV2X_NW_SOCK_NAME,
 * both checked to be served by our own uid. The event connection is the handle:
 * it carries frames to send, TX-registration results and received frames, and is
 * the socket to watch. The control connection carries the synchronous requests
 * (registrations, MAC change). Every message is a struct qv2x_nw_msg_hdr followed
 * by len bytes, host byte order. */
#ifndef QV2X_CN_NW_H
#define QV2X_CN_NW_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QV2X_NW_SOCK_NAME "dsmpd.sock"
#define QV2X_NW_MAX_FRAME 8192
#define QV2X_NW_AID_NONE 0xEFFFFFFFu

/* Results of qv2x_cn_nw_recv */
#define QV2X_NW_E_READ (-7)   /* socket read failed, errno set */
#define QV2X_NW_E_CLOSED (-8) /* the daemon closed the socket */
#define QV2X_NW_E_BAD (-9)    /* malformed message, dropped */

/* TX registration (36 bytes) */
struct qv2x_cn_nw_tx_reg {
    uint8_t priority;
    uint8_t zero0[7];
    uint32_t aid;
    uint32_t interval_ms;
    uint32_t reservation_size;
    uint32_t mcs_index;
    uint32_t harq;
    uint32_t tx_power;
    uint32_t zero1;
};

/* Frame to send (40 bytes of header, then the frame) */
struct qv2x_cn_nw_send_rec {
    uint8_t zero0;
    uint8_t event; /* 1 for an event BSM */
    uint8_t zero1[2];
    uint32_t aid;
    uint32_t len;
    uint32_t priority;
    uint8_t zero2[20];
    uint32_t l2_id;
    uint8_t frame[QV2X_NW_MAX_FRAME];
};
#define QV2X_NW_SEND_HDR_LEN 40u

/* Received frame (16 bytes of header, then the payload) */
struct qv2x_cn_nw_rx {
    uint32_t aid;       /* p-encoded */
    uint32_t priority;
    uint32_t per_count; /* packet-error-rate count the daemon reports for the sender */
    uint32_t len;
    uint8_t payload[QV2X_NW_MAX_FRAME];
};
#define QV2X_NW_RX_HDR_LEN 16u

struct qv2x_cn_nw_cbs {
    void (*tx_reg_cb)(void *user, int result);                          /* 0 = accepted */
    void (*rx_cb)(void *user, const struct qv2x_cn_nw_rx *rec);
};

/* Wire protocol */
struct qv2x_nw_msg_hdr {
    uint16_t type;
    uint16_t zero;
    uint32_t len;
};
enum qv2x_nw_msg_type {
    QV2X_NW_HELLO_EVENT = 1, /* client: opens the event connection; daemon answers QV2X_NW_HELLO_ACK */
    QV2X_NW_HELLO_ACK = 2,   /* daemon: u32 session token */
    QV2X_NW_HELLO_CTRL = 3,  /* client: u32 token, binds the control connection to the session */
    QV2X_NW_RESULT = 4,      /* daemon: i32 answer to a control request */
    QV2X_NW_TX_REG = 5,      /* client: struct qv2x_cn_nw_tx_reg */
    QV2X_NW_TX_REG_RESULT = 6, /* daemon, event connection: i32, once per TX registration */
    QV2X_NW_RX_REG = 7,      /* client: u32 AID */
    QV2X_NW_MAC_CHANGE = 8,  /* client: no body */
    QV2X_NW_SEND = 9,        /* client, event connection: send record header + frame */
    QV2X_NW_RX_FRAME = 10,   /* daemon, event connection: rx record header + payload */
};
#define QV2X_NW_MAX_MSG (sizeof(struct qv2x_nw_msg_hdr) + QV2X_NW_SEND_HDR_LEN + QV2X_NW_MAX_FRAME)

/* 0 and *handle set, or -1. */
int qv2x_cn_nw_open(int *handle, const char *run_dir);
/* 0 when the daemon took the request; the verdict comes through tx_reg_cb. */
int qv2x_cn_nw_tx_register(int handle, const struct qv2x_cn_nw_tx_reg *reg);
/* 0 when the daemon accepted the registration, its refusal code or -1 otherwise. */
int qv2x_cn_nw_rx_register(int handle, uint32_t aid);
/* Reads one message of the event connection and calls the matching callback. */
int qv2x_cn_nw_recv(int sock, const struct qv2x_cn_nw_cbs *cbs, void *user, int flags);
/* 0 when the frame was taken, -1 otherwise (daemon busy, bad length, closed). */
int qv2x_cn_nw_send(int handle, const struct qv2x_cn_nw_send_rec *rec);
int qv2x_cn_nw_trigger_mac_chng(int handle);
void qv2x_cn_nw_close(int handle);

#ifdef __cplusplus
}
#endif

#endif
