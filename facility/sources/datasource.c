/* The data source chosen at start, the accessors through which the layers above reach it, and
 * the identity of the BSMs. */
#include "datasource.h"

#include "bsmd.h"
#include "qv2x_log.h"
#include "qv2x_util.h"

/* Each accessor forwards through one table of function pointers picked by the configured number.
   datasource_init stores the choice in the context, and from then on source() prefers it to the
   configuration. Hooks that may be NULL are tested first and get a neutral answer, while init,
   deinit, fix_mode, tx_interval and position are called untested, so a new source must supply all
   five. The message count is shared state: bsmd_change_msgcnt gives it a random start and
   datasource_fill_bsm advances it. */
static const struct data_source *const sources[] = {
    [DATASOURCE_LIVE] = &live_data_source,
    [DATASOURCE_PREREC] = &prerec_data_source,
    [DATASOURCE_COC] = &coc_data_source,
};

static const struct data_source *configured(const struct bsmd_ctx *ctx)
{
    /* A missing configuration counts as 0, which fails the range check like an unknown number and
       gives NULL. */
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
    /* Stored before init runs, so that datasource_deinit reaches the same source after a failed
       start. */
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
    /* Nothing is returned to the caller, and without a source lat and lon stay untouched, so set
       them before the call. */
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
    /* Advanced before the fills and even when one of them fails, so an abandoned BSM leaves a gap
       in the count. After 127 comes 128 % 128 = 0. */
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

int datasource_has(struct bsmd_ctx *ctx, unsigned flag)
{
    const struct data_source *s = source(ctx);
    return s && (s->flags & flag) != 0;
}

int datasource_congestion_control(struct bsmd_ctx *ctx)
{
    return ctx->config->CongestionAlg == 1 && datasource_has(ctx, DATASOURCE_PACED_BY_DCC);
}

int datasource_get_fix(struct bsmd_ctx *ctx, double *gps_time, uint32_t *fix_mode)
{
    const struct data_source *s = source(ctx);
    return s && s->fix ? s->fix(ctx, gps_time, fix_mode) : -1;
}

int datasource_may_send(struct bsmd_ctx *ctx, uint32_t session_id)
{
    const struct data_source *s = source(ctx);
    /* A source without this hook never holds a BSM back, hence 1 here where the other defaults are
       0 or -1. */
    return s && s->may_send ? s->may_send(ctx, session_id) : 1;
}

int datasource_security_test(struct bsmd_ctx *ctx)
{
    const struct data_source *s = source(ctx);
    return s && s->security_test ? s->security_test(ctx) : 0;
}

void datasource_finished(struct bsmd_ctx *ctx)
{
    const struct data_source *s = source(ctx);
    if (s && s->finished)
        s->finished(ctx);
}

int bsmd_change_msgcnt(struct bsmd_ctx *ctx)
{
    uint8_t r;
    if (qv2x_gen_rand_buff(&r, 1) != 0) {
        qv2x_logmsg(LOG_BSM_TX, 4, " Failed to generate random msgcnt @ %s %u\n", __func__, 35u);
        return -1;
    }
    /* Halving maps two byte values onto each count, so 0 to 127 are equally likely: 254 and 255
       both give 127. The next fill adds one before the count is used. */
    ctx->msg_cnt = r / 2u;
    return 0;
}

int bsmd_change_tempid(struct bsmd_ctx *ctx)
{
    if (qv2x_gen_rand_buff(ctx->temp_id, sizeof(ctx->temp_id)) != 0) {
        qv2x_logmsg(LOG_BSM_TX, 6, " Failed to generate random tempid @ %s %u\n", __func__, 45u);
        return -1;
    }
    return 0;
}
