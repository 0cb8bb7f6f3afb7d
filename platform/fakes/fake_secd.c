/*
 * Plays the security daemon on a Unix stream socket: a thread polls the listener and its clients,
 * cuts the received bytes into requests and answers them from a backend or from built-in rules.
 * Received bytes gather in a connection's input buffer until a request is complete; responses
 * gather in its output buffer until enough are waiting. Tests steer and inspect it from other
 * threads through functions that take the same mutex the server thread holds while it handles
 * requests. The thread lets go of the mutex while it polls.
 */
#define _GNU_SOURCE /* accept4 */
#include "fake_secd.h"

#include "qv2x_util.h"
#include "tsm_v2x_secif.h"

#include <errno.h>
#include <fcntl.h>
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

#define MAX_CONNS 8
#define MAX_RECORDS 4096
/* Room for two of the largest verify requests, so a partial one can sit behind a complete one. */
#define IN_ROOM (2 * (TSM_SECIF_HDR_LEN + TSM_SECIF_VERIFY_REQ_LEN + TSM_SECIF_MAX_DATA))
#define OUT_ROOM 65536
#define SIGNED_ROOM (TSM_SECIF_MAX_DATA + 512)

/* One client. The input holds bytes not yet cut into requests; out_count is the number of
   responses waiting in the output, compared with the coalesce setting. */
struct conn {
    int fd;
    size_t in_len;
    uint8_t in[IN_ROOM];
    size_t out_len;
    int out_count;
    uint8_t out[OUT_ROOM];
};

/* The mutex guards the connections, settings and records. The listener, the wake pipe and the path
   are set before the thread starts and stay fixed until it has ended. */
struct fake_secd {
    pthread_mutex_t mu;
    pthread_t thread;
    int listen_fd;
    int wake[2];
    char path[sizeof(((struct sockaddr_un *)0)->sun_path)];
    dev_t dev; /* its socket file, removed at the end only while the name still holds it */
    ino_t ino;
    struct conn *conns[MAX_CONNS];
    int32_t fail_status;
    int fail_count;
    int location;
    int hold;
    int coalesce;
    struct fake_secd_backend backend;
    int has_backend;
    struct fake_secd_sign_req signs[MAX_RECORDS];
    int nsigns;
    struct fake_secd_idchange idchanges[MAX_RECORDS];
    int nidchanges;
    int nverifies;
};

/* Wall-clock microseconds counted from Unix second 1072915200: a clock at 1072915201.5 s gives
   1500000. */
static uint64_t time64_now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    uint64_t us = (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
    return us - 1072915200ull * 1000000u;
}

/* MSG_NOSIGNAL keeps a closed peer from killing the program with SIGPIPE. The buffer is emptied
   whether or not the send worked. */
static void flush(struct conn *c)
{
    if (c->out_len) {
        /* a client that went away is seen at its read end */
        ssize_t n = send(c->fd, c->out, c->out_len, MSG_NOSIGNAL);
        (void)n;
    }
    c->out_len = 0;
    c->out_count = 0;
}

/* Appends one response and sends the batch when it reaches the coalesce count. With a count of 3,
   two responses wait and the third sends all of them in one go. Fields are copied in host byte
   order with memcpy, as the position in the buffer need not be aligned. */
static void respond(struct fake_secd *f, struct conn *c, uint32_t type, int32_t status, uint32_t psid,
                    uint32_t node_id, uint16_t idx, const uint8_t *data, uint32_t len)
{
    if (c->out_len + TSM_SECIF_RESP_HDR_LEN + len > sizeof c->out)
        flush(c);
    uint8_t *p = c->out + c->out_len;
    /* The length field leaves out the type and length words themselves but includes the rest of
       the response header. */
    uint32_t rest = TSM_SECIF_RESP_HDR_LEN - TSM_SECIF_HDR_LEN + len;
    uint16_t pad = 0;
    memcpy(p, &type, 4);
    memcpy(p + 4, &rest, 4);
    memcpy(p + 8, &status, 4);
    memcpy(p + 12, &psid, 4);
    memcpy(p + 16, &node_id, 4);
    memcpy(p + 20, &idx, 2);
    memcpy(p + 22, &pad, 2);
    memcpy(p + 24, &len, 4);
    if (len)
        memcpy(p + 28, data, len);
    c->out_len += TSM_SECIF_RESP_HDR_LEN + len;
    if (++c->out_count >= f->coalesce)
        flush(c);
}

