/*
 * Client side of the network-layer daemon's socket protocol. A session is a pair of connections:
 * one carries events and outgoing frames and serves as the caller's handle, the other carries
 * control requests and their one-word results. Open joins the two by a token and enters them in a
 * small table, where later calls look up the control connection by handle. Received messages are
 * checked for framing and then passed to the caller's callbacks.
 */
#include "qv2x_cn_nw.h"

#include "qv2x_util.h"

#include <errno.h>
#include <poll.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

/* These records travel as raw memory, so their layout is the wire format; a changed or padded
   field must stop the build. */
_Static_assert(sizeof(struct qv2x_cn_nw_tx_reg) == 36, "TX registration record is 36 bytes");
_Static_assert(offsetof(struct qv2x_cn_nw_send_rec, frame) == QV2X_NW_SEND_HDR_LEN, "send record header");
_Static_assert(offsetof(struct qv2x_cn_nw_rx, payload) == QV2X_NW_RX_HDR_LEN, "rx record header");

#define MAX_SESSIONS 4
#define CTRL_TIMEOUT_MS 2000

/* An event_fd of -1 marks a free slot. The initialiser must cover every slot: one left at zero
   would look taken by descriptor 0. */
static struct {
    int event_fd;
    int ctrl_fd;
} sessions[MAX_SESSIONS] = {{-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}};

static int session_ctrl(int handle)
{
    /* Negative handles are ruled out, since -1 would otherwise match a free slot. */
    for (int i = 0; i < MAX_SESSIONS; i++)
        if (handle >= 0 && sessions[i].event_fd == handle)
            return sessions[i].ctrl_fd;
    return -1;
}

static int connect_daemon(const char *run_dir)
{
    struct sockaddr_un sa = {.sun_family = AF_UNIX};
    if (qv2x_unix_path(sa.sun_path, sizeof sa.sun_path, run_dir, QV2X_NW_SOCK_NAME) != 0)
        return -1;
    /* SOCK_SEQPACKET keeps message boundaries, so one recv yields one message. */
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, (struct sockaddr *)&sa, sizeof sa) != 0 || qv2x_sock_peer_is_self(fd) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

static int send_msg(int fd, uint16_t type, const void *body, uint32_t len, int flags)
{
    struct qv2x_nw_msg_hdr h = {type, 0, len};
    struct iovec iov[2] = {{&h, sizeof h}, {(void *)body, len}};
    /* A message without a body has only the header part; callers then pass len 0. */
    struct msghdr m = {.msg_iov = iov, .msg_iovlen = body ? 2 : 1};
    ssize_t n = sendmsg(fd, &m, flags | MSG_NOSIGNAL);
    return n == (ssize_t)(sizeof h + len) ? 0 : -1;
}

/* Waits for a one-word answer of the given type on fd. */
static int wait_word(int fd, uint16_t type, uint32_t *word)
{
    struct pollfd p = {.fd = fd, .events = POLLIN};
    if (poll(&p, 1, CTRL_TIMEOUT_MS) != 1)
        return -1;
    /* Larger than the expected answer, so that an overlong message shows a wrong size instead of
       being cut to a fitting one. */
    unsigned char buf[64];
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    struct qv2x_nw_msg_hdr h;
    if (n != (ssize_t)(sizeof h + 4))
        return -1;
    memcpy(&h, buf, sizeof h);
    if (h.type != type || h.len != 4)
        return -1;
    memcpy(word, buf + sizeof h, 4);
    return 0;
}

/* Returns the daemon's result word as a signed number, or -1 if there is no such session, sending
   fails or no proper answer comes within 2 seconds. */
static int ctrl_request(int handle, uint16_t type, const void *body, uint32_t len)
{
    int ctrl = session_ctrl(handle);
    uint32_t word;
    unsigned char stale[64];
    /* an answer that came after its request timed out must not answer this one */
    while (ctrl >= 0 && recv(ctrl, stale, sizeof stale, MSG_DONTWAIT) > 0)
        ;
    if (ctrl < 0 || send_msg(ctrl, type, body, len, 0) != 0 || wait_word(ctrl, QV2X_NW_RESULT, &word) != 0)
        return -1;
    return (int32_t)word;
}

