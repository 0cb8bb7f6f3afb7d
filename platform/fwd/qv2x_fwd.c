#include "qv2x_fwd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

static int fwd_sock = -1;

int init_qv2x_fwd_api(int sock_type, int port, const char *ipv4)
{
    if ((sock_type != QV2X_FWD_UDP && sock_type != QV2X_FWD_TCP) || port < 1 || port > 65535)
        return -1;
    if (!ipv4)
        return 0;
    struct sockaddr_in sa = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
    if (inet_pton(AF_INET, ipv4, &sa.sin_addr) != 1)
        return -1;
    int fd = socket(AF_INET, (sock_type == QV2X_FWD_TCP ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, (struct sockaddr *)&sa, sizeof sa) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    deinit_qv2x_fwd_api();
    fwd_sock = fd;
    return 0;
}

void fwd_csae_to_qv2x(const struct MessageFrame *frame, int tag)
{
    (void)frame;
    (void)tag;
}

int qv2x_fwd_active(void)
{
    return fwd_sock >= 0;
}

void deinit_qv2x_fwd_api(void)
{
    if (fwd_sock >= 0)
        close(fwd_sock);
    fwd_sock = -1;
}
