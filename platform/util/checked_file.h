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

/* Replaces the file name in the checked folder dirfd with len bytes of data: they are written
 * under a fresh unique name in that folder (made with O_CREAT|O_EXCL, mode), synced, renamed over
 * name and the folder synced. A crash leaves the old or the new content; whatever else lies at
 * any name in the folder is neither followed nor in the way. What a writer cut off before its
 * rename left at such fresh names of name goes first, when no other writer holds the folder (each
 * holds a lock on it while its fresh file lives). shown names it in why. 0, or -1 when any write,
 * sync or rename failed (after a failed sync of the folder the new content is in place, but a
 * power cut may still undo it). */
int qv2x_file_replace_at(int dirfd, const char *name, const void *data, size_t len, mode_t mode,
                         const char *shown, struct qv2x_refusal *why);

#ifdef __cplusplus
}
#endif

#endif
