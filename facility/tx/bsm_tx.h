/* BSM assembly, encoding and sending; identifiers and the ASN.1 runtime; transmit scheduling. */
#ifndef FACILITY_BSM_TX_H
#define FACILITY_BSM_TX_H

#include "clock.h"
#include "datasource.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct bsmd_ctx;
struct bsm_cb_ctx;
struct ossGlobal;
struct MessageFrame;
struct BasicSafetyMessage;

/* bsm_tx modes */
#define BSM_TX_FORWARD_ONLY 0
#define BSM_TX_SEND_ONLY 1
#define BSM_TX_SEND_AND_FORWARD 2

#define BSM_FRAME_MAX 8192
#define BSM_UNSECURED_HDR_MAX 5    /* 0x03 0x80 and a length of up to three octets */
#define BSM_UNSECURED_LEN_MAX 1400 /* longest encoding the unsecured header carries */
#define BSM_PRIORITY_EVENT 2
#define BSM_PRIORITY_REGULAR 5

/* identifiers and the ASN.1 runtime (bsm_ids.c) */
struct ossGlobal *facility_oss_init(struct bsmd_ctx *ctx);
void facility_oss_term(struct bsmd_ctx *ctx);
/* Random message count and temporary id, a new source L2 id; 0, or -1 when one failed. */
int bsmd_init_ids(struct bsmd_ctx *ctx);
void bsmd_change_l2id(struct bsmd_ctx *ctx);

/* Writes the unsecured IEEE 1609.2 header (0x03 0x80, OER length) for an encoding of len bytes
 * into hdr; returns its length (3, 4 or 5), or -1 above BSM_UNSECURED_LEN_MAX. */
int bsm_unsecured_header(size_t len, uint8_t hdr[BSM_UNSECURED_HDR_MAX]);

int bsm_tx(struct bsmd_ctx *ctx, int mode);
void bsm_tx_cb(struct bsm_cb_ctx *tx, int status);
int bsm_send(struct bsmd_ctx *ctx, const void *send_rec);
void bsm_tx_cleanup(struct bsmd_ctx *ctx, struct MessageFrame *frame);
void bsm_set_sent(struct bsmd_ctx *ctx, uint8_t value);

/* scheduling */
void bsmd_start_transmit(void *eloop_data, void *user);
void bsmd_tx_timeout(void *eloop_data, void *user);
/* The next tick after a (re)start keeps no phase of the earlier ones. */
void bsmd_tx_restart(struct bsmd_ctx *ctx);
void bsm_trigger_event_tx(struct bsmd_ctx *ctx);
void bsmd_sps_grant(struct bsmd_ctx *ctx, uint64_t grant_ms);
/* Next tick after a tick at now: keeps the phase of next_sched (a late tick shortens the next
 * interval). Returns the new next_sched. */
uint64_t bsmd_next_sched(uint64_t next_sched, uint64_t now, uint32_t interval);
/* QoS timer callback: re-arms itself at the transmit interval, then checks. */
void qos_report_timer(void *eloop_data, void *user);

#ifdef __cplusplus
}
#endif

#endif
