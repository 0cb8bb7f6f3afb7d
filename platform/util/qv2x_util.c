#define _GNU_SOURCE /* struct ucred */

#include "qv2x_util.h"

#include <errno.h>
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