/* The inner payload of a signedData, or NULL. */
static const uint8_t *inner_payload(const uint8_t *b, uint32_t len, uint32_t *out_len)
{
    /* Bytes 2 and 3 may hold anything; the length field starts at byte 6, hence the minimum of 7. */
    if (len < 7 || b[0] != 0x03 || b[1] != 0x81 || b[4] != 0x03 || b[5] != 0x80)
        return NULL;
    size_t n, at;
    /* The length is one byte below 0x80, or follows a 0x81 or 0x82 marker in one or two bytes,
       high byte first: 82 01 2C means 300 bytes starting at offset 9. */
    if (b[6] < 0x80) {
        n = b[6];
        at = 7;
    } else if (b[6] == 0x81 && len >= 8) {
        n = b[7];
        at = 8;
    } else if (b[6] == 0x82 && len >= 9) {
        n = (size_t)b[7] << 8 | b[8];
        at = 9;
    } else {
        return NULL;
    }
    /* Bytes after the payload are allowed. The result points into the caller's frame and lives
       only as long as it does. */
    if (at + n > len)
        return NULL;
    *out_len = (uint32_t)n;
    return b + at;
}

/* Handles one complete request; called with the mutex held. */
static void handle_request(struct fake_secd *f, struct conn *c, const uint8_t *m, uint32_t type, uint32_t rest)
{
    const uint8_t *body = m + TSM_SECIF_HDR_LEN;
    uint32_t psid, node_id, dlen;
    uint16_t idx, signer;
    switch (type) {
    case TSM_SECIF_INIT_REQ:
        respond(f, c, TSM_SECIF_INIT_RESP, 0, 0, 0, 0, NULL, 0);
        break;
    case TSM_SECIF_SIGN_REQ: {
        if (rest < TSM_SECIF_SIGN_REQ_LEN)
            return;
        memcpy(&psid, body, 4);
        memcpy(&node_id, body + 4, 4);
        memcpy(&idx, body + 8, 2);
        memcpy(&signer, body + 10, 2);
        memcpy(&dlen, body + 12, 4);
        /* The inner length must match the frame exactly; a request that fails this gets no
           response and is not recorded. */
        if (dlen != rest - TSM_SECIF_SIGN_REQ_LEN)
            return;
        /* Recorded before the hold and failure checks, so tests also see requests that are never
           answered. Once the array is full, further requests are still served but not recorded. */
        if (f->nsigns < MAX_RECORDS)
            f->signs[f->nsigns++] = (struct fake_secd_sign_req){psid, signer, dlen};
        /* A held request is consumed, not queued: switching hold off later does not answer it. It
           does not use up a forced failure either. */
        if (f->hold)
            return;
        /* Forced failures come before the backend, which is not called for them. */
        if (f->fail_count > 0) {
            f->fail_count--;
            respond(f, c, TSM_SECIF_SIGN_RESP, f->fail_status, psid, node_id, idx, NULL, 0);
            return;
        }
        static uint8_t signed_buf[SIGNED_ROOM];
        if (f->has_backend) {
            uint32_t out_len = 0;
            /* The backend runs with the mutex held, so it must not call this daemon's own
               functions, which would wait for that mutex. */
            int32_t status = f->backend.sign(f->backend.user, psid, signer == 0, body + TSM_SECIF_SIGN_REQ_LEN, dlen,
                                             signed_buf, sizeof signed_buf, &out_len);
            if (status != 0 || out_len > sizeof signed_buf)
                out_len = 0;
            respond(f, c, TSM_SECIF_SIGN_RESP, status, psid, node_id, idx, signed_buf, out_len);
            break;
        }
        /* A built length of 0 means failure and is sent as status -1 without data. */
        size_t n = fake_secd_build_signed(signed_buf, sizeof signed_buf, psid, time64_now(), signer == 0, f->location,
                                          body + TSM_SECIF_SIGN_REQ_LEN, dlen);
        respond(f, c, TSM_SECIF_SIGN_RESP, n ? 0 : -1, psid, node_id, idx, signed_buf, (uint32_t)n);
        break;
    }
    case TSM_SECIF_VERIFY_REQ: {
        if (rest < TSM_SECIF_VERIFY_REQ_LEN)
            return;
        memcpy(&psid, body, 4);
        memcpy(&node_id, body + 4, 4);
        memcpy(&idx, body + 8, 2);
        memcpy(&dlen, body + 20, 4);
        if (dlen != rest - TSM_SECIF_VERIFY_REQ_LEN)
            return;
        f->nverifies++;
        if (f->hold)
            return;
        const uint8_t *frame = body + TSM_SECIF_VERIFY_REQ_LEN;
        if (f->has_backend) {
            static uint8_t payload_buf[TSM_SECIF_MAX_DATA];
            uint32_t out_len = 0;
            int32_t status = f->backend.verify(f->backend.user, psid, frame, dlen, payload_buf, sizeof payload_buf,
                                               &out_len);
            if (status != 0 || out_len > sizeof payload_buf)
                out_len = 0;
            respond(f, c, TSM_SECIF_VERIFY_RESP, status, psid, node_id, idx, payload_buf, out_len);
            break;
        }
        /* Without a backend only the outer structure is looked at: a signed frame returns its
           inner payload with status 0, a frame starting 03 80 gets the unsecured status, anything
           else gets -1. */
        uint32_t plen = 0;
        const uint8_t *payload = inner_payload(frame, dlen, &plen);
        if (payload)
            respond(f, c, TSM_SECIF_VERIFY_RESP, 0, psid, node_id, idx, payload, plen);
        else
            respond(f, c, TSM_SECIF_VERIFY_RESP,
                    dlen >= 2 && frame[0] == 0x03 && frame[1] == 0x80 ? TSM_SECIF_E_UNSECURED : -1, psid, node_id,
                    idx, NULL, 0);
        break;
    }
    case TSM_SECIF_IDCHANGE_REQ:
        /* No response is sent for this type. */
        if (rest == 8 && f->nidchanges < MAX_RECORDS) {
            struct fake_secd_idchange r;
            memcpy(&r.aid, body, 4);
            memcpy(&r.change, body + 4, 4);
            f->idchanges[f->nidchanges++] = r;
        }
        break;
    default:
        break;
    }
}

