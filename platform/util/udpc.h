/* Unix datagram sockets between the daemon and one local peer. */
#ifndef UDPC_H
#define UDPC_H

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct stat;
struct qv2x_refusal;

/* Binds a datagram socket at srv_path (qv2x_unix_socket_place_path: in its folder as checked, a
 * stale socket of this user there is taken over, anything else is refused and left as it is; the
 * socket file has mode 0600 from its bind on) and fills peer (peer_size bytes, at least a struct
 * sockaddr_un) with the address of cli_path. The socket receives the senders' credentials.
 * Returns the socket with the status of its file in placed (may be NULL; for
 * qv2x_unix_socket_unplace_path at the end), or -1 with a line naming what was refused in why
 * (may be NULL). */
int udpc_unix_init_v2(const char *srv_path, const char *cli_path, void *peer, size_t peer_size, struct stat *placed,
                      struct qv2x_refusal *why);

#define UDPC_FOREIGN (-2)
/* Receives one datagram (at most len bytes). The byte count; -1 on a receive
 * error; UDPC_FOREIGN for a datagram that did not come from the socket file
 * named in peer or whose sender runs under another uid (dropped). */
ssize_t udpc_unix_recv_from_peer(int sock, void *buf, size_t len, const void *peer);

#ifdef __cplusplus
}
#endif

#endif
