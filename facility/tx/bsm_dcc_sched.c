/* Transmit scheduling under congestion control (CongestionAlg 1, live source): each tick
 * updates the density and PER, then sends now, moves the max-ITT timer, or only forwards. */
#include "bsm_dcc_sched.h"

#include "bsm_tx.h"
#include "bsmd.h"
#include "dcc.h"
#include "eloop.h"
#include "pvdp_sub.h"
#include "rv_list.h"
#include "qv2x_log.h"

#include <inttypes.h>
#include <math.h>

/* Decides on each tick whether a BSM goes out now, later by timer, or is only forwarded.
   bsmd_dcc_tick refreshes density and PER, asks for the next time and compares it with the clock;
   bsmd_dcc_transmit does the sending and works out the time after that. The two share tx_prev_time
   and tx_next_time in the context, where a next time of 0 means nothing has been sent yet. With
   rounding option 0 a timer can also send between ticks. */
#define CC LOG_CONGESTION_CTRL

/* Gives the current position record, or an all-zero one when there is none, so callers need no
   null check and see a utc_time of 0. */
static const struct pvdp_pos_data *sample(struct bsmd_ctx *ctx)
{
    static const struct pvdp_pos_data none;
    return ctx->pos_sub && ctx->pos_sub->rec ? ctx->pos_sub->rec : &none;
}

/* The sample's time in ms, rounded; 0 for a time no unsigned 64-bit count holds. */
static uint64_t sample_ms(const struct pvdp_pos_data *p)
{
    double ms = round(p->utc_time * 1000.0);
    /* Converting a double outside the range to uint64_t is undefined in C, so the bounds are
       tested first. A NaN fails both comparisons and gives 0 as well. */
    return ms >= 0.0 && ms < 18446744073709551616.0 ? (uint64_t)ms : 0;
}

/* Splits milliseconds into seconds and microseconds: 1234 becomes 1 s and 234000 us. NULL and ctx
   must match the arguments used when cancelling. */
static void arm_ms(uint64_t ms, eloop_timeout_handler h, struct bsmd_ctx *ctx)
{
    eloop_register_timeout((unsigned)(ms / 1000u), (unsigned)(ms % 1000u) * 1000u, h, NULL, ctx);
}

void bsmd_max_itt_timeout(void *eloop_data, void *user)
{
    (void)eloop_data;
    /* Sends without forwarding, because the ticks already forward the BSM while this timer is
       pending. */
    bsmd_dcc_transmit(user, BSM_TX_SEND_ONLY);
}

void bsmd_dcc_transmit(struct bsmd_ctx *ctx, int mode)
{
    const struct facility_config *cfg = ctx->config;
    uint64_t now = get_time_ms();
    qv2x_logmsg(CC, 7, "BSM tx triggered at %ju", (uintmax_t)now);
    qv2x_logmsg(CC, 7, "cancel previously scheduled timer");
    /* Done first, so that at most one max-ITT timer is pending whether a tick or the timer itself
       led here. */
    eloop_cancel_timeout(bsmd_max_itt_timeout, NULL, ctx);
    ctx->tx_prev_time = now;
    ctx->tx_next_time = dcc_next_tx_time(&ctx->dcc, now);
    /* A next time already past gives 0, where a plain unsigned subtraction would wrap to a huge
       wait. */
    uint64_t wait = ctx->tx_next_time > now ? ctx->tx_next_time - now : 0;
    qv2x_logmsg(CC, 7, "tx_prev_time %ju, tx_next_time %ju\n", (uintmax_t)ctx->tx_prev_time,
                (uintmax_t)ctx->tx_next_time);
    qv2x_logmsg(CC, 7, "re-register timer (%ju)", (uintmax_t)(wait * 1000u));
    if (cfg->cv2xMaxITTRounding == 0)
        arm_ms(wait, bsmd_max_itt_timeout, ctx);
    bsm_tx(ctx, mode);
    qv2x_logmsg(CC, 7, "Transmitted BSM\n");
    const struct pvdp_pos_data *p = sample(ctx);
    /* Runs whatever bsm_tx returned, with the sample current after the send. */
    dccUpdate(&ctx->dcc, sample_ms(p), p->latitude, p->longitude, p->heading, p->speed);
}