/* The caller holds the mutex or has already joined the thread. The NULL marks the slot as free for
   the next client; responses still waiting are discarded. */
static void drop_conn(struct fake_secd *f, int i)
{
    close(f->conns[i]->fd);
    free(f->conns[i]);
    f->conns[i] = NULL;
}

/* Reads once, then handles every complete request in the buffer. An incomplete one stays for the
   next call, so a request may arrive in pieces. The connection may be gone on return. */
static void serve(struct fake_secd *f, int i)
{
    struct conn *c = f->conns[i];
    ssize_t n = recv(c->fd, c->in + c->in_len, sizeof c->in - c->in_len, MSG_DONTWAIT);
    if (n <= 0) {
        if (n == 0 || (errno != EAGAIN && errno != EINTR))
            drop_conn(f, i);
        return;
    }
    c->in_len += (size_t)n;
    size_t at = 0;
    while (c->in_len - at >= TSM_SECIF_HDR_LEN) {
        uint32_t type, rest;
        memcpy(&type, c->in + at, 4);
        memcpy(&rest, c->in + at + 4, 4);
        /* The limit also guarantees that an incomplete request leaves free space in the buffer;
           with none, recv would be asked for 0 bytes and its 0 would look like a closed peer. */
        if (rest > sizeof c->in - TSM_SECIF_HDR_LEN) {
            drop_conn(f, i); /* no request is this long */
            return;
        }
        if (c->in_len - at < TSM_SECIF_HDR_LEN + rest)
            break;
        handle_request(f, c, c->in + at, type, rest);
        at += TSM_SECIF_HDR_LEN + rest;
    }
    /* Moves the incomplete tail to the front; the ranges may overlap, hence memmove. */
    memmove(c->in, c->in + at, c->in_len - at);
    c->in_len -= at;
}

