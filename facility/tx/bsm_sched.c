/* BSM transmit scheduling: start after the TX registrations and the first fix, then one
 * transmit timer that keeps its phase; event BSMs pull the next tick forward. */
#include <inttypes.h>

#include "bsm_dcc_sched.h"
#include "bsm_tx.h"
#include "bsmd.h"
#include "datasource.h"
#include "eloop.h"
#include "facility_mgmt.h"
#include "qos_report.h"
#include "qv2x_log.h"
#include "qv2x_util.h"

/* Drives BSM transmission from one timer that re-arms itself on the monotonic clock.
   bsmd_start_transmit polls for a fix and then starts bsmd_tx_timeout, which works out the next
   tick, registers it, and then hands over to bsmd_dcc_tick or bsm_tx. The phase lives in
   ctx->next_sched, where 0 makes the next tick begin a new one; restarts, events and SPS grants
   steer the timer through that field. Registering and cancelling must use the same handler, NULL
   and ctx to reach the same timer. */
#define START_POLL_US 10000u  /* waiting for the first fix */
#define START_DELAY_US 5000u
#define EVENT_DELAY_US 100u

/* Gives the tick after now, which is always later than now. With an interval of 100: on time gives
   now + 100, 30 late gives now + 70, 250 late gives now + 50, and 20 early gives now + 120. The
   interval must not be 0, as it is a divisor. */
uint64_t bsmd_next_sched(uint64_t next_sched, uint64_t now, uint32_t interval)
{
    /* the remainder takes the sign of the dividend: late ticks keep the phase, early ticks keep
     * the time still to run */
    int64_t diff = (int64_t)(next_sched - now);
    return now + interval + (uint64_t)(diff % (int64_t)interval);
}

void bsmd_start_transmit(void *eloop_data, void *user)
{
    (void)eloop_data;
    struct bsmd_ctx *ctx = user;
    if (!ctx)
        return;
    /* A mode of 1 is enough to start the timer, but bsm_tx wants more than 1 to build a BSM, so
       early ticks may count as having no fix. */
    if (datasource_get_fix_mode(ctx) < 1) {
        eloop_register_timeout(0, START_POLL_US, bsmd_start_transmit, NULL, ctx);
        return;
    }
    uint64_t now = get_time_ms();
    qv2x_logmsg(LOG_BSM_TX, 6, "nexfac started transmitting %ld.%ld\n", (long)(now / 1000),
                (long)(now % 1000));
    eloop_register_timeout(0, START_DELAY_US, bsmd_tx_timeout, NULL, ctx);
}

/* Only counts the stop. The timer ends because the caller returns before registering it again. */
static void interval_stop(struct bsmd_ctx *ctx)
{
    facility_count(ctx, &ctx->mgmt.stats.tx_timer_stopped, &ctx->mgmt.stats.tx_timer_stopped_twin);
}

void bsmd_tx_timeout(void *eloop_data, void *user)
{
    (void)eloop_data;
    struct bsmd_ctx *ctx = user;
    uint64_t now = get_monotonic_time_ms();
    ctx->tick_time = now;

    int interval = datasource_get_tx_interval(ctx);
    /* A new phase begins at this tick. Left at 0, the value would be taken for a very late tick
       and give an arbitrary phase. */
    if (ctx->next_sched == 0)
        ctx->next_sched = now;
    if (interval == 0) {
        datasource_finished(ctx);
        interval_stop(ctx);
        return;
    }
    if (interval < 0) {
        interval_stop(ctx);
        qv2x_logmsg(LOG_BSM_TX, 3, "Invalid tx interval\n");
        return;
    }
    ctx->next_sched = bsmd_next_sched(ctx->next_sched, now, (uint32_t)interval);
    uint64_t wait = ctx->next_sched - now;
    qv2x_logmsg(LOG_BSM_TX, 7, "next BSM Interval %" PRIu64 "ms\n", wait);
    /* In simulation sim_t sets the real delay, while next_sched still moves by the source's
       interval. */
    uint64_t after_ms = ctx->sim_t ? (uint64_t)ctx->sim_t : wait;
    /* Registered before the transmit work, so the time that work takes does not push the next tick
       back. */
    eloop_register_timeout((unsigned)(after_ms / 1000), (unsigned)(after_ms % 1000) * 1000u,
                           bsmd_tx_timeout, NULL, ctx);

    /* Kept from before the transmit, so an indication goes out only when this tick changed the
       state. */
    uint8_t state = ctx->mgmt.facility_state;
    if (datasource_congestion_control(ctx))
        bsmd_dcc_tick(ctx, interval);
    else
        bsm_tx(ctx, BSM_TX_SEND_AND_FORWARD);
    if (ctx->mgmt.facility_state != state) {
        if (ctx->mgmt.facility_state == FACILITY_STATE_OPERATIONAL) {
            mgmt_send_indication(&ctx->mgmt, FACILITY_ERR_NONE);
            qv2x_logmsg(LOG_BSM_TX, 6, "Facility state changed to Operational.\n");
        } else {
            mgmt_send_indication(&ctx->mgmt, ctx->mgmt.error_code);
            qv2x_logmsg(LOG_BSM_TX, 6, "Facility state changed to standby-op.\n");
        }
    }
}

