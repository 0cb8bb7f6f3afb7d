/*
 * Plays the server side of a Unix SOCK_SEQPACKET socket for tests: one thread accepts clients,
 * answers their registrations with results the test has chosen, and records registrations and sent
 * frames for reading back. A client opens an event connection, receives a token and presents it on
 * a control connection, which joins the two into a session. The thread and the public functions
 * share one struct under its mutex. Stopping wakes the thread through a pipe and joins it before
 * anything is freed.
 */
#define _GNU_SOURCE /* accept4 */
#include "fake_dsmpd.h"

#include "qv2x_util.h"

#include <errno.h>
#include <stdarg.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#define MAX_CONNS 16
#define MAX_FRAMES 256
#define MAX_REGS 64
#define MAX_TX_VERDICTS 16

/* One slot of the connection table; it is free while fd is -1. */
struct conn {
    int fd;
    int is_event; /* 1 event, 0 control, -1 not yet said */
    /* On an event connection the token issued to it, on a control connection the one it presented,
       even if that matched nothing. */
    uint32_t token;
};

struct fake_dsmpd {
    pthread_mutex_t mu;
    pthread_t thread;
    int listen_fd;
    /* A byte written here gets the thread out of poll: 'q' ends it, another byte just makes it
       look at the connections again. */
    int wake[2];
    int verbose;
    /* Same size as sun_path, so the whole array can be copied in one go. */
    char path[sizeof(((struct sockaddr_un *)0)->sun_path)];
    dev_t dev; /* its socket file, removed at the end only while the name still holds it */
    ino_t ino;
    struct conn conns[MAX_CONNS];
    uint32_t next_token;
    struct tx_verdict {
        uint32_t aid;
        int32_t result;
    } verdicts[MAX_TX_VERDICTS];
    int nverdicts;
    int32_t rx_result;
    struct qv2x_cn_nw_tx_reg tx_regs[MAX_REGS];
    int ntx;
    uint32_t rx_regs[MAX_REGS];
    int nrx;
    /* Room for MAX_FRAMES entries, allocated at the start and never moved. */
    struct fake_dsmpd_frame *frames;
    int nframes;
    struct fake_dsmpd_frame unrecorded; /* a frame beyond the recorded ones, for the callback */
    unsigned char msg[QV2X_NW_MAX_MSG + 16]; /* the client message being handled */
    int mac_changes;
    fake_dsmpd_frame_fn on_frame;
    void *on_frame_user;
};

