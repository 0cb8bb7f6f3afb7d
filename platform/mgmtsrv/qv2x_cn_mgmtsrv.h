/* Management-server client library.
 *
 * Transport: a Unix datagram socket bound to "<run_dir>/<own name>" (mode 0600)
 * and connected to the server's "<run_dir>/<server name>", so that only the server
 * can send to it; each datagram's sender must also run under our uid
 * (SCM_CREDENTIALS). Every datagram starts with a struct qv2x_mgmt_frame_hdr:
 *   request    (server -> us): hdr{REQUEST, -, answer room} + u16 type, u16 length, payload
 *   answer     (us -> server): hdr{ANSWER, id, n} + n answer bytes
 *   refused    (us -> server): hdr{REFUSED, id, 0} for a malformed request
 *   indication (us -> server): hdr{INDICATION, id, n} + the message (length at its offset 2, plus 4)
 *   keep-alive (us -> server): hdr{KEEPALIVE, id, 0}
 * Integers in host byte order. */
#ifndef QV2X_CN_MGMTSRV_H
#define QV2X_CN_MGMTSRV_H

#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The library's log module (qv2x_log.h): what keeps it from its socket. */
#define QV2X_MGMT_LOG_MODULE 33

#define QV2X_MGMT_ANSWER_MAX 1024u
#define QV2X_MGMT_DGRAM_MAX 2048u

enum qv2x_mgmt_msg_kind {
    QV2X_MGMT_MSG_REQUEST = 1,
    QV2X_MGMT_MSG_ANSWER = 2,
    QV2X_MGMT_MSG_INDICATION = 3,
    QV2X_MGMT_MSG_KEEPALIVE = 4,
    QV2X_MGMT_MSG_REFUSED = 5,
};

struct qv2x_mgmt_frame_hdr {
    uint8_t kind;
    uint8_t client_id;
    uint16_t len; /* requests: answer room the server offers; otherwise bytes that follow */
};

struct qv2x_mgmt_req {
    uint16_t type;
    uint16_t len;
    uint8_t payload[];
};

/* Returns the number of answer bytes written to resp (at most resp_size). */
typedef int (*qv2x_mgmt_req_handler)(void *user, const struct qv2x_mgmt_req *req, uint8_t *resp,
                                     uint32_t resp_size);

struct qv2x_mgmt_lib {
    qv2x_mgmt_req_handler handler; /* set by the user after init */
    int sock;
    void *user;                    /* set by the user after init */
    /* library-private */
    uint8_t client_id;
    uint32_t dropped;              /* malformed or foreign datagrams */
    char own_path[108];
    dev_t own_dev;                 /* our socket's file at own_path, removed at the end only while */
    ino_t own_ino;                 /* the name still holds it */
};

/* client_id goes into every header we send. The socket is bound at "<run_dir>/<own name>" in the
 * run folder as checked (checked_file.h): a stale socket of this user there is taken over; anything
 * else (a live socket, another user's socket, a file, a link) is refused, left as it is, and named
 * in a line of QV2X_MGMT_LOG_MODULE. Returns the socket, or -1. */
int qv2x_cn_mgmtsrv_lib_init(int client_id, const char *run_dir, const char *own_name, const char *server_name,
                             struct qv2x_mgmt_lib *blk);
/* Read handler for the event loop (user data = the library block): one request. */
void qv2x_cn_mgmtsrv_read_request(int sock, void *eloop_data, void *blk);
/* 0, or -1 (bad message or send failure). */
int qv2x_cn_mgmtsrv_send_indications(const void *msg, struct qv2x_mgmt_lib *blk);
void qv2x_cn_mgmtsrv_send_ka(struct qv2x_mgmt_lib *blk);
/* Closes the socket; its name goes only while it still holds this socket's file. */
void qv2x_cn_mgmtsrv_lib_deinit(struct qv2x_mgmt_lib *blk);

#ifdef __cplusplus
}
#endif

#endif
