/* Preloaded into a demo script under test (LD_PRELOAD): the first process that creates a file
 * whose path ends in $SLOW_CREATE_NAME waits 3 s before it does, as a background job of a busy
 * machine may be late to open its log. Later creations of that file do not wait (a mark beside it,
 * <file>.slow, says one did). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static void wait_first(const char *path, int flags)
{
    const char *name = getenv("SLOW_CREATE_NAME");
    if (!name || !*name || !(flags & O_CREAT))
        return;
    size_t n = strlen(path), m = strlen(name);
    if (n < m || strcmp(path + n - m, name) != 0)
        return;
    char mark[4096];
    if (snprintf(mark, sizeof mark, "%s.slow", path) >= (int)sizeof mark)
        return;
    int (*real_open)(const char *, int, ...) = (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, "open");
    int fd = real_open(mark, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    close(fd);
    sleep(3);
}

static mode_t mode_of(int flags, va_list ap)
{
    // O_TMPFILE holds O_DIRECTORY's bit: a mode is passed only when all of it is set
    return ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) ? (mode_t)va_arg(ap, int) : 0;
}

#define OPEN(name)                                                                                            \
    int name(const char *path, int flags, ...)                                                                \
    {                                                                                                         \
        va_list ap;                                                                                           \
        va_start(ap, flags);                                                                                  \
        mode_t mode = mode_of(flags, ap);                                                                     \
        va_end(ap);                                                                                           \
        wait_first(path, flags);                                                                              \
        int (*real)(const char *, int, ...) = (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, #name);       \
        return real(path, flags, mode);                                                                       \
    }
#define OPENAT(name)                                                                                          \
    int name(int dir, const char *path, int flags, ...)                                                       \
    {                                                                                                         \
        va_list ap;                                                                                           \
        va_start(ap, flags);                                                                                  \
        mode_t mode = mode_of(flags, ap);                                                                     \
        va_end(ap);                                                                                           \
        wait_first(path, flags);                                                                              \
        int (*real)(int, const char *, int, ...) = (int (*)(int, const char *, int, ...))dlsym(RTLD_NEXT, #name); \
        return real(dir, path, flags, mode);                                                                  \
    }

OPEN(open)
OPEN(open64)
OPENAT(openat)
OPENAT(openat64)