static void say(struct fake_dsmpd *f, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static void say(struct fake_dsmpd *f, const char *fmt, ...)
{
    if (!f->verbose)
        return;
    va_list ap;
    va_start(ap, fmt);
    fputs("fake_dsmpd: ", stderr);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
}

/* Sends a header and one 32-bit word, both in host byte order, as a single packet. MSG_NOSIGNAL
   turns a client that has gone into an error return instead of a SIGPIPE. */
static int send_word(int fd, uint16_t type, int32_t word)
{
    unsigned char buf[sizeof(struct qv2x_nw_msg_hdr) + 4];
    struct qv2x_nw_msg_hdr h = {type, 0, 4};
    memcpy(buf, &h, sizeof h);
    memcpy(buf + sizeof h, &word, 4);
    return send(fd, buf, sizeof buf, MSG_NOSIGNAL) == (ssize_t)sizeof buf ? 0 : -1;
}

/* Needs the mutex held. Issued tokens start at 1, so token 0, used when a control hello carries
   none, finds nothing. */
static struct conn *event_conn_of(struct fake_dsmpd *f, uint32_t token)
{
    for (int i = 0; i < MAX_CONNS; i++)
        if (f->conns[i].fd >= 0 && f->conns[i].is_event == 1 && f->conns[i].token == token)
            return &f->conns[i];
    return NULL;
}

static int32_t tx_verdict(struct fake_dsmpd *f, uint32_t aid)
{
    /* Searched from the newest entry back, so a later setting wins, and QV2X_NW_AID_NONE matches
       any AID: after {5, -1} and then {NONE, 0}, AID 5 gets 0. Without a match the result is 0. */
    for (int i = f->nverdicts - 1; i >= 0; i--)
        if (f->verdicts[i].aid == aid || f->verdicts[i].aid == QV2X_NW_AID_NONE)
            return f->verdicts[i].result;
    return 0;
}

static void drop_conn(struct conn *c)
{
    /* Frees the slot. The thread may still hold the old descriptor in its poll list, which is why
       serve compares the numbers before using one. */
    close(c->fd);
    c->fd = -1;
    c->is_event = -1;
}

/* Handles one message of a client; called with the mutex held. */
static void handle(struct fake_dsmpd *f, struct conn *c)
{
    /* the fake's own: two fakes in one process take messages at the same time */
    unsigned char *buf = f->msg;
    /* Must not block, as the mutex is held and the other functions would wait with it. Each
       receive takes one whole message. */
    ssize_t n = recv(c->fd, buf, sizeof f->msg, MSG_DONTWAIT);
    if (n <= 0) {
        /* 0 means the client has closed; an error other than "nothing there" or "interrupted" ends
           the connection too. */
        if (n == 0 || (errno != EAGAIN && errno != EINTR))
            drop_conn(c);
        return;
    }
    struct qv2x_nw_msg_hdr h;
    if ((size_t)n < sizeof h)
        return;
    memcpy(&h, buf, sizeof h);
    const unsigned char *body = buf + sizeof h;
    /* The stated length has to match what arrived; otherwise the message is ignored without an
       answer. */
    if (h.len != (size_t)n - sizeof h)
        return;

    switch (h.type) {
    case QV2X_NW_HELLO_EVENT:
        c->is_event = 1;
        /* A repeated hello gives the connection a new token, and control connections that hold the
           old one lose their session. */
        c->token = ++f->next_token;
        send_word(c->fd, QV2X_NW_HELLO_ACK, (int32_t)c->token);
        break;
    case QV2X_NW_HELLO_CTRL: {
        uint32_t token = 0;
        if (h.len == 4)
            memcpy(&token, body, 4);
        /* The connection becomes a control connection even if the token is unknown; the -1 tells
           the client so, and its TX registrations are then refused. */
        c->is_event = 0;
        c->token = token;
        send_word(c->fd, QV2X_NW_RESULT, event_conn_of(f, token) ? 0 : -1);
        break;
    }
    case QV2X_NW_TX_REG: {
        struct qv2x_cn_nw_tx_reg r;
        struct conn *ev = event_conn_of(f, c->token);
        /* The verdict goes out on the event connection, so a registration without a live one
           cannot be completed. */
        if (h.len != sizeof r || c->is_event != 0 || !ev) {
            send_word(c->fd, QV2X_NW_RESULT, -1);
            break;
        }
        memcpy(&r, body, sizeof r);
        /* Registrations beyond MAX_REGS are still answered, just not recorded. */
        if (f->ntx < MAX_REGS)
            f->tx_regs[f->ntx++] = r;
        int32_t verdict = tx_verdict(f, r.aid);
        say(f, "TX registration AID %u priority %u interval %u ms -> %d", r.aid, r.priority, r.interval_ms,
            verdict);
        /* Answered in two steps: 0 on the control connection says the request was taken, and the
           verdict itself follows on the event connection. */
        send_word(c->fd, QV2X_NW_RESULT, 0);
        send_word(ev->fd, QV2X_NW_TX_REG_RESULT, verdict);
        break;
    }
    case QV2X_NW_RX_REG: {
        uint32_t aid;
        /* The result goes straight back on the control connection, so no live event connection is
           required here. */
        if (h.len != 4 || c->is_event != 0) {
            send_word(c->fd, QV2X_NW_RESULT, -1);
            break;
        }
        memcpy(&aid, body, 4);
        if (f->nrx < MAX_REGS)
            f->rx_regs[f->nrx++] = aid;
        say(f, "RX registration AID %u -> %d", aid, f->rx_result);
        send_word(c->fd, QV2X_NW_RESULT, f->rx_result);
        break;
    }
    case QV2X_NW_MAC_CHANGE:
        f->mac_changes++;
        say(f, "MAC change request");
        send_word(c->fd, QV2X_NW_RESULT, 0);
        break;
    case QV2X_NW_SEND: {
        struct qv2x_cn_nw_send_rec hdr;
        /* Frames get no reply, so a malformed one simply disappears. This check also keeps the
           subtraction below from wrapping around. */
        if (h.len < QV2X_NW_SEND_HDR_LEN)
            break;
        memcpy(&hdr, body, QV2X_NW_SEND_HDR_LEN);
        /* The payload must fill the rest of the message exactly and stay within the frame limit,
           so the copy below reads only received bytes. */
        if (hdr.len != h.len - QV2X_NW_SEND_HDR_LEN || hdr.len > QV2X_NW_MAX_FRAME)
            break;
        /* one per fake: two fakes in one process each hand their own frame to the callback */
        struct fake_dsmpd_frame *fr = f->nframes < MAX_FRAMES ? &f->frames[f->nframes++] : &f->unrecorded;
        fr->t_us = qv2x_monotonic_us();
        fr->event = hdr.event;
        fr->aid = hdr.aid;
        fr->len = hdr.len;
        fr->priority = hdr.priority;
        fr->l2_id = hdr.l2_id;
        memcpy(fr->bytes, body + QV2X_NW_SEND_HDR_LEN, hdr.len);
        say(f, "frame AID %u, %u bytes%s", hdr.aid, hdr.len, hdr.event ? " (event)" : "");
        /* Runs on the serving thread with the mutex held, so the callback must not call functions
           that lock the same fake, or it would wait for itself. A frame in the spare slot is
           overwritten by the next one beyond the limit. */
        if (f->on_frame)
            f->on_frame(f->on_frame_user, fr);
        break;
    }
    default:
        break;
    }
}

static void *serve(void *arg)
{
    struct fake_dsmpd *f = arg;
    for (;;) {
        struct pollfd p[MAX_CONNS + 2];
        /* Maps each poll entry to its connection slot. The first two entries are the pipe and the
           listener; their negative marks are never used as an index. */
        int idx[MAX_CONNS + 2];
        int n = 0;
        p[n] = (struct pollfd){.fd = f->wake[0], .events = POLLIN};
        idx[n++] = -2;
        p[n] = (struct pollfd){.fd = f->listen_fd, .events = POLLIN};
        idx[n++] = -1;
        pthread_mutex_lock(&f->mu);
        for (int i = 0; i < MAX_CONNS; i++) {
            if (f->conns[i].fd >= 0) {
                p[n] = (struct pollfd){.fd = f->conns[i].fd, .events = POLLIN};
                idx[n++] = i;
            }
        }
        pthread_mutex_unlock(&f->mu);
        /* Waits without the mutex so that the test can use the fake meanwhile; the list may
           therefore be out of date when poll returns. */
        if (poll(p, (nfds_t)n, -1) < 0) {
            if (errno == EINTR)
                continue;
            return NULL;
        }
        if (p[0].revents) {
            char c;
            if (read(f->wake[0], &c, 1) == 1 && c == 'q')
                return NULL;
        }
        pthread_mutex_lock(&f->mu);
        if (p[1].revents & POLLIN) {
            int fd = accept4(f->listen_fd, NULL, NULL, SOCK_CLOEXEC);
            int slot = 0;
            /* Takes the first free slot; with all MAX_CONNS in use the new client is closed at
               once. */
            while (slot < MAX_CONNS && f->conns[slot].fd >= 0)
                slot++;
            if (fd >= 0 && slot < MAX_CONNS)
                f->conns[slot] = (struct conn){fd, -1, 0};
            else if (fd >= 0)
                close(fd);
        }
        for (int i = 2; i < n; i++) {
            struct conn *c = &f->conns[idx[i]];
            /* The connection may have been dropped since the list was built, leaving -1 in the
               slot. If a new client got the same slot and number, the non-blocking receive in
               handle finds nothing and returns. */
            if (p[i].revents && c->fd == p[i].fd)
                handle(f, c);
        }
        pthread_mutex_unlock(&f->mu);
    }
}

struct fake_dsmpd *fake_dsmpd_start(const char *run_dir, int verbose)
{
    struct fake_dsmpd *f = calloc(1, sizeof *f);
    if (!f)
        return NULL;
    f->frames = calloc(MAX_FRAMES, sizeof *f->frames);
    pthread_mutex_init(&f->mu, NULL);
    f->verbose = verbose;
    f->listen_fd = -1;
    /* -1 marks what has not been opened yet, so the failure path closes only what exists. */
    f->wake[0] = f->wake[1] = -1;
    for (int i = 0; i < MAX_CONNS; i++)
        f->conns[i] = (struct conn){-1, -1, 0};
    struct sockaddr_un sa = {.sun_family = AF_UNIX};
    if (!f->frames || qv2x_unix_path(sa.sun_path, sizeof sa.sun_path, run_dir, QV2X_NW_SOCK_NAME) != 0)
        goto fail;
    memcpy(f->path, sa.sun_path, sizeof f->path);
    struct qv2x_refusal why;
    struct stat st;
    f->listen_fd = qv2x_unix_socket_place_path(f->path, SOCK_SEQPACKET, 0, &st, &why);
    if (f->listen_fd < 0)
        fprintf(stderr, "fake_dsmpd: %s\n", why.line);
    if (f->listen_fd < 0 || pipe(f->wake) != 0)
        goto fail;
    f->dev = st.st_dev;
    f->ino = st.st_ino;
    /* Started last, when every field is set, because the thread uses the struct at once. */
    if (pthread_create(&f->thread, NULL, serve, f) != 0)
        goto fail;
    return f;
fail:
    if (f->listen_fd >= 0)
        close(f->listen_fd);
    /* pipe fills both ends or neither, so testing one is enough. */
    if (f->wake[0] >= 0) {
        close(f->wake[0]);
        close(f->wake[1]);
    }
    free(f->frames);
    free(f);
    return NULL;
}

static void wake(struct fake_dsmpd *f, char c)
{
    if (write(f->wake[1], &c, 1) != 1)
        perror("fake_dsmpd wake");
}

void fake_dsmpd_stop(struct fake_dsmpd *f)
{
    if (!f)
        return;
    /* The thread must have ended before the tables are touched: after the join nothing else uses
       them, so the rest needs no lock. No other thread may still be calling into this fake. */
    wake(f, 'q');
    pthread_join(f->thread, NULL);
    for (int i = 0; i < MAX_CONNS; i++)
        if (f->conns[i].fd >= 0)
            close(f->conns[i].fd);
    qv2x_unix_socket_unplace_path(f->path, f->dev, f->ino);
    close(f->listen_fd);
    close(f->wake[0]);
    close(f->wake[1]);
    pthread_mutex_destroy(&f->mu);
    free(f->frames);
    free(f);
}

void fake_dsmpd_on_frame(struct fake_dsmpd *f, fake_dsmpd_frame_fn fn, void *user)
{
    /* Both fields change under one lock, so a frame never meets the new function with the old user
       pointer. */
    pthread_mutex_lock(&f->mu);
    f->on_frame = fn;
    f->on_frame_user = user;
    pthread_mutex_unlock(&f->mu);
}

void fake_dsmpd_set_tx_result(struct fake_dsmpd *f, uint32_t aid, int32_t result)
{
    pthread_mutex_lock(&f->mu);
    /* Entries are only added, never replaced; once MAX_TX_VERDICTS are stored, further ones are
       ignored. */
    if (f->nverdicts < MAX_TX_VERDICTS)
        f->verdicts[f->nverdicts++] = (struct tx_verdict){aid, result};
    pthread_mutex_unlock(&f->mu);
}

void fake_dsmpd_set_rx_result(struct fake_dsmpd *f, int32_t result)
{
    pthread_mutex_lock(&f->mu);
    f->rx_result = result;
    pthread_mutex_unlock(&f->mu);
}

/* Forms the whole body of a getter and uses its f, out and max. It returns the number recorded,
   not the number copied: with 5 recorded and max 3, it copies 3 and returns 5. A null out just
   asks for the count; otherwise max must not be negative. */
#define COPY_OUT(field, count)                                                                                 \
    do {                                                                                                       \
        pthread_mutex_lock(&f->mu);                                                                            \
        int n_ = f->count;                                                                                     \
        if (out)                                                                                               \
            memcpy(out, f->field, (size_t)(n_ < max ? n_ : max) * sizeof *out);                               \
        pthread_mutex_unlock(&f->mu);                                                                          \
        return n_;                                                                                             \
    } while (0)

int fake_dsmpd_tx_regs(struct fake_dsmpd *f, struct qv2x_cn_nw_tx_reg *out, int max)
{
    COPY_OUT(tx_regs, ntx);
}

int fake_dsmpd_rx_regs(struct fake_dsmpd *f, uint32_t *out, int max)
{
    COPY_OUT(rx_regs, nrx);
}

int fake_dsmpd_frames(struct fake_dsmpd *f, struct fake_dsmpd_frame *out, int max)
{
    COPY_OUT(frames, nframes);
}

int fake_dsmpd_mac_changes(struct fake_dsmpd *f)
{
    pthread_mutex_lock(&f->mu);
    int n = f->mac_changes;
    pthread_mutex_unlock(&f->mu);
    return n;
}

/* Counts control connections whose event connection is still open. An event connection alone
   counts as nothing, and two control connections with the same token count as two. */
int fake_dsmpd_sessions(struct fake_dsmpd *f)
{
    int n = 0;
    pthread_mutex_lock(&f->mu);
    for (int i = 0; i < MAX_CONNS; i++)
        if (f->conns[i].fd >= 0 && f->conns[i].is_event == 0 && event_conn_of(f, f->conns[i].token))
            n++;
    pthread_mutex_unlock(&f->mu);
    return n;
}

/* Sends the bytes unchanged to each event connection, so malformed messages can be tried too.
   Returns how many connections took the whole message. */
int fake_dsmpd_inject_raw(struct fake_dsmpd *f, const void *bytes, uint32_t len)
{
    int n = 0;
    pthread_mutex_lock(&f->mu);
    for (int i = 0; i < MAX_CONNS; i++)
        if (f->conns[i].fd >= 0 && f->conns[i].is_event == 1 &&
            send(f->conns[i].fd, bytes, len, MSG_NOSIGNAL) == (ssize_t)len)
            n++;
    pthread_mutex_unlock(&f->mu);
    return n;
}

int fake_dsmpd_inject(struct fake_dsmpd *f, uint32_t aid, uint32_t priority, uint32_t per_count,
                      const void *payload, uint32_t len)
{
    /* -1 means too long, whereas 0 means that no event connection took the frame. */
    if (len > QV2X_NW_MAX_FRAME)
        return -1;
    static unsigned char buf[QV2X_NW_MAX_MSG];
    /* The buffer is shared by all fakes in the process, so it has a lock of its own, held until
       the send is over. It is taken before the fake's mutex. */
    static pthread_mutex_t buf_mu = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_lock(&buf_mu);
    struct qv2x_nw_msg_hdr h = {QV2X_NW_RX_FRAME, 0, QV2X_NW_RX_HDR_LEN + len};
    uint32_t rec[4] = {aid, priority, per_count, len};
    memcpy(buf, &h, sizeof h);
    memcpy(buf + sizeof h, rec, sizeof rec);
    /* An empty frame may come with a null payload, which must not reach memcpy. */
    if (len)
        memcpy(buf + sizeof h + sizeof rec, payload, len);
    int n = fake_dsmpd_inject_raw(f, buf, (uint32_t)(sizeof h + sizeof rec + len));
    pthread_mutex_unlock(&buf_mu);
    return n;
}

void fake_dsmpd_close_clients(struct fake_dsmpd *f)
{
    pthread_mutex_lock(&f->mu);
    for (int i = 0; i < MAX_CONNS; i++)
        if (f->conns[i].fd >= 0)
            drop_conn(&f->conns[i]);
    pthread_mutex_unlock(&f->mu);
    /* The thread may be waiting in poll on descriptors just closed; the byte makes it build a new
       list without them. */
    wake(f, 'w');
}
