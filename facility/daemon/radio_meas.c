/*
 * Subscribes to the radio measurement socket and feeds its messages into the daemon context. The
 * event loop calls the read handler, which stores the busy ratio in ctx->cbr or passes a grant
 * time on to the scheduler; ctx->rm_sub is non-null while the subscription is open.
 */
#include "radio_meas.h"

#include "bsm_tx.h"
#include "bsmd.h"
#include "eloop.h"
#include "pubsub.h"
#include "qv2x_log.h"

#include <string.h>

#define RM_ADDR "ipc:" RM_SOCK_NAME
#define TOPIC_CBR 1
#define TOPIC_SPS_GRANT 4

static void radio_measurements_recv(int sock, void *eloop_data, void *user)
{
    (void)sock;
    (void)eloop_data;
    struct bsmd_ctx *ctx = user;
    uint8_t buf[PUBSUB_MAX_MSG];
    int len = sizeof buf;
    /* A failed receive resets the ratio to 0, so a stale value doesn't linger. */
    if (pubsub_recv(ctx->rm_sub, buf, &len, 0) <= 0) {
        qv2x_logmsg(LOG_RADIO_PARAM, 4, "Failed to receive radio parameters\n");
        ctx->cbr = 0;
        return;
    }
    if (buf[0] == TOPIC_CBR && len >= 8) {
        float cbr;
        memcpy(&cbr, buf + 4, sizeof cbr);
        /* Percent to fraction: 45.0 is stored as 0.45. */
        ctx->cbr = cbr / 100.0f;
        qv2x_logmsg(LOG_CONGESTION_CTRL, 6, "CBR %f\n", (double)ctx->cbr);
    } else if (buf[0] == TOPIC_SPS_GRANT && len >= 24) {
        uint64_t grant_ns;
        /* The time sits in bytes 16 to 23, hence the 24-byte minimum. */
        memcpy(&grant_ns, buf + 16, sizeof grant_ns);
        if (ctx->config->EnableJitterMitigation)
            bsmd_sps_grant(ctx, grant_ns / 1000000u);
    } else {
        qv2x_logmsg(LOG_RADIO_PARAM, 4, "Unknown radio event\n");
    }
}

static int subscribe(void *sub, uint32_t topic)
{
    struct pubsub_topic_opt opt = {4, {0, 0, 0}, topic};
    return pubsub_setopt(sub, 0, &opt, sizeof opt);
}

int facility_rm_init(struct bsmd_ctx *ctx)
{
    int sock = -1, len = sizeof sock;
    if (create_subscriber(&ctx->rm_sub, ctx->run_dir, RM_ADDR) != 0) {
        ctx->rm_sub = NULL;
        return -1;
    }
    /* Registering the handler comes last, so on any failure closing the subscriber is enough to
       undo the work. */
    if (pubsub_getopt(ctx->rm_sub, 0, PUBSUB_OPT_SOCKET, &sock, &len) != 0 || subscribe(ctx->rm_sub, TOPIC_CBR) != 0 ||
        (ctx->config->EnableJitterMitigation && subscribe(ctx->rm_sub, TOPIC_SPS_GRANT) != 0) ||
        eloop_register_read_sock(sock, radio_measurements_recv, NULL, ctx) != 0) {
        pubsub_close(ctx->rm_sub);
        ctx->rm_sub = NULL;
        return -1;
    }
    return 0;
}

void facility_rm_deinit(struct bsmd_ctx *ctx)
{
    /* A null subscriber makes this a no-op after a failed init or a second call. */
    if (!ctx->rm_sub)
        return;
    int sock = -1, len = sizeof sock;
    if (pubsub_getopt(ctx->rm_sub, 0, PUBSUB_OPT_SOCKET, &sock, &len) == 0)
        eloop_unregister_read_sock(sock);
    pubsub_close(ctx->rm_sub);
    ctx->rm_sub = NULL;
}
