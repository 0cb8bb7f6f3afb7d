/* Radio measurements: channel busy ratio, and SPS grants into the scheduler. */
#ifndef FACILITY_RADIO_MEAS_H
#define FACILITY_RADIO_MEAS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Its address in the run directory: "ipc:" RM_SOCK_NAME. */
#define RM_SOCK_NAME "qv2x_radio_measurements"

struct bsmd_ctx;

int facility_rm_init(struct bsmd_ctx *ctx);
void facility_rm_deinit(struct bsmd_ctx *ctx);

#ifdef __cplusplus
}
#endif

#endif
