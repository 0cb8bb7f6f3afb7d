/* Radio context: configuration, open (bring-up) and close (tear-down). */
#include "radio_internal.h"

#include "conffile.h"

#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

/* Brings the radio up into a new context and takes it down again. Open reads the configuration
   into the context, starts the system, waits for the device, starts time synchronisation and the
   service, then creates the receive socket and finally the threads. Each stage relies on the
   earlier ones, so a failure passes the last stage reached to open_undo, which unwinds from there
   and frees the context. The caller receives the context only after everything has started. Close
   sets the shared stop flag, joins the threads and only then releases the service and the context
   they use. */
#define RADIO_CONF_NAME "qv2x_radio.conf"
#define RADIO_CONF_PATH_MAX 300
#define GPIO_TX_PORT 5
#define GPIO_TX_PIN 12
#define GPIO_TX_MODE 3

/* Test hooks (allocation failures, device polling); no station setting. */
atomic_int qv2x_radio_alloc_failures;
atomic_int qv2x_radio_device_poll_ms = 2000;
atomic_int qv2x_radio_device_max_polls = 15; /* 30 s at the default period */

/* Each row ties a name in the file to a context field by its offset, so a field's type and its row
   must change together. Parsing and freeing must use this same table. */
static const struct conf_key radio_conf_keys[] = {
    CONF_KEY("TXPowerDBM", CONF_TYPE_INT, offsetof(struct qv2x_radio_ctx, TXPowerDBM), 20, 0, 33, 0, NULL),
    CONF_KEY("V2XFamilyID", CONF_TYPE_INT, offsetof(struct qv2x_radio_ctx, V2XFamilyID), 3, 0, 4, 0, NULL),
    CONF_KEY("TXGPIOSet", CONF_TYPE_INT, offsetof(struct qv2x_radio_ctx, TXGPIOSet), 1, 0, 1, 0, NULL),
    CONF_KEY_END,
};

/* Stands in for calloc and first uses up any requested failures: with the counter at 2, two calls
   return NULL and the third allocates. */
void *qv2x_radio_calloc(size_t n, size_t size)
{
    int left = atomic_load(&qv2x_radio_alloc_failures);
    while (left > 0) {
        /* A failed exchange reloads left with the current count, so the loop tests it afresh and
           two threads cannot use up the same failure. */
        if (atomic_compare_exchange_weak(&qv2x_radio_alloc_failures, &left, left - 1))
            return NULL;
    }
    return calloc(n, size);
}

