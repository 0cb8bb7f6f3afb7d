/* The fault injector of io_faults.h. Every stand-in is async-signal safe once armed (atomics,
 * system calls and fixed buffers only), as a call may come from any thread at any moment. */
#define _GNU_SOURCE
#include "io_faults.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <sched.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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
static atomic_int g_released;     /* V2X_IO_REFUSE, V2X_IO_EVERY: the device was given back */
static atomic_ulong g_refusals;   /* V2X_IO_REFUSE, V2X_IO_EVERY: the calls refused */
static atomic_ulong g_second;     /* a second call that fails with EIO (0: none) */
#define KINDS 4096
static char g_kinds[KINDS]; /* one letter per counted call, the first KINDS - 1 of them */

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

static void cutPower(void);

static void killSelf(void)
{
    cutPower();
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
    if (n < KINDS)
        g_kinds[n - 1] = name[0] == 'f' ? (name[1] == 't' ? 't' : 's') : name[0] == 'r' ? 'r' : name[0] == 'u' ? 'u' : 'w';
    if (n == atomic_load(&g_second))
        return FAIL;
    if (g_fault == V2X_IO_REFUSE || g_fault == V2X_IO_EVERY) {
        const int refused = g_fault == V2X_IO_REFUSE ? n >= g_k : g_k != 0 && n % g_k == 0;
        if (!refused || atomic_load(&g_released))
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

static int enterCall(int concerns);
static void leaveCall(int entered);
static int tracksFd(int fd);
static int tracksPath(int dirfd, const char *path);

/* The C library's call of that kind on the vectors (a plain write takes the first only). */
static ssize_t realWriteOf(enum writer w, int fd, const struct iovec *iov, int count, off64_t offset)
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

static ssize_t realWrite(enum writer w, int fd, const struct iovec *iov, int count, off64_t offset)
{
    const int entered = enterCall(tracksFd(fd));
    const ssize_t result = realWriteOf(w, fd, iov, count, offset);
    leaveCall(entered);
    return result;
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
#define OTHER(v, concerns, call)                                                                                       \
    do {                                                                                                               \
        if ((v) == FAIL)                                                                                               \
            return failWith(EIO);                                                                                      \
        if ((v) == SHORT)                                                                                              \
            return failWith(ENOSPC);                                                                                   \
        const int entered_ = enterCall(concerns);                                                                      \
        const ssize_t result_ = (call);                                                                                \
        leaveCall(entered_);                                                                                           \
        return (int)after((v), result_);                                                                               \
    } while (0)

static int synced(int fd, int result);

V2X_EXPORT int fsync(int fd)
{
    const enum verdict v = armedFor() ? decide("fsync", fdCounts(fd)) : GO;
    OTHER(v, tracksFd(fd), synced(fd, real_fsync()(fd)));
}

V2X_EXPORT int fdatasync(int fd)
{
    const enum verdict v = armedFor() ? decide("fdatasync", fdCounts(fd)) : GO;
    OTHER(v, tracksFd(fd), synced(fd, real_fdatasync()(fd)));
}

V2X_EXPORT int ftruncate(int fd, off_t length)
{
    const enum verdict v = armedFor() ? decide("ftruncate", fdCounts(fd)) : GO;
    OTHER(v, tracksFd(fd), real_ftruncate()(fd, length));
}

V2X_EXPORT int rename(const char *from, const char *to)
{
    const enum verdict v =
        armedFor() ? decide("rename", pathCounts(AT_FDCWD, from) || pathCounts(AT_FDCWD, to)) : GO;
    OTHER(v, tracksPath(AT_FDCWD, from) || tracksPath(AT_FDCWD, to), real_rename()(from, to));
}

V2X_EXPORT int renameat(int fromDir, const char *from, int toDir, const char *to)
{
    const enum verdict v =
        armedFor() ? decide("renameat", pathCounts(fromDir, from) || pathCounts(toDir, to)) : GO;
    OTHER(v, tracksPath(fromDir, from) || tracksPath(toDir, to), real_renameat()(fromDir, from, toDir, to));
}

V2X_EXPORT int renameat2(int fromDir, const char *from, int toDir, const char *to, unsigned int flags)
{
    const enum verdict v =
        armedFor() ? decide("renameat2", pathCounts(fromDir, from) || pathCounts(toDir, to)) : GO;
    OTHER(v, tracksPath(fromDir, from) || tracksPath(toDir, to),
          real_renameat2()(fromDir, from, toDir, to, flags));
}

V2X_EXPORT int unlink(const char *path)
{
    const enum verdict v = armedFor() ? decide("unlink", pathCounts(AT_FDCWD, path)) : GO;
    OTHER(v, tracksPath(AT_FDCWD, path), real_unlink()(path));
}

V2X_EXPORT int unlinkat(int dir, const char *path, int flags)
{
    const enum verdict v = armedFor() ? decide("unlinkat", pathCounts(dir, path)) : GO;
    OTHER(v, tracksPath(dir, path), real_unlinkat()(dir, path, flags));
}

/* ---- power cuts
 *
 * While tracking a folder, the injector keeps what a power cut would leave of the files directly
 * in it (not of files in its subfolders):
 *  - the data of a file is durable up to the length it had at its last fsync or fdatasync (its
 *    length when tracking began for a file there then); a file never synced has none;
 *  - the names in the folder are durable as they stood at its last sync (an fsync of the folder
 *    itself, or when tracking began): a file made, or renamed into the folder, since is not there
 *    after the cut, and one removed or replaced since is there again, with its data as above.
 * To give back a replaced or removed file, each durable name is kept as a hard link in a sibling
 * folder, ".<name>.durable", made beside the folder. At a cut (v2x_io_faults_power_cut, or any kill
 * of a fault while tracking) the calls of other threads under the folder wait, the folder is put
 * back to that state and the process is killed. Not modelled: a file written over in place or
 * truncated after its sync keeps that (the storage engine only appends), and a file made by
 * another thread during the cut itself may be left, empty. */

static size_t withoutSlash(char *path);

#define TRACKED 256
struct durableName {
    char name[256];
    ino_t ino;
};
struct syncedFile {
    ino_t ino;
    off_t length;
};

static atomic_int g_tracking;
static atomic_int g_cutting;
static atomic_long g_inFlight;
static atomic_flag g_trackLock = ATOMIC_FLAG_INIT;
static char g_track[PATH_MAX]; /* the tracked folder, resolved */
static size_t g_trackLength;
static char g_trackGiven[PATH_MAX]; /* and as given, made absolute */
static size_t g_trackGivenLength;
static int g_folderFd = -1;
static int g_shadowFd = -1;
static struct durableName g_durable[TRACKED];
static size_t g_durableCount;
static struct durableName g_now[TRACKED]; /* the folder's listing at a cut */
static struct syncedFile g_synced[TRACKED];
static size_t g_syncedCount;

static void lockTrack(void)
{
    while (atomic_flag_test_and_set_explicit(&g_trackLock, memory_order_acquire))
        sched_yield();
}

static void unlockTrack(void) { atomic_flag_clear_explicit(&g_trackLock, memory_order_release); }

static int tracksFd(int fd)
{
    if (!atomic_load(&g_tracking))
        return 0;
    char path[PATH_MAX];
    const size_t n = fdPath(fd, path);
    return under(path, n, g_track, g_trackLength);
}

static int tracksPath(int dirfd, const char *path)
{
    char full[PATH_MAX];
    if (!atomic_load(&g_tracking) || path == NULL)
        return 0;
    const size_t n = absolute(dirfd, path, full);
    return under(full, n, g_track, g_trackLength) || under(full, n, g_trackGiven, g_trackGivenLength);
}

/* A call on the folder's files under way (`concerns`): a cut waits for it, and one after a cut
 * began waits for the kill. Returns whether it counted. */
static int enterCall(int concerns)
{
    if (!concerns || !atomic_load(&g_tracking))
        return 0;
    atomic_fetch_add(&g_inFlight, 1);
    if (atomic_load(&g_cutting)) {
        atomic_fetch_sub(&g_inFlight, 1);
        for (;;)
            pause();
    }
    return 1;
}

static void leaveCall(int entered)
{
    if (entered)
        atomic_fetch_sub(&g_inFlight, 1);
}

/* What is directly in a folder but folders, into out (at most TRACKED); how many. */
static size_t listFolder(int folder, struct durableName *out)
{
    static char buffer[32768];
    size_t n = 0;
    if (lseek(folder, 0, SEEK_SET) != 0)
        return 0;
    for (;;) {
        const long got = syscall(SYS_getdents64, folder, buffer, sizeof buffer);
        if (got <= 0)
            return n;
        for (long at = 0; at < got;) {
            struct entry {
                ino64_t ino;
                off64_t next;
                unsigned short length;
                unsigned char type;
                char name[];
            } *e = (struct entry *)(void *)(buffer + at);
            at += e->length;
            if (e->type == DT_DIR || n == TRACKED || strlen(e->name) >= sizeof out[n].name)
                continue;
            memcpy(out[n].name, e->name, strlen(e->name) + 1);
            out[n].ino = (ino_t)e->ino;
            ++n;
        }
    }
}

static const struct durableName *named(const struct durableName *list, size_t count, const char *name)
{
    for (size_t i = 0; i < count; ++i)
        if (strcmp(list[i].name, name) == 0)
            return &list[i];
    return NULL;
}

static void shadowName(ino_t ino, char *out)
{
    char digits[24];
    size_t d = 0;
    for (unsigned long long v = (unsigned long long)ino; d == 0 || v > 0; v /= 10)
        digits[d++] = (char)('0' + v % 10);
    size_t n = 0;
    while (d > 0)
        out[n++] = digits[--d];
    out[n] = '\0';
}

/* With the lock: the folder's names as they stand are the durable ones, each kept by a link. */
static void noteFolderSynced(void)
{
    char shadow[24];
    for (size_t i = 0; i < g_durableCount; ++i) {
        shadowName(g_durable[i].ino, shadow);
        real_unlinkat()(g_shadowFd, shadow, 0);
    }
    g_durableCount = listFolder(g_folderFd, g_durable);
    for (size_t i = 0; i < g_durableCount; ++i) {
        shadowName(g_durable[i].ino, shadow);
        linkat(g_folderFd, g_durable[i].name, g_shadowFd, shadow, 0);
    }
}

static void noteLength(ino_t ino, off_t length)
{
    for (size_t i = 0; i < g_syncedCount; ++i) {
        if (g_synced[i].ino == ino) {
            g_synced[i].length = length;
            return;
        }
    }
    if (g_syncedCount < TRACKED)
        g_synced[g_syncedCount++] = (struct syncedFile){ino, length};
}

static off_t syncedLength(ino_t ino)
{
    for (size_t i = 0; i < g_syncedCount; ++i)
        if (g_synced[i].ino == ino)
            return g_synced[i].length;
    return 0;
}

/* After an fsync or fdatasync that returned result: what it made durable. */
static int synced(int fd, int result)
{
    if (result != 0 || !atomic_load(&g_tracking))
        return result;
    char path[PATH_MAX];
    const size_t n = fdPath(fd, path);
    if (!under(path, n, g_track, g_trackLength))
        return result;
    struct stat st;
    if (fstat(fd, &st) != 0)
        return result;
    lockTrack();
    if (S_ISDIR(st.st_mode)) {
        if (n == g_trackLength)
            noteFolderSynced();
    } else if (memchr(path + g_trackLength + 1, '/', n - g_trackLength - 1) == NULL) {
        noteLength(st.st_ino, st.st_size);
    }
    unlockTrack();
    return result;
}

static void cutPower(void)
{
    if (!atomic_load(&g_tracking))
        return;
    int expected = 0;
    if (!atomic_compare_exchange_strong(&g_cutting, &expected, 1))
        for (;;)
            pause();
    while (atomic_load(&g_inFlight) != 0)
        sched_yield();
    lockTrack();
    /* names made since the folder's sync go; names removed or replaced since come back */
    const size_t now = listFolder(g_folderFd, g_now);
    for (size_t i = 0; i < now; ++i) {
        const struct durableName *d = named(g_durable, g_durableCount, g_now[i].name);
        if (d == NULL || d->ino != g_now[i].ino)
            real_unlinkat()(g_folderFd, g_now[i].name, 0);
    }
    char shadow[24];
    for (size_t i = 0; i < g_durableCount; ++i) {
        const struct durableName *e = named(g_now, now, g_durable[i].name);
        if (e != NULL && e->ino == g_durable[i].ino)
            continue;
        shadowName(g_durable[i].ino, shadow);
        linkat(g_shadowFd, shadow, g_folderFd, g_durable[i].name, 0);
    }
    /* data written since each file's sync goes */
    for (size_t i = 0; i < g_durableCount; ++i) {
        const int fd = openat(g_folderFd, g_durable[i].name, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st;
        if (fd < 0)
            continue;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > syncedLength(st.st_ino))
            real_ftruncate()(fd, syncedLength(st.st_ino));
        close(fd);
    }
}

V2X_EXPORT int v2x_io_faults_track(const char *folder)
{
    char resolved[PATH_MAX];
    char given[PATH_MAX];
    if (folder == NULL || strlen(folder) >= PATH_MAX || realpath(folder, resolved) == NULL ||
        absolute(AT_FDCWD, folder, given) == 0)
        return -1;
    const size_t length = withoutSlash(resolved);
    const char *slash = strrchr(resolved, '/');
    char shadow[PATH_MAX];
    if (slash == NULL || slash[1] == '\0' ||
        snprintf(shadow, sizeof shadow, "%.*s/.%s.durable", (int)(slash - resolved), resolved, slash + 1) >= PATH_MAX)
        return -1;
    lockTrack();
    atomic_store(&g_tracking, 0);
    if (g_folderFd >= 0)
        close(g_folderFd);
    if (g_shadowFd >= 0)
        close(g_shadowFd);
    mkdir(shadow, 0700);
    g_folderFd = open(resolved, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    g_shadowFd = open(shadow, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (g_folderFd < 0 || g_shadowFd < 0) {
        unlockTrack();
        return -1;
    }
    /* what an earlier run left in the sibling folder goes */
    g_durableCount = 0;
    const size_t left = listFolder(g_shadowFd, g_now);
    for (size_t i = 0; i < left; ++i)
        real_unlinkat()(g_shadowFd, g_now[i].name, 0);
    memcpy(g_track, resolved, length + 1);
    g_trackLength = length;
    memcpy(g_trackGiven, given, sizeof given);
    g_trackGivenLength = withoutSlash(g_trackGiven);
    g_syncedCount = 0;
    noteFolderSynced();
    for (size_t i = 0; i < g_durableCount; ++i) {
        struct stat st;
        if (fstatat(g_folderFd, g_durable[i].name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            noteLength(st.st_ino, st.st_size);
    }
    atomic_store(&g_tracking, 1);
    unlockTrack();
    return 0;
}

V2X_EXPORT void v2x_io_faults_power_cut(void) { killSelf(); }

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
    if (folder == NULL || strlen(folder) >= PATH_MAX || (fault == V2X_IO_EVERY && k == 0))
        return -1; /* every 0th call: no fault would come */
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
    atomic_store(&g_second, 0);
    memset(g_kinds, 0, sizeof g_kinds);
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

V2X_EXPORT void v2x_io_faults_also(unsigned long k) { atomic_store(&g_second, k); }

V2X_EXPORT const char *v2x_io_faults_calls(void) { return g_kinds; }

V2X_EXPORT const char *v2x_io_faults_hit(void) { return atomic_load(&g_hit); }

/* ---- armed by the environment, for a preloaded run */

static __attribute__((constructor)) void armFromEnvironment(void)
{
    const char *power = getenv("V2X_IO_FAULTS_POWER");
    if (power != NULL && *power != '\0' && v2x_io_faults_track(power) != 0) {
        fprintf(stderr, "v2x_io_faults: V2X_IO_FAULTS_POWER=%s is not a folder that is there\n", power);
        _exit(125);
    }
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
                  {"refuse", V2X_IO_REFUSE},
                  {"every", V2X_IO_EVERY}};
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
