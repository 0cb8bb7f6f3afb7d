/* Publish/subscribe over Unix seqpacket sockets. The publisher takes in the subscribers that
 * connected whenever it sends. Each subscriber has a reader thread that connects (again and again
 * until a publisher is there), keeps the messages it subscribed to and raises an eventfd while
 * they wait. The reader only ever blocks in poll() with the stop descriptor in the set, so that
 * closing a subscriber cannot wait on a connection in the middle of a message.
 *
 * A publisher's run folder and every folder on the way to it are its user's or root's, and group
 * or others may write one only when root owns it with the sticky bit (as /tmp), and no link of
 * another user leads there: nobody else renames or removes what the publisher put there. A socket file under a publisher's name is always a listening one: the publisher
 * binds and listens under a private name, then links the file into place within the folder it
 * checked, which refuses a name already taken; only a stale socket file of its own user is set
 * aside for it, never through a link. It removes the name at close only while the name is still
 * its own file. A subscriber connects only to a socket file of its own user, never through a
 * link. */
#define _GNU_SOURCE /* accept4 */
#include "pubsub.h"

#include "checked_file.h"
#include "qv2x_log.h"
#include "qv2x_util.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#define QUEUE_LEN 128 /* messages waiting for the caller; a full queue gives up its oldest */
#define MAX_TOPICS 16
#define REDIAL_MS 100 /* while no publisher is there */
#define PRIVATE_NAME_LEN 9 /* ".<8 hex digits>": where a publisher binds first */

struct topic {
    uint8_t len;
    uint8_t bytes[4];
};

struct msg {
    uint16_t len;
    uint8_t data[PUBSUB_MAX_MSG];
};

struct pubsub {
    int publisher;
    struct sockaddr_un addr;
    pthread_mutex_t lock; /* publisher: its subscribers; subscriber: topics and queue */
    /* publisher */
    int listen_fd;
    int dir_fd; /* the run folder as checked; names are made and removed within it */
    const char *name; /* the address's name in it (within addr) */
    dev_t dev; /* its socket file, removed at close only while the name still holds it */
    ino_t ino;
    int *subs;
    size_t nsubs, cap;
    /* subscriber */
    pthread_t reader;
    int stop_fd;  /* eventfd: pubsub_close ends the reader */
    int ready_fd; /* eventfd: readable while messages wait */
    struct topic topics[MAX_TOPICS];
    size_t ntopics;
    struct msg queue[QUEUE_LEN];
    size_t head, count;
};

/* Both ends take the same run folders: one where the address or a publisher's private name does
 * not fit a socket address is refused with ENAMETOOLONG, so that no subscriber waits for a
 * publisher that could never start. */
static int make_addr(struct sockaddr_un *sa, const char *run_dir, const char *addr)
{
    if (!run_dir || !addr || strncmp(addr, "ipc:", 4) != 0 || !addr[4] || strchr(addr + 4, '/')) {
        errno = EINVAL;
        return -1;
    }
    size_t name = strlen(addr + 4) > PRIVATE_NAME_LEN ? strlen(addr + 4) : PRIVATE_NAME_LEN;
    /* besides the name: the '/' and the terminating NUL */
    size_t room = name < sizeof sa->sun_path - 2 ? sizeof sa->sun_path - 2 - name : 0;
    memset(sa, 0, sizeof *sa);
    sa->sun_family = AF_UNIX;
    if (strlen(run_dir) > room || qv2x_unix_path(sa->sun_path, sizeof sa->sun_path, run_dir, addr + 4) != 0) {
        qv2x_logmsg(PUBSUB_LOG_MODULE, 3, "pubsub: run folder %s is too long for %s: at most %zu characters\n",
                    run_dir, addr, room);
        errno = ENAMETOOLONG;
        return -1;
    }
    return 0;
}

/* ---- publisher ---- */

/* The run folder, walked from / as the station's other folders are (checked_file.h): refused when
 * another user may change it or a folder on its way, or when another user's link leads there. */
static int open_run_dir(const char *run_dir)
{
    struct qv2x_refusal why;
    int fd = qv2x_dir_open(run_dir, 0, &why);
    if (fd < 0) {
        int e = errno;
        qv2x_logmsg(PUBSUB_LOG_MODULE, 3, "pubsub: run folder refused: %s\n", why.line);
        errno = e;
    }
    return fd;
}

/* Listens at the address's name in the run folder (qv2x_unix_socket_place): bound under a private
 * name and listening before the file is linked into place; only a stale socket file of our own
 * user is taken over. */
