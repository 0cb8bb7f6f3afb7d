/* Opening and making the files and folders the station writes, where they were checked.
 *
 * Whoever may change a folder on the way to a file may put anything at its name: a link to
 * another file, a FIFO that blocks the reader, a file of their own that the station then fills.
 * So a path is walked from / one name at a time (a relative one from the working directory):
 * - a link is followed only when it belongs to the process's effective user or to root;
 * - every folder on the way belongs to the effective user or to root, and neither group nor
 *   others may write it, unless root owns it and it has the sticky bit (the shared /tmp);
 * and the file itself is opened in the folder's descriptor, never through a link, and checked
 * on its descriptor: a regular file of this user (or of root, for one only read) that neither
 * group nor others may write.
 *
 * Every refusal fills a one-line reason naming the path and what was found. */
#ifndef QV2X_CHECKED_FILE_H
#define QV2X_CHECKED_FILE_H

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct qv2x_refusal {
    char line[384];
};

/* Writes the line into why (nothing when why is NULL). */
void qv2x_refusal_set(struct qv2x_refusal *why, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* Missing folders are made (mode 0700), each with mkdirat in its checked parent. */
#define QV2X_DIR_MAKE 1u
/* The folder itself belongs to this user and is closed to group and others (mode & 077 == 0). */
#define QV2X_DIR_PRIVATE 2u

/* Opens the folder path, checked as above (flags: QV2X_DIR_*). An O_RDONLY|O_DIRECTORY
 * descriptor, or -1 with errno and why set. */
int qv2x_dir_open(const char *path, unsigned flags, struct qv2x_refusal *why);

/* Opens the checked folder that holds path and copies the last name of path into name.
 * A path ending in "/" or naming "." or ".." has no such name (EINVAL). */
int qv2x_parent_open(const char *path, char *name, size_t name_size, struct qv2x_refusal *why);

/* Opens the file name (one name, no "/") in the checked folder dirfd for writing. flags are
 * open flags (O_WRONLY or O_RDWR, with O_CREAT, O_APPEND, O_EXCL as wanted); O_NOFOLLOW and
 * O_CLOEXEC are added, and a file made gets mode. An existing file must be a regular file of this
 * user that neither group nor others may write. shown names it in why. The descriptor or -1. */
int qv2x_file_open_at(int dirfd, const char *name, int flags, mode_t mode, const char *shown,
                      struct qv2x_refusal *why);

/* A link at the name of a file read, of this user or of root, is followed, and what it names is
 * checked the same way. Without it a link at the name is refused. */
#define QV2X_READ_LINKS 1u

/* Opens path for reading: its folders checked, the file opened without following a link (but
 * see QV2X_READ_LINKS) and without blocking (a FIFO is refused, not waited on), and refused unless
 * it is a regular file of this user or root that neither group nor others may write. The
 * descriptor (blocking) or -1; errno ENOENT when nothing is there. */
int qv2x_file_open_read(const char *path, unsigned flags, struct qv2x_refusal *why);

/* The fresh names a writer of the file name makes beside it, to rename into place: ".", the
 * first stem bytes of name, ".", then chars characters of alphabet. */
struct qv2x_fresh_names {
    size_t stem;
    size_t chars;
    const char *alphabet;
};

/* 1 when entry is a fresh name of name in that pattern, else 0. */
int qv2x_is_fresh_name(const char *entry, const char *name, const struct qv2x_fresh_names *fresh);

/* A writer cut off before its rename leaves its fresh file behind: a copy of what it was to
 * replace. So each writer of name holds the lock of its lock file, "." and the stem of name then
 * ".lock", in the checked folder dirfd, shared while its fresh file lives; one that takes it
 * exclusively without waiting is the only writer of name at that moment, and first removes the
 * regular files of this user at fresh names of name. The lock file is this user's own, made 0600
 * when missing and never opened through a link, and group and others may not open it: no other
 * user can take its lock, so none keeps a writer waiting or from that removal (a lock on the
 * folder itself counts for nothing here).
 * The lock's descriptor, held shared (closing it lets go). QV2X_HOLD_NONE when what is at the lock
 * file's name cannot be this user's own lock (another user's file, as in a folder all may write
 * such as /tmp, a link, or a file open to group or others): the writer goes on without waiting
 * and removes nothing, and why says so in a line to log. -1 with errno and why when the lock file
 * cannot be made, opened or locked. */
#define QV2X_HOLD_NONE (-2)
int qv2x_hold_writers(int dirfd, const char *name, const struct qv2x_fresh_names *fresh, const char *shown,
                      struct qv2x_refusal *why);

/* Replaces the file name in the checked folder dirfd with len bytes of data: they are written
 * under a fresh unique name in that folder (made with O_CREAT|O_EXCL, mode), synced, renamed over
 * name and the folder synced. A crash leaves the old or the new content; whatever else lies at
 * any name in the folder is neither followed nor in the way. The writer holds the writers' lock
 * of name (qv2x_hold_writers) while its fresh file lives, and what writers cut off before their
 * rename left at fresh names of name goes first when no other writer of this user holds it.
 * shown names it in why. 0, or -1 when the lock file or any write, sync or rename failed (after a
 * failed sync of the folder the new content is in place, but a power cut may still undo it). A
 * replacement done without the lock (QV2X_HOLD_NONE) answers 0 with a line in why that says why,
 * for the caller to log; why is empty after any other success. */
int qv2x_file_replace_at(int dirfd, const char *name, const void *data, size_t len, mode_t mode,
                         const char *shown, struct qv2x_refusal *why);

#ifdef __cplusplus
}
#endif

#endif
