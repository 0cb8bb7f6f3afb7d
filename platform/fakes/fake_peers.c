/* Fake network-layer daemon and management server in one program, for trying
 * nexfac by hand. Serves <run_dir> until nexfac has registered, then plays a short
 * management session (state, statistics, a received frame, stop) unless
 * --serve-only is given, and ends when nexfac sends its final indication or on
 * SIGINT/SIGTERM. */
#define _GNU_SOURCE
#include "fake_dsmpd.h"
#include "fake_mgmtsrv.h"

#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static volatile sig_atomic_t stop;

static void on_signal(int sig)
{
    (void)sig;
    stop = 1;
}

static int wait_until(int (*cond)(void *), void *arg, int ms)
{
    for (int i = 0; i < ms / 10 && !stop; i++) {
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

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s <run dir> [--serve-only]\n", argv[0]);
        return 2;
    }
    int serve_only = argc > 2 && strcmp(argv[2], "--serve-only") == 0;
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    setvbuf(stdout, NULL, _IOLBF, 0);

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
            static const uint8_t frame[] = {0x03, 0x80, 0x02, 0x00, 0x00};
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
        while (!stop)
            poll(NULL, 0, 100);
    }
    fake_mgmtsrv_stop(m);
    fake_dsmpd_stop(d);
    printf("fake_peers: done\n");
    return rc;
}
