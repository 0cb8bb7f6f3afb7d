/* Two stations in radio range: a fake network-layer daemon and a fake management server in each
 * of two run directories, and every frame one station's nexfac sends delivered to the other as
 * received. A direction comes up at the first frame that carries its signer's certificate once
 * the receiver has registered (earlier frames are out of range: a receiver that never saw the
 * certificate cannot check a digest). The run ends after --seconds, or earlier once both
 * stations have received --until BSMs and the tampered frames are through; then, once each
 * nexfac has the outcome of every frame delivered to it (its verification answered), both are
 * asked to stop and the counts are printed:
 *   fake_link <name>: sent S, delivered D, not delivered N, tampered T
 *   fake_link nexfac <name>: BSMs sent S, BSMs received R, verify failures F, unsecured U
 * --tamper n spoils the signature (last octet) of n frames from the first station to the
 * second (every fifth delivered frame, from the fifth on).
 * Usage: fake_link <run dir a> <run dir b> [--names a b] [--seconds s] [--until n] [--tamper n] */
#define _POSIX_C_SOURCE 200809L
#include "fake_dsmpd.h"
#include "fake_mgmtsrv.h"
#include "fake_program.h"
#include "fake_secd.h"
#include "qv2x_util.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define QUEUE 64

struct station;

struct direction {
    struct station *from, *to;
    int up, closed;
    unsigned long sent, delivered, dropped, tampered;
    int tamper_left;
    int head, count; /* queue of frames not yet handled */
    struct fake_dsmpd_frame *queue;
};

struct station {
    const char *name;
    struct fake_dsmpd *nw;
    struct fake_mgmtsrv *mgmt;
    struct direction *out; /* the direction of its frames */
};

struct stats {
    uint32_t bsm_tx, verify_fail, unsecured;
    uint64_t bsm_rx;
    uint64_t frames;   /* frames the nexfac took in */
    uint64_t outcomes; /* of them: accepted, refused or failed, its verification answered */
};

static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
/* On the network daemon's thread: the frame waits for the main thread. */
static void on_frame(void *user, const struct fake_dsmpd_frame *frame)
{
    struct direction *d = user;
    pthread_mutex_lock(&mu);
    d->sent++;
    if (!d->closed && d->count < QUEUE) {
        d->queue[(d->head + d->count) % QUEUE] = *frame;
        d->count++;
    } else {
        d->dropped++;
    }
    pthread_mutex_unlock(&mu);
}

/* Delivers what the direction has queued; 0, or -1 when it has nothing. */
static int forward_one(struct direction *d, struct fake_dsmpd_frame *scratch)
{
    pthread_mutex_lock(&mu);
    if (d->count == 0) {
        pthread_mutex_unlock(&mu);
        return -1;
    }
    *scratch = d->queue[d->head];
    d->head = (d->head + 1) % QUEUE;
    d->count--;
    pthread_mutex_unlock(&mu);

    if (!d->up && fake_dsmpd_sessions(d->to->nw) > 0 && fake_secd_signer_kind(scratch->bytes, scratch->len) == 0) {
        d->up = 1;
        printf("fake_link: %s -> %s up\n", d->from->name, d->to->name);
    }
    int spoil = d->up && d->tamper_left > 0 && d->delivered >= 4 && d->delivered % 5 == 4 && scratch->len > 0;
    if (spoil)
        scratch->bytes[scratch->len - 1] ^= 0x01;
    int reached = d->up ? fake_dsmpd_inject(d->to->nw, scratch->aid, scratch->priority, 0, scratch->bytes,
                                            scratch->len)
                        : 0;
    pthread_mutex_lock(&mu);
    if (reached > 0) {
        d->delivered++;
        if (spoil) {
            d->tampered++;
            d->tamper_left--;
        }
    } else {
        d->dropped++;
    }
    pthread_mutex_unlock(&mu);
    return 0;
}

static uint32_t u32_at(const uint8_t *b, size_t at)
{
    uint32_t v;
    memcpy(&v, b + at, 4);
    return v;
}

