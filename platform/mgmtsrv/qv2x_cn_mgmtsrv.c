/*
 * Client end of a Unix datagram link to a management server. Init binds and connects one socket
 * and stores it in the caller's block, on which the other calls then work. The read handler takes
 * one request per call, checks sender and framing, lets the user's handler fill an answer and
 * sends that back; indications and keep-alives go out unasked. Sending does not wait, so a peer
 * with a full queue costs a frame and does not stall the event loop.
 */
#define _GNU_SOURCE /* struct ucred, SCM_CREDENTIALS */
#include "qv2x_cn_mgmtsrv.h"

#include "qv2x_log.h"
#include "qv2x_util.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

int qv2x_cn_mgmtsrv_lib_init(int client_id, const char *run_dir, const char *own_name, const char *server_name,
                             struct qv2x_mgmt_lib *blk)
{
    if (!blk)
        return -1;
    memset(blk, 0, sizeof *blk);
    /* Set before the argument checks: after a failed init, deinit sees -1 and does nothing,
       whereas the zero from memset would name descriptor 0. */
    blk->sock = -1;
    if (!run_dir || !own_name || !server_name || client_id < 0 || client_id > 255)
        return -1;
    struct sockaddr_un srv = {.sun_family = AF_UNIX};
    if (qv2x_unix_path(blk->own_path, sizeof blk->own_path, run_dir, own_name) != 0 ||
        qv2x_unix_path(srv.sun_path, sizeof srv.sun_path, run_dir, server_name) != 0) {
        qv2x_logmsg(QV2X_MGMT_LOG_MODULE, 3, "management socket: run folder %s too long for its names\n", run_dir);
        blk->own_path[0] = '\0';
        return -1;
    }

    /* Bound at our name in the run folder as checked: only a stale socket of our own user there is
     * taken over; the mode is set on the socket before bind, never by name afterwards. */
    struct qv2x_refusal why;
    struct stat st;
    int fd = qv2x_unix_socket_place_path(blk->own_path, SOCK_DGRAM, 0600, &st, &why);
    if (fd < 0) {
        qv2x_logmsg(QV2X_MGMT_LOG_MODULE, 3, "management socket refused: %s\n", why.line);
        blk->own_path[0] = '\0';
        return -1;
    }
    /* Device and inode identify our socket file, so that deinit can tell it from one bound later
       under the same name. */
    blk->own_dev = st.st_dev;
    blk->own_ino = st.st_ino;
    /* Fails when no server is bound at its name; the name placed above is then withdrawn, so a
       failed init leaves no socket file. */
    if (connect(fd, (struct sockaddr *)&srv, sizeof srv) != 0) {
        qv2x_unix_socket_unplace_path(blk->own_path, blk->own_dev, blk->own_ino);
        close(fd);
        blk->own_path[0] = '\0';
        return -1;
    }
    blk->sock = fd;
    blk->client_id = (uint8_t)client_id;
    return fd;
}

/* Sends header and body as one datagram. With len 0 only the header is passed, so body may be
   NULL; a partial send counts as failure. */
static int send_frame(struct qv2x_mgmt_lib *blk, uint8_t kind, const void *body, uint16_t len)
{
    struct qv2x_mgmt_frame_hdr h = {kind, blk->client_id, len};
    struct iovec iov[2] = {{&h, sizeof h}, {(void *)body, len}};
    struct msghdr m = {.msg_iov = iov, .msg_iovlen = len ? 2 : 1};
    return sendmsg(blk->sock, &m, MSG_DONTWAIT | MSG_NOSIGNAL) == (ssize_t)(sizeof h + len) ? 0 : -1;
}

