/*
 * Opens, creates and replaces files after checking who owns, and who may change, the folders and
 * links on the way. The entry points that take a path share walk, which turns it into a descriptor
 * of the last folder; later steps work relative to that descriptor, so a rename higher up cannot
 * redirect them. A file is looked at, opened, and then compared with what was seen. Replacing a
 * file takes a lock file, writes a fresh neighbour, syncs it, renames it and syncs the folder, in
 * that order.
 */
#define _GNU_SOURCE /* O_PATH */
#include "checked_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

/* As many links as the kernel follows in one path. */
#define MAX_LINKS 40

void qv2x_refusal_set(struct qv2x_refusal *why, const char *fmt, ...)
{
    if (!why)
        return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(why->line, sizeof why->line, fmt, ap);
    va_end(ap);
}
#define say qv2x_refusal_set

/* Sets errno to e after the reason is written (snprintf may touch errno). */
static int fail(int e)
{
    errno = e;
    return -1;
}

/* Root counts beside the effective user because it can change a file whoever owns it. Any other
   owner could change the mode bits at will, so checking the write bits alone would say little. */
static int trusted(uid_t owner)
{
    return owner == geteuid() || owner == 0;
}

static int same_file(const struct stat *a, const struct stat *b)
{
    return a->st_dev == b->st_dev && a->st_ino == b->st_ino;
}

/* For error paths, where close could overwrite the errno that is about to be reported. A negative
   fd is skipped, so it also serves after an open that failed. */
static void close_keep_errno(int fd)
{
    int e = errno;
    if (fd >= 0)
        close(fd);
    errno = e;
}

/* Whoever may change a folder on the way may put anything at the names below it; a root-owned
 * folder with the sticky bit lets nobody remove or rename what another put there. */
static int folder_ok(const struct stat *st, const char *at, const char *shown, struct qv2x_refusal *why)
{
    if (!S_ISDIR(st->st_mode)) {
        say(why, "%s: %s is no folder", shown, at);
        return fail(ENOTDIR);
    }
    if (!trusted(st->st_uid)) {
        say(why, "%s lies in the folder %s of uid %u, neither of this process's user (uid %u) nor of root", shown,
            at, (unsigned)st->st_uid, (unsigned)geteuid());
        return fail(EACCES);
    }
    /* Root's /tmp with mode 1777 passes although all may write it. The same 1777 on a folder of
       this user is refused, since the sticky bit counts only with uid 0, and so is a root folder
       of mode 0775, which has no sticky bit. */
    int shared_by_root = st->st_uid == 0 && (st->st_mode & S_ISVTX);
    if ((st->st_mode & (S_IWGRP | S_IWOTH)) && !shared_by_root) {
        say(why, "%s lies in the folder %s, which group or others may write (mode %04o): close it with chmod go-w",
            shown, at, (unsigned)(st->st_mode & 07777));
        return fail(EACCES);
    }
    return 0;
}

/* Takes the first name off *rest (names separated by '/'); NULL when none is left. */
static char *next_name(char **rest)
{
    /* Cuts the string in place: with "a//b" the first call returns "a" and leaves "/b", the second
       skips the slash and returns "b". The name points into the caller's buffer, so it is good
       only until walk splices a link target in. */
    char *p = *rest;
    while (*p == '/')
        p++;
    if (!*p) {
        *rest = p;
        return NULL;
    }
    char *end = strchr(p, '/');
    if (end) {
        *end = '\0';
        *rest = end + 1;
    } else {
        *rest = p + strlen(p);
    }
    return p;
}

static int enter_root(struct qv2x_refusal *why, const char *shown)
{
    /* O_PATH needs no read permission on the folder; the descriptor serves fstat and the *at
       calls, but not listing or fsync. */
    int fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        say(why, "%s: cannot open /: %s", shown, strerror(errno));
        close_keep_errno(fd);
        return -1;
    }
    if (folder_ok(&st, "/", shown, why) != 0) {
        close_keep_errno(fd);
        return -1;
    }
    return fd;
}

