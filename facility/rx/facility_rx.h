/* Reception of received frames: acceptance, verification, decoding, AID checks, statistics and
 * hand-over. */
#ifndef FACILITY_RX_H
#define FACILITY_RX_H

#include "qv2x_cn_nw.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct bsmd_ctx;
struct bsm_cb_ctx;
struct qv2x_cn_nw_rx;
struct MessageFrame;

/* Choices of MessageFrame */
#define RX_CHOICE_BSM 1
#define RX_CHOICE_MAP 2
#define RX_CHOICE_RSM 3
#define RX_CHOICE_SPAT 4
#define RX_CHOICE_RSI 5

/* Longest age (ms) of a received BSM beyond PosAgeJitter */
#define RX_BSM_AGE_MARGIN_MS 150

/* A zeroed per-message context that carries reception's verify completion: the allocator of the
 * verification connection's nodes. */
void *facility_rx_ctx_alloc(void);
/* Receive callback of the network-daemon client (user: the bsmd_ctx). */
void dsmp_rx_cb(void *user, const struct qv2x_cn_nw_rx *rec);
/* Decodes and dispatches the frame of rx (status 0), or counts a verification outcome
 * (status non-zero, no frame). Frees rx when security is off. */
void facility_rx_process_msg(struct bsm_cb_ctx *rx, int status, uint32_t len, const uint8_t *frame);
/* What a received BSM does to the host's state. */
void bsm_rx_process(struct bsm_cb_ctx *rx, struct MessageFrame *frame);

/* Age in ms of a BSM with this secMark at wall-clock time now_ms (both within the minute). */
uint32_t rx_bsm_age_ms(uint64_t now_ms, uint32_t sec_mark);
/* 1 when that age exceeds PosAgeJitter plus the margin: the BSM is late. */
int rx_bsm_is_late(uint64_t now_ms, uint32_t sec_mark, int32_t pos_age_jitter);
/* Message that follows the unsecured header 0x03 0x80 <OER length> in payload: 0 with its
 * offset and length, or -1 when the header is malformed or does not fit. */
int rx_unsecured_body(const uint8_t *payload, uint32_t len, uint32_t *offset, uint32_t *body_len);

#ifdef __cplusplus
}
#endif

#endif
