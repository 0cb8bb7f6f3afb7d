/* Live data source: the BSM from the last position and vehicle records. */
#ifndef FACILITY_LIVE_SOURCE_H
#define FACILITY_LIVE_SOURCE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Forward declarations are enough here because the functions take these types by pointer; code
   that reads or fills members needs the full definitions. */
struct bsmd_ctx;
struct BasicSafetyMessage;
struct VehicleSize;

/* Unavailable markers of the antenna offsets and the configured size. */
#define LIVE_ANT_X_UNAVAILABLE 81.91
/* None of these decimals is exact in binary, so an equality test succeeds only for a double made
   from the same decimal; a value that went through float would miss it. */
#define LIVE_ANT_Y_UNAVAILABLE 2.55
#define LIVE_ANT_Z_UNAVAILABLE 5.11
#define LIVE_WIDTH_UNAVAILABLE 10.24
#define LIVE_LENGTH_UNAVAILABLE 163.84
#define LIVE_HEIGHT_UNAVAILABLE 6.36
/* The factor is 1/3.6: 90 km/h times it is 25 m/s. */
#define KPH_TO_MPS 0.2777777777777778

int initialize_live(struct bsmd_ctx *ctx);
int deinitialize_live(struct bsmd_ctx *ctx);
int live_get_fix_mode(struct bsmd_ctx *ctx);
int fill_bsm_part1_live(struct bsmd_ctx *ctx, struct BasicSafetyMessage *bsm);
int fill_bsm_pp_live(struct bsmd_ctx *ctx, struct BasicSafetyMessage *bsm);
int fill_bsm_ph_live(struct bsmd_ctx *ctx, struct BasicSafetyMessage *bsm);
int fill_bsm_vehstatus_live(struct bsmd_ctx *ctx, struct BasicSafetyMessage *bsm);
int fill_bsm_vehsafetyext_events_live(struct bsmd_ctx *ctx, struct BasicSafetyMessage *bsm);
/* The result is unsigned, so no negative error code can come back through it. */
unsigned live_get_tx_interval(struct bsmd_ctx *ctx);
int heading_file_load(struct bsmd_ctx *ctx);
int heading_file_store(struct bsmd_ctx *ctx);
void fill_bsm_vehicle_size(struct bsmd_ctx *ctx, double height, double width, double length,
                           struct VehicleSize *size);
long get_transmission_state(int32_t value);

#ifdef __cplusplus
}
#endif

#endif
