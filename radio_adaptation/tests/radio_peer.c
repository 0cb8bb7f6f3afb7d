/* Second station of the exchange test: a plain C user of the radio library.
 *
 * radio_peer CONFIG_DIR MILLISECONDS
 * Opens the radio, allocates channel 7 with an SPS reservation of 480 bytes every 20 ms, sends
 * three ad-hoc frames to 0A0B0C, then SPS frames every 20 ms until the time is up. Every frame
 * it receives is printed as
 *   RX <length> <src> <dst> <byte12> <level a> <level b> <first payload byte>
 * and "READY", "SENT <sps> <adhoc>" and "DONE" mark its progress.
 */
#include "qv2x_radio.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static int marker;

static void on_rx(void *user_arg, int kind, const qv2x_rx_indication_t *ind)
{
    (void)user_arg;
    printf("RX %u %06x %06x %u %d %d %c %d\n", ind->length, ind->rx_meta_word16, ind->rx_meta_word20,
           ind->rx_meta_byte12, ind->rx_level_a_cdb, ind->rx_level_b_cdb, ind->length ? ind->data[0] : '-', kind);
    fflush(stdout);
}

static void sleep_ms(long ms)
{
    struct timespec ts = {.tv_sec = ms / 1000, .tv_nsec = (ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
}

static int peer_send(qv2x_radio_ctx_t *ctx, int adhoc, const uint8_t dst[4], const char *payload)
{
    qv2x_tx_packet_t p;
    memset(&p, 0, sizeof p);
    p.adhoc = (uint8_t)adhoc;
    p.adhoc_byte = 5;
    p.v2xid = 7;
    uint32_t word;
    memcpy(&word, dst, sizeof word);
    p.dst_l2id = word;
    p.length = (uint32_t)strlen(payload);
    p.data = (const uint8_t *)payload;
    return qv2x_radiointerface_cv2x_write(ctx, &p);
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: radio_peer CONFIG_DIR MILLISECONDS\n");
        return 2;
    }
    long duration = atol(argv[2]);
    qv2x_radio_callbacks_t cb;
    memset(&cb, 0, sizeof cb);
    cb.rx_cb = on_rx;
    qv2x_radio_ctx_t *ctx = NULL;
    int opened = 0;
    int rc = qv2x_radio_interface_open(0, &cb, 0, &ctx, &marker, &opened, argv[1]);
    if (rc != 0) {
        printf("OPEN FAILED %d\n", rc);
        return 1;
    }
    qv2x_channel_params_t params;
    memset(&params, 0, sizeof params);
    params.sps_policy_value1 = 20;
    params.sps_policy_value2 = 480;
    params.v2xid = 7;
    rc = qv2x_radio_allocate_channel(ctx, &params);
    if (rc != 0) {
        printf("ALLOCATE FAILED %d\n", rc);
        qv2x_radio_interface_close(ctx);
        return 1;
    }
    printf("READY\n");
    fflush(stdout);

    static const uint8_t unicast[4] = {0x0a, 0x0b, 0x0c, 0x00};
    static const uint8_t broadcast[4] = {0xff, 0xff, 0xff, 0x00};
    int adhoc = 0, sps = 0, failed = 0;
    for (int i = 0; i < 3; i++)
        (peer_send(ctx, 1, unicast, "A-peer") == 0) ? adhoc++ : failed++;
    for (long t = 0; t < duration; t += 20) {
        (peer_send(ctx, 0, broadcast, "S-peer") == 0) ? sps++ : failed++;
        sleep_ms(20);
    }
    printf("SENT %d %d %d\n", sps, adhoc, failed);
    fflush(stdout);
    rc = qv2x_radio_interface_close(ctx);
    printf("DONE %d\n", rc);
    fflush(stdout);
    return rc == 0 && failed == 0 ? 0 : 1;
}
