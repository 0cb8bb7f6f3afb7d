/* Small helpers of the facility daemon: lock file, directories, random bytes,
 * clocks, IEEE 1609.12 p-encoding of PSIDs, peer checks of local sockets. */
#ifndef QV2X_UTIL_H
#define QV2X_UTIL_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "checked_file.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Name of the daemon's configuration file; check_stack_in_use looks for it. */
#define QV2X_CONFIG_FILE_NAME "v2vi_obe.cn.conf"

/* Takes an exclusive, non-blocking lock on an open file.
 * 0: lock held by the caller; < 0: another process holds it or the lock failed. */
int tesmar_create_lockfile(int fd);

/* Removes path while it still names the file fd holds, then closes fd, which releases its lock. */
void tsm_unlock_and_remove(int fd, const char *path);

/* 1 when the open file fd is still the one named path (a daemon that was stopping may have
 * removed it between our open and our lock), else 0. */
int qv2x_lockfile_is_current(int fd, const char *path);

/* 3 when the directory holds this stack's configuration file, 0 otherwise.
 * The argument is not changed (it is a private copy in the caller). */
int check_stack_in_use(char *config_dir);

/* mkdir -p where checked (checked_file.h): each missing folder made with mode 0700 in its checked
 * parent; the folder itself, made or found, must belong to this user and be closed to group and
 * others. 0, or -1 with errno set and why filled (why may be NULL). */
int qv2x_make_dir_path(const char *path, struct qv2x_refusal *why);

/* Fills buf with random bytes from the kernel. 0 or -1. */
int qv2x_gen_rand_buff(void *buf, size_t len);

/* Wall-clock UTC in milliseconds. */
double qv2x_get_utc_time(void);

/* Monotonic clock in microseconds. */
uint64_t qv2x_monotonic_us(void);

/* IEEE 1609.12 p-encoding: 0..0x7F in 1 byte (0xxxxxxx), up to 0x407F in 2 bytes
 * (10xxxxxx ...), up to 0x20407F in 3 (110xxxxx ...), up to 0x1020407F in 4
 * (1110xxxx ...). The p-encoded value is the big-endian byte string as an integer. */
#define QV2X_PSID_MAX 0x1020407Fu
/* p-encoded value of psid, or 0xFFFFFFFF when psid is above QV2X_PSID_MAX */
uint32_t psid_to_pencoded(uint32_t psid);
/* 0 and *psid filled, or -1 for a value that is no valid p-encoding */
int pencoded_to_psid(uint32_t pencoded, uint32_t *psid);

/* 0 when the peer of a connected Unix socket runs under our effective uid, -1 otherwise. */
int qv2x_sock_peer_is_self(int fd);

/* Builds "<dir>/<name>" into a sockaddr_un-sized buffer. 0, or -1 when too long. */
int qv2x_unix_path(char *out, size_t out_size, const char *dir, const char *name);

/* 1 when path is a Unix socket of the given type (SOCK_DGRAM, SOCK_SEQPACKET, ...) that nobody
 * is bound to any more, left by an earlier run, so that it may be removed; 0 for anything else
 * (no such file, not a socket, a live one, or a probe that cannot tell). */
int qv2x_unix_socket_is_stale(const char *path, int type);

struct stat;

/* Binds a Unix socket of the type at name in the checked folder dir_fd, whose path is dir
 * (checked_file.h), refusing a name already taken unless it holds a stale socket file of this
 * user (qv2x_unix_socket_is_stale): that file is moved aside to a fresh name first (never over
 * anything) and removed only when it is the one probed, since another may have taken the name
 * meanwhile. Anything else there (a live socket, another user's socket, a file, a link) is refused
 * and left as it is, and why names it.
 * A listener (SOCK_SEQPACKET, SOCK_STREAM) is bound under a private name ".<8 hex digits>" there
 * and listens before its file is linked to name, so that a socket file at name always listens; the
 * private name goes again. A datagram socket (SOCK_DGRAM), which its peers know by the name it was
 * bound to, is bound at name itself.
 * type is as socket(2) takes it, SOCK_NONBLOCK included for a non-blocking socket. mode, unless
 * 0, is given to the socket before it is bound, and so to its file. A datagram socket asks for its
 * senders' credentials (SO_PASSCRED) before it is bound. The socket (close-on-exec)
 * with the status of its file in placed (may be NULL), or -1 with errno and why set. */
int qv2x_unix_socket_place(int dir_fd, const char *dir, const char *name, int type, mode_t mode, struct stat *placed,
                           struct qv2x_refusal *why);

/* qv2x_unix_socket_place at path: the folder that holds it opened where checked. */
int qv2x_unix_socket_place_path(const char *path, int type, mode_t mode, struct stat *placed,
                                struct qv2x_refusal *why);

/* Removes name from the checked folder dir_fd only while it still holds the socket file placed
 * there (its device and inode from qv2x_unix_socket_place): called before the socket is closed, no
 * process that takes over only stale names can have taken it meanwhile. 1 when removed, else 0. */
int qv2x_unix_socket_unplace(int dir_fd, const char *name, dev_t dev, ino_t ino);

/* qv2x_unix_socket_unplace at path: the folder that holds it opened where checked. */
int qv2x_unix_socket_unplace_path(const char *path, dev_t dev, ino_t ino);

/* Removes name from the checked folder dir_fd when it holds a stale socket file of this user, as
 * qv2x_unix_socket_place takes one over; anything else stays. 1 when removed, else 0. */
int qv2x_unix_socket_clear_stale(int dir_fd, const char *dir, const char *name, int type);

#ifdef __cplusplus
}
#endif

#endif