void qv2x_cn_mgmtsrv_read_request(int sock, void *eloop_data, void *user)
{
    (void)eloop_data;
    struct qv2x_mgmt_lib *blk = user;
    /* The union gives the byte buffer the alignment of the request struct, through which the
       handler reads it. */
    union {
        struct qv2x_mgmt_req req;
        uint8_t bytes[QV2X_MGMT_DGRAM_MAX];
    } in;
    uint8_t answer[QV2X_MGMT_ANSWER_MAX];
    union {
        struct cmsghdr align;
        char buf[CMSG_SPACE(sizeof(struct ucred))];
    } ctl;
    struct qv2x_mgmt_frame_hdr h;
    struct iovec iov[2] = {{&h, sizeof h}, {in.bytes, sizeof in.bytes}};
    struct msghdr m = {.msg_iov = iov, .msg_iovlen = 2, .msg_control = ctl.buf, .msg_controllen = sizeof ctl.buf};
    memset(&in, 0, sizeof in);

    ssize_t n = recvmsg(sock, &m, MSG_DONTWAIT);
    if (n < 0 || !blk)
        return;

    const struct ucred *cred = NULL;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
            c->cmsg_len == CMSG_LEN(sizeof(struct ucred)))
            cred = (const struct ucred *)(const void *)CMSG_DATA(c);
    /* the sender's real uid unless it named another of its own: compared with our real uid */
    if (!cred || cred->uid != getuid()) {
        blk->dropped++; /* not our server: no answer */
        return;
    }

    /* Guards against wrap-around when fewer bytes than a header came. A datagram of 12 bytes
       leaves 8, so the request must state a payload of exactly 4. */
    size_t req_len = (size_t)n >= sizeof h ? (size_t)n - sizeof h : 0;
    if ((m.msg_flags & MSG_TRUNC) || (size_t)n < sizeof h || h.kind != QV2X_MGMT_MSG_REQUEST ||
        req_len < sizeof in.req || sizeof in.req + in.req.len != req_len || !blk->handler) {
        blk->dropped++;
        send_frame(blk, QV2X_MGMT_MSG_REFUSED, NULL, 0);
        return;
    }

    /* An offer of 60000 is cut to 1024, an offer of 16 stays 16. */
    uint32_t room = h.len < QV2X_MGMT_ANSWER_MAX ? h.len : QV2X_MGMT_ANSWER_MAX;
    memset(answer, 0, sizeof answer);
    int out = blk->handler(blk->user, &in.req, answer, room);
    /* A failing handler still produces an answer, an empty one, so the server is not left waiting. */
    if (out < 0)
        out = 0;
    if ((uint32_t)out > room)
        out = (int)room;
    send_frame(blk, QV2X_MGMT_MSG_ANSWER, answer, (uint16_t)out);
}

int qv2x_cn_mgmtsrv_send_indications(const void *msg, struct qv2x_mgmt_lib *blk)
{
    if (!msg || !blk || blk->sock < 0)
        return -1;
    uint16_t body;
    memcpy(&body, (const uint8_t *)msg + 2, sizeof body);
    /* The stated length excludes the first 4 bytes: 6 means 10 bytes in all. Adding in 32 bits
       keeps 65535 from wrapping to 3 and passing the limit. */
    uint32_t len = 4u + body;
    if (len > QV2X_MGMT_ANSWER_MAX)
        return -1;
    return send_frame(blk, QV2X_MGMT_MSG_INDICATION, msg, (uint16_t)len);
}

void qv2x_cn_mgmtsrv_send_ka(struct qv2x_mgmt_lib *blk)
{
    if (blk && blk->sock >= 0)
        send_frame(blk, QV2X_MGMT_MSG_KEEPALIVE, NULL, 0);
}

void qv2x_cn_mgmtsrv_lib_deinit(struct qv2x_mgmt_lib *blk)
{
    if (!blk || blk->sock < 0)
        return;
    /* the name goes first, while our socket still holds it: nobody of ours takes it over meanwhile */
    if (blk->own_path[0])
        qv2x_unix_socket_unplace_path(blk->own_path, blk->own_dev, blk->own_ino);
    close(blk->sock);
    blk->sock = -1;
    blk->own_path[0] = '\0';
}
