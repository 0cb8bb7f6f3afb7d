/* The facility daemon's context, management block and shared constants. The context holds the
 * state of every layer: what it holds by value is of types of core (ctx_parts.h for the parts
 * that higher layers own), the rest through pointers to types only declared here. */
#ifndef BSMD_H
#define BSMD_H

#include "clock.h"
#include "csv.h"
#include "ctx_parts.h"
#include "facility_config.h"
#include "qv2x_cn_mgmtsrv.h"
#include "tesmar_phpp.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Log modules */
enum {
    LOG_BSM_TX = 0,
    LOG_BSM_RX = 1,
    LOG_SPAT_RX = 2,
    LOG_SECURITY = 3,
    LOG_COC = 4,
    LOG_INTEROPLOG = 5,
    LOG_SIMULATION = 6,
    LOG_INIT = 7,
    LOG_STATS = 8,
    LOG_CONGESTION_CTRL = 9,
    LOG_RADIO_PARAM = 10,
    LOG_BSM_DATA_TX = 12,
    LOG_BSM_DATA_RX = 13,
};

/* Facility state */
#define FACILITY_STATE_STOPPED 0
#define FACILITY_STATE_STANDBY_OP 3
#define FACILITY_STATE_OPERATIONAL 4

/* Management state */
#define MGMT_STATE_STOPPED 0
#define MGMT_STATE_FAILED 1
#define MGMT_STATE_STANDBY 2
#define MGMT_STATE_STANDBY_NO_OP 3
#define MGMT_STATE_OPERATIONAL 4

/* Error codes of the state and error indication */
#define FACILITY_ERR_NONE 0
#define FACILITY_ERR_NO_FIX 82
#define FACILITY_ERR_BSM_ELEMENT 83
#define FACILITY_ERR_TX_REG_REJECTED 84
#define FACILITY_ERR_GENERAL 85
#define FACILITY_ERR_CONFIG 86

/* Bits of EnableTxRx */
#define FACILITY_TX_BIT 1
#define FACILITY_RX_BIT 2

/* Statistics record: sent whole for management request 0 (host byte order). */
struct facility_stats {
    uint64_t rx_frames;           /* 0 */
    uint64_t unused8;
    uint64_t start_time;          /* 16 */
    uint64_t last_event_time;     /* 24 */
    uint32_t rv_count;            /* 32, kept across a reset */
    uint32_t unused36;
    uint64_t reset_time;          /* 40 */
    uint32_t bsm_tx;              /* 48 */
    uint32_t unused52;
    uint64_t rx_aid_match;        /* 56 */
    uint32_t pseudonym_changes;   /* 64 */
    uint32_t no_fix;              /* 68 */
    uint32_t tx_ctx_alloc_fail;   /* 72 */
    uint32_t encode_fail;         /* 76 */
    uint32_t send_fail;           /* 80 */
    uint32_t tx_timer_stopped;    /* 84 */
    uint32_t sign_no_user_data;   /* 88 */
    uint32_t sign_fail;           /* 92 */
    uint32_t rx_ctx_alloc_fail;   /* 96 */
    uint32_t verify_send_fail;    /* 100 */
    uint32_t decode_fail;         /* 104 */
    uint32_t verify_fail;         /* 108 */
    uint32_t rx_not_allowed;      /* 112 */
    uint32_t rx_unsecured;        /* 116 */
    uint32_t bsm_too_old;         /* 120 */
    uint32_t rx_wrong_aid;        /* 124 */
    uint32_t bsm_tx_count;        /* 128 */
    uint32_t unused132;
    uint64_t bsm_rx_count;        /* 136 */
    uint32_t no_fix_twin;         /* 144 */
    uint32_t tx_ctx_alloc_fail_twin;
    uint32_t encode_fail_twin;
    uint32_t send_fail_twin;
    uint32_t tx_timer_stopped_twin;
    uint32_t sign_no_user_data_twin;
    uint32_t sign_fail_twin;      /* 168, also sign requests not sent */
    uint32_t rx_ctx_alloc_fail_twin;
    uint32_t rx_not_allowed_twin; /* 176 */
    uint32_t bsm_late;            /* 180 */
    uint32_t bsm_late_dropped;    /* 184 */
    uint32_t bsm_wrong_aid;       /* 188 */
    uint32_t map_ok, map_wrong_aid, spat_ok, spat_wrong_aid; /* 192 */
    uint32_t rsm_ok, rsm_wrong_aid, rsi_ok, rsi_wrong_aid;   /* 208 */
    uint8_t unused224[36];
    uint32_t verify_no_user_data; /* 260 */
    uint64_t unused264;
};

/* Error record: sent whole for management request 1. */
struct facility_errors {
    uint64_t unused0;
    uint64_t err_time;    /* last allocation or no-fix error, seconds */
    uint8_t no_fix;       /* set to 1 */
    uint8_t alloc_fail;   /* set to 1 */
    uint8_t unused18[6];
};

struct bsmd_ctx;