void bsmd_tx_restart(struct bsmd_ctx *ctx)
{
    /* The pending timer stays as it is; the new phase starts when it fires. */
    ctx->next_sched = 0;
}

void bsm_trigger_event_tx(struct bsmd_ctx *ctx)
{
    /* Acts only when a tick was pending, so an event cannot start a transmission that has not
       begun or has stopped. */
    if (eloop_cancel_timeout(bsmd_tx_timeout, NULL, ctx) > 0) {
        ctx->next_sched = 0;
        eloop_register_timeout(0, EVENT_DELAY_US, bsmd_tx_timeout, NULL, ctx);
    }
}

void bsmd_sps_grant(struct bsmd_ctx *ctx, uint64_t grant_ms)
{
    const struct facility_config *cfg = ctx->config;
    if (ctx->sim_t) {
        qv2x_logmsg(LOG_BSM_TX, 6, "SPS Grant is ignored in simulation mode\n");
        return;
    }
    /* The grant is in wall-clock time and the schedule in monotonic time, so both clocks are read
       and only the difference is carried over. */
    uint64_t now = get_time_ms(), mono = get_monotonic_time_ms();
    int interval = datasource_get_tx_interval(ctx);
    if (interval < 0) {
        qv2x_logmsg(LOG_BSM_TX, 3, "Invalid TX interval\n");
        return;
    }
    qv2x_logmsg(LOG_BSM_TX, 6, "OTA grant  %" PRIu64 " cur_time %" PRIu64 " cur_time_m %" PRIu64
                " next_sched %" PRIu64 "\n", grant_ms, now, mono, ctx->next_sched);
    uint64_t delta;
    if (grant_ms > now)
        delta = grant_ms - now;
    else if (now - grant_ms < (uint64_t)interval)
        delta = grant_ms + (uint64_t)interval - now;
    else {
        qv2x_logmsg(LOG_BSM_TX, 3, "Invalid SPS grant time %" PRIu64 ", current time %" PRIu64 "\n",
                    grant_ms, now);
        return;
    }
    eloop_cancel_timeout(bsmd_tx_timeout, NULL, ctx);
    if (cfg->CongestionAlg == 1)
        eloop_cancel_timeout(bsmd_max_itt_timeout, NULL, ctx);
    /* The tick is set ahead of the grant by the threshold. With mono 5000, threshold 10 and
       interval 100, a delta of 60 gives 5050, while a delta of 5 gives 4995, which is past and
       becomes 5095. */
    int64_t next = (int64_t)(mono + delta) - cfg->JitterMitigationGrantThreshold;
    if (next < (int64_t)mono)
        next += interval;
    ctx->next_sched = (uint64_t)next;
    qv2x_logmsg(LOG_BSM_TX, 6, "Next BSM Tx time %" PRIu64 "\n", ctx->next_sched);
    /* If one added interval was not enough, the wait is 0 and the tick fires at once. */
    uint64_t wait = ctx->next_sched > mono ? ctx->next_sched - mono : 0;
    eloop_register_timeout((unsigned)(wait / 1000), (unsigned)(wait % 1000) * 1000u,
                           bsmd_tx_timeout, NULL, ctx);
}

/* QoS reports follow the transmit interval. */
void qos_report_timer(void *eloop_data, void *user)
{
    (void)eloop_data;
    struct bsmd_ctx *ctx = user;
    uint64_t now = qv2x_monotonic_us() / 1000u;
    int interval = datasource_get_tx_interval(ctx);
    /* Returning before the registration ends the reports for good, until something registers this
       timer again. */
    if (interval <= 0 || ctx->sim_t != 0)
        return;
    eloop_register_timeout((unsigned)interval / 1000u, ((unsigned)interval % 1000u) * 1000u, qos_report_timer, NULL,
                           ctx);
    qos_report_check(ctx, now);
}