/* Walks path as folders from /; an O_PATH descriptor of the last one, checked on the way. */
static int walk(const char *path, unsigned flags, const char *shown, struct qv2x_refusal *why)
{
    if (why)
        why->line[0] = '\0';
    if (!path || !*path) {
        say(why, "no folder named");
        return fail(EINVAL);
    }
    /* the names still to walk, with room for what links splice in */
    char buf[2 * PATH_MAX + 2];
    char cwd[PATH_MAX];
    int n;
    if (path[0] == '/') {
        n = snprintf(buf, sizeof buf, "%s", path);
    } else {
        /* A relative path is made absolute so that the folders above the working directory are
           checked too. */
        if (!getcwd(cwd, sizeof cwd)) {
            say(why, "%s: no working directory: %s", shown, strerror(errno));
            return -1;
        }
        n = snprintf(buf, sizeof buf, "%s/%s", cwd, path);
    }
    if (n < 0 || (size_t)n >= sizeof buf) {
        say(why, "%s: the name is too long", shown);
        return fail(ENAMETOOLONG);
    }
    int cur = enter_root(why, shown);
    if (cur < 0)
        return -1;
    char *rest = buf;
    char at[PATH_MAX] = "";
    int links = 0;
    /* Throughout the loop cur is the open folder reached so far, at is its name for messages
       (empty for /), and rest holds the names still to walk. Every error return inside the loop
       leaves cur closed. */
    for (char *name; (name = next_name(&rest)) != NULL;) {
        if (strcmp(name, ".") == 0)
            continue;
        struct stat looked, st;
        int next;
        if (strcmp(name, "..") == 0) {
            /* the folder walked into this one: a descriptor knows its real parent */
            next = openat(cur, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
            /* Only the text is shortened here: "/a/b" becomes "/a", and "/a" becomes empty. At /
               there is no slash to cut, and the kernel answers .. there with / itself. */
            char *slash = strrchr(at, '/');
            if (slash)
                *slash = '\0';
            if (next < 0 || fstat(next, &st) != 0) {
                say(why, "%s: cannot open %s/..: %s", shown, at[0] ? at : "/", strerror(errno));
                close_keep_errno(next);
                close_keep_errno(cur);
                return -1;
            }
            close(cur);
            cur = next;
            if (folder_ok(&st, at[0] ? at : "/", shown, why) != 0) {
                close_keep_errno(cur);
                return -1;
            }
            continue;
        }
        size_t len = strlen(at);
        snprintf(at + len, sizeof at - len, "/%s", name);
        for (int tries = 0;; tries++) {
            if (fstatat(cur, name, &looked, AT_SYMLINK_NOFOLLOW) == 0)
                break;
            int e = errno;
            if (e == ENOENT && (flags & QV2X_DIR_MAKE) && tries < 3) {
                /* EEXIST means that someone else made the name in between. Either way it is looked
                   at again, so a folder just made passes the same checks as one found there. After
                   three attempts that still end in ENOENT the error stands. */
                if (mkdirat(cur, name, 0700) == 0 || errno == EEXIST)
                    continue;
                e = errno;
            }
            say(why, "%s: cannot open %s: %s", shown, at, strerror(e));
            close_keep_errno(cur);
            return fail(e);
        }
        if (S_ISLNK(looked.st_mode)) {
            /* whoever owns the link decides what it names */
            if (!trusted(looked.st_uid)) {
                say(why, "%s leads through %s, a link of uid %u, neither of this process's user (uid %u) nor of root",
                    shown, at, (unsigned)looked.st_uid, (unsigned)geteuid());
                close_keep_errno(cur);
                return fail(EACCES);
            }
            char target[PATH_MAX];
            ssize_t tn = readlinkat(cur, name, target, sizeof target);
            /* readlinkat cuts silently, so a result that fills the buffer counts as too long. The
               links are counted over the whole walk, which ends a loop of links: 40 are followed,
               the 41st gives ELOOP. */
            if (tn < 0 || (size_t)tn >= sizeof target || ++links > MAX_LINKS) {
                int e = tn < 0 ? errno : (size_t)tn >= sizeof target ? ENAMETOOLONG : ELOOP;
                say(why, "%s: cannot follow %s: %s", shown, at, strerror(e));
                close_keep_errno(cur);
                return fail(e);
            }
            target[tn] = '\0';
            /* the target, then what was left after the link */
            size_t left = strlen(rest), tl = (size_t)tn;
            if (tl + 1 + left + 1 > sizeof buf) {
                say(why, "%s: the name is too long", shown);
                close_keep_errno(cur);
                return fail(ENAMETOOLONG);
            }
            /* With "/a/b/c" and b a link to "x/y", rest is "c" and buf becomes "x/y/c". The tail
               must move before the target is copied, because rest lies in the same buffer and the
               copy could overwrite it. */
            memmove(buf + tl + 1, rest, left + 1);
            memcpy(buf, target, tl);
            buf[tl] = '/';
            rest = buf;
            /* A relative target counts from the folder that holds the link, which is still cur, so
               only the link's own name is taken off at. An absolute target starts again at /. */
            at[len] = '\0';
            if (target[0] == '/') {
                close(cur);
                at[0] = '\0';
                if ((cur = enter_root(why, shown)) < 0)
                    return -1;
            }
            continue;
        }
        if (!S_ISDIR(looked.st_mode)) {
            say(why, "%s: %s is no folder", shown, at);
            close_keep_errno(cur);
            return fail(ENOTDIR);
        }
        next = openat(cur, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        /* The name may have been given to something else between the look and the open. O_NOFOLLOW
           with O_DIRECTORY refuses a link put there, and comparing device and inode catches a
           different folder. EAGAIN tells the caller that another attempt may work. */
        if (next < 0 || fstat(next, &st) != 0 || !same_file(&st, &looked)) {
            int e = next < 0 ? errno : EAGAIN;
            say(why, "%s: cannot open %s: %s", shown, at, next < 0 ? strerror(e) : "it changed while it was opened");
            close_keep_errno(next);
            close_keep_errno(cur);
            return fail(e);
        }
        close(cur);
        cur = next;
        if (folder_ok(&st, at, shown, why) != 0) {
            close_keep_errno(cur);
            return -1;
        }
    }
    /* Only the last folder has to be private; those above it need to pass folder_ok alone. A mode
       of 0750 fails, since 0750 & 077 is 050. */
    if (flags & QV2X_DIR_PRIVATE) {
        struct stat st;
        if (fstat(cur, &st) != 0) {
            say(why, "%s: %s", shown, strerror(errno));
            close_keep_errno(cur);
            return -1;
        }
        if (st.st_uid != geteuid() || (st.st_mode & 077)) {
            say(why, "%s is not a private folder of this user (uid %u, mode %04o; wanted uid %u, mode 0700)", shown,
                (unsigned)st.st_uid, (unsigned)(st.st_mode & 07777), (unsigned)geteuid());
            close(cur);
            return fail(EACCES);
        }
    }
    return cur;
}

int qv2x_dir_open(const char *path, unsigned flags, struct qv2x_refusal *why)
{
    const char *shown = path ? path : "";
    int at = walk(path, flags, shown, why);
    if (at < 0)
        return -1;
    /* walk returns an O_PATH descriptor, so the folder is opened once more through it as "." to
       get one that can be listed and synced. The path is not resolved again, so it is the same
       folder. */
    int fd = openat(at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        say(why, "%s: cannot open: %s", shown, strerror(errno));
    close_keep_errno(at);
    return fd;
}

static int plain_name(const char *name)
{
    return name && *name && !strchr(name, '/') && strcmp(name, ".") != 0 && strcmp(name, "..") != 0 &&
           strlen(name) <= NAME_MAX;
}

/* The folder part of path into dir ("." or "/" when it has none) and the last name into name. */
static int split(const char *path, char *dir, size_t dir_size, char *name, size_t name_size,
                 struct qv2x_refusal *why)
{
    const char *shown = path ? path : "";
    const char *slash = path ? strrchr(path, '/') : NULL;
    const char *last = slash ? slash + 1 : path;
    if (!path || !plain_name(last)) {
        say(why, "%s names no file", shown);
        return fail(EINVAL);
    }
    /* "/a/b" gives "/a" and "b". The case "/b" is kept apart because its folder part would
       otherwise be empty, which walk refuses. */
    int n = !slash ? snprintf(dir, dir_size, ".")
            : slash == path ? snprintf(dir, dir_size, "/")
                            : snprintf(dir, dir_size, "%.*s", (int)(slash - path), path);
    if (n < 0 || (size_t)n >= dir_size || strlen(last) >= name_size) {
        say(why, "%s: the name is too long", shown);
        return fail(ENAMETOOLONG);
    }
    memcpy(name, last, strlen(last) + 1);
    return 0;
}

int qv2x_parent_open(const char *path, char *name, size_t name_size, struct qv2x_refusal *why)
{
    char dir[PATH_MAX];
    if (split(path, dir, sizeof dir, name, name_size, why) != 0)
        return -1;
    int at = walk(dir, 0, path, why);
    if (at < 0)
        return -1;
    int fd = openat(at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        say(why, "%s: cannot open its folder: %s", path, strerror(errno));
    close_keep_errno(at);
    return fd;
}

/* A regular file whose owner is this user (or root, when reading) and that neither group nor
 * others may write. */
static int file_ok(const struct stat *st, int reading, const char *shown, struct qv2x_refusal *why)
{
    if (!S_ISREG(st->st_mode)) {
        say(why, "%s is no regular file: refused", shown);
        return fail(EINVAL);
    }
    /* For a process of uid 1000, a root file of mode 0644 passes when reading and is refused when
       writing. */
    if (reading ? !trusted(st->st_uid) : st->st_uid != geteuid()) {
        say(why, "%s belongs to uid %u, not to this process's user (uid %u)%s: refused", shown,
            (unsigned)st->st_uid, (unsigned)geteuid(), reading ? " nor to root" : "");
        return fail(EACCES);
    }
    if (st->st_mode & (S_IWGRP | S_IWOTH)) {
        say(why, "%s may be written by group or others (mode %04o): refused", shown,
            (unsigned)(st->st_mode & 07777));
        return fail(EACCES);
    }
    return 0;
}

/* Opens name in dirfd, never through a link nor blocking on a FIFO, and checks what it opened. */
static int open_checked(int dirfd, const char *name, int flags, mode_t mode, int reading, const char *shown,
                        struct qv2x_refusal *why)
{
    struct stat looked, st;
    int there = fstatat(dirfd, name, &looked, AT_SYMLINK_NOFOLLOW) == 0;
    if (!there && (errno != ENOENT || !(flags & O_CREAT))) {
        int e = errno;
        say(why, "%s: cannot open: %s", shown, strerror(e));
        return fail(e);
    }
    if (there && S_ISLNK(looked.st_mode)) {
        say(why, "%s is a link: refused", shown);
        return fail(ELOOP);
    }
    /* a FIFO or device is refused before it is opened */
    if (there && file_ok(&looked, reading, shown, why) != 0)
        return -1;
    /* O_NONBLOCK covers a FIFO put at the name after the look, whose open could otherwise wait for
       the other end. O_NOCTTY keeps a terminal from becoming the controlling one. */
    int fd = openat(dirfd, name, flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, mode);
    if (fd < 0) {
        int e = errno;
        say(why, "%s: cannot open: %s", shown, e == ELOOP ? "it is a link" : strerror(e));
        return fail(e);
    }
    if (fstat(fd, &st) != 0 || (there && !same_file(&st, &looked))) {
        say(why, "%s changed while it was opened: refused", shown);
        close(fd);
        return fail(EAGAIN);
    }
    /* Checked again on the descriptor: a file that was missing at the look has had no check yet,
       and the owner or mode of one seen there may have changed since. */
    if (file_ok(&st, reading, shown, why) != 0) {
        close_keep_errno(fd);
        return -1;
    }
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
        say(why, "%s: %s", shown, strerror(errno));
        close_keep_errno(fd);
        return -1;
    }
    return fd;
}

int qv2x_file_open_at(int dirfd, const char *name, int flags, mode_t mode, const char *shown,
                      struct qv2x_refusal *why)
{
    if (!shown)
        shown = name ? name : "";
    if (!plain_name(name)) {
        say(why, "%s names no file", shown);
        return fail(EINVAL);
    }
    return open_checked(dirfd, name, flags, mode, 0, shown, why);
}

int qv2x_file_open_read(const char *path, unsigned flags, struct qv2x_refusal *why)
{
    char name[NAME_MAX + 1];
    char dir[PATH_MAX];
    char next[PATH_MAX];
    const char *at_path = path;
    for (int links = 0;; links++) {
        if (split(at_path, dir, sizeof dir, name, sizeof name, why) != 0)
            return -1;
        int at = walk(dir, 0, path, why);
        if (at < 0)
            return -1;
        struct stat looked;
        /* A look that fails is not reported here: open_checked looks again and gives the reason. */
        if ((flags & QV2X_READ_LINKS) && fstatat(at, name, &looked, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(looked.st_mode)) {
            /* whoever owns the link decides what it names; what it names is walked afresh */
            char target[PATH_MAX];
            ssize_t tn = trusted(looked.st_uid) ? readlinkat(at, name, target, sizeof target - 1) : -1;
            close_keep_errno(at);
            if (!trusted(looked.st_uid)) {
                say(why, "%s is a link of uid %u, neither of this process's user (uid %u) nor of root: refused", path,
                    (unsigned)looked.st_uid, (unsigned)geteuid());
                return fail(EACCES);
            }
            if (tn <= 0 || links >= MAX_LINKS) {
                int e = tn < 0 ? errno : ELOOP;
                say(why, "%s: cannot follow its link: %s", path, strerror(e));
                return fail(e);
            }
            target[tn] = '\0';
            /* In the folder "/etc/a" a link to "../b/key" gives "/etc/a/../b/key". The .. is left
               for walk, which asks the kernel for the real parent instead of cutting text. */
            int n = target[0] == '/' ? snprintf(next, sizeof next, "%s", target)
                                     : snprintf(next, sizeof next, "%s/%s", dir, target);
            if (n < 0 || (size_t)n >= sizeof next) {
                say(why, "%s: the name its link gives is too long", path);
                return fail(ENAMETOOLONG);
            }
            at_path = next;
            continue;
        }
        int fd = open_checked(at, name, O_RDONLY, 0, 1, path, why);
        close_keep_errno(at);
        return fd;
    }
}

/* write may take fewer bytes than asked, so p and len move on by what was taken, and EINTR repeats
   the same piece. With len 0 it returns 0 without touching data, which may then be NULL. */
static int write_all(int fd, const void *data, size_t len)
{
    const unsigned char *p = data;
    while (len > 0) {
        ssize_t n = write(fd, p, len);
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

/* The fresh names of qv2x_file_replace_at. */
#define FRESH_CHARS 8
/* The stem of 200 keeps the longest fresh name at 1 + 200 + 1 + 8 = 210 bytes, below NAME_MAX (255
   on Linux), even when name itself has 255. Making and recognising fresh names both read this
   table, so a changed pattern may no longer match files left under the former one. */
static const struct qv2x_fresh_names replace_names = {200, FRESH_CHARS, "abcdefghijklmnopqrstuvwxyz0123456789"};

int qv2x_is_fresh_name(const char *entry, const char *name, const struct qv2x_fresh_names *fresh)
{
    /* With replace_names, name "map" and entry ".map.k3x9q0ab", stem is 3, the second dot is
       expected at index 4 and the 8 characters start at index 5. The lock file ".map.lock" has
       only 4 characters there, so the removal spares it. */
    size_t stem = strnlen(name, fresh->stem);
    /* The order of the tests matters: once stem bytes match, entry has at least stem + 1
       characters, so entry[stem + 1] is at worst its closing NUL. */
    if (entry[0] != '.' || strncmp(entry + 1, name, stem) != 0 || entry[stem + 1] != '.')
        return 0;
    const char *rest = entry + stem + 2;
    if (strlen(rest) != fresh->chars)
        return 0;
    for (size_t i = 0; i < fresh->chars; i++)
        if (!strchr(fresh->alphabet, rest[i]))
            return 0;
    return 1;
}

/* Removes the regular files of this user at fresh names of name in the folder; the caller holds
 * the writers' lock of name exclusively, so no writer's fresh file is among them. */
static void remove_fresh_names(int dirfd, const char *name, const struct qv2x_fresh_names *fresh)
{
    /* a description of its own: the caller's descriptor keeps its place */
    int list = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    /* After fdopendir succeeds, closedir closes list too. A folder that cannot be listed is no
       error: nothing is removed and the writer goes on. */
    DIR *dir = list < 0 ? NULL : fdopendir(list);
    if (!dir) {
        close_keep_errno(list);
        return;
    }
    const struct dirent *e;
    while ((e = readdir(dir)) != NULL) {
        struct stat st;
        if (qv2x_is_fresh_name(e->d_name, name, fresh) && fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode) && st.st_uid == geteuid())
            unlinkat(dirfd, e->d_name, 0);
    }
    closedir(dir);
}

/* Nobody but this user may open it, so nobody else can hold its lock. */
static const char *not_own_lock(const struct stat *st)
{
    if (S_ISLNK(st->st_mode))
        return "is a link";
    if (!S_ISREG(st->st_mode))
        return "is no regular file";
    if (st->st_uid != geteuid())
        return "belongs to another user";
    /* Even read permission for others is too much: flock works on a descriptor opened read-only,
       so whoever can open the file can hold its lock. */
    if (st->st_mode & 077)
        return "is open to group or others";
    return NULL;
}

/* Call it only with a st that not_own_lock turned down, since that answer goes into the line and
   is NULL for an own lock. The result is negative without being a failure, so callers must tell it
   from -1. */
static int without_lock(const char *shown, const char *lock, const struct stat *st, struct qv2x_refusal *why)
{
    say(why,
        "%s: its writers' lock file %s %s (uid %u, mode %04o; this process's user is uid %u): the file is "
        "replaced without waiting on a lock, and what cut-off writers left beside it stays",
        shown, lock, not_own_lock(st), (unsigned)st->st_uid, (unsigned)(st->st_mode & 07777), (unsigned)geteuid());
    return QV2X_HOLD_NONE;
}

/* Opens the lock file, made when missing; what is there is taken only when it is this user's own
 * lock, looked at before it is opened (no link followed, no FIFO or device opened). */
static int open_own_lock(int dirfd, const char *lock, const char *shown, struct qv2x_refusal *why)
{
    for (int tries = 0; tries < 8; tries++) {
        /* O_EXCL separates two cases: success means that this call made the file, EEXIST that
           something was there already, even a dangling link, which must be looked at before use. */
        int fd = openat(dirfd, lock, O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
        if (fd >= 0) {
            /* the umask may have taken more: its owner opens it again later */
            if (fchmod(fd, 0600) == 0)
                return fd;
            int e = errno;
            close(fd);
            say(why, "%s: its writers' lock file %s cannot be made: %s", shown, lock, strerror(e));
            return fail(e);
        }
        int e = errno;
        struct stat looked, st;
        /* looked is filled only after EEXIST. If the look fails, its errno takes over, so a name
           removed in between becomes ENOENT and is tried again. */
        if (e == EEXIST && fstatat(dirfd, lock, &looked, AT_SYMLINK_NOFOLLOW) != 0)
            e = errno;
        if (e == ENOENT)
            continue; /* removed meanwhile */
        if (e != EEXIST) {
            say(why, "%s: its writers' lock file %s cannot be made: %s", shown, lock, strerror(e));
            return fail(e);
        }
        if (not_own_lock(&looked))
            return without_lock(shown, lock, &looked, why);
        fd = openat(dirfd, lock, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) {
            e = errno;
            /* ELOOP is O_NOFOLLOW meeting a link put there after the look; if it is still there,
               the next round answers QV2X_HOLD_NONE. */
            if (e == ENOENT || e == ELOOP)
                continue;
            say(why, "%s: its writers' lock file %s cannot be opened: %s", shown, lock, strerror(e));
            return fail(e);
        }
        if (fstat(fd, &st) == 0 && same_file(&st, &looked) && !not_own_lock(&st))
            return fd;
        close(fd); /* exchanged meanwhile: looked at again */
    }
    say(why, "%s: its writers' lock file %s changed while it was opened, again and again", shown, lock);
    return fail(EAGAIN);
}

/* Whether the lock file's name still holds the file locked on fd. */
static int still_named(int dirfd, const char *lock, int fd)
{
    /* flock locks the open file, not its name. If the name is removed and made again, two writers
       could each lock a different file and not notice one another. */
    struct stat named, held;
    return fstatat(dirfd, lock, &named, AT_SYMLINK_NOFOLLOW) == 0 && fstat(fd, &held) == 0 &&
           same_file(&named, &held);
}

int qv2x_hold_writers(int dirfd, const char *name, const struct qv2x_fresh_names *fresh, const char *shown,
                      struct qv2x_refusal *why)
{
    if (why)
        why->line[0] = '\0';
    if (!shown)
        shown = name ? name : "";
    char lock[NAME_MAX + 1];
    if (!plain_name(name) || !fresh) {
        say(why, "%s names no file", shown);
        return fail(EINVAL);
    }
    /* The stem is the one used in the fresh names. Two long names alike in those first bytes have
       the same fresh names, so they must share the lock as well, or cleaning up for one could
       remove the live file of the other. */
    int n = snprintf(lock, sizeof lock, ".%.*s.lock", (int)strnlen(name, fresh->stem), name);
    if (n < 0 || (size_t)n >= sizeof lock) {
        say(why, "%s: the name is too long for its writers' lock file", shown);
        return fail(ENAMETOOLONG);
    }
    for (int tries = 0; tries < 8; tries++) {
        int fd = open_own_lock(dirfd, lock, shown, why);
        if (fd < 0)
            return fd;
        /* a lock file removed or exchanged meanwhile locks nobody out: it is taken again */
        if (flock(fd, LOCK_EX | LOCK_NB) == 0 && still_named(dirfd, lock, fd))
            remove_fresh_names(dirfd, name, fresh);
        int rc;
        /* On the same descriptor this turns an exclusive lock into a shared one, or takes the
           shared one after the exclusive try failed. It waits only while someone else holds the
           file exclusively. Writers with shared locks go side by side, and the last rename decides
           the content. */
        while ((rc = flock(fd, LOCK_SH)) != 0 && errno == EINTR) {
        }
        if (rc != 0) {
            int e = errno;
            close(fd);
            say(why, "%s: its writers' lock file %s cannot be locked: %s", shown, lock, strerror(e));
            return fail(e);
        }
        /* The name is compared again because it may have changed while the shared lock was waited
           for; a lock on a file no longer named is given up and the round repeated. */
        if (still_named(dirfd, lock, fd))
            return fd;
        close(fd);
    }
    say(why, "%s: its writers' lock file %s changed while it was locked, again and again", shown, lock);
    return fail(EAGAIN);
}

/* Expects a plain name already checked and, where there is one, the writers' lock held by the
   caller. Until the rename, name keeps its old content, so a reader opens the old file or the new
   one, not a half-written one. */
static int replace_in(int dirfd, const char *name, const void *data, size_t len, mode_t mode, const char *shown,
                      struct qv2x_refusal *why)
{
    /* a fresh name each time: nothing planted or left over at a fixed name is followed or in
     * the way */
    char tmp[NAME_MAX + 1];
    int fd = -1;
    const size_t letters = strlen(replace_names.alphabet);
    for (int tries = 0; fd < 0 && tries < 100; tries++) {
        unsigned char r[FRESH_CHARS];
        if (getrandom(r, sizeof r, 0) != (ssize_t)sizeof r) {
            int e = errno;
            say(why, "%s: no random name: %s", shown, strerror(e));
            return fail(e);
        }
        char suffix[FRESH_CHARS + 1];
        /* The alphabet has 36 characters, so a byte of 200 picks index 200 % 36 = 20, the letter
           u. The names need not be perfectly even: O_EXCL catches a name already taken, and the
           loop draws another. */
        for (size_t i = 0; i < FRESH_CHARS; i++)
            suffix[i] = replace_names.alphabet[r[i] % letters];
        suffix[FRESH_CHARS] = '\0';
        int n = snprintf(tmp, sizeof tmp, ".%.*s.%s", (int)replace_names.stem, name, suffix);
        if (n < 0 || (size_t)n >= sizeof tmp)
            return fail(ENAMETOOLONG);
        fd = openat(dirfd, tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST) {
            int e = errno;
            say(why, "%s: cannot make a file beside it: %s", shown, strerror(e));
            return fail(e);
        }
    }
    if (fd < 0) {
        say(why, "%s: no free name beside it", shown);
        return fail(EEXIST);
    }
    /* The data is synced before the rename; otherwise a power cut could leave name pointing at a
       file whose content had not reached the disk. */
    int bad = write_all(fd, data, len) != 0 || fsync(fd) != 0;
    int e = errno;
    /* Some file systems report a write error only at close, so that counts as a failure too; an
       earlier error keeps its place in e. */
    if (close(fd) != 0 && !bad) {
        bad = 1;
        e = errno;
    }
    if (!bad && renameat(dirfd, tmp, dirfd, name) != 0) {
        bad = 1;
        e = errno;
    }
    if (bad) {
        /* The fresh file still lies at tmp, because the rename did not run or failed, and name has
           kept what it had. */
        unlinkat(dirfd, tmp, 0);
        say(why, "%s: cannot be written: %s", shown, strerror(e));
        return fail(e);
    }
    /* the rename itself reaches the disk with the folder: until then a power cut may undo it */
    if (fsync(dirfd) != 0) {
        e = errno;
        say(why, "%s: its folder cannot be synced, the new content may not survive a power cut: %s", shown,
            strerror(e));
        return fail(e);
    }
    return 0;
}

int qv2x_file_replace_at(int dirfd, const char *name, const void *data, size_t len, mode_t mode,
                         const char *shown, struct qv2x_refusal *why)
{
    if (!shown)
        shown = name ? name : "";
    /* NULL data is accepted with len 0 and gives an empty file. */
    if (!plain_name(name) || (len && !data)) {
        say(why, "%s names no file", shown);
        return fail(EINVAL);
    }
    int lock = qv2x_hold_writers(dirfd, name, &replace_names, shown, why);
    /* Compared with -1 and not tested for < 0, because QV2X_HOLD_NONE is negative too and the
       replacement then goes on without a lock. */
    if (lock == -1)
        return -1;
    /* without the lock, why keeps its line for a replacement that succeeds */
    int rc = replace_in(dirfd, name, data, len, mode, shown, why);
    /* Let go only after replace_in has renamed or removed its fresh file. Any earlier, another
       writer could take the lock exclusively and remove that file before its rename. */
    if (lock >= 0)
        close_keep_errno(lock);
    return rc;
}
