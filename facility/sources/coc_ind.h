/* Test-control indications of received BSM, MAP, RSM, SPAT and RSI frames. */
#ifndef COC_IND_H
#define COC_IND_H

#include "coc_tci.h"

#ifdef __cplusplus
extern "C" {
#endif

struct BasicSafetyMessage;
struct MapData;
struct RoadsideSafetyMessage;
struct SPAT;
struct RoadSideInformation;

/* Each builder zeroes the whole datagram, then fills what the record's
 * reception request asks for; copies are bounded by their slots. */
void coc_build_bsm_rx_ind(const struct coc_record *c, const struct BasicSafetyMessage *bsm,
                          uint8_t d[COC_DGRAM_SIZE]);
void coc_build_map_rx_ind(const struct coc_record *c, const struct MapData *map, uint8_t d[COC_DGRAM_SIZE]);
void coc_build_rsm_rx_ind(const struct coc_record *c, const struct RoadsideSafetyMessage *rsm,
                          uint8_t d[COC_DGRAM_SIZE]);
void coc_build_spat_rx_ind(const struct coc_record *c, const struct SPAT *spat, uint8_t d[COC_DGRAM_SIZE]);
void coc_build_rsi_rx_ind(const struct coc_record *c, const struct RoadSideInformation *rsi,
                          uint8_t d[COC_DGRAM_SIZE]);

/* Build and send; 0, or -1 when the record or the message is missing (a failed
 * send is logged and not reported). */
int coc_send_bsm_rx_ind(struct bsmd_ctx *ctx, const struct BasicSafetyMessage *bsm);
int coc_send_map_rx_ind(struct bsmd_ctx *ctx, const struct MapData *map);
int coc_send_rsm_rx_ind(struct bsmd_ctx *ctx, const struct RoadsideSafetyMessage *rsm);
int coc_send_spat_rx_ind(struct bsmd_ctx *ctx, const struct SPAT *spat);
int coc_send_rsi_rx_ind(struct bsmd_ctx *ctx, const struct RoadSideInformation *rsi);

#ifdef __cplusplus
}
#endif

#endif
