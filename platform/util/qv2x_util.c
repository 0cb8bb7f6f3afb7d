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
    /* only while the name still holds the locked file: another may have been put there since */
    if (path && *path && qv2x_lockfile_is_current(fd, path))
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

static int same_file_at(int dir_fd, const char *name, dev_t dev, ino_t ino)
{
    struct stat now;
    return fstatat(dir_fd, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == dev && now.st_ino == ino;
}

/* 0 when name in the folder holds a stale socket file of this user, its status in st; else -1
 * with errno set and why naming what is there. */
static int stale_own_at(int dir_fd, const char *name, const char *path, int type, struct stat *st,
                        struct qv2x_refusal *why)
{
    if (fstatat(dir_fd, name, st, AT_SYMLINK_NOFOLLOW) != 0) {
        int e = errno;
        qv2x_refusal_set(why, "%s cannot be made: %s", path, strerror(e));
        errno = e;
        return -1;
    }
    const char *taken = NULL;
    if (S_ISLNK(st->st_mode))
        taken = "is a link";
    else if (!S_ISSOCK(st->st_mode))
        taken = "is no socket";
    else if (st->st_uid != geteuid())
        taken = "is a socket of another user";
    else if (!qv2x_unix_socket_is_stale(path, type))
        taken = "is a socket in use by another process of this user";
    if (!taken)
        return 0;
    qv2x_refusal_set(why, "%s %s (uid %u, mode %04o; this process's user is uid %u): refused, left as it is", path,
                     taken, (unsigned)st->st_uid, (unsigned)(st->st_mode & 07777), (unsigned)geteuid());
    errno = EADDRINUSE;
    return -1;
}

/* Moves the stale socket file st away from name to a fresh name (never over anything) and removes
 * it there. -1 (EADDRINUSE) when the name held another file by then, which goes back. */
static int set_aside(int dir_fd, const char *name, const char *path, const struct stat *st, struct qv2x_refusal *why)
{
    uint32_t r;
    char aside[24];
    if (qv2x_gen_rand_buff(&r, sizeof r) != 0) {
        int e = errno;
        qv2x_refusal_set(why, "%s: no name to set its stale socket file aside: %s", path, strerror(e));
        errno = e;
        return -1;
    }
    snprintf(aside, sizeof aside, ".%08x.old", (unsigned)r);
    int moved = renameat2(dir_fd, name, dir_fd, aside, RENAME_NOREPLACE) == 0;
    if (!moved || !same_file_at(dir_fd, aside, st->st_dev, st->st_ino)) {
        /* one that came after the probe goes back */
        if (moved && linkat(dir_fd, aside, dir_fd, name, 0) == 0)
            unlinkat(dir_fd, aside, 0);
        qv2x_refusal_set(why, "%s changed while its stale socket file was taken over: refused", path);
        errno = EADDRINUSE;
        return -1;
    }
    unlinkat(dir_fd, aside, 0);
    return 0;
}

/* Gives the socket fd its name in the folder. A listener's file, bound under the private name tmp,
 * is linked to it (EEXIST when taken); a datagram socket (tmp NULL), which its peers know by the
 * name it was bound to, is bound at it (EADDRINUSE when taken). A name taken is given up only for a
 * stale socket file of this user, set aside first. 0, or -1 with errno and why. */
static int claim_name(int dir_fd, const char *name, const char *path, int type, int fd, const char *tmp,
                      struct qv2x_refusal *why)
{
    struct sockaddr_un sa = {.sun_family = AF_UNIX};
    memcpy(sa.sun_path, path, strlen(path) + 1);
    for (int taken_over = 0;; taken_over++) {
        if ((tmp ? linkat(dir_fd, tmp, dir_fd, name, 0) : bind(fd, (const struct sockaddr *)&sa, sizeof sa)) == 0)
            return 0;
        int e = errno;
        if (e != (tmp ? EEXIST : EADDRINUSE)) {
            qv2x_refusal_set(why, "%s cannot be made: %s", path, strerror(e));
            errno = e;
            return -1;
        }
        struct stat st;
        if (stale_own_at(dir_fd, name, path, type, &st, why) != 0)
            return -1;
        if (taken_over) {
            qv2x_refusal_set(why, "%s changed while its stale socket file was taken over: refused", path);
            errno = EADDRINUSE;
            return -1;
        }
        if (set_aside(dir_fd, name, path, &st, why) != 0)
            return -1;
    }
}

/* Binds fd under a fresh private name ".<8 hex digits>" in the folder dir; the name in priv. */
static int bind_private(int fd, const char *dir, char priv[16], struct qv2x_refusal *why, const char *path)
{
    struct sockaddr_un tmp = {.sun_family = AF_UNIX};
    for (int tries = 0; tries < 8; tries++) {
        uint32_t r;
        if (qv2x_gen_rand_buff(&r, sizeof r) != 0)
            break;
        snprintf(priv, 16, ".%08x", (unsigned)r);
        if (qv2x_unix_path(tmp.sun_path, sizeof tmp.sun_path, dir, priv) != 0) {
            errno = ENAMETOOLONG;
            break;
        }
        if (bind(fd, (const struct sockaddr *)&tmp, sizeof tmp) == 0)
            return 0;
        if (errno != EADDRINUSE)
            break;
    }
    int e = errno;
    priv[0] = '\0'; /* nothing of ours there */
    qv2x_refusal_set(why, "%s: no socket can be bound beside it: %s", path, strerror(e));
    errno = e;
    return -1;
}

int qv2x_unix_socket_place(int dir_fd, const char *dir, const char *name, int type, mode_t mode, struct stat *placed,
                           struct qv2x_refusal *why)
{
    struct sockaddr_un sa;
    char path[sizeof sa.sun_path];
    char priv[16] = "";
    int kind = type & ~(SOCK_NONBLOCK | SOCK_CLOEXEC);
    int dgram = kind == SOCK_DGRAM;
    /* a listener's private name must fit beside its name as well */
    if (!dir || !name || !*name || strchr(name, '/') || qv2x_unix_path(path, sizeof path, dir, name) != 0 ||
        (!dgram && qv2x_unix_path(sa.sun_path, sizeof sa.sun_path, dir, ".00000000") != 0)) {
        qv2x_refusal_set(why, "%s/%s: no socket name", dir ? dir : "", name ? name : "");
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    /* a datagram socket's readers judge each sender by its credentials, from the first datagram
     * its name can receive on */
    int on = 1;
    if (fd < 0 || (mode && fchmod(fd, mode) != 0) ||
        (dgram && setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0)) {
        int e = errno;
        qv2x_refusal_set(why, "%s: no socket: %s", path, strerror(e));
        if (fd >= 0)
            close(fd);
        errno = e;
        return -1;
    }
    int e = 0;
    struct stat st;
    if ((dgram ? claim_name(dir_fd, name, path, kind, fd, NULL, why) : bind_private(fd, dir, priv, why, path)) != 0) {
        e = errno;
    } else if (fstatat(dir_fd, dgram ? name : priv, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(st.st_mode) ||
               st.st_uid != geteuid()) {
        /* bound by path: the file counts only when it is in the folder checked */
        e = EACCES;
        qv2x_refusal_set(why, "%s: the socket bound %s is not in the folder checked", path,
                         dgram ? "there" : "beside it");
    } else if (!dgram && listen(fd, SOMAXCONN) != 0) {
        e = errno;
        qv2x_refusal_set(why, "%s: cannot listen: %s", path, strerror(e));
    } else if (!dgram && claim_name(dir_fd, name, path, kind, fd, priv, why) != 0) {
        e = errno;
    }
    if (priv[0])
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

/* "<dir>" of path into dir ("." when it names none), for the lines that name the socket. */
static void folder_of(const char *path, char *dir, size_t size)
{
    const char *slash = strrchr(path, '/');
    if (!slash)
        snprintf(dir, size, ".");
    else
        snprintf(dir, size, "%.*s", slash == path ? 1 : (int)(slash - path), path);
}

int qv2x_unix_socket_place_path(const char *path, int type, mode_t mode, struct stat *placed,
                                struct qv2x_refusal *why)
{
    struct sockaddr_un sa;
    char dir[sizeof sa.sun_path], name[sizeof sa.sun_path];
    if (!path || strlen(path) >= sizeof sa.sun_path) {
        qv2x_refusal_set(why, "%s: no socket name", path ? path : "");
        errno = ENAMETOOLONG;
        return -1;
    }
    folder_of(path, dir, sizeof dir);
    int dir_fd = qv2x_parent_open(path, name, sizeof name, why);
    if (dir_fd < 0)
        return -1;
    int fd = qv2x_unix_socket_place(dir_fd, strcmp(dir, "/") == 0 ? "" : dir, name, type, mode, placed, why);
    int e = errno;
    close(dir_fd);
    errno = e;
    return fd;
}

int qv2x_unix_socket_unplace(int dir_fd, const char *name, dev_t dev, ino_t ino)
{
    return name && same_file_at(dir_fd, name, dev, ino) && unlinkat(dir_fd, name, 0) == 0;
}

int qv2x_unix_socket_unplace_path(const char *path, dev_t dev, ino_t ino)
{
    struct sockaddr_un sa;
    char name[sizeof sa.sun_path];
    if (!path || !*path)
        return 0;
    int dir_fd = qv2x_parent_open(path, name, sizeof name, NULL);
    if (dir_fd < 0)
        return 0;
    int done = qv2x_unix_socket_unplace(dir_fd, name, dev, ino);
    close(dir_fd);
    return done;
}

int qv2x_unix_socket_clear_stale(int dir_fd, const char *dir, const char *name, int type)
{
    struct sockaddr_un sa;
    char path[sizeof sa.sun_path];
    struct stat st;
    if (!dir || !name || qv2x_unix_path(path, sizeof path, dir, name) != 0)
        return 0;
    return stale_own_at(dir_fd, name, path, type, &st, NULL) == 0 && set_aside(dir_fd, name, path, &st, NULL) == 0;
}