static void sleep_ms(int ms)
{
    /* The split keeps tv_nsec below one second, as nanosleep requires: 2500 ms becomes 2 s and
       500000000 ns. */
    struct timespec ts = {.tv_sec = ms / 1000, .tv_nsec = (long)(ms % 1000) * 1000000L};
    /* An interrupted sleep writes the remaining time back into ts, so the retry sleeps for the
       rest and not for the full period again. */
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

/* How far open got; the undo takes down everything at or below the stage, in reverse. */
enum open_stage {
    STAGE_CONFIG,      /* configuration read */
    STAGE_PASSTHROUGH, /* pass-through mode on */
    STAGE_SYS,         /* reference system up */
    STAGE_TIME_SYNC,   /* time synchronisation started */
    STAGE_SERVICE,     /* C-V2X service enabled */
    STAGE_RX_SOCKET,   /* receive socket open */
};

/* Frees the context, so the caller must not touch it afterwards, and no thread may still be using
   it. The stage is the last one reached, not the one that failed; the comparisons then run every
   step from there downwards. */
static void open_undo(qv2x_radio_ctx_t *ctx, enum open_stage stage)
{
    if (stage >= STAGE_RX_SOCKET && ctx->rx_socket)
        cv2x_socket_delete(ctx->rx_socket);
    if (stage >= STAGE_SERVICE && ctx->cv2x_service) {
        cv2x_service_disable(ctx->cv2x_service);
        cv2x_service_deinit(ctx->cv2x_service);
    }
    if (stage >= STAGE_TIME_SYNC)
        time_sync_deinit();
    if (stage >= STAGE_SYS)
        ref_cv2x_sys_deinit();
    if (stage >= STAGE_PASSTHROUGH)
        v2x_sockets_passthrough_set(0);
    conffile_free(radio_conf_keys, ctx);
    /* Tests for -1 and not for 0, since 0 is a valid descriptor. */
    if (ctx->cbr_wake_fd >= 0)
        close(ctx->cbr_wake_fd);
    free(ctx);
}

/* Waits for the device to report ready; false when it does not within the poll limit. */
static bool wait_for_device(ddm_service_t *ddm)
{
    /* Both limits are read once, so changing them during a wait has no effect on it. */
    const int period = atomic_load(&qv2x_radio_device_poll_ms);
    const int max_polls = atomic_load(&qv2x_radio_device_max_polls);
    ddm_state_t state = 0;
    /* The first query comes before any sleep, so a device that is already up costs no delay. */
    sdk_rc_t rc = ddm_state_get(ddm, &state);
    for (int retries = 0; rc != SDK_RC_OK || state != DDM_STATE_READY; ) {
        if (retries >= max_polls) {
            fprintf(stderr, "device not ready after %d retries\n", retries);
            return false;
        }
        sleep_ms(period);
        retries++;
        rc = ddm_state_get(ddm, &state);
        if (rc != SDK_RC_OK) {
            /* Queries that keep failing end the wait at the third poll, about 6 s at the default
               period; a device that answers but is not ready gets the whole limit. */
            if (retries == 3) {
                fprintf(stderr, "ddm_service_get failed with rc: %d [%s]\n", rc, atlk_rc_to_str(rc));
                return false;
            }
            fprintf(stderr, "ddm_service_get failed with rc: %d [%s].. retrying\n", rc, atlk_rc_to_str(rc));
        }
    }
    return true;
}

/* Writes the mode only when it differs from the wanted one, so a pin already set is left alone.
   The second read is for the log, yet its failure still fails the open. */
static int set_tx_gpio(ddm_service_t *ddm)
{
    uint32_t mode = 0;
    sdk_rc_t rc = ddm_gpio_mode_get(ddm, GPIO_TX_PORT, GPIO_TX_PIN, &mode);
    if (rc != SDK_RC_OK) {
        fprintf(stderr, "ddm_gpio_mode_get failed: %d\n", rc);
        return -1;
    }
    printf("Get GPIO current mode: %u\n", mode);
    if (mode == GPIO_TX_MODE)
        return 0;
    rc = ddm_gpio_mode_set(ddm, GPIO_TX_PORT, GPIO_TX_PIN, GPIO_TX_MODE);
    if (rc != SDK_RC_OK) {
        fprintf(stderr, "ddm_gpio_mode_set failed: %d\n", rc);
        return -1;
    }
    rc = ddm_gpio_mode_get(ddm, GPIO_TX_PORT, GPIO_TX_PIN, &mode);
    if (rc != SDK_RC_OK) {
        fprintf(stderr, "ddm_gpio_mode_get failed: %d\n", rc);
        return -1;
    }
    printf("Get GPIO after change mode: %u\n", mode);
    return 0;
}

/* Second log line shared by the pass-through and system failures. It prints the fixed
   SDK_RC_ERROR, not the code the failing call returned. */
static void sys_init_failed(void)
{
    fprintf(stderr, "ref_sys_init failed with rc: %d [%s]\n", SDK_RC_ERROR, atlk_rc_to_str(SDK_RC_ERROR));
}

/* The receive callback and a non-null user_arg are required; the status callback is optional and
   decides whether the channel busy ratio thread exists. On failure neither output is written. Most
   bring-up failures share ENOTSUP, so the log is what tells them apart. */
int qv2x_radio_interface_open(uint32_t radio_type, const qv2x_radio_callbacks_t *callbacks, uint32_t reserved,
                              qv2x_radio_ctx_t **ctx_out, void *user_arg, int *opened_out, const char *config_dir)
{
    (void)reserved;
    if (!ctx_out || !opened_out || !user_arg || !callbacks || !callbacks->rx_cb)
        return QV2X_RADIO_EINVAL;
    if (radio_type != 0)
        return QV2X_RADIO_ENOTSUP;

    qv2x_radio_ctx_t *ctx = qv2x_radio_calloc(1, sizeof *ctx);
    if (!ctx)
        return QV2X_RADIO_ENOMEM;
    /* The zeroed context would hold descriptor 0 here, and the undo would close a descriptor it
       does not own. */
    ctx->cbr_wake_fd = -1;
    ctx->user_arg = user_arg;
    /* Copied, so the caller's structure need not outlive this call. */
    ctx->callbacks = *callbacks;
    /* Held apart from the copy because unregister clears it while the receive thread reads it;
       that thread uses this field only. */
    atomic_store(&ctx->rx_cb, callbacks->rx_cb);

    char path[RADIO_CONF_PATH_MAX];
    if (config_dir) {
        int n = snprintf(path, sizeof path, "%s/%s", config_dir, RADIO_CONF_NAME);
        /* With 300 bytes the longest accepted path is 298 characters. The slash and the file name
           take 16 of them, leaving 282 for the directory. */
        if (n < 0 || (size_t)n >= sizeof path - 1) { /* a cut path could name another file */
            fprintf(stderr, "configuration path too long: %s\n", config_dir);
            /* Nothing has been parsed yet, so a plain free is enough. */
            free(ctx);
            return QV2X_RADIO_ENOTSUP;
        }
    } else {
        snprintf(path, sizeof path, "%s", RADIO_CONF_NAME);
    }
    /* Opened where checked: another user's file or link, a FIFO (which would block the open) or a
     * file others may write is refused, the working directory's as any other. */
    if (conffile_parse(path, radio_conf_keys, ctx, CONFFILE_STRICT | CONFFILE_CHECKED) != 0) {
        conffile_free(radio_conf_keys, ctx);
        free(ctx);
        return QV2X_RADIO_ENOTSUP;
    }
    /* An empty ring is a head pointing at itself; left at NULL, the first lookup would follow a
       null pointer. */
    ctx->channels.next = ctx->channels.prev = &ctx->channels;

    sdk_rc_t rc = v2x_sockets_passthrough_set(1);
    if (rc != SDK_RC_OK) {
        fprintf(stderr, "Failed to set pass-through mode\n");
        sys_init_failed();
        open_undo(ctx, STAGE_CONFIG);
        return QV2X_RADIO_ENOTSUP;
    }
    cv2x_configuration_t config;
    cv2x_config_companion_t companion;
    /* Both structures are needed again after the system start, when cv2x_configuration_set takes
       them. */
    memset(&config, 0, sizeof config);
    memset(&companion, 0, sizeof companion);
    if (ref_cv2x_sys_init("eth0", "server", &config, &companion) != SDK_RC_OK) {
        fprintf(stderr, "ref_cv2x_sys_init failed\n");
        sys_init_failed();
        open_undo(ctx, STAGE_PASSTHROUGH);
        return QV2X_RADIO_ENOTSUP;
    }
    uint32_t l2id = ref_cv2x_ue_id_get();

    ddm_service_t *ddm = NULL;
    rc = ddm_service_get(NULL, &ddm);
    if (rc != SDK_RC_OK) {
        fprintf(stderr, "ddm_service_get failed with rc: %d [%s]\n", rc, atlk_rc_to_str(rc));
        open_undo(ctx, STAGE_SYS);
        return QV2X_RADIO_ENOTSUP;
    }
    /* The order of the tests matters: the pin is touched only once the device is ready, and only
       if TXGPIOSet is non-zero. */
    if (!wait_for_device(ddm) || (ctx->TXGPIOSet && set_tx_gpio(ddm) != 0)) {
        open_undo(ctx, STAGE_SYS);
        return QV2X_RADIO_ENOTSUP;
    }
    if (time_sync_init(ddm) != 0) {
        fprintf(stderr, "time_sync_init failed\n");
        open_undo(ctx, STAGE_SYS);
        return QV2X_RADIO_ENOTSUP;
    }

    rc = cv2x_service_get(NULL, &ctx->cv2x_service);
    if (rc != SDK_RC_OK) {
        fprintf(stderr, "cv2x_service_get failed with rc: %d [%s]\n", rc, atlk_rc_to_str(rc));
        ctx->cv2x_service = NULL;
        open_undo(ctx, STAGE_TIME_SYNC);
        return QV2X_RADIO_ENOTSUP;
    }
    if (cv2x_configuration_set(&config, &companion) != SDK_RC_OK) {
        fprintf(stderr, "cv2x_configuration_set failed\n");
        open_undo(ctx, STAGE_SERVICE);
        return QV2X_RADIO_ENOTSUP;
    }
    rc = cv2x_service_enable(ctx->cv2x_service);
    if (rc != SDK_RC_OK) {
        fprintf(stderr, "cv2x_service_enable failed: %d [%s]\n", rc, atlk_rc_to_str(rc));
        open_undo(ctx, STAGE_SERVICE);
        return QV2X_RADIO_ENOTSUP;
    }
    /* A failure here is logged and the open carries on, unlike the steps around it. */
    rc = cv2x_src_l2id_set(ctx->cv2x_service, l2id);
    if (rc != SDK_RC_OK)
        fprintf(stderr, "cv2x_src_l2id_set failed with rc = %d [%s]\n", rc, atlk_rc_to_str(rc));

    /* The receive socket has a fixed family id; the configured V2XFamilyID goes into the channel
       sockets. */
    const cv2x_socket_config_t rx_config = {.mode = 2, .family_id = 1};
    rc = cv2x_socket_create(ctx->cv2x_service, CV2X_SOCKET_TYPE_RX, &rx_config, &ctx->rx_socket);
    if (rc != SDK_RC_OK) {
        fprintf(stderr, "cv2x_socket_create failed with rc: %d [%s]\n", rc, atlk_rc_to_str(rc));
        ctx->rx_socket = NULL;
        if (ref_sys_deinit() != SDK_RC_OK)
            fprintf(stderr, "deinit failed\n");
        open_undo(ctx, STAGE_SERVICE);
        return QV2X_RADIO_ENOTSUP;
    }

    if (ctx->callbacks.status_cb) {
        /* Created before either thread, so a failure here can be undone with no thread to stop. */
        ctx->cbr_wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (ctx->cbr_wake_fd < 0) {
            fprintf(stderr, "eventfd failed: %s\n", strerror(errno));
            open_undo(ctx, STAGE_RX_SOCKET);
            return QV2X_RADIO_ENOTSUP;
        }
    }
    /* Started last because the thread uses the socket, callback and user argument at once. A
       callback can therefore run before open has returned and before the caller has its context
       pointer. */
    if (pthread_create(&ctx->rx_thread, NULL, radio_rx_thread, ctx) != 0) {
        fprintf(stderr, "failed to start the receive thread\n");
        open_undo(ctx, STAGE_RX_SOCKET);
        return QV2X_RADIO_ENOTSUP;
    }
    ctx->rx_started = true;
    if (ctx->callbacks.status_cb) {
        if (pthread_create(&ctx->cbr_thread, NULL, radio_cbr_thread, ctx) != 0) {
            fprintf(stderr, "failed to start the channel busy ratio thread\n");
            /* Stop is set before the socket is deleted, so the woken thread sees it and leaves
               quietly. The join must precede the undo, which frees the context, and the lower
               stage with the cleared pointer keeps the socket from being deleted twice. */
            atomic_store(&ctx->stop, 1);
            cv2x_socket_delete(ctx->rx_socket); /* wakes the receive thread */
            ctx->rx_socket = NULL;
            pthread_join(ctx->rx_thread, NULL);
            open_undo(ctx, STAGE_SERVICE);
            return QV2X_RADIO_ENOTSUP;
        }
        ctx->cbr_started = true;
    }
    *ctx_out = ctx;
    *opened_out = 1;
    return QV2X_RADIO_OK;
}

int qv2x_radio_interface_open_v2(uint32_t radio_type, const qv2x_radio_callbacks_t *callbacks, uint32_t reserved,
                                 qv2x_radio_ctx_t **ctx_out, void *user_arg, int *opened_out, const char *config_dir)
{
    return qv2x_radio_interface_open(radio_type, callbacks, reserved, ctx_out, user_arg, opened_out, config_dir);
}

int qv2x_radio_init(uint32_t radio_type, const qv2x_radio_callbacks_t *callbacks, uint32_t reserved,
                    qv2x_radio_ctx_t **ctx_out, void *user_arg, int *opened_out, const char *config_dir)
{
    return qv2x_radio_interface_open(radio_type, callbacks, reserved, ctx_out, user_arg, opened_out, config_dir);
}

/* Must not be called from a callback: those run on the threads joined here. Failures in the
   teardown are logged and the next step still runs, so a non-null context is freed and the answer
   is OK. */
int qv2x_radio_interface_close(qv2x_radio_ctx_t *ctx)
{
    if (!ctx)
        return QV2X_RADIO_EINVAL;
    atomic_store(&ctx->stop, 1);

    struct qv2x_list *l = ctx->channels.next;
    while (l != &ctx->channels) {
        qv2x_radio_channel_t *ch = (qv2x_radio_channel_t *)((char *)l - offsetof(qv2x_radio_channel_t, link));
        /* Moves on before the free, because the link lies inside the channel. */
        l = l->next;
        if (ch->sps_socket)
            cv2x_socket_delete(ch->sps_socket);
        if (ch->event_socket)
            cv2x_socket_delete(ch->event_socket);
        free(ch);
    }
    ctx->channels.next = ctx->channels.prev = &ctx->channels;
    conffile_free(radio_conf_keys, ctx);

    /* The threads are woken and joined, never cancelled (a callback may be running). Deleting the
     * receive socket is what wakes the receive thread, so it goes first. */
    if (ctx->cbr_started) {
        /* An eventfd takes writes of eight bytes. Should the write fail, the thread still sees
           stop once its current 100 ms wait runs out, so the join ends. */
        uint64_t one = 1;
        if (write(ctx->cbr_wake_fd, &one, sizeof one) < 0)
            fprintf(stderr, "channel busy ratio thread wake failed: %s\n", strerror(errno));
        /* Joined before the service is disabled and the descriptor closed, as the thread uses
           both. */
        pthread_join(ctx->cbr_thread, NULL);
    }
    if (ctx->rx_socket)
        cv2x_socket_delete(ctx->rx_socket);
    if (ctx->rx_started)
        pthread_join(ctx->rx_thread, NULL);

    sdk_rc_t rc = cv2x_service_disable(ctx->cv2x_service);
    if (rc != SDK_RC_OK)
        fprintf(stderr, "cv2x service disable failed: %s\n", atlk_rc_to_str(rc));
    rc = cv2x_service_deinit(ctx->cv2x_service);
    if (rc != SDK_RC_OK)
        fprintf(stderr, "cv2x service deinit failed: %s\n", atlk_rc_to_str(rc));
    int trc = time_sync_deinit();
    if (trc != 0)
        fprintf(stderr, "time sync deinit failed: %s\n", atlk_rc_to_str(trc));
    rc = v2x_sockets_passthrough_set(0);
    if (rc != SDK_RC_OK)
        fprintf(stderr, "v2x_sockets_passthrough_set failed: %s\n", atlk_rc_to_str(rc));
    rc = ref_cv2x_sys_deinit();
    if (rc != SDK_RC_OK)
        fprintf(stderr, "ref_cv2x_sys_deinit failed: %s\n", atlk_rc_to_str(rc));
    if (ctx->cbr_wake_fd >= 0)
        close(ctx->cbr_wake_fd);
    free(ctx);
    return QV2X_RADIO_OK;
}