void bsmd_dcc_tick(struct bsmd_ctx *ctx, int interval)
{
    const struct facility_config *cfg = ctx->config;
    uint64_t now = get_time_ms(), mono = get_monotonic_time_ms();
    const struct pvdp_pos_data *p = sample(ctx);
    ctx->dcc_recalc_due = mono - ctx->per_calc_time >= 1000u;

    rv_list_set_host(ctx, p->latitude, p->longitude);
    int count = dcc_vehicle_density(ctx);
    /* Refreshed about once a second, or on each tick until the first transmission. */
    if (ctx->dcc_recalc_due || ctx->tx_next_time == 0)
        ctx->rv_in_range = (uint32_t)count;
    dccRecalculate(&ctx->dcc, (unsigned)count, interval);
    if (ctx->dcc_recalc_due) {
        dccSetPER(&ctx->dcc, dcc_calculate_per(ctx));
        ctx->per_calc_time = mono;
    }

    if (ctx->tx_next_time == 0) {
        /* Without a time from the position source nothing is sent or forwarded, and the next tick
           tries again. */
        if (p->utc_time == 0.0)
            return;
        ctx->tx_next_time = now;
        bsmd_dcc_transmit(ctx, BSM_TX_SEND_AND_FORWARD);
        return;
    }
    uint64_t next = dccTestReschedule(&ctx->dcc, p->latitude, p->longitude, p->heading, p->speed,
                                      sample_ms(p), now, ctx->tx_prev_time, ctx->tx_next_time);
    qv2x_logmsg(CC, 7, "Vehicle density %lf, maxITT %d, next_time %ju, cur_time %ju\n", ctx->dcc.vehDen,
                (int)ctx->dcc.max_ITT, (uintmax_t)next, (uintmax_t)now);
    /* On a quiet channel every tick sends, whatever next says. */
    if (ctx->dcc.vehDen < cfg->vDensityCoefficient) {
        qv2x_logmsg(CC, 7, "Vehicle density < vDensityCoefficient\n");
        ctx->tx_prev_time = now;
        ctx->tx_next_time = now + (uint64_t)interval;
        bsmd_dcc_transmit(ctx, BSM_TX_SEND_AND_FORWARD);
        return;
    }
    /* Signed, so a time already past comes out negative: next 990 at now 1000 gives -10, which
       options 1 and 2 take as due. */
    int64_t delta = (int64_t)(next - now);
    qv2x_logmsg(CC, 7, "Vehicle density > vDensityCoefficient, delta_for_tx %lld\n", (long long)delta);
    int send = 0;
    switch (cfg->cv2xMaxITTRounding) {
    case 0:
        if (now >= next) {
            send = 1;
        } else if (next == ctx->tx_next_time) {
            qv2x_logmsg(CC, 6, "next_time is not expired, next time = %jubsmd_ctx->tx_next_time = %ju\n",
                        (uintmax_t)next, (uintmax_t)ctx->tx_next_time);
        } else {
            /* The time has moved, so the pending timer is replaced. When it has not moved, the
               branch above leaves the running timer alone. */
            eloop_cancel_timeout(bsmd_max_itt_timeout, NULL, ctx);
            ctx->tx_next_time = next;
            arm_ms((uint64_t)delta, bsmd_max_itt_timeout, ctx);
        }
        break;
    case 1:
        /* Sends if the time falls before the next tick: with an interval of 100 ms, 99 sends now
           and 100 waits. */
        send = delta < cfg->BSMTxInterval_ms;
        break;
    case 2:
        /* Rounds to the nearer tick: with an interval of 100 ms, 50 sends now and 51 waits for the
           next tick. */
        send = delta <= cfg->BSMTxInterval_ms / 2;
        break;
    default:
        qv2x_logmsg(CC, 7, "Invalid Time interval option");
        break;
    }
    if (send)
        bsmd_dcc_transmit(ctx, BSM_TX_SEND_AND_FORWARD);
    else
        bsm_tx(ctx, BSM_TX_FORWARD_ONLY);
}
