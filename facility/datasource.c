/*
 * Dispatches start and stop of the BSM data source through a table indexed by the configured
 * number.
 */
#include "bsmd.h"
#include "coc_tci.h"
#include "live_source.h"
#include "prerec.h"

/* Data sources by BSMTxDataSource: 1 live, 2 pre-recorded file, 3 test control. */
static const struct {
    int (*init)(struct bsmd_ctx *);
    int (*deinit)(struct bsmd_ctx *);
} sources[] = {
    [1] = {initialize_live, deinitialize_live},
    [2] = {initialize_prerec, deinitialize_prerec},
    [3] = {initialize_coc, deinitialize_coc},
};

/* Maps a missing config or an out-of-range number to 0, the empty table slot that callers must not
   call through. */
static int source_index(const struct bsmd_ctx *ctx)
{
    int s = ctx->config ? ctx->config->BSMTxDataSource : 0;
    return (s >= 1 && s <= 3) ? s : 0;
}

int datasource_init(struct bsmd_ctx *ctx)
{
    int s = source_index(ctx);
    return s ? sources[s].init(ctx) : -1;
}

int datasource_deinit(struct bsmd_ctx *ctx)
{
    /* Without a config there is nothing to stop, so this counts as success. */
    if (!ctx->config)
        return 0;
    int s = source_index(ctx);
    return s ? sources[s].deinit(ctx) : -1;
}
