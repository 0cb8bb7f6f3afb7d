/* Fake network-layer daemon and management server in one program, for trying
 * nexfac by hand. Serves <run_dir> until nexfac has registered, then plays a short
 * management session (state, statistics, a received frame, stop) unless
 * --serve-only is given, and ends when nexfac sends its final indication or on
 * SIGINT/SIGTERM. With --frames <file>, the frames nexfac sent are written to the
 * file at the end as hexadecimal, one per line.
 *   fake_peers <run dir> [--serve-only] [--frames <file>] */
#define _GNU_SOURCE
#include "fake_dsmpd.h"
#include "fake_mgmtsrv.h"
#include "fake_program.h"

#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define MAX_SAVED 256

static int wait_until(int (*cond)(void *), void *arg, int ms)
{
    for (int i = 0; i < ms / 10 && !fake_program_stop; i++) {
        if (cond(arg))
            return 1;
        poll(NULL, 0, 10);
    }
    return cond(arg);
}

static int registered(void *d)
{
    return fake_dsmpd_rx_regs(d, NULL, 0) >= 10 || fake_dsmpd_tx_regs(d, NULL, 0) >= 1;
}

static int got_final(void *m)
{
    struct fake_mgmt_ind inds[256];
    int n = fake_mgmtsrv_indications(m, inds, 256);
    return n > 0 && fake_mgmt_ind_code(&inds[(n < 256 ? n : 256) - 1]) >= 0;
}

static void show_stats(struct fake_mgmtsrv *m)
{
    uint8_t s[272];
    if (fake_mgmtsrv_request(m, 0, NULL, 0, sizeof s, s, sizeof s, 3000) != (int)sizeof s) {
        printf("fake_mgmtsrv: no statistics\n");
        return;
    }
    uint64_t rx, start;
    uint32_t tx;
    memcpy(&rx, s, 8);
    memcpy(&start, s + 16, 8);
    memcpy(&tx, s + 128, 4);
    printf("fake_mgmtsrv: statistics: start time %llu, frames received %llu, BSMs sent %u\n",
           (unsigned long long)start, (unsigned long long)rx, tx);
}

/* The frames sent so far, hexadecimal, one per line; 0 or -1. */
static int save_frames(struct fake_dsmpd *d, const char *path)
{
    struct fake_dsmpd_frame *fr = calloc(MAX_SAVED, sizeof *fr);
    FILE *f = fr ? fopen(path, "w") : NULL;
    if (!f) {
        free(fr);
        fprintf(stderr, "fake_peers: cannot write %s\n", path);
        return -1;
    }
    int n = fake_dsmpd_frames(d, fr, MAX_SAVED);
    for (int i = 0; i < n && i < MAX_SAVED; i++) {
        for (uint32_t k = 0; k < fr[i].len; k++)
            fprintf(f, "%02x", fr[i].bytes[k]);
        fputc('\n', f);
    }
    free(fr);
    int rc = fclose(f) == 0 ? 0 : -1;
    printf("fake_dsmpd: %d frames from nexfac written to %s\n", n < MAX_SAVED ? n : MAX_SAVED, path);
    return rc;
}

int main(int argc, char **argv)
{
    int serve_only = 0;
    const char *frames_path = NULL;
    for (int i = 2; i < argc; i++) {
        if (strcmp(argv[i], "--serve-only") == 0)
            serve_only = 1;
        else if (strcmp(argv[i], "--frames") == 0 && i + 1 < argc)
            frames_path = argv[++i];
        else
            argc = 0;
    }
    if (argc < 2) {
        fprintf(stderr, "usage: %s <run dir> [--serve-only] [--frames <file>]\n", argv[0]);
        return 2;
    }
    fake_program_start();

    struct fake_dsmpd *d = fake_dsmpd_start(argv[1], 1);
    struct fake_mgmtsrv *m = fake_mgmtsrv_start(argv[1], "qv2x_mgmt_srv.sock", "nex_fac_srv.sock", 1);
    if (!d || !m) {
        fprintf(stderr, "fake_peers: cannot serve in %s\n", argv[1]);
        return 1;
    }
    printf("fake_peers: serving %s\n", argv[1]);
    int rc = 0;
    if (!serve_only) {
        if (!wait_until(registered, d, 30000)) {
            fprintf(stderr, "fake_peers: nexfac did not register\n");
            rc = 1;
        } else {
            poll(NULL, 0, 300); /* let the registrations finish */
            printf("fake_peers: %d TX and %d RX registrations, %d MAC-address changes\n",
                   fake_dsmpd_tx_regs(d, NULL, 0), fake_dsmpd_rx_regs(d, NULL, 0), fake_dsmpd_mac_changes(d));
            uint8_t state = 0;
            if (fake_mgmtsrv_request(m, 7, NULL, 0, 1, &state, 1, 3000) == 1)
                printf("fake_mgmtsrv: management state %u\n", state);
            show_stats(m);
            /* a bad input on purpose: nexfac must count it and carry on */
            static const uint8_t frame[] = {0x03, 0x80, 0x02, 0x00, 0x00};
            printf("fake_dsmpd: deliberate bad input: a received BSM frame whose two octets do not decode;"
                   " nexfac logs a decode failure for it and counts it\n");
            fake_dsmpd_inject(d, 111, 5, 0, frame, sizeof frame);
            poll(NULL, 0, 100);
            show_stats(m);
            poll(NULL, 0, 1200);
            printf("fake_mgmtsrv: %d keep-alives so far; asking nexfac to stop\n", fake_mgmtsrv_keepalives(m));
            fake_mgmtsrv_request(m, 6, NULL, 0, 16, NULL, 0, 3000);
            if (!wait_until(got_final, m, 10000))
                rc = 1;
        }
    } else {
        while (!fake_program_stop)
            poll(NULL, 0, 100);
    }
    if (frames_path && save_frames(d, frames_path) != 0)
        rc = 1;
    fake_mgmtsrv_stop(m);
    fake_dsmpd_stop(d);
    printf("fake_peers: done\n");
    return rc;
}
