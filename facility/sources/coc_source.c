/* Test-control data source: pacing of the test BSMs. */
#include "coc_tci.h"

#include "qv2x_log.h"
#include "qv2x_util.h"

int coc_get_fix_mode(void)
{
    return 3;
}

/* Must come after coc_tci_sock_init: with no record yet, the handlers are dropped silently. Either
   may be NULL and is then skipped. */
void coc_set_ticks(struct bsmd_ctx *ctx, eloop_timeout_handler tick, void (*restart)(struct bsmd_ctx *ctx))
{
    if (!ctx->coc)
        return;
    ctx->coc->tx_timeout = tick;
    ctx->coc->tx_restart = restart;
}

/* The next start begins a new phase of ticks. */
static void restart_ticks(struct bsmd_ctx *ctx)
{
    if (ctx->coc->tx_restart)
        ctx->coc->tx_restart(ctx);
}

void bsmd_coc_start_transmit(struct bsmd_ctx *ctx)
{
    struct coc_record *c = ctx->coc;
    /* A start while running adds no second timer. */
    if (!c || c->tx_running)
        return;
    c->tx_running = 1;
    uint32_t r;
    if (qv2x_gen_rand_buff(&r, sizeof r) != 0) {
        qv2x_logmsg(LOG_COC, 3, " Failed to generate random interval @ %s %u\n", "bsmd_coc_start_transmit", 124u);
        return;
    }
    /* the first test BSM comes at a random offset under 200 ms after one interval */
    uint64_t us = (uint64_t)c->tx_interval_us + r % 200000u;
    qv2x_logmsg(LOG_COC, 3, " total tx interval for first generated bsm %d\n", (int)us);
    /* The delay is split into seconds and microseconds: 1250000 gives 1 and 250000. */
    if (c->tx_timeout)
        eloop_register_timeout((unsigned)(us / 1000000u), (unsigned)(us % 1000000u), c->tx_timeout, NULL, ctx);
}

void bsmd_coc_stop_transmit(struct bsmd_ctx *ctx)
{
    struct coc_record *c = ctx->coc;
    if (!c)
        return;
    /* tx_running is left set here, so that coc_get_tx_interval can notice the stop. */
    restart_ticks(ctx);
    c->tx_interval_us = 0;
    if (c->tx_running && c->tx_timeout)
        eloop_cancel_timeout(c->tx_timeout, NULL, ctx);
}

int coc_get_tx_interval(struct bsmd_ctx *ctx)
{
    struct coc_record *c = ctx->coc;
    if (!c)
        return 0;
    /* The first call after a stop clears tx_running and returns 1000; later calls return 0.
       Otherwise microseconds become milliseconds, 100000 giving 100. */
    if (c->tx_running && c->tx_interval_us == 0) {
        c->tx_running = 0;
        return 1000;
    }
    return (int)(c->tx_interval_us / 1000u);
}