static void *run(void *arg)
{
    struct fake_secd *f = arg;
    for (;;) {
        struct pollfd p[MAX_CONNS + 2];
        int map[MAX_CONNS + 2];
        int np = 0;
        p[np++] = (struct pollfd){f->wake[0], POLLIN, 0};
        p[np++] = (struct pollfd){f->listen_fd, POLLIN, 0};
        pthread_mutex_lock(&f->mu);
        /* Takes a snapshot of the open connections, since free slots leave gaps: map[k] gives the
           slot behind poll entry k. */
        for (int i = 0; i < MAX_CONNS; i++)
            if (f->conns[i]) {
                map[np] = i;
                p[np++] = (struct pollfd){f->conns[i]->fd, POLLIN, 0};
            }
        pthread_mutex_unlock(&f->mu);
        if (poll(p, (nfds_t)np, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (p[0].revents)
            break;
        pthread_mutex_lock(&f->mu);
        if (p[1].revents & POLLIN) {
            int fd = accept4(f->listen_fd, NULL, NULL, SOCK_CLOEXEC);
            int slot = -1;
            /* When all 8 slots are taken, or memory runs out, the new client is accepted and
               closed at once, so it sees an end of file instead of waiting. */
            for (int i = 0; i < MAX_CONNS && fd >= 0; i++)
                if (!f->conns[i]) {
                    slot = i;
                    break;
                }
            struct conn *c = slot >= 0 ? calloc(1, sizeof *c) : NULL;
            if (c) {
                c->fd = fd;
                f->conns[slot] = c;
            } else if (fd >= 0) {
                close(fd);
            }
        }
        /* A client accepted in this round is not in the poll set and is first read in the next
           one. The fd comparison confirms that the slot still holds the connection that was
           polled. */
        for (int k = 2; k < np; k++)
            if (p[k].revents && f->conns[map[k]] && f->conns[map[k]]->fd == p[k].fd)
                serve(f, map[k]);
        pthread_mutex_unlock(&f->mu);
    }
    return NULL;
}

struct fake_secd *fake_secd_start(const char *run_dir)
{
    struct fake_secd *f = calloc(1, sizeof *f);
    if (!f)
        return NULL;
    pthread_mutex_init(&f->mu, NULL);
    f->coalesce = 1;
    /* The -1 values tell the failure path which descriptors were opened. */
    f->listen_fd = -1;
    f->wake[0] = f->wake[1] = -1;
    struct sockaddr_un sa = {.sun_family = AF_UNIX};
    if (qv2x_unix_path(sa.sun_path, sizeof sa.sun_path, run_dir, TSM_SECIF_SOCK_NAME) != 0)
        goto fail;
    memcpy(f->path, sa.sun_path, sizeof f->path);
    struct qv2x_refusal why;
    struct stat st;
    f->listen_fd = qv2x_unix_socket_place_path(f->path, SOCK_STREAM, 0, &st, &why);
    if (f->listen_fd < 0)
        fprintf(stderr, "fake_secd: %s\n", why.line);
    if (f->listen_fd < 0 || pipe2(f->wake, O_CLOEXEC) != 0)
        goto fail;
    /* The file's identity is kept so that stopping does not remove a socket that someone else has
       since put under this name. */
    f->dev = st.st_dev;
    f->ino = st.st_ino;
    /* Started last, because the thread uses the listener and the wake pipe without further checks. */
    if (pthread_create(&f->thread, NULL, run, f) != 0)
        goto fail;
    return f;
fail:
    if (f->listen_fd >= 0)
        close(f->listen_fd);
    if (f->wake[0] >= 0) {
        close(f->wake[0]);
        close(f->wake[1]);
    }
    pthread_mutex_destroy(&f->mu);
    free(f);
    return NULL;
}

/* Accepts NULL. No other thread may still be using f, because it is freed here; after the join the
   connections can be dropped without the mutex. */
void fake_secd_stop(struct fake_secd *f)
{
    if (!f)
        return;
    ssize_t n = write(f->wake[1], "x", 1); /* wakes the thread, which then ends */
    (void)n;
    pthread_join(f->thread, NULL);
    for (int i = 0; i < MAX_CONNS; i++)
        if (f->conns[i])
            drop_conn(f, i);
    qv2x_unix_socket_unplace_path(f->path, f->dev, f->ino);
    close(f->listen_fd);
    close(f->wake[0]);
    close(f->wake[1]);
    pthread_mutex_destroy(&f->mu);
    free(f);
}

/* The struct is copied, but what its user pointer refers to must outlive its use here. NULL brings
   back the built-in answers. Since backends run under the mutex, the old one is no longer running
   when this returns. */
void fake_secd_set_backend(struct fake_secd *f, const struct fake_secd_backend *backend)
{
    pthread_mutex_lock(&f->mu);
    f->has_backend = backend != NULL;
    if (backend)
        f->backend = *backend;
    pthread_mutex_unlock(&f->mu);
}

/* Replaces any failures still outstanding instead of adding to them; a count of 0 cancels them. */
void fake_secd_fail_signs(struct fake_secd *f, int32_t status, int count)
{
    pthread_mutex_lock(&f->mu);
    f->fail_status = status;
    f->fail_count = count;
    pthread_mutex_unlock(&f->mu);
}

void fake_secd_set_location(struct fake_secd *f, int on)
{
    pthread_mutex_lock(&f->mu);
    f->location = on;
    pthread_mutex_unlock(&f->mu);
}

void fake_secd_hold(struct fake_secd *f, int on)
{
    pthread_mutex_lock(&f->mu);
    f->hold = on;
    pthread_mutex_unlock(&f->mu);
}

/* Sends what is already waiting, so that responses held for a larger count do not get stuck.
   Counts below 1 become 1, which sends each response at once. */
void fake_secd_coalesce(struct fake_secd *f, int count)
{
    pthread_mutex_lock(&f->mu);
    f->coalesce = count > 0 ? count : 1;
    for (int i = 0; i < MAX_CONNS; i++)
        if (f->conns[i])
            flush(f->conns[i]);
    pthread_mutex_unlock(&f->mu);
}

/* The bytes bypass the output buffer and so overtake responses still being coalesced. Returns how
   many connections took all of them. */
int fake_secd_send_raw(struct fake_secd *f, const void *bytes, size_t len)
{
    int n = 0;
    pthread_mutex_lock(&f->mu);
    for (int i = 0; i < MAX_CONNS; i++)
        if (f->conns[i] && send(f->conns[i]->fd, bytes, len, MSG_NOSIGNAL) == (ssize_t)len)
            n++;
    pthread_mutex_unlock(&f->mu);
    return n;
}

/* Returns the number recorded, which may exceed max: with 10 records and max 4, four are copied
   and 10 is returned. */
int fake_secd_sign_reqs(struct fake_secd *f, struct fake_secd_sign_req *out, int max)
{
    pthread_mutex_lock(&f->mu);
    int n = f->nsigns;
    for (int i = 0; i < n && i < max; i++)
        out[i] = f->signs[i];
    pthread_mutex_unlock(&f->mu);
    return n;
}

int fake_secd_idchanges(struct fake_secd *f, struct fake_secd_idchange *out, int max)
{
    pthread_mutex_lock(&f->mu);
    int n = f->nidchanges;
    for (int i = 0; i < n && i < max; i++)
        out[i] = f->idchanges[i];
    pthread_mutex_unlock(&f->mu);
    return n;
}

/* Counts well-formed verify requests, held ones included; unlike the recorded lists it has no cap. */
int fake_secd_verify_reqs(struct fake_secd *f)
{
    pthread_mutex_lock(&f->mu);
    int n = f->nverifies;
    pthread_mutex_unlock(&f->mu);
    return n;
}

/* A client that has closed still counts until the thread has read its end of file. */
int fake_secd_connections(struct fake_secd *f)
{
    int n = 0;
    pthread_mutex_lock(&f->mu);
    for (int i = 0; i < MAX_CONNS; i++)
        n += f->conns[i] != NULL;
    pthread_mutex_unlock(&f->mu);
    return n;
}
