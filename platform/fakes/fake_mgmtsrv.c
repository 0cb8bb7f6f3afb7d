/*
 * Plays the server end of a datagram socket between a management server and its client. One thread
 * receives all that arrives, sorts it by the kind in its header and stores answers, indications
 * and a keep-alive count under mu. Callers send requests from their own threads over the same
 * socket, then sleep on cv until that thread has stored an answer or the deadline passes. Nothing
 * is queued for answers: there is one slot, so requests run one after another.
 */
#include "fake_mgmtsrv.h"

#include "qv2x_util.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#define MAX_INDS 256

struct fake_mgmtsrv {
    pthread_mutex_t mu;
    pthread_cond_t cv;
    pthread_t thread;
    int fd;
    /* A byte written to wake[1] makes wake[0] readable, which ends the thread's endless poll. */
    int wake[2];
    int verbose;
    struct sockaddr_un own, client;
    dev_t dev; /* our socket's file at own, removed at the end only while the name still holds it */
    ino_t ino;
    struct fake_mgmt_ind inds[MAX_INDS];
    int ninds;
    int keepalives;
    /* the last answer not yet taken by a requester */
    int answer_ready; /* 0 none, 1 answer, 2 refused */
    uint8_t answer[QV2X_MGMT_DGRAM_MAX];
    int answer_len;
    pthread_mutex_t req_mu; /* one request at a time */
};

/* Bytes 2-3 and 6-7 of the table are overwritten with 6 and 2 in host order, so the comparison
   holds on either endianness. The length must be exactly 10: eight fixed bytes and the two of the
   code. */
int fake_mgmt_ind_code(const struct fake_mgmt_ind *ind)
{
    static const uint8_t head[] = {0x00, 0x00, 0x06, 0x00, 0x00, 0x0A, 0x02, 0x00};
    uint16_t code;
    /* 00 00, u16 6, 00 0A, u16 2, u16 code (host order) */
    uint16_t six = 6, two = 2;
    uint8_t want[8];
    memcpy(want, head, sizeof want);
    memcpy(want + 2, &six, 2);
    memcpy(want + 6, &two, 2);
    if (ind->len != 10 || memcmp(ind->bytes, want, 8) != 0)
        return -1;
    memcpy(&code, ind->bytes + 8, 2);
    return code;
}

/* the absolute CLOCK_REALTIME time timeout_ms from now, for pthread_cond_timedwait */
static struct timespec deadline(int timeout_ms)
{
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += timeout_ms / 1000;
    until.tv_nsec += (long)(timeout_ms % 1000) * 1000000L;
    /* Carries into the seconds, as tv_nsec must stay below one second: 1500 ms added to 10.7 s
       gives 11 s and 1200000000 ns, which becomes 12.2 s. */
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec++;
        until.tv_nsec -= 1000000000L;
    }
    return until;
}

