/* The fault injector of io_faults.h. Every stand-in is async-signal safe once armed (atomics,
 * system calls and fixed buffers only), as a call may come from any thread at any moment. */
#define _GNU_SOURCE
#include "io_faults.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#define V2X_EXPORT __attribute__((visibility("default")))

/* The folder as given and resolved, without a trailing '/': a path handed to rename or unlink is
 * matched against both, one read back from /proc/self/fd against the resolved one. */
static char g_given[PATH_MAX];
static size_t g_givenLength;
static char g_resolved[PATH_MAX];
static size_t g_resolvedLength;
static enum v2x_io_fault g_fault;
static unsigned long g_k;
static atomic_int g_armed;
static atomic_ulong g_count;
static _Atomic(const char *) g_hit;
static atomic_int g_refused = -1; /* after a short write: the next write on this descriptor fails */
static atomic_int g_released;     /* V2X_IO_REFUSE: the device was given back */
static atomic_ulong g_refusals;   /* V2X_IO_REFUSE: the calls refused */

/* ---- the C library's own functions, looked up once */

static void *next(void *_Atomic *slot, const char *name)
{
    void *f = atomic_load_explicit(slot, memory_order_acquire);
    if (f == NULL) {
        f = dlsym(RTLD_NEXT, name);
        atomic_store_explicit(slot, f, memory_order_release);
    }
    return f;
}

