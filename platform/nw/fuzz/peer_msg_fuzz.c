/* Feeds arbitrary bytes as one message from the network-layer daemon (first input
 * byte even) or one datagram from the management server (odd) to the client libraries. */
#include "qv2x_cn_mgmtsrv.h"
#include "qv2x_cn_nw.h"

#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static void on_tx(void *user, int result)
{
    (void)user;
    (void)result;
}

static volatile uint8_t sink; /* every payload byte is read */

static void on_rx(void *user, const struct qv2x_cn_nw_rx *rec)
{
    (void)user;
    for (uint32_t i = 0; i < rec->len; i++)
        sink ^= rec->payload[i];
}

static int handler(void *user, const struct qv2x_mgmt_req *req, uint8_t *resp, uint32_t size)
{
    (void)user;
    uint32_t n = req->len < size ? req->len : size;
    memcpy(resp, req->payload, n);
    return (int)n + 7; /* more than written: the library caps it */
}

int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size)
{
    if (size < 1 || size > 12000)
        return 0;
    int sv[2];
    if (data[0] % 2 == 0) {
        static const struct qv2x_cn_nw_cbs cbs = {on_tx, on_rx};
        if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0)
            return 0;
        if (send(sv[1], data + 1, size - 1, 0) >= 0)
            qv2x_cn_nw_recv(sv[0], &cbs, NULL, 0);
    } else {
        if (size - 1 > QV2X_MGMT_DGRAM_MAX || socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) != 0)
            return 0;
        int on = 1;
        setsockopt(sv[0], SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
        struct qv2x_mgmt_lib blk;
        memset(&blk, 0, sizeof blk);
        blk.handler = handler;
        blk.sock = sv[0];
        if (send(sv[1], data + 1, size - 1, 0) >= 0)
            qv2x_cn_mgmtsrv_read_request(sv[0], NULL, &blk);
    }
    close(sv[0]);
    close(sv[1]);
    return 0;
}