static void *serve(void *arg)
{
    struct fake_mgmtsrv *f = arg;
    uint8_t buf[QV2X_MGMT_DGRAM_MAX + 16];
    for (;;) {
        struct pollfd p[2] = {{.fd = f->wake[0], .events = POLLIN}, {.fd = f->fd, .events = POLLIN}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return NULL;
        }
        /* Checked before the socket, so a stop wins over datagrams still waiting. */
        if (p[0].revents)
            return NULL;
        ssize_t n = recv(f->fd, buf, sizeof buf, MSG_DONTWAIT);
        struct qv2x_mgmt_frame_hdr h;
        /* Also covers a failed recv, whose -1 is below the header size; this keeps the lengths
           computed below from going negative. */
        if (n < (ssize_t)sizeof h)
            continue;
        memcpy(&h, buf, sizeof h);
        pthread_mutex_lock(&f->mu);
        switch (h.kind) {
        case QV2X_MGMT_MSG_ANSWER:
        case QV2X_MGMT_MSG_REFUSED:
            f->answer_ready = h.kind == QV2X_MGMT_MSG_ANSWER ? 1 : 2;
            f->answer_len = (int)n - (int)sizeof h;
            memcpy(f->answer, buf + sizeof h, (size_t)f->answer_len);
            pthread_cond_broadcast(&f->cv);
            break;
        case QV2X_MGMT_MSG_INDICATION:
            /* Once the array is full, later indications are dropped, so the count stays at 256 and
               the earliest ones are kept. */
            if (f->ninds < MAX_INDS) {
                struct fake_mgmt_ind *ind = &f->inds[f->ninds++];
                memset(ind, 0, sizeof *ind);
                ind->t_us = qv2x_monotonic_us();
                ind->client_id = h.client_id;
                ind->len = (uint16_t)(n - (ssize_t)sizeof h);
                /* Only the first 64 bytes are kept, while len holds the full length: a 100-byte
                   indication has len 100 and 64 bytes stored. */
                memcpy(ind->bytes, buf + sizeof h, ind->len < sizeof ind->bytes ? ind->len : sizeof ind->bytes);
                if (f->verbose)
                    fprintf(stderr, "fake_mgmtsrv: indication, %u bytes, code %d\n", ind->len,
                            fake_mgmt_ind_code(ind));
                pthread_cond_broadcast(&f->cv);
            }
            break;
        case QV2X_MGMT_MSG_KEEPALIVE:
            f->keepalives++;
            break;
        default:
            break;
        }
        pthread_mutex_unlock(&f->mu);
    }
}

struct fake_mgmtsrv *fake_mgmtsrv_start(const char *run_dir, const char *server_name, const char *client_name,
                                        int verbose)
{
    struct fake_mgmtsrv *f = calloc(1, sizeof *f);
    if (!f)
        return NULL;
    f->fd = -1;
    f->verbose = verbose;
    f->own.sun_family = f->client.sun_family = AF_UNIX;
    /* The pipe is made last in this condition, so when any part fails there is no descriptor to
       close. */
    if (qv2x_unix_path(f->own.sun_path, sizeof f->own.sun_path, run_dir, server_name) != 0 ||
        qv2x_unix_path(f->client.sun_path, sizeof f->client.sun_path, run_dir, client_name) != 0 ||
        pipe(f->wake) != 0) {
        free(f);
        return NULL;
    }
    struct qv2x_refusal why;
    struct stat st;
    f->fd = qv2x_unix_socket_place_path(f->own.sun_path, SOCK_DGRAM, 0, &st, &why);
    if (f->fd < 0) {
        fprintf(stderr, "fake_mgmtsrv: %s\n", why.line);
        goto fail;
    }
    f->dev = st.st_dev;
    f->ino = st.st_ino;
    pthread_mutex_init(&f->mu, NULL);
    pthread_mutex_init(&f->req_mu, NULL);
    pthread_cond_init(&f->cv, NULL);
    if (pthread_create(&f->thread, NULL, serve, f) != 0)
        goto fail;
    return f;
fail:
    if (f->fd >= 0)
        close(f->fd);
    close(f->wake[0]);
    close(f->wake[1]);
    free(f);
    return NULL;
}

void fake_mgmtsrv_stop(struct fake_mgmtsrv *f)
{
    if (!f)
        return;
    if (write(f->wake[1], "q", 1) != 1)
        perror("fake_mgmtsrv stop");
    /* The thread must have ended before the descriptors are closed and the locks destroyed, since
       it uses them until it returns. */
    pthread_join(f->thread, NULL);
    qv2x_unix_socket_unplace_path(f->own.sun_path, f->dev, f->ino);
    close(f->fd);
    close(f->wake[0]);
    close(f->wake[1]);
    pthread_cond_destroy(&f->cv);
    pthread_mutex_destroy(&f->mu);
    pthread_mutex_destroy(&f->req_mu);
    free(f);
}

