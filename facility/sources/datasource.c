/* The data source chosen at start, and the accessors through which the transmit path reaches it. */
#include "datasource.h"

#include "bsmd.h"
#include "qv2x_log.h"

static const struct data_source *const sources[] = {
    [DATASOURCE_LIVE] = &live_data_source,
    [DATASOURCE_PREREC] = &prerec_data_source,
    [DATASOURCE_COC] = &coc_data_source,
};

static const struct data_source *configured(const struct bsmd_ctx *ctx)
{
    int s = ctx->config ? ctx->config->BSMTxDataSource : 0;
    return s >= DATASOURCE_LIVE && s <= DATASOURCE_COC ? sources[s] : NULL;
}

/* The source chosen at start; a context that was not started (a test's) uses its configuration's. */
static const struct data_source *source(const struct bsmd_ctx *ctx)
{
    return ctx->source ? ctx->source : configured(ctx);
}

int datasource_init(struct bsmd_ctx *ctx)
{
    ctx->source = configured(ctx);
    return ctx->source ? ctx->source->init(ctx) : -1;
}

int datasource_deinit(struct bsmd_ctx *ctx)
{
    if (!ctx->config)
        return 0;
    const struct data_source *s = source(ctx);
    return s ? s->deinit(ctx) : -1;
}

int datasource_get_fix_mode(struct bsmd_ctx *ctx)
{
    const struct data_source *s = source(ctx);
    return s ? s->fix_mode(ctx) : -1;
}

int datasource_get_tx_interval(struct bsmd_ctx *ctx)
{
    const struct data_source *s = source(ctx);
    return s ? s->tx_interval(ctx) : -1;
}

void datasource_get_position(struct bsmd_ctx *ctx, double *lat, double *lon)
{
    const struct data_source *s = source(ctx);
    if (!s || s->position(ctx, lat, lon) != 0)
        qv2x_logmsg(LOG_BSM_TX, 3, "Invalid datasource\n");
}

uint16_t datasource_get_event_flags(struct bsmd_ctx *ctx)
{
    const struct data_source *s = source(ctx);
    return s && s->event_flags ? s->event_flags(ctx) : 0;
}

int datasource_fill_bsm(struct bsmd_ctx *ctx, struct BasicSafetyMessage *bsm)
{
    ctx->msg_cnt = (ctx->msg_cnt + 1) % 128u;
    const struct data_source *s = source(ctx);
    if (!s) {
        qv2x_logmsg(LOG_BSM_TX, 3, "Invalid data source\n");
        return 0;
    }
    int (*const fills[])(struct bsmd_ctx *, struct BasicSafetyMessage *) = {s->fill_part1, s->fill_path, s->fill_status,
                                                                      s->fill_events};
    for (unsigned i = 0; i < sizeof fills / sizeof fills[0]; i++)
        if (fills[i] && fills[i](ctx, bsm) < 0)
            return -1;
    return 0;
}
