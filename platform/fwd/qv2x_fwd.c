/* Forward API over a UDP or TCP socket; the frame is encoded again with the UPER calls. */
#include "qv2x_fwd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "MessageFrame.h"
#include "oss_api.h"

#define FWD_HDR 3
#define FWD_MAX_FRAME 8192

/* sock and world are usable only while active is 1; init sets them up before raising it and deinit
   releases both. */
static struct {
    int sock;
    int active;
    OssGlobal world;
} fwd = {.sock = -1};

int init_qv2x_fwd_api(int sock_type, int port, const char *ipv4)
{
    /* Ends an earlier connection first, so a repeated init leaks no socket and a call without an
       address turns forwarding off. */
    deinit_qv2x_fwd_api();
    if (!ipv4 || !ipv4[0])
        return 0; /* no address configured: forwarding off */
    struct sockaddr_in sa = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
    if ((sock_type != QV2X_FWD_UDP && sock_type != QV2X_FWD_TCP) || port < 1 || port > 65535 ||
        inet_pton(AF_INET, ipv4, &sa.sin_addr) != 1)
        return -1;
    int s = socket(AF_INET, (sock_type == QV2X_FWD_UDP ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    /* On UDP, connect only fixes the peer for send, so no listener has to exist yet; on TCP it
       waits for the handshake. */
    if (connect(s, (struct sockaddr *)&sa, sizeof(sa)) != 0 || ossinit(&fwd.world, &varna) != 0) {
        close(s);
        return -1;
    }
    fwd.sock = s;
    fwd.active = 1;
    return 0;
}

void fwd_csae_to_qv2x(const struct MessageFrame *frame, int tag)
{
    if (!fwd.active || !frame)
        return;
    unsigned char buf[FWD_HDR + FWD_MAX_FRAME];
    /* The encoding lands behind the three header octets, so both leave in one send without a copy. */
    OssBuf out = {FWD_MAX_FRAME, buf + FWD_HDR};
    if (ossEncode(&fwd.world, MessageFrame_PDU, (void *)frame, &out) != 0)
        return;
    buf[0] = (unsigned char)tag;
    /* An encoding of 300 octets gives the length octets 1 and 44. */
    buf[1] = (unsigned char)(out.length >> 8);
    buf[2] = (unsigned char)out.length;
    /* never block the daemon's loop for a local listener */
    (void)send(fwd.sock, buf, (size_t)out.length + FWD_HDR, MSG_DONTWAIT | MSG_NOSIGNAL);
}

int qv2x_fwd_active(void)
{
    return fwd.active;
}

void deinit_qv2x_fwd_api(void)
{
    if (!fwd.active)
        return;
    close(fwd.sock);
    ossterm(&fwd.world);
    fwd.sock = -1;
    fwd.active = 0;
}