static int listen_at(struct pubsub *ps, const char *run_dir)
{
    struct qv2x_refusal why;
    struct stat st;
    int fd = qv2x_unix_socket_place(ps->dir_fd, run_dir, ps->name, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, &st, &why);
    if (fd < 0) {
        int e = errno;
        qv2x_logmsg(PUBSUB_LOG_MODULE, 3, "pubsub: %s\n", why.line);
        errno = e;
        return -1;
    }
    ps->dev = st.st_dev;
    ps->ino = st.st_ino;
    return fd;
}

int create_publisher(void **pub, const char *run_dir, const char *addr)
{
    if (!pub)
        return -1;
    *pub = NULL;
    struct pubsub *ps = calloc(1, sizeof *ps);
    if (!ps)
        return -1;
    ps->dir_fd = -1;
    int ok = make_addr(&ps->addr, run_dir, addr) == 0 && (ps->dir_fd = open_run_dir(run_dir)) >= 0;
    if (ok) {
        ps->name = strrchr(ps->addr.sun_path, '/') + 1;
        ok = (ps->listen_fd = listen_at(ps, run_dir)) >= 0;
    }
    if (!ok) {
        int e = errno;
        if (ps->dir_fd >= 0)
            close(ps->dir_fd);
        free(ps);
        errno = e;
        return -1;
    }
    ps->publisher = 1;
    pthread_mutex_init(&ps->lock, NULL);
    *pub = ps;
    return 0;
}

/* Takes in the subscribers that connected since the last message; those of another uid are
 * turned away. */
