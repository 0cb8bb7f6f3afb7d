/* libqv2x_radio_adaptation: C-V2X sidelink radio API.
 *
 * Results: 0 success, or one of the QV2X_RADIO_E* codes. The library takes no lock: calls on one
 * context must be serialised by the caller. Callbacks run on library threads; what they receive
 * is valid only during the call.
 */
#ifndef QV2X_RADIO_H
#define QV2X_RADIO_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define QV2X_RADIO_API __attribute__((visibility("default")))
#else
#define QV2X_RADIO_API
#endif

#define QV2X_RADIO_OK 0
#define QV2X_RADIO_ESDK (-2)       /* a radio SDK call failed */
#define QV2X_RADIO_EINVAL (-3)     /* null argument or context, missing receive callback */
#define QV2X_RADIO_ENOTSUP (-4)    /* unsupported, or the radio could not be brought up */
#define QV2X_RADIO_ENOMEM (-5)
#define QV2X_RADIO_EEXIST (-7)     /* a channel with this v2xid exists */
#define QV2X_RADIO_ENOENT (-8)     /* no channel with this v2xid */
#define QV2X_RADIO_ENOTREADY (-9)  /* the radio is not ready to transmit */

typedef struct qv2x_radio_ctx qv2x_radio_ctx_t;

/* Received packet, handed to rx_cb (kind 0). Levels are in hundredths of a dB. */
typedef struct {
    uint8_t unfilled[8];
    uint32_t rx_meta_word16;
    uint32_t rx_meta_word20;
    uint8_t rx_meta_byte12;
    uint8_t pad[3];
    int16_t rx_level_a_cdb;
    int16_t rx_level_b_cdb;
    uint32_t unfilled2;
    uint32_t length;
    const uint8_t *data;
} qv2x_rx_indication_t;

/* Channel busy ratio, handed to status_cb (kind 1) every 100 ms. */
typedef struct {
    uint32_t kind; /* 1 */
    float value;   /* as the radio reports it, in percent */
    uint8_t zero[8];
} qv2x_radio_status_t;

typedef void (*qv2x_rx_cb_t)(void *user_arg, int kind, const qv2x_rx_indication_t *indication);
typedef void (*qv2x_status_cb_t)(void *user_arg, int kind, const qv2x_radio_status_t *status);
typedef void (*qv2x_unused_cb_t)(void);

/* Eight pointer-sized entries; only rx_cb (required) and status_cb (optional) are called. */
typedef struct {
    qv2x_rx_cb_t rx_cb;
    qv2x_unused_cb_t unused1[5];
    qv2x_status_cb_t status_cb;
    qv2x_unused_cb_t unused7;
} qv2x_radio_callbacks_t;

/* Channel parameters. An SPS reservation is made only when both policy values are non-zero. */
typedef struct {
    uint8_t sps_policy_byte;
    uint8_t pad[3];
    uint32_t sps_policy_value1;
    uint32_t sps_policy_value2;
    uint32_t v2xid;
    uint8_t reserved[16];
} qv2x_channel_params_t;

/* The same parameters after one leading word (allocate_channel_v3, update_channel_v2). */
typedef struct {
    uint32_t leading;
    qv2x_channel_params_t params;
} qv2x_channel_params_ext_t;

/* Packet to send; packed, each field right after the previous one. */
typedef struct __attribute__((packed)) {
    uint8_t adhoc;      /* 0: SPS send; non-zero: ad-hoc send */
    uint8_t adhoc_byte; /* handed to the ad-hoc send */
    uint32_t v2xid;
    uint8_t reserved[6];
    uint32_t dst_l2id;  /* three bytes, most significant first, then a zero byte */
    uint32_t length;
    const uint8_t *data;
} qv2x_tx_packet_t;

#define QV2X_PARAM_CBR 1

/* Parameter query: kind 1 (channel busy ratio) stores the value through value. */
typedef struct {
    int32_t kind;
    double *value;
} qv2x_cv2x_params_t;

/* ---- open and close ---- */
QV2X_RADIO_API int qv2x_radio_interface_open(uint32_t radio_type, const qv2x_radio_callbacks_t *callbacks,
                                             uint32_t reserved, qv2x_radio_ctx_t **ctx_out, void *user_arg,
                                             int *opened_out, const char *config_dir);
QV2X_RADIO_API int qv2x_radio_interface_open_v2(uint32_t radio_type, const qv2x_radio_callbacks_t *callbacks,
                                                uint32_t reserved, qv2x_radio_ctx_t **ctx_out, void *user_arg,
                                                int *opened_out, const char *config_dir);
QV2X_RADIO_API int qv2x_radio_init(uint32_t radio_type, const qv2x_radio_callbacks_t *callbacks, uint32_t reserved,
                                   qv2x_radio_ctx_t **ctx_out, void *user_arg, int *opened_out,
                                   const char *config_dir);
