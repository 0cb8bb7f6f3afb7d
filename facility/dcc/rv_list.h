/* Remote-vehicle list: one entry per station heard, keyed by its temporary id,
 * with a sliding window of received and missed BSMs for the packet error rate. */
#ifndef RV_LIST_H
#define RV_LIST_H

#include "ctx_parts.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A flood of new ids cannot grow the list without bound: past this the stalest entry goes. */
#define RV_LIST_MAX_ENTRIES 1024
#define REM_PER_SLOTS 5

/* What reception extracts from a received BSM (64 bytes). */
struct rv_record {
    uint8_t msgCnt;
    uint8_t id[8];
    uint16_t secMark;
    double lat, lon; /* degrees */
    int32_t elevation;
    double speed;    /* m/s */
    double heading;  /* degrees */
    uint8_t reserved[8];
};

struct rem_per_state {
    uint32_t state; /* 0 nothing seen, 1 one BSM seen, 2 counting */
    uint32_t last_msg_cnt;
    struct {
        uint32_t missed;
        uint32_t received;
    } slot[REM_PER_SLOTS]; /* newest first */
};

struct rv_entry {
    uint32_t temp_id[2];
    struct rv_record rv;
    uint8_t last_msg_cnt;
    uint64_t last_seen_ms;
    uint64_t msg_time_ms;
    struct rem_per_state per_state;
    struct rv_entry *next;
    struct rv_entry **pprev;
};

struct bsmd_ctx;
struct BasicSafetyMessage;

/* Arms the purge timer; 0 or -1. */
int rv_list_start(struct bsmd_ctx *ctx);
/* Cancels the purge timer and frees every entry. */
void rv_list_stop(struct bsmd_ctx *ctx);
struct rv_entry *rv_list_update(struct bsmd_ctx *ctx, const struct rv_record *r, uint32_t per_count);
/* The host's copy of a received BSM into the list, with the frame's packet-error-rate count;
 * the entry (its last-seen time now), or null when the BSM was discarded. */
struct rv_entry *rv_list_update_bsm(struct bsmd_ctx *ctx, const struct BasicSafetyMessage *bsm, uint32_t per_count);
struct rv_entry *rv_list_add(struct bsmd_ctx *ctx, const uint8_t id[8], const uint32_t words[2]);
void rv_list_stale_timeout(void *eloop_data, void *user);
void rv_list_free(struct bsmd_ctx *ctx);
/* The host's latest position (degrees), for the range test. */
void rv_list_set_host(struct bsmd_ctx *ctx, double lat, double lon);

void remPERInit(struct rem_per_state *w);
void remPERUpdate(struct rem_per_state *w, uint8_t msg_cnt, uint32_t count);
double remPERCalculate(struct rem_per_state *w);

double dcc_calculate_per(struct bsmd_ctx *ctx);
int dcc_vehicle_density(struct bsmd_ctx *ctx);
int rv_in_per_range(struct bsmd_ctx *ctx, double lat, double lon);

#ifdef __cplusplus
}
#endif

#endif
