/* Internals of libqv2x_radio_adaptation shared by its source files (hidden from the library's users). */
#ifndef QV2X_RADIO_INTERNAL_H
#define QV2X_RADIO_INTERNAL_H

#include "qv2x_radio.h"
#include "radio_sdk.h"

#include <pthread.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <time.h>

#define QV2X_HIDDEN __attribute__((visibility("hidden")))

struct qv2x_list {
    struct qv2x_list *next, *prev;
};

/* One allocated channel. */
typedef struct qv2x_radio_channel {
    uint32_t v2xid;
    cv2x_socket_t *sps_socket; /* NULL without an SPS reservation */
    cv2x_socket_t *event_socket;
    cv2x_sps_params_t sps_params;
    cv2x_adhoc_params_t adhoc_params;
    cv2x_socket_config_t socket_config;
    struct qv2x_list link; /* in the context's channel ring */
} qv2x_radio_channel_t;

struct qv2x_radio_ctx {
    /* Filled by the configuration reader: keep first and in this order. */
    int32_t TXPowerDBM;
    int32_t V2XFamilyID;
    int32_t TXGPIOSet;
    cv2x_service_t *cv2x_service;
    cv2x_socket_t *rx_socket;
    pthread_t rx_thread;
    pthread_t cbr_thread;
    bool rx_started;
    bool cbr_started;
    qv2x_radio_callbacks_t callbacks;
    _Atomic(qv2x_rx_cb_t) rx_cb; /* cleared by qv2x_radio_unregister_rx_cb while the receive thread runs */
    void *user_arg;
    struct qv2x_list channels;
    atomic_uchar stop;
    int cbr_wake_fd; /* written by close to end the channel-busy-ratio wait at once */
};

/* Allocation used for the context and the channels (a test can make it fail). */
QV2X_HIDDEN void *qv2x_radio_calloc(size_t n, size_t size);
QV2X_HIDDEN extern atomic_int qv2x_radio_alloc_failures; /* >0: so many following allocations fail */

/* Device wait of open: poll period and number of polls before giving up. */
QV2X_HIDDEN extern atomic_int qv2x_radio_device_poll_ms;
QV2X_HIDDEN extern atomic_int qv2x_radio_device_max_polls;

QV2X_HIDDEN void *radio_rx_thread(void *arg);
QV2X_HIDDEN void *radio_cbr_thread(void *arg);
QV2X_HIDDEN uint32_t radio_l2id_from_random(const uint8_t bytes[4]);

/* Time synchronisation helpers exposed to tests. */
QV2X_HIDDEN uint64_t time_sync_tsf_target(uint64_t utc_us, uint64_t *sleep_us);
QV2X_HIDDEN int time_sync_state_get(void);
/* The non-drifting sleep's TSF sample: forgotten, or made older (TSF and time alike). */
QV2X_HIDDEN void time_sync_sleep_sample_reset(void);
QV2X_HIDDEN void time_sync_sleep_sample_age(int64_t seconds);
/* The monotonic clock the non-drifting sleep reads (NULL: the system's). */
QV2X_HIDDEN void time_sync_sleep_clock_set(int (*clock)(clockid_t, struct timespec *));
/* Last step of the non-drifting sleep: the target moves by the period less the TSF drift (0), or
 * stays when the drift is a whole period or more (-1, with a warning). */
QV2X_HIDDEN int time_sync_advance_target(time_sync_time_t *target, int64_t period_ns, int64_t drift_us);

#endif
