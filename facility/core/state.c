/* Facility and management state, and the per-message context blocks. */
#include "bsmd.h"
#include "qv2x_log.h"

#include <stdlib.h>

void facility_set_state(struct facility_mgmt *m, uint8_t state)
{
    qv2x_logmsg(LOG_STATS, 6, "Facility: Facility state moved from: %d to %d\n", m->facility_state, state);
    m->facility_state = state;
}

void facility_set_mgmt_state(struct facility_mgmt *m, uint8_t state)
{
    qv2x_logmsg(LOG_STATS, 6, "Facility: Management state moved from: %d to %d\n", m->mgmt_state, state);
    m->mgmt_state = state;
}

void facility_count(struct bsmd_ctx *ctx, uint32_t *counter, uint32_t *twin)
{
    (*counter)++;
    if (twin)
        (*twin)++;
    ctx->mgmt.stats.last_event_time = facility_wall_seconds();
}

void facility_event_tx(struct bsmd_ctx *ctx)
{
    if (ctx->event_tx)
        ctx->event_tx(ctx);
}

void *facility_calloc(void)
{
    return calloc(1, sizeof(struct bsm_cb_ctx));
}
