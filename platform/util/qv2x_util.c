#define _GNU_SOURCE /* struct ucred, renameat2 */

#include "qv2x_util.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

int tesmar_create_lockfile(int fd)
{
    if (fd < 0)
        return -1;
    return flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : -1;
}

void tsm_unlock_and_remove(int fd, const char *path)
{
    /* The name goes while the lock is still held: a daemon starting meanwhile creates a new file
     * rather than locking this one in the moment before it is unlinked. Closing releases the lock
     * (the descriptor is never shared). */
    if (path && *path)
        unlink(path);
    if (fd >= 0)
        close(fd);
}

int qv2x_lockfile_is_current(int fd, const char *path)
{
    struct stat held, named;
    if (fd < 0 || !path || fstat(fd, &held) != 0 || lstat(path, &named) != 0)
        return 0;
    return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

int check_stack_in_use(char *config_dir)
{
    char path[512];
    struct stat st;
    if (!config_dir)
        return 0;
    size_t n = strlen(config_dir);
    const char *sep = (n > 0 && config_dir[n - 1] == '/') ? "" : "/";
    if (snprintf(path, sizeof path, "%s%s%s", config_dir, sep, QV2X_CONFIG_FILE_NAME) >= (int)sizeof path)
        return 0;
    return (stat(path, &st) == 0 && S_ISREG(st.st_mode)) ? 3 : 0;
}

int qv2x_make_dir_path(const char *path, struct qv2x_refusal *why)
{
    int fd = qv2x_dir_open(path, QV2X_DIR_MAKE | QV2X_DIR_PRIVATE, why);
    if (fd < 0)
        return -1;
    close(fd);
    return 0;
}

int qv2x_gen_rand_buff(void *buf, size_t len)
{
    unsigned char *p = buf;
    while (len > 0) {
        ssize_t n = getrandom(p, len, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        p += n;
        len -= (size_t)n;
    }
    return 0;
}

double qv2x_get_utc_time(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (double)ts.tv_sec * 1000.0 + (double)ts.tv_nsec / 1e6;
}

uint64_t qv2x_monotonic_us(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

uint32_t psid_to_pencoded(uint32_t psid)
{
    if (psid <= 0x7F)
        return psid;
    if (psid <= 0x407F)
        return 0x8000u | (psid - 0x80u);
    if (psid <= 0x20407F)
        return 0xC00000u | (psid - 0x4080u);
    if (psid <= QV2X_PSID_MAX)
        return 0xE0000000u | (psid - 0x204080u);
    return 0xFFFFFFFFu;
}

int pencoded_to_psid(uint32_t p, uint32_t *psid)
{
    uint32_t v;
    if (p <= 0x7F)
        v = p;
    else if (p >= 0x8000 && p <= 0xBFFF)
        v = (p & 0x3FFFu) + 0x80u;
    else if (p >= 0xC00000 && p <= 0xDFFFFF)
        v = (p & 0x1FFFFFu) + 0x4080u;
    else if (p >= 0xE0000000u && p <= 0xEFFFFFFFu)
        v = (p & 0x0FFFFFFFu) + 0x204080u;
    else
        return -1;
    if (psid)
        *psid = v;
    return 0;
}

int qv2x_sock_peer_is_self(int fd)
{
    struct ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
        return -1;
    /* the peer's credentials are its effective ones: compare like with like */
    return cred.uid == geteuid() ? 0 : -1;
}

int qv2x_unix_path(char *out, size_t out_size, const char *dir, const char *name)
{
    int n = snprintf(out, out_size, "%s/%s", dir, name);
    return (n < 0 || (size_t)n >= out_size) ? -1 : 0;
}

int qv2x_unix_socket_is_stale(const char *path, int type)
{
    struct stat st;
    struct sockaddr_un sa = {.sun_family = AF_UNIX};
    if (!path || lstat(path, &st) != 0 || !S_ISSOCK(st.st_mode))
        return 0;
    size_t n = strlen(path);
    if (n >= sizeof sa.sun_path)
        return 0;
    memcpy(sa.sun_path, path, n + 1);
    int probe = socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe < 0)
        return 0;
    /* only a socket nobody is bound to refuses; a live one answers or is busy */
    int refused = connect(probe, (const struct sockaddr *)&sa, sizeof sa) != 0 && errno == ECONNREFUSED;
    close(probe);
    return refused;
}

static int same_file_at(int dir_fd, const char *name, const struct stat *st)
{
    struct stat now;
    return fstatat(dir_fd, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st->st_dev &&
           now.st_ino == st->st_ino;
}

/* Links the bound socket file tmp to name within the folder; a name taken is given up only for a
 * stale socket file of this user, set aside to aside first. */
static int link_into_place(int dir_fd, const char *tmp, const char *name, const char *path, const char *aside,
                           int type, struct qv2x_refusal *why)
{
    if (linkat(dir_fd, tmp, dir_fd, name, 0) == 0)
        return 0;
    int e = errno;
    struct stat st;
    if (e == EEXIST && fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        e = errno;
    if (e != EEXIST) {
        qv2x_refusal_set(why, "%s cannot be made: %s", path, strerror(e));
        errno = e;
        return -1;
    }
    const char *taken = NULL;
    if (S_ISLNK(st.st_mode))
        taken = "is a link";
    else if (!S_ISSOCK(st.st_mode))
        taken = "is no socket";
    else if (st.st_uid != geteuid())
        taken = "is a socket of another user";
    else if (!qv2x_unix_socket_is_stale(path, type))
        taken = "is a socket in use by another process of this user";
    if (taken) {
        qv2x_refusal_set(why, "%s %s (uid %u, mode %04o; this process's user is uid %u): refused, left as it is", path,
                         taken, (unsigned)st.st_uid, (unsigned)(st.st_mode & 07777), (unsigned)geteuid());
        errno = EADDRINUSE;
        return -1;
    }
    int moved = renameat2(dir_fd, name, dir_fd, aside, RENAME_NOREPLACE) == 0;
    if (!moved || !same_file_at(dir_fd, aside, &st)) {
        /* a live one came after the probe: it goes back */
        if (moved && linkat(dir_fd, aside, dir_fd, name, 0) == 0)
            unlinkat(dir_fd, aside, 0);
        qv2x_refusal_set(why, "%s changed while its stale socket file was taken over: refused", path);
        errno = EADDRINUSE;
        return -1;
    }
    unlinkat(dir_fd, aside, 0);
    if (linkat(dir_fd, tmp, dir_fd, name, 0) != 0) {
        e = errno;
        qv2x_refusal_set(why, "%s cannot be made: %s", path, strerror(e));
        errno = e;
        return -1;
    }
    return 0;
}

int qv2x_unix_socket_place(int dir_fd, const char *dir, const char *name, int type, mode_t mode, struct stat *placed,
                           struct qv2x_refusal *why)
{
    struct sockaddr_un tmp = {.sun_family = AF_UNIX};
    char path[sizeof tmp.sun_path];
    char priv[16];
    char aside[sizeof priv + 8];
    if (!dir || !name || qv2x_unix_path(path, sizeof path, dir, name) != 0) {
        qv2x_refusal_set(why, "%s/%s: no socket name", dir ? dir : "", name ? name : "");
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = -1;
    for (int tries = 0; fd < 0 && tries < 8; tries++) {
        uint32_t r;
        if (qv2x_gen_rand_buff(&r, sizeof r) != 0)
            break;
        snprintf(priv, sizeof priv, ".%08x", (unsigned)r);
        if (qv2x_unix_path(tmp.sun_path, sizeof tmp.sun_path, dir, priv) != 0) {
            errno = ENAMETOOLONG;
            break;
        }
        if ((fd = socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) < 0)
            break;
        if ((mode && fchmod(fd, mode) != 0) || bind(fd, (const struct sockaddr *)&tmp, sizeof tmp) != 0) {
            int e = errno;
            close(fd);
            fd = -1;
            errno = e;
            if (e != EADDRINUSE)
                break;
        }
    }
    if (fd < 0) {
        int e = errno;
        qv2x_refusal_set(why, "%s: no socket can be bound beside it: %s", path, strerror(e));
        errno = e;
        return -1;
    }
    snprintf(aside, sizeof aside, "%s.old", priv);
    /* bound by path: the file counts only when it is in the folder checked */
    struct stat st;
    int e = 0;
    if (fstatat(dir_fd, priv, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != geteuid()) {
        e = EACCES;
        qv2x_refusal_set(why, "%s: the socket bound beside it is not in the folder checked", path);
    } else if (type != SOCK_DGRAM && listen(fd, SOMAXCONN) != 0) {
        e = errno;
        qv2x_refusal_set(why, "%s: cannot listen: %s", path, strerror(e));
    } else if (link_into_place(dir_fd, priv, name, path, aside, type, why) != 0) {
        e = errno;
    }
    unlinkat(dir_fd, priv, 0);
    if (e) {
        close(fd);
        errno = e;
        return -1;
    }
    if (placed)
        *placed = st;
    return fd;
}