/* Lock order is req_mu, then mu. The receiving thread takes only mu, so it can store the answer
   while req_mu keeps other requesters out. A failed send also returns FAKE_MGMT_TIMEOUT, at once. */
int fake_mgmtsrv_request_raw(struct fake_mgmtsrv *f, const void *bytes, uint32_t len, uint8_t *answer, int max,
                             int timeout_ms)
{
    pthread_mutex_lock(&f->req_mu);
    pthread_mutex_lock(&f->mu);
    /* Discards an answer that came in after an earlier request had given up; cleared before
       sending, so that a quick reply is not lost. */
    f->answer_ready = 0;
    pthread_mutex_unlock(&f->mu);
    int rc = FAKE_MGMT_TIMEOUT;
    if (sendto(f->fd, bytes, len, 0, (struct sockaddr *)&f->client, sizeof f->client) == (ssize_t)len) {
        struct timespec until = deadline(timeout_ms);
        pthread_mutex_lock(&f->mu);
        /* Indications signal the same cv, so the flag is rechecked after each wake-up. The
           deadline is absolute, so such wake-ups do not lengthen the wait. */
        while (!f->answer_ready && pthread_cond_timedwait(&f->cv, &f->mu, &until) == 0)
            ;
        if (f->answer_ready == 2) {
            rc = FAKE_MGMT_REFUSED;
        } else if (f->answer_ready == 1) {
            /* The full length is returned even when less is copied: a 272-byte answer with max 16
               copies 16 and returns 272. */
            rc = f->answer_len;
            if (answer)
                memcpy(answer, f->answer, (size_t)(rc < max ? rc : max));
        }
        f->answer_ready = 0;
        pthread_mutex_unlock(&f->mu);
    }
    pthread_mutex_unlock(&f->req_mu);
    return rc;
}

int fake_mgmtsrv_request(struct fake_mgmtsrv *f, uint16_t type, const void *payload, uint16_t len, uint16_t room,
                         uint8_t *answer, int max, int timeout_ms)
{
    uint8_t buf[QV2X_MGMT_DGRAM_MAX];
    struct qv2x_mgmt_frame_hdr h = {QV2X_MGMT_MSG_REQUEST, 0, room};
    uint16_t req[2] = {type, len};
    /* A request too large for one datagram is not sent and reports a timeout without waiting. */
    if (sizeof h + sizeof req + len > sizeof buf)
        return FAKE_MGMT_TIMEOUT;
    memcpy(buf, &h, sizeof h);
    memcpy(buf + sizeof h, req, sizeof req);
    if (len)
        memcpy(buf + sizeof h + sizeof req, payload, len);
    return fake_mgmtsrv_request_raw(f, buf, (uint32_t)(sizeof h + sizeof req + len), answer, max, timeout_ms);
}

int fake_mgmtsrv_indications(struct fake_mgmtsrv *f, struct fake_mgmt_ind *out, int max)
{
    pthread_mutex_lock(&f->mu);
    int n = f->ninds;
    /* With out NULL only the count is returned, and max is ignored. */
    if (out)
        memcpy(out, f->inds, (size_t)(n < max ? n : max) * sizeof *out);
    pthread_mutex_unlock(&f->mu);
    return n;
}

int fake_mgmtsrv_wait_indications(struct fake_mgmtsrv *f, int count, int timeout_ms)
{
    struct timespec until = deadline(timeout_ms);
    pthread_mutex_lock(&f->mu);
    /* A count above MAX_INDS can never be reached, so such a call waits for the whole timeout. */
    while (f->ninds < count && pthread_cond_timedwait(&f->cv, &f->mu, &until) == 0)
        ;
    int n = f->ninds;
    pthread_mutex_unlock(&f->mu);
    return n;
}

int fake_mgmtsrv_keepalives(struct fake_mgmtsrv *f)
{
    pthread_mutex_lock(&f->mu);
    int n = f->keepalives;
    pthread_mutex_unlock(&f->mu);
    return n;
}
