#define _GNU_SOURCE /* struct ucred, SCM_CREDENTIALS */
#include "udpc.h"

#include "qv2x_util.h"

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

static int fill_addr(struct sockaddr_un *a, const char *path)
{
    memset(a, 0, sizeof *a);
    a->sun_family = AF_UNIX;
    size_t n = strlen(path);
    if (n == 0 || n >= sizeof a->sun_path)
        return -1;
    memcpy(a->sun_path, path, n);
    return 0;
}

int udpc_unix_init_v2(const char *srv_path, const char *cli_path, void *peer, size_t peer_size, struct stat *placed,
                      struct qv2x_refusal *why)
{
    struct sockaddr_un cli;
    if (!srv_path || !cli_path || !peer || peer_size < sizeof cli || fill_addr(&cli, cli_path)) {
        qv2x_refusal_set(why, "%s: no socket for the peer %s", srv_path ? srv_path : "",
                         cli_path ? cli_path : "");
        return -1;
    }
    /* bound at its path in the folder as checked, owner-only from its bind on; only a stale
     * socket of this user there is taken over */
    struct stat st;
    int fd = qv2x_unix_socket_place_path(srv_path, SOCK_DGRAM, 0600, &st, why);
    if (fd < 0)
        return -1;
    memset(peer, 0, peer_size);
    memcpy(peer, &cli, sizeof cli);
    if (placed)
        *placed = st;
    return fd;
}

ssize_t udpc_unix_recv_from_peer(int sock, void *buf, size_t len, const void *peer)
{
    struct sockaddr_un from;
    union {
        struct cmsghdr h;
        char space[CMSG_SPACE(sizeof(struct ucred))];
    } ctl;
    struct iovec iov = {.iov_base = buf, .iov_len = len};
    struct msghdr msg = {
        .msg_name = &from,
        .msg_namelen = sizeof from,
        .msg_iov = &iov,
        .msg_iovlen = 1,
        .msg_control = ctl.space,
        .msg_controllen = sizeof ctl.space,
    };
    memset(&from, 0, sizeof from);
    ssize_t n = recvmsg(sock, &msg, MSG_DONTWAIT);
    if (n < 0)
        return -1;
    const struct sockaddr_un *want = peer;
    size_t plen = offsetof(struct sockaddr_un, sun_path) + strnlen(want->sun_path, sizeof want->sun_path);
    size_t flen = msg.msg_namelen < sizeof from ? msg.msg_namelen : sizeof from;
    /* the sender's path, without the terminating NUL that some kernels count */
    while (flen > offsetof(struct sockaddr_un, sun_path) && ((const char *)&from)[flen - 1] == '\0')
        flen--;
    if (flen != plen || memcmp(from.sun_path, want->sun_path, plen - offsetof(struct sockaddr_un, sun_path)) != 0)
        return UDPC_FOREIGN;
    int uid_ok = 0;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
            c->cmsg_len >= CMSG_LEN(sizeof(struct ucred))) {
            struct ucred cred;
            memcpy(&cred, CMSG_DATA(c), sizeof cred);
            /* the kernel fills in the sender's real uid (a sender may name another of its own):
             * compared with our real uid */
            uid_ok = cred.uid == getuid();
        }
    }
    return uid_ok ? n : UDPC_FOREIGN;
}
