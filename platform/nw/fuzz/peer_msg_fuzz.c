/* Feeds arbitrary bytes as one message from the network-layer daemon (first input
 * byte even) or one datagram from the management server (odd) to the client libraries,
 * and checks what they make of it against the framing read here independently:
 *  - a daemon message reaches its callback exactly when it is well framed, with the
 *    values it carries, and is reported malformed otherwise;
 *  - a management request is answered within the room the server offered (and the
 *    library's limit) with the handler's bytes; a malformed one is refused. */
#include "qv2x_cn_mgmtsrv.h"
#include "qv2x_cn_nw.h"

#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#define CHECK(c)             \
    do {                     \
        if (!(c))            \
            abort();         \
    } while (0)

struct seen {
    int tx_calls;
    int tx_result;
    int rx_calls;
    struct qv2x_cn_nw_rx rx;
};

static void on_tx(void *user, int result)
{
    struct seen *s = user;
    s->tx_calls++;
    s->tx_result = result;
}

static void on_rx(void *user, const struct qv2x_cn_nw_rx *rec)
{
    struct seen *s = user;
    s->rx_calls++;
    CHECK(rec->len <= QV2X_NW_MAX_FRAME);
    memcpy(&s->rx, rec, QV2X_NW_RX_HDR_LEN + rec->len);
}

static uint32_t u32_at(const unsigned char *p)
{
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

static uint16_t u16_at(const unsigned char *p)
{
    uint16_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

static void daemon_message(const unsigned char *msg, size_t n)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0)
        return;
    static const struct qv2x_cn_nw_cbs cbs = {on_tx, on_rx};
    struct seen s;
    memset(&s, 0, sizeof s);
    if (send(sv[1], msg, n, 0) == (ssize_t)n) {
        const int rc = qv2x_cn_nw_recv(sv[0], &cbs, &s, 0);
        const size_t hdr = sizeof(struct qv2x_nw_msg_hdr);
        const int framed = n >= hdr && u32_at(msg + 4) == n - hdr;
        const uint16_t type = framed ? u16_at(msg) : 0;
        const unsigned char *body = framed ? msg + hdr : msg;
        const int tx_ok = framed && type == QV2X_NW_TX_REG_RESULT && n - hdr == 4;
        const int rx_ok = framed && type == QV2X_NW_RX_FRAME && n - hdr >= QV2X_NW_RX_HDR_LEN &&
                          u32_at(body + 12) == n - hdr - QV2X_NW_RX_HDR_LEN &&
                          u32_at(body + 12) <= QV2X_NW_MAX_FRAME;
        if (n == 0) {
            CHECK(rc == QV2X_NW_E_CLOSED);
        } else if (tx_ok || rx_ok) {
            CHECK(rc == 0);
        } else {
            CHECK(rc == QV2X_NW_E_BAD);
        }
        CHECK(s.tx_calls == tx_ok);
        CHECK(s.rx_calls == rx_ok);
        if (tx_ok)
            CHECK(s.tx_result == (int)u32_at(body));
        if (rx_ok) {
            CHECK(s.rx.aid == u32_at(body) && s.rx.priority == u32_at(body + 4) && s.rx.per_count == u32_at(body + 8));
            CHECK(s.rx.len == u32_at(body + 12));
            CHECK(memcmp(s.rx.payload, body + QV2X_NW_RX_HDR_LEN, s.rx.len) == 0);
        }
    }
    close(sv[0]);
    close(sv[1]);
}

/* Answers with the request's payload and claims 7 bytes more than it wrote: the library
 * caps the answer at the room it offered. */
static int handler(void *user, const struct qv2x_mgmt_req *req, uint8_t *resp, uint32_t size)
{
    (void)user;
    uint32_t n = req->len < size ? req->len : size;
    memcpy(resp, req->payload, n);
    return (int)n + 7;
}

static void server_datagram(const unsigned char *msg, size_t n)
{
    int sv[2];
    if (n > QV2X_MGMT_DGRAM_MAX || socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) != 0)
        return;
    int on = 1;
    setsockopt(sv[0], SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    struct qv2x_mgmt_lib blk;
    memset(&blk, 0, sizeof blk);
    blk.handler = handler;
    blk.sock = sv[0];
    if (send(sv[1], msg, n, 0) == (ssize_t)n) {
        qv2x_cn_mgmtsrv_read_request(sv[0], NULL, &blk);
        const size_t hdr = sizeof(struct qv2x_mgmt_frame_hdr);
        const size_t req_hdr = sizeof(struct qv2x_mgmt_req);
        const int well_formed = n >= hdr + req_hdr && msg[0] == QV2X_MGMT_MSG_REQUEST &&
                                req_hdr + u16_at(msg + hdr + 2) == n - hdr;
        unsigned char out[sizeof(struct qv2x_mgmt_frame_hdr) + QV2X_MGMT_ANSWER_MAX + 64];
        const ssize_t got = recv(sv[1], out, sizeof out, MSG_DONTWAIT);
        CHECK(got >= (ssize_t)hdr);
        const uint16_t out_len = u16_at(out + 2);
        CHECK((size_t)got == hdr + out_len);
        if (!well_formed) {
            CHECK(out[0] == QV2X_MGMT_MSG_REFUSED && out_len == 0 && blk.dropped == 1);
        } else {
            const uint32_t offered = u16_at(msg + 2);
            const uint32_t room = offered < QV2X_MGMT_ANSWER_MAX ? offered : QV2X_MGMT_ANSWER_MAX;
            const uint32_t payload = u16_at(msg + hdr + 2);
            const uint32_t copied = payload < room ? payload : room;
            const uint32_t expected = copied + 7 < room ? copied + 7 : room;
            CHECK(out[0] == QV2X_MGMT_MSG_ANSWER && out_len == expected && blk.dropped == 0);
            CHECK(memcmp(out + hdr, msg + hdr + req_hdr, copied) == 0);
            for (uint32_t i = copied; i < out_len; i++)
                CHECK(out[hdr + i] == 0);
        }
        CHECK(recv(sv[1], out, sizeof out, MSG_DONTWAIT) < 0); /* one frame, no more */
    }
    close(sv[0]);
    close(sv[1]);
}

int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size)
{
    if (size < 1 || size > 12000)
        return 0;
    if (data[0] % 2 == 0)
        daemon_message(data + 1, size - 1);
    else
        server_datagram(data + 1, size - 1);
    return 0;
}
