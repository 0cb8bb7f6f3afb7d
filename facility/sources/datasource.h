/* The data sources of the transmitted BSMs behind one interface: live position and vehicle
 * data, a pre-recorded file, the test controller. One is chosen at start from BSMTxDataSource;
 * the layers above ask it for everything through the accessors below, never by its number.
 * Also the identity the BSMs carry: the message count the fill advances, the temporary id. */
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

/* What sets a source apart (datasource_has) */
#define DATASOURCE_PACED_BY_DCC 0x01   /* congestion control paces it (it has the host's position samples) */
#define DATASOURCE_GNSS_TIME 0x02      /* the host runs on GNSS time: received BSMs' ages are checked */
#define DATASOURCE_STARTS_ITSELF 0x04  /* its requests start and stop transmission, not the TX registrations */
#define DATASOURCE_ALWAYS_CERT 0x08    /* every BSM carries the signing certificate */
#define DATASOURCE_TAKES_RX 0x10       /* received frames go to it, not to local applications or the RV list */

/* One data source. The fills run in this order; a missing one is skipped, and one that fails
 * (negative) abandons the BSM. The hooks after the fills are optional. */
struct data_source {
    unsigned flags; /* DATASOURCE_PACED_BY_DCC ... */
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
    /* GNSS time and mode of the fix the BSM is built from; -1 when there is none */
    int (*fix)(struct bsmd_ctx *ctx, double *gps_time, uint32_t *fix_mode);
    /* 0 (logged) when a BSM built in that session may not go out any more */
    int (*may_send)(struct bsmd_ctx *ctx, uint32_t session_id);
    /* 1 while a security test runs */
    int (*security_test)(struct bsmd_ctx *ctx);
    /* the source has given its last BSM (its interval came out 0) */
    void (*finished)(struct bsmd_ctx *ctx);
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
/* 1 when the source has the property (DATASOURCE_PACED_BY_DCC ...). */
int datasource_has(struct bsmd_ctx *ctx, unsigned flag);
/* 1 when congestion control runs: CongestionAlg 1 and a source it paces. */
int datasource_congestion_control(struct bsmd_ctx *ctx);
/* GNSS time and mode of the source's fix: 0, or -1 for a source without one. */
int datasource_get_fix(struct bsmd_ctx *ctx, double *gps_time, uint32_t *fix_mode);
/* 1 when a BSM built in that test-control session may go out; a source without sessions says 1. */
int datasource_may_send(struct bsmd_ctx *ctx, uint32_t session_id);
/* 1 while the source runs a security test: its raw payloads are signed in place of BSMs, the
 * verification results go to it unprocessed. */
int datasource_security_test(struct bsmd_ctx *ctx);
/* Told when the source's interval came out 0: it has no more BSMs. */
void datasource_finished(struct bsmd_ctx *ctx);

/* The BSMs' identity: a random message count (0 to 127) and temporary id; 0, or -1 (logged)
 * when no random bytes came. */
int bsmd_change_msgcnt(struct bsmd_ctx *ctx);
int bsmd_change_tempid(struct bsmd_ctx *ctx);

#ifdef __cplusplus
}
#endif

#endif
