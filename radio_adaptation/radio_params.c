/* Channel busy ratio, parameter query, layer-2 id change and the calls with fixed answers. */
#include "radio_internal.h"

#include "qv2x_util.h"

#include <errno.h>
#include <poll.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

/* Reports the channel busy ratio, either pushed by a periodic thread or on request, and gives the
   channels new random source ids. The thread exists only if open was given a status callback, and
   runs until close wakes it through the eventfd. The id change writes into the channel ring, where
   later sends pick it up. The remaining calls give fixed answers. */
#define CBR_PERIOD_MS 100

void *radio_cbr_thread(void *arg)
{
    qv2x_radio_ctx_t *ctx = arg;
    qv2x_radio_status_t status;
    memset(&status, 0, sizeof status);
    sdk_rc_t last_error = SDK_RC_OK;
    for (;;) {
        struct pollfd wake = {.fd = ctx->cbr_wake_fd, .events = POLLIN};
        /* One poll serves as both timer and wake-up: 0 means the period has passed and a sample is
           due, 1 means close has written. An interrupted wait starts a full period again. */
        int n = poll(&wake, 1, CBR_PERIOD_MS);
        if (n < 0 && errno == EINTR)
            continue;
        if (n != 0 || atomic_load(&ctx->stop)) /* woken by close, or a failed wait */
            break;
        uint8_t cbr = 0, unused = 0;
        sdk_rc_t rc = cv2x_cbr_get(ctx->cv2x_service, 0, &cbr, &unused);
        if (rc != SDK_RC_OK) {
            /* Reported once per change; the next period tries again. */
            if (rc != last_error)
                fprintf(stderr, "cv2x_cbr_get failed with rc: %d [%s]\n", rc, atlk_rc_to_str(rc));
            last_error = rc;
            continue;
        }
        /* Cleared on success, so the same error is logged again if it returns after a recovery. */
        last_error = SDK_RC_OK;
        status.kind = 1;
        status.value = (float)cbr;
        ctx->callbacks.status_cb(ctx->user_arg, 1, &status);
    }
    return NULL;
}

int qv2x_cv2x_get_params(qv2x_radio_ctx_t *ctx, qv2x_cv2x_params_t *params)
{
    if (!ctx || !params)
        return QV2X_RADIO_EINVAL;
    /* The kind is checked first, so an unsupported one answers ENOTSUP even with a null value
       pointer. */
    if (params->kind != QV2X_PARAM_CBR)
        return QV2X_RADIO_ENOTSUP;
    if (!params->value)
        return QV2X_RADIO_EINVAL;
    uint8_t cbr = 0, unused = 0;
    sdk_rc_t rc = cv2x_cbr_get(ctx->cv2x_service, 0, &cbr, &unused);
    if (rc != SDK_RC_OK) {
        fprintf(stderr, "cv2x_cbr_get failed with rc: %d [%s]\n", rc, atlk_rc_to_str(rc));
        return QV2X_RADIO_ESDK;
    }
    *params->value = (double)cbr;
    return QV2X_RADIO_OK;
}

/* Bits 1 to 23 of the little-endian draw, raised above 0x10000. */
uint32_t radio_l2id_from_random(const uint8_t bytes[4])
{
    uint32_t id = (uint32_t)bytes[0] | (uint32_t)bytes[1] << 8 | (uint32_t)bytes[2] << 16 | (uint32_t)bytes[3] << 24;
    id &= 0xFFFFFEu;
    /* Bytes 34 12 00 give 0x1234, which becomes 0x11235. The mask caps the id at 0xFFFFFE, so it
       cannot equal the all-ones broadcast. */
    if (id <= 0x10000u)
        id += 0x10001u;
    return id;
}

int qv2x_radio_interface_change_mac(qv2x_radio_ctx_t *ctx, ...)
{
    if (!ctx)
        return QV2X_RADIO_EINVAL;
    uint8_t bytes[4] = {0, 0, 0, 0};
    /* A failed draw would give a predictable id: keep the old ones instead. */
    if (qv2x_gen_rand_buff(bytes, sizeof bytes) != 0) {
        fprintf(stderr, "random layer-2 id draw failed\n");
        return QV2X_RADIO_ESDK;
    }
    const uint32_t id = radio_l2id_from_random(bytes);
    /* Highest byte first: 0x11235 is stored as 01 12 35 00. */
    const uint8_t src[4] = {(uint8_t)(id >> 16), (uint8_t)(id >> 8), (uint8_t)id, 0};
    for (struct qv2x_list *l = ctx->channels.next; l != &ctx->channels; l = l->next) {
        qv2x_radio_channel_t *ch = (qv2x_radio_channel_t *)((char *)l - offsetof(qv2x_radio_channel_t, link));
        memcpy(ch->sps_params.src_l2id, src, sizeof src);
        memcpy(ch->adhoc_params.src_l2id, src, sizeof src);
    }
    return QV2X_RADIO_OK;
}

int qv2x_get_radio_status(uint8_t *status)
{
    if (status)
        *status = 0;
    return QV2X_RADIO_OK;
}

/* Like the three calls after it, ignores its arguments and reports success. */
int qv2x_set_params(void *ctx, ...)
{
    (void)ctx;
    return QV2X_RADIO_OK;
}

int qv2x_mlmex_set_params(void *ctx, ...)
{
    (void)ctx;
    return QV2X_RADIO_OK;
}

int qv2x_dsrc_radio_mlmex_chstart(void *ctx, ...)
{
    (void)ctx;
    return QV2X_RADIO_OK;
}

int qv2x_register_radio_status_listener(void *ctx, ...)
{
    (void)ctx;
    return QV2X_RADIO_OK;
}