#define NEXT(type, name)                                                                                               \
    static void *_Atomic next_##name;                                                                                  \
    static type real_##name(void)                                                                                      \
    {                                                                                                                  \
        type f;                                                                                                        \
        void *p = next(&next_##name, #name);                                                                           \
        memcpy(&f, &p, sizeof f);                                                                                      \
        return f;                                                                                                      \
    }

typedef ssize_t (*write_fn)(int, const void *, size_t);
typedef ssize_t (*pwrite_fn)(int, const void *, size_t, off_t);
typedef ssize_t (*pwrite64_fn)(int, const void *, size_t, off64_t);
typedef ssize_t (*writev_fn)(int, const struct iovec *, int);
typedef ssize_t (*pwritev_fn)(int, const struct iovec *, int, off_t);
typedef int (*fd_fn)(int);
typedef int (*ftruncate_fn)(int, off_t);
typedef int (*rename_fn)(const char *, const char *);
typedef int (*renameat_fn)(int, const char *, int, const char *);
typedef int (*renameat2_fn)(int, const char *, int, const char *, unsigned int);
typedef int (*unlink_fn)(const char *);
typedef int (*unlinkat_fn)(int, const char *, int);

NEXT(write_fn, write)
NEXT(pwrite_fn, pwrite)
NEXT(pwrite64_fn, pwrite64)
NEXT(writev_fn, writev)
NEXT(pwritev_fn, pwritev)
NEXT(fd_fn, fsync)
NEXT(fd_fn, fdatasync)
NEXT(ftruncate_fn, ftruncate)
NEXT(rename_fn, rename)
NEXT(renameat_fn, renameat)
NEXT(renameat2_fn, renameat2)
NEXT(unlink_fn, unlink)
NEXT(unlinkat_fn, unlinkat)

/* ---- which files count */

static int under(const char *path, size_t length, const char *folder, size_t folderLength)
{
    return folderLength > 0 && length >= folderLength && memcmp(path, folder, folderLength) == 0 &&
           (length == folderLength || path[folderLength] == '/');
}

/* The path a descriptor names, into out (PATH_MAX); its length, or 0 when unknown. */
static size_t fdPath(int fd, char *out)
{
    if (fd < 0)
        return 0;
    char link[32] = "/proc/self/fd/";
    char digits[12];
    size_t d = 0;
    for (unsigned int v = (unsigned int)fd; d == 0 || v > 0; v /= 10)
        digits[d++] = (char)('0' + v % 10);
    size_t at = strlen(link);
    while (d > 0)
        link[at++] = digits[--d];
    link[at] = '\0';
    const ssize_t n = readlink(link, out, PATH_MAX - 1);
    if (n <= 0)
        return 0;
    out[n] = '\0';
    return (size_t)n;
}

static int fdCounts(int fd)
{
    char path[PATH_MAX];
    const size_t n = fdPath(fd, path);
    return under(path, n, g_resolved, g_resolvedLength);
}

/* A path relative to dirfd (AT_FDCWD the working folder) made absolute; 0 when it cannot be. */
static size_t absolute(int dirfd, const char *path, char *out)
{
    size_t n = 0;
    if (path[0] != '/') {
        if (dirfd == AT_FDCWD) {
            if (getcwd(out, PATH_MAX) == NULL)
                return 0;
            n = strlen(out);
        } else {
            n = fdPath(dirfd, out);
            if (n == 0)
                return 0;
        }
        if (n + 1 >= PATH_MAX)
            return 0;
        out[n++] = '/';
    }
    const size_t rest = strlen(path);
    if (n + rest >= PATH_MAX)
        return 0;
    memcpy(out + n, path, rest + 1);
    return n + rest;
}

static int pathCounts(int dirfd, const char *path)
{
    char full[PATH_MAX];
    if (path == NULL)
        return 0;
    const size_t n = absolute(dirfd, path, full);
    return under(full, n, g_given, g_givenLength) || under(full, n, g_resolved, g_resolvedLength);
}

/* ---- the faults */

enum verdict { GO, FAIL, SHORT, KILL_AFTER };

static void killSelf(void)
{
    kill(getpid(), SIGKILL);
    for (;;)
        pause();
}

/* Counts a call that concerns the folder and decides its fate. */
static enum verdict decide(const char *name, int counts)
{
    if (!atomic_load_explicit(&g_armed, memory_order_acquire) || !counts)
        return GO;
    const unsigned long n = atomic_fetch_add(&g_count, 1) + 1;
    if (g_fault == V2X_IO_REFUSE) {
        if (n < g_k || atomic_load(&g_released))
            return GO;
        if (atomic_fetch_add(&g_refusals, 1) == 0)
            atomic_store(&g_hit, name);
        return FAIL;
    }
    if (g_fault == V2X_IO_COUNT || n != g_k)
        return GO;
    atomic_store(&g_hit, name);
    switch (g_fault) {
    case V2X_IO_FAIL:
        return FAIL;
    case V2X_IO_SHORT:
        return SHORT;
    case V2X_IO_KILL_BEFORE:
        killSelf();
        return GO;
    case V2X_IO_KILL_AFTER:
        return KILL_AFTER;
    default:
        return GO;
    }
}

static int armedFor(void) { return atomic_load_explicit(&g_armed, memory_order_acquire); }

/* The fate of a write-like call on fd: a write after a short one on the same file is refused. */
static enum verdict decideWrite(const char *name, int fd, int *refused)
{
    *refused = 0;
    if (!armedFor())
        return GO;
    const int counts = fdCounts(fd);
    int expected = fd;
    if (counts && atomic_compare_exchange_strong(&g_refused, &expected, -1)) {
        *refused = 1;
        decide(name, counts);
        return GO;
    }
    return decide(name, counts);
}

static int failWith(int code)
{
    errno = code;
    return -1;
}

/* Ends a call whose fate was decided: kills after it, or returns its result with its errno. */
static ssize_t after(enum verdict v, ssize_t result)
{
    if (v == KILL_AFTER) {
        const int saved = errno;
        killSelf();
        errno = saved;
    }
    return result;
}

/* The first half of what the vectors hold, into room (at most 64 vectors); how many it takes. */
static int firstHalf(const struct iovec *iov, int count, struct iovec *room)
{
    size_t total = 0;
    for (int i = 0; i < count; ++i)
        total += iov[i].iov_len;
    size_t left = total / 2;
    int n = 0;
    for (int i = 0; i < count && left > 0 && n < 64; ++i) {
        room[n] = iov[i];
        if (room[n].iov_len > left)
            room[n].iov_len = left;
        left -= room[n].iov_len;
        ++n;
    }
    return n;
}

enum writer { WRITE, PWRITE, PWRITE64, WRITEV, PWRITEV };

/* The C library's call of that kind on the vectors (a plain write takes the first only). */
static ssize_t realWrite(enum writer w, int fd, const struct iovec *iov, int count, off64_t offset)
{
    switch (w) {
    case WRITE:
        return real_write()(fd, iov[0].iov_base, iov[0].iov_len);
    case PWRITE:
        return real_pwrite()(fd, iov[0].iov_base, iov[0].iov_len, (off_t)offset);
    case PWRITE64:
        return real_pwrite64()(fd, iov[0].iov_base, iov[0].iov_len, offset);
    case WRITEV:
        return real_writev()(fd, iov, count);
    case PWRITEV:
        return real_pwritev()(fd, iov, count, (off_t)offset);
    }
    return failWith(EINVAL);
}

/* Every write-like call: its fate decided, then failed, written in half (the rest refused by the
 * next write on the file), or written with a kill after it when asked. */
static ssize_t faultedWrite(const char *name, enum writer w, int fd, const struct iovec *iov, int count,
                            off64_t offset)
{
    int refused;
    const enum verdict v = decideWrite(name, fd, &refused);
    if (refused)
        return failWith(ENOSPC);
    if (v == FAIL)
        return failWith(EIO);
    if (v == SHORT) {
        struct iovec half[64];
        const int n = firstHalf(iov, count, half);
        if (n == 0)
            return failWith(ENOSPC);
        const ssize_t written = realWrite(w, fd, half, n, offset);
        if (written > 0)
            atomic_store(&g_refused, fd);
        return written;
    }
    return after(v, realWrite(w, fd, iov, count, offset));
}

/* One buffer as a vector; iovec has no const member, the buffer is only read. */
static struct iovec one(const void *data, size_t size)
{
    struct iovec v;
    memcpy(&v.iov_base, &data, sizeof data);
    v.iov_len = size;
    return v;
}

V2X_EXPORT ssize_t write(int fd, const void *data, size_t size)
{
    const struct iovec v = one(data, size);
    return faultedWrite("write", WRITE, fd, &v, 1, 0);
}

V2X_EXPORT ssize_t pwrite(int fd, const void *data, size_t size, off_t offset)
{
    const struct iovec v = one(data, size);
    return faultedWrite("pwrite", PWRITE, fd, &v, 1, offset);
}

V2X_EXPORT ssize_t pwrite64(int fd, const void *data, size_t size, off64_t offset)
{
    const struct iovec v = one(data, size);
    return faultedWrite("pwrite64", PWRITE64, fd, &v, 1, offset);
}

V2X_EXPORT ssize_t writev(int fd, const struct iovec *iov, int count)
{
    return faultedWrite("writev", WRITEV, fd, iov, count, 0);
}

V2X_EXPORT ssize_t pwritev(int fd, const struct iovec *iov, int count, off_t offset)
{
    return faultedWrite("pwritev", PWRITEV, fd, iov, count, offset);
}

/* A call other than a write: a short fault is a full device's refusal. */
#define OTHER(v, call)                                                                                                 \
    do {                                                                                                               \
        if ((v) == FAIL)                                                                                               \
            return failWith(EIO);                                                                                      \
        if ((v) == SHORT)                                                                                              \
            return failWith(ENOSPC);                                                                                   \
        return (int)after((v), (call));                                                                                \
    } while (0)

V2X_EXPORT int fsync(int fd)
{
    const enum verdict v = armedFor() ? decide("fsync", fdCounts(fd)) : GO;
    OTHER(v, real_fsync()(fd));
}

V2X_EXPORT int fdatasync(int fd)
{
    const enum verdict v = armedFor() ? decide("fdatasync", fdCounts(fd)) : GO;
    OTHER(v, real_fdatasync()(fd));
}

V2X_EXPORT int ftruncate(int fd, off_t length)
{
    const enum verdict v = armedFor() ? decide("ftruncate", fdCounts(fd)) : GO;
    OTHER(v, real_ftruncate()(fd, length));
}

V2X_EXPORT int rename(const char *from, const char *to)
{
    const enum verdict v =
        armedFor() ? decide("rename", pathCounts(AT_FDCWD, from) || pathCounts(AT_FDCWD, to)) : GO;
    OTHER(v, real_rename()(from, to));
}

V2X_EXPORT int renameat(int fromDir, const char *from, int toDir, const char *to)
{
    const enum verdict v =
        armedFor() ? decide("renameat", pathCounts(fromDir, from) || pathCounts(toDir, to)) : GO;
    OTHER(v, real_renameat()(fromDir, from, toDir, to));
}

V2X_EXPORT int renameat2(int fromDir, const char *from, int toDir, const char *to, unsigned int flags)
{
    const enum verdict v =
        armedFor() ? decide("renameat2", pathCounts(fromDir, from) || pathCounts(toDir, to)) : GO;
    OTHER(v, real_renameat2()(fromDir, from, toDir, to, flags));
}

V2X_EXPORT int unlink(const char *path)
{
    const enum verdict v = armedFor() ? decide("unlink", pathCounts(AT_FDCWD, path)) : GO;
    OTHER(v, real_unlink()(path));
}

V2X_EXPORT int unlinkat(int dir, const char *path, int flags)
{
    const enum verdict v = armedFor() ? decide("unlinkat", pathCounts(dir, path)) : GO;
    OTHER(v, real_unlinkat()(dir, path, flags));
}

/* ---- control */

static size_t withoutSlash(char *path)
{
    size_t n = strlen(path);
    while (n > 1 && path[n - 1] == '/')
        path[--n] = '\0';
    return n;
}

V2X_EXPORT int v2x_io_faults_arm(const char *folder, enum v2x_io_fault fault, unsigned long k)
{
    atomic_store(&g_armed, 0);
    if (folder == NULL || strlen(folder) >= PATH_MAX)
        return -1;
    char resolved[PATH_MAX];
    if (realpath(folder, resolved) == NULL)
        return -1;
    char given[PATH_MAX];
    if (absolute(AT_FDCWD, folder, given) == 0)
        return -1;
    const size_t givenLength = withoutSlash(given);
    const size_t resolvedLength = withoutSlash(resolved);
    /* Armed again as it was (a device refusing again, say), nothing is written that a thread still
     * deciding on an earlier call may be reading. */
    if (givenLength != g_givenLength || memcmp(given, g_given, givenLength + 1) != 0) {
        memcpy(g_given, given, givenLength + 1);
        g_givenLength = givenLength;
    }
    if (resolvedLength != g_resolvedLength || memcmp(resolved, g_resolved, resolvedLength + 1) != 0) {
        memcpy(g_resolved, resolved, resolvedLength + 1);
        g_resolvedLength = resolvedLength;
    }
    if (g_fault != fault)
        g_fault = fault;
    if (g_k != k)
        g_k = k;
    atomic_store(&g_count, 0);
    atomic_store(&g_hit, NULL);
    atomic_store(&g_refused, -1);
    atomic_store(&g_released, 0);
    atomic_store(&g_refusals, 0);
    atomic_store_explicit(&g_armed, 1, memory_order_release);
    return 0;
}

V2X_EXPORT unsigned long v2x_io_faults_disarm(void)
{
    atomic_store(&g_armed, 0);
    return atomic_load(&g_count);
}

V2X_EXPORT unsigned long v2x_io_faults_release(void)
{
    atomic_store(&g_released, 1);
    return atomic_load(&g_refusals);
}

V2X_EXPORT unsigned long v2x_io_faults_count(void) { return atomic_load(&g_count); }

V2X_EXPORT const char *v2x_io_faults_hit(void) { return atomic_load(&g_hit); }

/* ---- armed by the environment, for a preloaded run */

static __attribute__((constructor)) void armFromEnvironment(void)
{
    const char *spec = getenv("V2X_IO_FAULTS");
    if (spec == NULL || *spec == '\0')
        return;
    static const struct {
        const char *name;
        enum v2x_io_fault fault;
    } faults[] = {{"count", V2X_IO_COUNT},
                  {"fail", V2X_IO_FAIL},
                  {"short", V2X_IO_SHORT},
                  {"kill-before", V2X_IO_KILL_BEFORE},
                  {"kill-after", V2X_IO_KILL_AFTER},
                  {"refuse", V2X_IO_REFUSE}};
    const char *colon = strchr(spec, ':');
    char *end = NULL;
    const unsigned long k = colon != NULL ? strtoul(colon + 1, &end, 10) : 0;
    for (size_t i = 0; colon != NULL && end != NULL && *end == ':' && i < sizeof faults / sizeof faults[0]; ++i) {
        if (strlen(faults[i].name) == (size_t)(colon - spec) && strncmp(spec, faults[i].name, (size_t)(colon - spec)) == 0) {
            if (v2x_io_faults_arm(end + 1, faults[i].fault, k) == 0)
                return;
            break;
        }
    }
    fprintf(stderr, "v2x_io_faults: V2X_IO_FAULTS=%s is not <fault>:<k>:<folder> over a folder that is there\n", spec);
    _exit(125);
}

static __attribute__((destructor)) void report(void)
{
    const char *file = getenv("V2X_IO_FAULTS_REPORT");
    if (file == NULL || *file == '\0')
        return;
    FILE *out = fopen(file, "w");
    if (out == NULL)
        return;
    fprintf(out, "%lu\n", atomic_load(&g_count));
    fclose(out);
}
