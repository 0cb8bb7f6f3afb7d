/* Test access to the library's hidden state (static build only). */
#ifndef RADIO_HOOKS_H
#define RADIO_HOOKS_H

#include "qv2x_radio.h"
#include "radio_sdk.h"

#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Makes the next n allocations fail, each using up one; a count that is unchanged afterwards
   proves that nothing was allocated. */
void hook_alloc_failures(int n);
int hook_alloc_failures_left(void);
/* Sets the pause between device state queries and how many may follow the first: with a limit of
   5, a device that is never ready is queried 6 times. */
void hook_device_poll(int period_ms, int max_polls);
void hook_ctx_config(const qv2x_radio_ctx_t *ctx, int32_t *power, int32_t *family, int32_t *gpio);
/* Copies the channel's send parameters; 0 when found. */
int hook_channel(const qv2x_radio_ctx_t *ctx, uint32_t v2xid, cv2x_sps_params_t *sps, cv2x_adhoc_params_t *adhoc,
                 int *has_sps_socket, cv2x_socket_config_t *config);
int hook_channel_count(const qv2x_radio_ctx_t *ctx);
int hook_cbr_thread_started(const qv2x_radio_ctx_t *ctx);
/* Turns four random bytes into a layer-2 id, so that the edge values can be tested without
   randomness. */
uint32_t hook_l2id_from_random(const uint8_t bytes[4]);
uint64_t hook_tsf_target(uint64_t utc_us, uint64_t *sleep_us);
int hook_time_sync_state(void);
void hook_sleep_sample_reset(void);
void hook_sleep_sample_age(int64_t seconds);
void hook_sleep_clock(int (*clock)(clockid_t, struct timespec *));
int hook_advance_target(time_sync_time_t *target, int64_t period_ns, int64_t drift_us);

#ifdef __cplusplus
}
#endif

#endif
