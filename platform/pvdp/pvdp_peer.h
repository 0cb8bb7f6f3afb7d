/* Peer check shared by the PVDP client and the fake server. */
#ifndef V2X_PLATFORM_PVDP_PEER_H
#define V2X_PLATFORM_PVDP_PEER_H

/* 0 when the process at the other end of the Unix socket runs under our user id; -1 (errno
 * EPERM) otherwise. Records from another user could put false positions on the air. */
int pvdp_peer_is_own_user(int sock);

#endif
