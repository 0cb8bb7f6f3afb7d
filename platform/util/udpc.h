/* Unix datagram sockets between the daemon and one local peer. */
#ifndef UDPC_H
#define UDPC_H

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Binds a datagram socket to srv_path (a stale socket file there is replaced;
 * the socket file gets mode 0600) and fills peer (peer_size bytes, at least a
 * struct sockaddr_un) with the address of cli_path. The socket receives the
 * senders' credentials. Returns the socket, or -1. */
int udpc_unix_init_v2(const char *srv_path, const char *cli_path, void *peer, size_t peer_size);

#define UDPC_FOREIGN (-2)
/* Receives one datagram (at most len bytes). The byte count; -1 on a receive
 * error; UDPC_FOREIGN for a datagram that did not come from the socket file
 * named in peer or whose sender runs under another uid (dropped). */
ssize_t udpc_unix_recv_from_peer(int sock, void *buf, size_t len, const void *peer);

#ifdef __cplusplus
}
#endif

#endif