static uint64_t u64_at(const uint8_t *b, size_t at)
{
    uint64_t v;
    memcpy(&v, b + at, 8);
    return v;
}

static int get_stats(struct station *s, struct stats *out)
{
    uint8_t b[272];
    if (fake_mgmtsrv_request(s->mgmt, 0, NULL, 0, sizeof b, b, sizeof b, 5000) != (int)sizeof b)
        return -1;
    out->verify_fail = u32_at(b, 108);
    out->unsecured = u32_at(b, 116);
    out->bsm_tx = u32_at(b, 128);
    out->bsm_rx = u64_at(b, 136);
    out->frames = u64_at(b, 0);
    /* every counter of a frame's outcome: the match of its AID (56), a wrong AID (124), the
     * failures of its context (96), of its verification request (100), of its decoding (104), of
     * its verification (108), the refusals of reception (112), of an unsecured frame (116), and
     * an answer without its context (260) */
    out->outcomes = u64_at(b, 56) + u32_at(b, 124) + u32_at(b, 96) + u32_at(b, 100) + u32_at(b, 104) +
                    u32_at(b, 108) + u32_at(b, 112) + u32_at(b, 116) + u32_at(b, 260);
    return 0;
}

/* Whether the nexfac took in every frame delivered to it and has each one's outcome, so that its
 * security daemon has answered each verification. */
static int all_answered(struct station *s, unsigned long delivered)
{
    struct stats now;
    return get_stats(s, &now) == 0 && now.frames >= delivered && now.outcomes >= now.frames;
}

static int registered(struct station *s)
{
    return fake_dsmpd_rx_regs(s->nw, NULL, 0) >= 1 && fake_dsmpd_tx_regs(s->nw, NULL, 0) >= 1 &&
           fake_dsmpd_sessions(s->nw) > 0;
}

static int got_final(struct station *s)
{
    struct fake_mgmt_ind inds[256];
    int n = fake_mgmtsrv_indications(s->mgmt, inds, 256);
    return n > 0 && fake_mgmt_ind_code(&inds[(n < 256 ? n : 256) - 1]) >= 0;
}

