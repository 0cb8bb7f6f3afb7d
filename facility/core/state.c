/* Facility and management state, and the parts of the context that several layers change: the
 * statistics and error records, the event flag and the AID of the BSM being built. */
#include "bsmd.h"
#include "qv2x_log.h"

#include <string.h>
#include <time.h>

void facility_set_state(struct facility_mgmt *m, uint8_t state)
{
    /* Logged before the assignment, while the old state is still there to print. */
    qv2x_logmsg(LOG_STATS, 6, "Facility: Facility state moved from: %d to %d\n", m->facility_state, state);
    m->facility_state = state;
}

void facility_set_mgmt_state(struct facility_mgmt *m, uint8_t state)
{
    qv2x_logmsg(LOG_STATS, 6, "Facility: Management state moved from: %d to %d\n", m->mgmt_state, state);
    m->mgmt_state = state;
}

void facility_set_error_code(struct facility_mgmt *m, uint16_t code)
{
    m->error_code = code;
}

/* Kept twice: the copy outside stats survives facility_stats_reset, which restores the other from
   it. */
void facility_set_start_time(struct facility_mgmt *m, uint64_t secs)
{
    m->start_time = secs;
    m->stats.start_time = secs;
}

/* Wipes the statistics except rv_count, which follows facility_rv_count_up and
   facility_rv_count_down and would lose its balance if zeroed. If the clock cannot be read,
   reset_time stays 0 from the wipe. */
void facility_stats_reset(struct facility_mgmt *m)
{
    uint32_t rv = m->stats.rv_count;
    memset(&m->stats, 0, sizeof m->stats);
    m->stats.rv_count = rv;
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0)
        qv2x_logmsg(LOG_STATS, 3, "Unable to get time");
    else
        m->stats.reset_time = (uint64_t)ts.tv_sec;
    m->stats.start_time = m->start_time;
}

void facility_rv_count_up(struct facility_mgmt *m)
{
    m->stats.rv_count++;
}

void facility_rv_count_down(struct facility_mgmt *m)
{
    /* A surplus call at 0 leaves the count at 0 instead of wrapping round. */
    if (m->stats.rv_count)
        m->stats.rv_count--;
}

void facility_count(struct bsmd_ctx *ctx, uint32_t *counter, uint32_t *twin)
{
    (*counter)++;
    /* twin is an optional second counter raised in step with the first; null leaves it out. */
    if (twin)
        (*twin)++;
    ctx->mgmt.stats.last_event_time = facility_wall_seconds();
}

void facility_count64(struct bsmd_ctx *ctx, uint64_t *counter)
{
    (*counter)++;
    ctx->mgmt.stats.last_event_time = facility_wall_seconds();
}

void facility_error_alloc(struct bsmd_ctx *ctx, int timed)
{
    ctx->mgmt.errors.alloc_fail = 1;
    /* With timed 0 the flag is raised but err_time keeps its former value. */
    if (timed)
        ctx->mgmt.errors.err_time = facility_wall_seconds();
}

void facility_error_no_fix(struct bsmd_ctx *ctx)
{
    ctx->mgmt.errors.no_fix = 1;
    ctx->mgmt.errors.err_time = facility_wall_seconds();
}

void facility_set_event_active(struct bsmd_ctx *ctx, uint8_t active)
{
    ctx->event_active = active;
}

void facility_set_tx_aid(struct bsmd_ctx *ctx, uint32_t aid)
{
    ctx->tx_aid = aid;
}

void facility_event_tx(struct bsmd_ctx *ctx)
{
    /* The hook is optional; with none set, the call does nothing. */
    if (ctx->event_tx)
        ctx->event_tx(ctx);
}
