/* Transmit scheduling under congestion control. */
#ifndef BSM_DCC_SCHED_H
#define BSM_DCC_SCHED_H

#ifdef __cplusplus
extern "C" {
#endif

struct bsmd_ctx;

/* The congestion-control part of a transmit tick; interval is the data source's, in ms. */
void bsmd_dcc_tick(struct bsmd_ctx *ctx, int interval);
/* One transmission: the next time from congestion control, the max-ITT timer, the remote picture. */
void bsmd_dcc_transmit(struct bsmd_ctx *ctx, int mode);
void bsmd_max_itt_timeout(void *eloop_data, void *user);

#ifdef __cplusplus
}
#endif

#endif