int qv2x_cn_nw_open(int *handle, const char *run_dir)
{
    if (!handle || !run_dir)
        return -1;
    *handle = -1;
    int slot = 0;
    while (slot < MAX_SESSIONS && sessions[slot].event_fd >= 0)
        slot++;
    if (slot == MAX_SESSIONS)
        return -1;

    /* Two connections, so that results of control requests do not mix with frames arriving as
       events. */
    int ev = connect_daemon(run_dir);
    int ctrl = ev >= 0 ? connect_daemon(run_dir) : -1;
    uint32_t token, result;
    /* The order matters: the acknowledgement on the event connection supplies the token that the
       control connection must present. Any failure closes whatever was opened. */
    if (ctrl < 0 || send_msg(ev, QV2X_NW_HELLO_EVENT, NULL, 0, 0) != 0 ||
        wait_word(ev, QV2X_NW_HELLO_ACK, &token) != 0 || send_msg(ctrl, QV2X_NW_HELLO_CTRL, &token, 4, 0) != 0 ||
        wait_word(ctrl, QV2X_NW_RESULT, &result) != 0 || result != 0) {
        if (ev >= 0)
            close(ev);
        if (ctrl >= 0)
            close(ctrl);
        return -1;
    }
    /* Entered only after the whole handshake, so a failed open leaves the table unchanged. */
    sessions[slot].event_fd = ev;
    sessions[slot].ctrl_fd = ctrl;
    *handle = ev;
    return 0;
}

int qv2x_cn_nw_tx_register(int handle, const struct qv2x_cn_nw_tx_reg *reg)
{
    if (!reg)
        return -1;
    return ctrl_request(handle, QV2X_NW_TX_REG, reg, sizeof *reg) == 0 ? 0 : -1;
}

int qv2x_cn_nw_rx_register(int handle, uint32_t aid)
{
    /* Hands on the daemon's result as it is, unlike the TX registration, which turns any nonzero
       result into -1. */
    return ctrl_request(handle, QV2X_NW_RX_REG, &aid, sizeof aid);
}

int qv2x_cn_nw_trigger_mac_chng(int handle)
{
    return ctrl_request(handle, QV2X_NW_MAC_CHANGE, NULL, 0) == 0 ? 0 : -1;
}

int qv2x_cn_nw_send(int handle, const struct qv2x_cn_nw_send_rec *rec)
{
    if (!rec || rec->len > QV2X_NW_MAX_FRAME || session_ctrl(handle) < 0)
        return -1;
    /* Goes out on the event connection without waiting, and carries only the used part of the
       frame buffer. */
    return send_msg(handle, QV2X_NW_SEND, rec, QV2X_NW_SEND_HDR_LEN + rec->len, MSG_DONTWAIT);
}

/* Handles at most one message. Returns 0 when one was handled and also when none was waiting. */
int qv2x_cn_nw_recv(int sock, const struct qv2x_cn_nw_cbs *cbs, void *user, int flags)
{
    (void)flags;
    static unsigned char buf[QV2X_NW_MAX_MSG];
    static struct qv2x_cn_nw_rx rec;
    /* With MSG_TRUNC recv reports the message's real length, so one too big for the buffer is
       recognised below. */
    ssize_t n = recv(sock, buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0)
        return (errno == EAGAIN || errno == EINTR) ? 0 : QV2X_NW_E_READ;
    if (n == 0)
        return QV2X_NW_E_CLOSED;
    struct qv2x_nw_msg_hdr h;
    if ((size_t)n > sizeof buf || (size_t)n < sizeof h)
        return QV2X_NW_E_BAD;
    memcpy(&h, buf, sizeof h);
    if (h.len != (size_t)n - sizeof h)
        return QV2X_NW_E_BAD;
    const unsigned char *body = buf + sizeof h;

    switch (h.type) {
    case QV2X_NW_TX_REG_RESULT: {
        int32_t result;
        if (h.len != sizeof result)
            return QV2X_NW_E_BAD;
        memcpy(&result, body, sizeof result);
        if (cbs && cbs->tx_reg_cb)
            cbs->tx_reg_cb(user, result);
        return 0;
    }
    case QV2X_NW_RX_FRAME: {
        if (h.len < QV2X_NW_RX_HDR_LEN)
            return QV2X_NW_E_BAD;
        /* Clears what a longer earlier frame left behind the new payload. */
        memset(&rec, 0, sizeof rec);
        memcpy(&rec, body, QV2X_NW_RX_HDR_LEN);
        /* Both length fields must agree, and the record must fit, before the payload is copied by
           rec.len. */
        if (rec.len != h.len - QV2X_NW_RX_HDR_LEN || rec.len > QV2X_NW_MAX_FRAME)
            return QV2X_NW_E_BAD;
        memcpy(rec.payload, body + QV2X_NW_RX_HDR_LEN, rec.len);
        if (cbs && cbs->rx_cb)
            cbs->rx_cb(user, &rec);
        return 0;
    }
    default:
        return QV2X_NW_E_BAD;
    }
}

void qv2x_cn_nw_close(int handle)
{
    for (int i = 0; i < MAX_SESSIONS; i++) {
        if (handle >= 0 && sessions[i].event_fd == handle) {
            close(sessions[i].event_fd);
            close(sessions[i].ctrl_fd);
            /* Frees the slot for another open; a second close of the same handle then finds no
               match. */
            sessions[i].event_fd = sessions[i].ctrl_fd = -1;
        }
    }
}
