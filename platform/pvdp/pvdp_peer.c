/*
 * Reads the peer's credentials from the kernel and accepts only a user id equal to our effective
 * one.
 */
#define _GNU_SOURCE /* SO_PEERCRED */
#include "pvdp_peer.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

int pvdp_peer_is_own_user(int sock)
{
    struct ucred cred;
    socklen_t len = sizeof(cred);
    if (getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return -1;
    if (cred.uid != geteuid()) {
        errno = EPERM;
        return -1;
    }
    return 0;
}
