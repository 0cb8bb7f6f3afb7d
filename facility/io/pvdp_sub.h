/* Position and vehicle data subscriptions of the facility daemon. */
#ifndef FACILITY_PVDP_SUB_H
#define FACILITY_PVDP_SUB_H

#include <stdint.h>

#include "qv2x_pvdp.h"

#ifdef __cplusplus
extern "C" {
#endif

struct bsmd_ctx;

#define HARD_BRAKE_LIMIT_MPS2 (-3.92) /* fixed bound of the hard-braking trigger */
#define POS_EVENT_HARD_BRAKE 0x10u

/* Watched vehicle event flags, in the order of their previous-state words. */
#define VEH_WATCHED_FLAGS 10

struct pos_sub {
    qv2x_pvdp_handle handle;
    uint32_t event_mask;         /* 0x10 while hard braking is seen in the position data */
    struct pvdp_pos_data *rec;   /* the last position record */
    uint32_t hard_brake;         /* 1 while accel_long is below the hard-braking bound */
};

struct veh_sub {
    qv2x_pvdp_handle handle;
    struct pvdp_veh_data rec;    /* the last vehicle record */
    uint32_t event_mask;         /* watched flags found set in the last record */
    uint32_t prev[VEH_WATCHED_FLAGS];
};

/* Before any subscription: none open. */
void pvdp_sub_prepare(struct bsmd_ctx *ctx);
int pos_data_init(struct bsmd_ctx *ctx);
void pos_data_deinit(struct bsmd_ctx *ctx);
void pos_data_recv(int sock, void *eloop_data, void *user);
int veh_data_init(struct bsmd_ctx *ctx);
void veh_data_deinit(struct bsmd_ctx *ctx);
void veh_data_recv(int sock, void *eloop_data, void *user);
void start_leap_second(void *eloop_data, void *user);
void stop_leap_second(void *eloop_data, void *user);

#ifdef __cplusplus
}
#endif

#endif
