/* The data sources of the transmitted BSMs behind one interface: live position and vehicle
 * data, a pre-recorded file, the test controller. One is chosen at start from BSMTxDataSource
 * and the transmit path asks it for everything through the accessors below. */
#ifndef FACILITY_DATASOURCE_H
#define FACILITY_DATASOURCE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct bsmd_ctx;
struct BasicSafetyMessage;

/* Data sources (BSMTxDataSource) */
#define DATASOURCE_LIVE 1
#define DATASOURCE_PREREC 2
#define DATASOURCE_COC 3

/* One data source. The fills run in this order; a missing one is skipped, and one that fails
 * (negative) abandons the BSM. */
struct data_source {
    int (*init)(struct bsmd_ctx *ctx);
    int (*deinit)(struct bsmd_ctx *ctx);
    int (*fix_mode)(struct bsmd_ctx *ctx);
    int (*tx_interval)(struct bsmd_ctx *ctx); /* ms, or -1 */
    int (*position)(struct bsmd_ctx *ctx, double *lat, double *lon); /* degrees; -1 when none */
    uint16_t (*event_flags)(struct bsmd_ctx *ctx);
    int (*fill_part1)(struct bsmd_ctx *ctx, struct BasicSafetyMessage *bsm);
    int (*fill_path)(struct bsmd_ctx *ctx, struct BasicSafetyMessage *bsm);
    int (*fill_status)(struct bsmd_ctx *ctx, struct BasicSafetyMessage *bsm);
    int (*fill_events)(struct bsmd_ctx *ctx, struct BasicSafetyMessage *bsm);
};

extern const struct data_source live_data_source;
extern const struct data_source prerec_data_source;
extern const struct data_source coc_data_source;

/* Chooses the source of the configuration and starts it (0, or negative); it stays chosen until
 * datasource_deinit, which also cleans up after a start that failed half way. */
int datasource_init(struct bsmd_ctx *ctx);
int datasource_deinit(struct bsmd_ctx *ctx);

int datasource_get_fix_mode(struct bsmd_ctx *ctx);
int datasource_get_tx_interval(struct bsmd_ctx *ctx);
void datasource_get_position(struct bsmd_ctx *ctx, double *lat, double *lon);
int datasource_fill_bsm(struct bsmd_ctx *ctx, struct BasicSafetyMessage *bsm);
/* Vehicle event flags (16 bits) of the source; 0 for a source without vehicle data. */
uint16_t datasource_get_event_flags(struct bsmd_ctx *ctx);

#ifdef __cplusplus
}
#endif

#endif