static void accept_subscribers(struct pubsub *ps)
{
    int fd;
    while ((fd = accept4(ps->listen_fd, NULL, NULL, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0) {
        if (qv2x_sock_peer_is_self(fd) != 0) {
            close(fd);
            continue;
        }
        if (ps->nsubs == ps->cap) {
            size_t cap = ps->cap ? 2 * ps->cap : 4;
            int *subs = realloc(ps->subs, cap * sizeof *subs);
            if (!subs) {
                close(fd);
                continue;
            }
            ps->subs = subs;
            ps->cap = cap;
        }
        ps->subs[ps->nsubs++] = fd;
    }
}

int pubsub_send(void *pub, const void *buf, int len)
{
    struct pubsub *ps = pub;
    if (!ps || !ps->publisher || !buf || len <= 0 || len > PUBSUB_MAX_MSG)
        return -1;
    pthread_mutex_lock(&ps->lock);
    accept_subscribers(ps);
    for (size_t i = 0; i < ps->nsubs;) {
        /* a subscriber whose queue is full misses this one; one that is gone is dropped */
        if (send(ps->subs[i], buf, (size_t)len, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno != EAGAIN &&
            errno != EWOULDBLOCK && errno != ENOBUFS && errno != EINTR) {
            close(ps->subs[i]);
            ps->subs[i] = ps->subs[--ps->nsubs];
            continue;
        }
        i++;
    }
    pthread_mutex_unlock(&ps->lock);
    return 0;
}

/* ---- subscriber ---- */

static int dial(const struct sockaddr_un *sa)
{
    /* a link, or another user's file, may lead to a socket that is not the publisher's */
    struct stat st;
    if (lstat(sa->sun_path, &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != geteuid())
        return -1;
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd >= 0 && (connect(fd, (const struct sockaddr *)sa, sizeof *sa) != 0 || qv2x_sock_peer_is_self(fd) != 0)) {
        close(fd);
        fd = -1;
    }
    return fd;
}

static int subscribed(const struct pubsub *ps, const uint8_t *m, size_t len)
{
    for (size_t i = 0; i < ps->ntopics; i++)
        if (len >= ps->topics[i].len && memcmp(m, ps->topics[i].bytes, ps->topics[i].len) == 0)
            return 1;
    return 0;
}

static void deliver(struct pubsub *ps, const uint8_t *m, size_t len)
{
    pthread_mutex_lock(&ps->lock);
    if (subscribed(ps, m, len)) {
        if (ps->count == QUEUE_LEN) {
            ps->head = (ps->head + 1) % QUEUE_LEN;
            ps->count--;
        }
        struct msg *q = &ps->queue[(ps->head + ps->count) % QUEUE_LEN];
        memcpy(q->data, m, len);
        q->len = (uint16_t)len;
        if (ps->count++ == 0)
            eventfd_write(ps->ready_fd, 1);
    }
    pthread_mutex_unlock(&ps->lock);
}

/* Reads one message: 0, or -1 when the publisher has gone. */
static int take(struct pubsub *ps, int conn)
{
    uint8_t m[PUBSUB_MAX_MSG + 1];
    ssize_t n = recv(conn, m, sizeof m, MSG_DONTWAIT);
    if (n < 0)
        return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -1;
    if (n == 0)
        return -1; /* end of the connection: publishers send no empty messages */
    if (n <= PUBSUB_MAX_MSG) /* a longer one is no message of ours */
        deliver(ps, m, (size_t)n);
    return 0;
}

static void *reader_main(void *arg)
{
    struct pubsub *ps = arg;
    int conn = -1;
    for (;;) {
        if (conn < 0)
            conn = dial(&ps->addr);
        struct pollfd p[2] = {{ps->stop_fd, POLLIN, 0}, {conn, POLLIN, 0}};
        if (poll(p, 2, conn < 0 ? REDIAL_MS : -1) < 0)
            continue;
        if (p[0].revents)
            break;
        if (p[1].revents && take(ps, conn) != 0) {
            close(conn);
            conn = -1;
        }
    }
    if (conn >= 0)
        close(conn);
    return NULL;
}

int create_subscriber(void **sub, const char *run_dir, const char *addr)
{
    if (!sub)
        return -1;
    *sub = NULL;
    struct pubsub *ps = calloc(1, sizeof *ps);
    if (!ps || make_addr(&ps->addr, run_dir, addr) != 0) {
        int e = errno;
        free(ps);
        errno = e;
        return -1;
    }
    ps->stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ps->ready_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    pthread_mutex_init(&ps->lock, NULL);
    int rc = -1;
    if (ps->stop_fd >= 0 && ps->ready_fd >= 0) {
        /* the reader takes no signals: they stay with the caller's threads */
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);
        rc = pthread_create(&ps->reader, NULL, reader_main, ps);
        pthread_sigmask(SIG_SETMASK, &old, NULL);
    }
    if (rc != 0) {
        if (ps->stop_fd >= 0)
            close(ps->stop_fd);
        if (ps->ready_fd >= 0)
            close(ps->ready_fd);
        pthread_mutex_destroy(&ps->lock);
        free(ps);
        return -1;
    }
    *sub = ps;
    return 0;
}

int pubsub_getopt(void *sub, int level, int opt, int *val, int *len)
{
    struct pubsub *ps = sub;
    if (!ps || ps->publisher || level != 0 || opt != PUBSUB_OPT_SOCKET || !val || !len || *len < (int)sizeof(int))
        return -1;
    *val = ps->ready_fd;
    *len = sizeof(int);
    return 0;
}

int pubsub_setopt(void *sub, int level, const void *opt, int len)
{
    struct pubsub *ps = sub;
    struct pubsub_topic_opt t;
    if (!ps || ps->publisher || level != 0 || !opt || len != (int)sizeof t)
        return -1;
    memcpy(&t, opt, sizeof t);
    if (t.len < 1 || t.len > sizeof t.value)
        return -1;
    struct topic want = {t.len, {0}};
    memcpy(want.bytes, &t.value, t.len);
    int rc = 0;
    pthread_mutex_lock(&ps->lock);
    int known = 0;
    for (size_t i = 0; i < ps->ntopics; i++)
        known |= ps->topics[i].len == want.len && memcmp(ps->topics[i].bytes, want.bytes, want.len) == 0;
    if (!known) {
        if (ps->ntopics < MAX_TOPICS)
            ps->topics[ps->ntopics++] = want;
        else
            rc = -1;
    }
    pthread_mutex_unlock(&ps->lock);
    return rc;
}

int pubsub_recv(void *sub, void *buf, int *len, int flags)
{
    (void)flags;
    struct pubsub *ps = sub;
    if (!ps || ps->publisher || !buf || !len || *len <= 0)
        return -1;
    int n = 0;
    pthread_mutex_lock(&ps->lock);
    if (ps->count > 0) {
        const struct msg *m = &ps->queue[ps->head];
        n = m->len < *len ? m->len : *len;
        memcpy(buf, m->data, (size_t)n);
        *len = n;
        ps->head = (ps->head + 1) % QUEUE_LEN;
        if (--ps->count == 0) {
            eventfd_t drained;
            eventfd_read(ps->ready_fd, &drained);
        }
    }
    pthread_mutex_unlock(&ps->lock);
    return n;
}

void pubsub_close(void *handle)
{
    struct pubsub *ps = handle;
    if (!ps)
        return;
    if (ps->publisher) {
        for (size_t i = 0; i < ps->nsubs; i++)
            close(ps->subs[i]);
        free(ps->subs);
        /* while we still listen no publisher of ours takes the name over, so the check holds */
        qv2x_unix_socket_unplace(ps->dir_fd, ps->name, ps->dev, ps->ino);
        close(ps->listen_fd);
        close(ps->dir_fd);
    } else {
        eventfd_write(ps->stop_fd, 1);
        pthread_join(ps->reader, NULL);
        close(ps->stop_fd);
        close(ps->ready_fd);
    }
    pthread_mutex_destroy(&ps->lock);
    free(ps);
}
