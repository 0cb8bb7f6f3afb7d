/* Decentralised congestion control of the tracking-error kind: max-ITT from the
 * smoothed vehicle density, early BSMs when the remote vehicles' dead-reckoned
 * picture of the host drifts, and simulated losses from the measured PER. */
#ifndef DCC_H
#define DCC_H

#include "ctx_parts.h"
#include "facility_config.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DCC_TX_DECISION_NONE 0
#define DCC_TX_DECISION_DYNAMICS 2
#define DCC_TX_DECISION_MAX_ITT 4


void dcc_init(struct dcc_state *dcc, const struct facility_config *cfg);
/* 1 once dcc_init set the state up: congestion control paces the BSMs. */
int dcc_running(const struct dcc_state *dcc);
void dccRecalculate(struct dcc_state *dcc, unsigned n, int base_ms);
void dccSetPER(struct dcc_state *dcc, double per);
double dcc_get_per(const struct dcc_state *dcc);
double dcc_get_per_range(const struct dcc_state *dcc);
/* vehDen rounded, or 4294967295 before the first density */
uint32_t dcc_get_density(const struct dcc_state *dcc);
uint64_t dccTestReschedule(struct dcc_state *dcc, double lastLat, double lastLon, double lastHeading, double lastSpeed,
                           uint64_t lastTime, uint64_t curTime, uint64_t lastMsgTime, uint64_t nextMsgTime);
uint64_t dcc_next_tx_time(struct dcc_state *dcc, uint64_t t);
void dccUpdate(struct dcc_state *dcc, uint64_t time, double lat, double lon, double heading, double speed);
/* radians in, metres out */
double dcc_calc_tracking_error(double lat1, double lon1, double lat2, double lon2);
void dcc_dead_reckon(double *out_lat, double *out_lon, double lat, double lon, double heading, double dist);
/* degrees in, metres out */
double dcc_tracking_error_deg(double lat1, double lon1, double lat2, double lon2);

#ifdef __cplusplus
}
#endif

#endif