int main(int argc, char **argv)
{
    const char *names[2] = {"a", "b"};
    int seconds = 10, until = 0, tamper = 0;
    for (int i = 3; i < argc; i++) {
        if (strcmp(argv[i], "--names") == 0 && i + 2 < argc) {
            names[0] = argv[++i];
            names[1] = argv[++i];
        } else if (strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--until") == 0 && i + 1 < argc) {
            until = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--tamper") == 0 && i + 1 < argc) {
            tamper = atoi(argv[++i]);
        } else {
            argc = 0;
        }
    }
    if (argc < 3) {
        fprintf(stderr, "usage: fake_link <run dir a> <run dir b> [--names a b] [--seconds s] [--until n] "
                        "[--tamper n]\n");
        return 2;
    }
    fake_program_start();

    static struct station st[2];
    static struct direction dir[2];
    struct fake_dsmpd_frame *scratch = calloc(1, sizeof *scratch);
    for (int k = 0; k < 2; k++) {
        st[k].name = names[k];
        st[k].out = &dir[k];
        dir[k].queue = calloc(QUEUE, sizeof *dir[k].queue);
        st[k].nw = fake_dsmpd_start(argv[1 + k], 0);
        st[k].mgmt = fake_mgmtsrv_start(argv[1 + k], "qv2x_mgmt_srv.sock", "nex_fac_srv.sock", 0);
        if (!st[k].nw || !st[k].mgmt || !dir[k].queue || !scratch) {
            fprintf(stderr, "fake_link: cannot serve in %s\n", argv[1 + k]);
            return 1;
        }
    }
    for (int k = 0; k < 2; k++) {
        dir[k].from = &st[k];
        dir[k].to = &st[1 - k];
        fake_dsmpd_on_frame(st[k].nw, on_frame, &dir[k]);
    }
    dir[0].tamper_left = tamper;
    printf("fake_link: serving %s (%s) and %s (%s)\n", argv[1], names[0], argv[2], names[1]);

    int rc = 0;
    uint64_t t0 = qv2x_monotonic_us();
    uint64_t limit_us = (uint64_t)(seconds > 0 ? seconds : 1) * 1000000u;
    while (!fake_program_stop && !(registered(&st[0]) && registered(&st[1]))) {
        if (qv2x_monotonic_us() - t0 > 60000000u) {
            fprintf(stderr, "fake_link: the nexfacs did not register\n");
            rc = 1;
            break;
        }
        poll(NULL, 0, 20);
    }
    int both = registered(&st[0]) && registered(&st[1]);
    if (both)
        printf("fake_link: both nexfacs registered\n");
    else if (rc == 0) {
        fprintf(stderr, "fake_link: stopped before both nexfacs registered\n");
        rc = 1;
    }
    t0 = qv2x_monotonic_us();
    uint64_t next_check = t0;
    while (rc == 0 && !fake_program_stop && qv2x_monotonic_us() - t0 < limit_us) {
        int busy = 0;
        for (int k = 0; k < 2; k++)
            busy |= forward_one(&dir[k], scratch) == 0;
        if (until > 0 && qv2x_monotonic_us() >= next_check) {
            next_check = qv2x_monotonic_us() + 500000u;
            struct stats s0, s1;
            pthread_mutex_lock(&mu);
            int tampered_all = dir[0].tamper_left == 0;
            pthread_mutex_unlock(&mu);
            if (tampered_all && get_stats(&st[0], &s0) == 0 && get_stats(&st[1], &s1) == 0 &&
                s0.bsm_rx >= (uint64_t)until && s1.bsm_rx >= (uint64_t)until)
                break;
        }
        if (!busy)
            poll(NULL, 0, 5);
    }
    /* from now on nothing is delivered */
    pthread_mutex_lock(&mu);
    for (int k = 0; k < 2; k++) {
        dir[k].closed = 1;
        dir[k].dropped += (unsigned long)dir[k].count;
        dir[k].count = 0;
    }
    pthread_mutex_unlock(&mu);
    /* the frames in flight are answered before the counts are taken (a busy machine is slow: the
     * limit is only against a hang) */
    for (int k = 0; both && k < 2; k++) {
        int i = 0;
        while (!fake_program_stop && !all_answered(&st[k], dir[1 - k].delivered) && i++ < 3000)
            poll(NULL, 0, 20);
        if (i > 3000)
            fprintf(stderr, "fake_link: nexfac %s did not answer every frame delivered to it\n", st[k].name);
    }
    /* a station that never registered has no counts to give and nothing to confirm */
    for (int k = 0; both && k < 2; k++) {
        struct stats s;
        if (get_stats(&st[k], &s) == 0)
            printf("fake_link nexfac %s: BSMs sent %u, BSMs received %llu, verify failures %u, unsecured %u\n",
                   st[k].name, s.bsm_tx, (unsigned long long)s.bsm_rx, s.verify_fail, s.unsecured);
        else
            rc = 1;
        fake_mgmtsrv_request(st[k].mgmt, 6, NULL, 0, 16, NULL, 0, 3000);
    }
    /* a stop request cuts the wait short: whoever sent it no longer waits for the counts */
    for (int k = 0; both && k < 2; k++) {
        for (int i = 0; i < 6000 && !fake_program_stop && !got_final(&st[k]); i++)
            poll(NULL, 0, 10);
        if (!got_final(&st[k])) {
            fprintf(stderr, "fake_link: nexfac %s did not confirm its stop\n", st[k].name);
            rc = 1;
        }
    }
    for (int k = 0; k < 2; k++)
        fake_dsmpd_on_frame(st[k].nw, NULL, NULL);
    for (int k = 0; k < 2; k++)
        printf("fake_link %s: sent %lu, delivered %lu, not delivered %lu, tampered %lu\n", st[k].name, dir[k].sent,
               dir[k].delivered, dir[k].dropped, dir[k].tampered);
    for (int k = 0; k < 2; k++) {
        fake_mgmtsrv_stop(st[k].mgmt);
        fake_dsmpd_stop(st[k].nw);
        free(dir[k].queue);
    }
    free(scratch);
    return rc;
}
