/*
 * Gives tests a way to steer and inspect state that the public interface does not expose. Some
 * hooks store into the library's atomic test knobs, some copy fields out of a context or walk its
 * channel list, and the rest forward to internal functions. The list is circular with its head
 * inside the context, so a walk ends on returning to the head. No hook takes a lock, so contexts
 * should be inspected while no other thread changes them.
 */
#include "radio_hooks.h"

#include "radio_internal.h"

#include <stddef.h>

void hook_alloc_failures(int n) { atomic_store(&qv2x_radio_alloc_failures, n); }
int hook_alloc_failures_left(void) { return atomic_load(&qv2x_radio_alloc_failures); }

void hook_device_poll(int period_ms, int max_polls)
{
    atomic_store(&qv2x_radio_device_poll_ms, period_ms);
    atomic_store(&qv2x_radio_device_max_polls, max_polls);
}

void hook_ctx_config(const qv2x_radio_ctx_t *ctx, int32_t *power, int32_t *family, int32_t *gpio)
{
    *power = ctx->TXPowerDBM;
    *family = ctx->V2XFamilyID;
    *gpio = ctx->TXGPIOSet;
}

static const qv2x_radio_channel_t *channel_at(const struct qv2x_list *l)
{
    /* The link is embedded in the channel, so stepping back by its offset gives the channel's
       start. The list head is no channel and must not be passed here. */
    return (const qv2x_radio_channel_t *)((const char *)l - offsetof(qv2x_radio_channel_t, link));
}

int hook_channel(const qv2x_radio_ctx_t *ctx, uint32_t v2xid, cv2x_sps_params_t *sps, cv2x_adhoc_params_t *adhoc,
                 int *has_sps_socket, cv2x_socket_config_t *config)
{
    for (const struct qv2x_list *l = ctx->channels.next; l != &ctx->channels; l = l->next) {
        const qv2x_radio_channel_t *ch = channel_at(l);
        if (ch->v2xid != v2xid)
            continue;
        *sps = ch->sps_params;
        *adhoc = ch->adhoc_params;
        *has_sps_socket = ch->sps_socket != NULL;
        *config = ch->socket_config;
        return 0;
    }
    /* Not found: the output parameters have not been touched. */
    return -1;
}

int hook_channel_count(const qv2x_radio_ctx_t *ctx)
{
    int n = 0;
    for (const struct qv2x_list *l = ctx->channels.next; l != &ctx->channels; l = l->next)
        n++;
    return n;
}

int hook_cbr_thread_started(const qv2x_radio_ctx_t *ctx) { return ctx->cbr_started; }
uint32_t hook_l2id_from_random(const uint8_t bytes[4]) { return radio_l2id_from_random(bytes); }
uint64_t hook_tsf_target(uint64_t utc_us, uint64_t *sleep_us) { return time_sync_tsf_target(utc_us, sleep_us); }
int hook_time_sync_state(void) { return time_sync_state_get(); }
void hook_sleep_sample_reset(void) { time_sync_sleep_sample_reset(); }
void hook_sleep_sample_age(int64_t seconds) { time_sync_sleep_sample_age(seconds); }
void hook_sleep_clock(int (*clock)(clockid_t, struct timespec *)) { time_sync_sleep_clock_set(clock); }
int hook_advance_target(time_sync_time_t *target, int64_t period_ns, int64_t drift_us)
{
    return time_sync_advance_target(target, period_ns, drift_us);
}
