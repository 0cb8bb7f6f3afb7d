/* Transmit-side calls that the security client and reception use. */
#ifndef FACILITY_BSM_TX_H
#define FACILITY_BSM_TX_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct bsmd_ctx;
struct bsm_cb_ctx;
struct MessageFrame;

/* Data sources (BSMTxDataSource) */
#define DATASOURCE_LIVE 1
#define DATASOURCE_PREREC 2
#define DATASOURCE_COC 3

/* clocks */
uint64_t get_time_ms(void); /* wall clock */
uint64_t get_monotonic_time_ms(void);
void get_local_datetime(int *year, int *month, int *day, int *hour, int *min, int *sec);

void datasource_get_position(struct bsmd_ctx *ctx, double *lat, double *lon);

int bsmd_change_msgcnt(struct bsmd_ctx *ctx);
int bsmd_change_tempid(struct bsmd_ctx *ctx);

/* Completion of a BSM: sends the signed (status 0) frame of tx. */
void bsm_tx_cb(struct bsm_cb_ctx *tx, int status);
void log_asn_pdu(int module, struct bsmd_ctx *ctx, uint32_t aid, uint32_t priority, float cbr,
                 struct MessageFrame *frame);

#ifdef __cplusplus
}
#endif

#endif