QV2X_RADIO_API int qv2x_radio_interface_close(qv2x_radio_ctx_t *ctx);

/* ---- channels, sending, receiving ---- */
QV2X_RADIO_API int qv2x_radio_allocate_channel(qv2x_radio_ctx_t *ctx, const qv2x_channel_params_t *params);
QV2X_RADIO_API int qv2x_radio_allocate_channel_v2(qv2x_radio_ctx_t *ctx, const qv2x_channel_params_t *params);
QV2X_RADIO_API int qv2x_radio_allocate_channel_v3(qv2x_radio_ctx_t *ctx, const qv2x_channel_params_ext_t *params);
QV2X_RADIO_API int qv2x_radio_update_channel(qv2x_radio_ctx_t *ctx, const qv2x_channel_params_t *params);
QV2X_RADIO_API int qv2x_radio_update_channel_v2(qv2x_radio_ctx_t *ctx, const qv2x_channel_params_ext_t *params);
QV2X_RADIO_API int qv2x_radio_close_channel(qv2x_radio_ctx_t *ctx, uint32_t v2xid);
QV2X_RADIO_API int qv2x_radiointerface_cv2x_write(qv2x_radio_ctx_t *ctx, const qv2x_tx_packet_t *packet);
/* Reception is by the receive callback only: these answer -4. */
QV2X_RADIO_API int qv2x_radio_interface_read(qv2x_radio_ctx_t *ctx, ...);
QV2X_RADIO_API int qv2x_radio_interface_read_v2(qv2x_radio_ctx_t *ctx, ...);
QV2X_RADIO_API int qv2x_radio_get_descriptor(qv2x_radio_ctx_t *ctx, ...);
QV2X_RADIO_API int qv2x_radio_get_descriptor_v2(qv2x_radio_ctx_t *ctx, ...);
/* Answers 1 and changes nothing. */
QV2X_RADIO_API int qv2x_radio_register_rx_v2(qv2x_radio_ctx_t *ctx, ...);
/* Later packets are received and dropped. */
QV2X_RADIO_API void qv2x_radio_unregister_rx_cb(qv2x_radio_ctx_t *ctx);

/* ---- measurements and parameters ---- */
QV2X_RADIO_API int qv2x_cv2x_get_params(qv2x_radio_ctx_t *ctx, qv2x_cv2x_params_t *params);
/* Gives every channel a new random layer-2 source id. */
QV2X_RADIO_API int qv2x_radio_interface_change_mac(qv2x_radio_ctx_t *ctx, ...);
QV2X_RADIO_API int qv2x_get_radio_status(uint8_t *status);
QV2X_RADIO_API int qv2x_set_params(void *ctx, ...);
QV2X_RADIO_API int qv2x_mlmex_set_params(void *ctx, ...);
QV2X_RADIO_API int qv2x_dsrc_radio_mlmex_chstart(void *ctx, ...);
QV2X_RADIO_API int qv2x_register_radio_status_listener(void *ctx, ...);

/* ---- time synchronisation of the radio's TSF with UTC ----
 * Results are radio SDK codes: 0 success, 1 set-up failure, 2 invalid argument, 7 already started.
 * The status socket path is "/tmp/t_sync.sock", or $QV2X_TSYNC_SOCKET when set. Init takes the
 * socket systemd passed for that path, or binds its own there (mode 0600, in a folder no other user
 * may change but root's shared /tmp): a stale socket of this user at the path is taken over;
 * anything else there (a live socket, another user's socket, a file, a link) is refused with a line
 * on standard error that names it, and init answers 1 (so qv2x_radio_interface_open answers -4). */
struct ddm_service;
QV2X_RADIO_API int time_sync_init(struct ddm_service *service);
QV2X_RADIO_API int time_sync_deinit(void);
/* 0 when synchronised ("TIME_SYNCED"), else 1. */
QV2X_RADIO_API int time_sync_status_get(uint32_t *status);
/* Writes the state name into buf, always terminated. */
QV2X_RADIO_API int time_sync_state_str_get(char *buf, size_t len);
QV2X_RADIO_API int time_sync_toggle_enable_disable(uint8_t *enabled);
QV2X_RADIO_API uint8_t time_sync_poti_is_ready(void);
QV2X_RADIO_API int time_sync_poti_utc_us_since_2004_get(uint64_t *utc_us);

typedef struct {
    int64_t tv_sec;
    int32_t tv_nsec;
} time_sync_time_t;
/* Sleeps until the next period of the target (monotonic clock, corrected by the TSF drift). */
QV2X_RADIO_API int time_sync_non_drifting_sleep(time_sync_time_t *target, int64_t period_ns);

/* Last status of the time source: 1 ready, 0 not ready. */
QV2X_RADIO_API extern volatile uint8_t time_sync_status;

#ifdef __cplusplus
}
#endif

#endif