struct facility_mgmt {
    struct facility_stats stats;
    struct facility_errors errors;
    struct qv2x_mgmt_lib lib;
    uint8_t facility_state;
    uint8_t mgmt_state;
    uint16_t error_code;
    struct bsmd_ctx *ctx;
    uint64_t start_time;
};

struct data_source;
struct ossGlobal;
struct coc_record;
struct pos_sub;
struct veh_sub;

struct bsmd_ctx {
    const struct data_source *source; /* chosen at start (datasource_init) */
    /* set at start by the transmit side: an event BSM goes out now (NULL: nothing to pull) */
    void (*event_tx)(struct bsmd_ctx *ctx);
    uint32_t msg_cnt;
    uint8_t temp_id[8];
    int lock_fd;
    int dsmp_handle;
    struct facility_config *config;
    struct ossGlobal *oss_world;
    char log_dir[300];
    char config_dir[300];
    struct facility_mgmt mgmt;
    double qos_cbr, qos_per;
    uint16_t qos_rv_in_range, qos_rv_in_list;
    int sim_n, sim_t, sim_p;
    double sim_r, sim_d;
    uint32_t sim_counter;
    double sim_lat, sim_lon, sim_heading, sim_yaw_rate, sim_speed; /* degrees, deg/s, m/s */
    void *sec_sign_handle;
    void *sec_verify_handle;
    uint32_t cert_attach_state;
    uint64_t last_attach_time, last_change_time; /* tick_time units */
    double change_lat, change_lon;
    uint8_t id_change_requested;
    uint64_t signer_gen_time, signer_digest;
    uint32_t signer_type;
    uint64_t tick_time; /* monotonic ms of the current transmit tick */
    uint8_t event_active;
    uint32_t bsm_aid;
    uint32_t bsm_event_aid;
    uint32_t tx_aid;
    struct tesmar_phpp_block ph_pp;
    void *rm_sub;
    float cbr;
    struct dcc_state dcc;
    struct rv_list rv;
    uint32_t rv_in_range;
    uint64_t tx_next_time, tx_prev_time; /* congestion control's transmit times, wall-clock ms */
    uint64_t per_calc_time;              /* last PER computation, monotonic ms */
    uint8_t dcc_recalc_due;
    uint8_t bsm_sent;
    uint8_t tx_reg_expected;
    /* position and vehicle data (live source) */
    int pos_fd, veh_fd;
    struct pos_sub *pos_sub;
    struct veh_sub *veh_sub;
    uint32_t pvdp_malformed; /* records of the wrong size dropped, both subscriptions */
    double leap_second_utc;
    uint64_t leap_second_start;
    int heading_latched;
    double latched_heading;
    /* transmit scheduling */
    uint64_t next_sched;
    uint8_t tx_started; /* a BSM went out since start */
    uint8_t tx_failing; /* the last send failed */
    char run_dir[256];
    char lock_path[300];
    /* pre-recorded source */
    int prerec_started;
    int prerec_eof;
    csv_handle prerec_csv;
    struct prerec_record prerec_rec;
    /* CSV interop log */
    csv_handle interop_csv;
    int64_t interop_csv_bytes;
    /* test control */
    struct coc_record *coc;
    uint32_t coc_session_id;
    uint32_t coc_session_state;
};

/* state.c: the facility and management states, and the parts of the context that several
 * layers change (each through these functions). */
void facility_set_state(struct facility_mgmt *m, uint8_t state);
void facility_set_mgmt_state(struct facility_mgmt *m, uint8_t state);
/* The code the next indication of a state change or the final one at shutdown reports. */
void facility_set_error_code(struct facility_mgmt *m, uint16_t code);
/* Start of the run (seconds since the epoch), also kept in the statistics record. */
void facility_set_start_time(struct facility_mgmt *m, uint64_t secs);
/* Clears the statistics record but the remote-vehicle count; stamps the reset time. */
void facility_stats_reset(struct facility_mgmt *m);
/* The remote-vehicle count follows the list: one entry more, or one fewer (never below 0). */
void facility_rv_count_up(struct facility_mgmt *m);
void facility_rv_count_down(struct facility_mgmt *m);
/* Counts an event in a statistics counter (and its twin) and stamps the last-event time. */
void facility_count(struct bsmd_ctx *ctx, uint32_t *counter, uint32_t *twin);
void facility_count64(struct bsmd_ctx *ctx, uint64_t *counter);
/* The error record: an allocation failure (with its time when timed) or a BSM without a fix. */
void facility_error_alloc(struct bsmd_ctx *ctx, int timed);
void facility_error_no_fix(struct bsmd_ctx *ctx);
/* While set, BSMs go out as event BSMs. */
void facility_set_event_active(struct bsmd_ctx *ctx, uint8_t active);
/* The AID of the BSM being built. */
void facility_set_tx_aid(struct bsmd_ctx *ctx, uint32_t aid);
/* Asks the transmit side for an event BSM now, through the function it registered. */
void facility_event_tx(struct bsmd_ctx *ctx);

#ifdef __cplusplus
}
#endif

#endif
