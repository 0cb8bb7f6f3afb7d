/* Simulated C-V2X radio SDK: the calls the radio adaptation library makes.
 *
 * The radio is simulated on this machine only: every station owns one Unix
 * datagram socket in a medium directory and a send reaches every other
 * station's socket. See radio_sdk_sim.h for the knobs tests use.
 *
 * Result codes (sdk_rc_t): 0 success, see SDK_RC_* below.
 */
#ifndef RADIO_SDK_H
#define RADIO_SDK_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int sdk_rc_t;

#define SDK_RC_OK 0
#define SDK_RC_ERROR 1          /* generic failure */
#define SDK_RC_INVALID_ARG 2
#define SDK_RC_NO_MEMORY 3
#define SDK_RC_BAD_STATE 4      /* call not allowed in this state */
#define SDK_RC_NOT_READY 5
#define SDK_RC_NOT_FOUND 6
#define SDK_RC_EXISTS 7
#define SDK_RC_TIMEOUT 8
#define SDK_RC_IO 9             /* medium or file I/O failure */
#define SDK_RC_FULL 10          /* queue full */
#define SDK_RC_TOO_BIG 11       /* frame larger than the buffer or the medium allows */
#define SDK_RC_CLOSED 12        /* socket deleted while waiting */
#define SDK_RC_DECODE 13        /* preconfiguration cannot be decoded */

const char *atlk_rc_to_str(sdk_rc_t rc);

/* ---- process, roles, error manager ---- */
#define SDK_ROLE_CLIENT 0
#define SDK_ROLE_SERVER 1
int atlk_application_role_get(void);
bool atlk_is_main_process(void);
void atlk_err_mg_set_errno_host(sdk_rc_t rc);

/* ---- logging (stderr, filtered by level) ---- */
#define LOG_CORE_ERROR 3
#define LOG_CORE_WARNING 4
#define LOG_CORE_INFO 6
bool log_core_level_is_valid(int level);
void log_core_log_enqueue(const char *domain, int level, const char *file, int line, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));

/* ---- bounded thread-safe queue of int32 events ---- */
typedef struct sdk_queue sdk_queue_t;
#define SDK_QUEUE_NO_WAIT 0
#define SDK_QUEUE_TIMED_WAIT 0 /* dequeue mode: wait at most the given microseconds */
sdk_rc_t queue_init(sdk_queue_t **queue, size_t capacity);
sdk_rc_t queue_enqueue(sdk_queue_t *queue, int32_t value, int wait_mode);
/* Waits at most timeout_us; SDK_RC_TIMEOUT when nothing came. */
sdk_rc_t queue_dequeue(sdk_queue_t *queue, int32_t *value, int wait_mode, uint32_t timeout_us);
sdk_rc_t queue_destroy(sdk_queue_t *queue);

/* ---- reference system start-up ---- */

/* Filled by ref_cv2x_sys_init from the SL-V2X preconfiguration. */
#define CV2X_CONFIG_MAX_POOLS 8
typedef struct {
    uint8_t present;
    uint8_t num_subchannel;  /* number of sub-channels (n5.. n20 as a count) */
    uint8_t size_subchannel; /* resource blocks per sub-channel */
    uint8_t start_rb;        /* first resource block of the pool */
    uint16_t subframe_bits;  /* length of the subframe bitmap in bits */
    uint16_t subframe_ones;  /* subframes of the bitmap that belong to the pool */
} cv2x_pool_config_t;

typedef union {
    struct {
        uint32_t version;          /* 1 */
        uint32_t carrier_earfcn;   /* carrierFreq-r12 of the first frequency */
        int32_t max_tx_power_dbm;  /* maxTxPower-r12 */
        uint32_t bandwidth_rb;     /* sl-bandwidth-r12 in resource blocks */
        uint32_t num_freqs;        /* entries of v2x-PreconfigFreqList-r14 */
        uint32_t sync_priority;    /* 0 gnss, 1 enb */
        uint32_t num_tx_pools;
        uint32_t num_rx_pools;
        uint32_t num_p2x_pools;
        uint32_t num_cbr_levels;   /* cbr-RangeCommonConfigList entries, 0 when absent */
        uint32_t num_anchor_carriers;
        uint32_t num_tx_profiles;  /* v2x-TxProfileList-r15 entries */
        cv2x_pool_config_t tx_pools[CV2X_CONFIG_MAX_POOLS];
        cv2x_pool_config_t rx_pools[CV2X_CONFIG_MAX_POOLS];
    } v;
    uint8_t raw[720];
} cv2x_configuration_t;

typedef union {
    struct {
        uint32_t version; /* 1 */
        uint32_t role;    /* SDK_ROLE_* */
        char ifname[16];
    } v;
    uint8_t raw[36];
} cv2x_config_companion_t;

sdk_rc_t v2x_sockets_passthrough_set(int enable);
/* Reads the preconfiguration (SIMRADIO_PRECONF, else a built-in one) into both records. */
sdk_rc_t ref_cv2x_sys_init(const char *ifname, const char *role, cv2x_configuration_t *config,
                           cv2x_config_companion_t *companion);
sdk_rc_t ref_cv2x_sys_deinit(void);
sdk_rc_t ref_sys_deinit(void);
/* This station's layer-2 source id (24 bits). */
uint32_t ref_cv2x_ue_id_get(void);

/* ---- device management ---- */
typedef struct ddm_service ddm_service_t;
typedef uint32_t ddm_state_t;
#define DDM_STATE_READY 2
typedef uint32_t ddm_tsf_lock_status_t;
#define DDM_TSF_LOCK_LOSS 0
#define DDM_TSF_LOCK_PPS_SET 1
#define DDM_TSF_LOCK_TSF_SET 2
typedef void (*ddm_time_sync_handler_t)(void *unused, ddm_tsf_lock_status_t status);

sdk_rc_t ddm_service_get(const void *attr, ddm_service_t **service);
sdk_rc_t ddm_state_get(ddm_service_t *service, ddm_state_t *state);
sdk_rc_t ddm_gpio_mode_get(ddm_service_t *service, uint32_t port, uint32_t pin, uint32_t *mode);
sdk_rc_t ddm_gpio_mode_set(ddm_service_t *service, uint32_t port, uint32_t pin, uint32_t mode);
sdk_rc_t ddm_pps_validity_set(ddm_service_t *service, int valid);
/* TSF in microseconds since 2004-01-01 00:00:00 UTC. */
sdk_rc_t ddm_tsf_set(ddm_service_t *service, uint64_t tsf_us);
sdk_rc_t ddm_tsf_get(ddm_service_t *service, uint64_t *tsf_us, uint32_t *reserved,
                     ddm_tsf_lock_status_t *lock_status);
/* The handler runs on the SDK's notification thread. */
sdk_rc_t ddm_time_sync_status_change_notify_register(ddm_service_t *service, ddm_time_sync_handler_t handler);
sdk_rc_t ddm_time_sync_status_change_notify_unregister(ddm_service_t *service, ddm_time_sync_handler_t handler);

/* ---- C-V2X service ---- */
typedef struct cv2x_service cv2x_service_t;
typedef struct cv2x_socket cv2x_socket_t;

typedef enum {
    CV2X_SOCKET_TYPE_SPS = 1,
    CV2X_SOCKET_TYPE_EVENT = 2,
    CV2X_SOCKET_TYPE_RX = 3,
} cv2x_socket_type_t;

typedef struct {
    uint32_t mode;      /* 2 */
    uint32_t family_id; /* V2X family id; 1 for the receive socket */
} cv2x_socket_config_t;

/* SPS reservation: priority, period in ms, size in bytes. */
typedef struct {
    uint32_t priority;
    uint32_t interval_ms;
    uint32_t size_bytes;
} cv2x_socket_policy_t;

/* Layer-2 ids in the send parameters are three bytes, most significant first, then a zero byte;
 * a source id with all bits set means "the service's own id". Power is in 1/8 dBm. */
typedef struct {
    uint32_t counter;
    uint8_t src_l2id[4];
    uint8_t dst_l2id[4];
    uint32_t reserved0[3];
    int16_t tx_power[2];
    uint8_t reserved1[20];
} cv2x_sps_params_t;

typedef struct {
    uint32_t counter;
    uint32_t reserved0[3];
    uint8_t src_l2id[4];
    uint8_t dst_l2id[4];
    int16_t tx_power[2];
    uint8_t reserved1[20];
} cv2x_adhoc_params_t;

/* Receive metadata: levels in 1/8 dB. */
typedef struct {
    uint64_t rx_time_tsf_us;
    int16_t level_a;
    int16_t level_b;
    uint32_t counter;    /* the sender's send counter */
    uint32_t src_l2id;
    uint32_t dst_l2id;
    uint32_t frame_type; /* 1 SPS, 2 ad hoc (low byte); family id in bits 8-15 */
    uint8_t reserved[4];
} cv2x_rx_metadata_t;

#define CV2X_MAX_FRAME 2048

sdk_rc_t cv2x_service_get(const void *attr, cv2x_service_t **service);
sdk_rc_t cv2x_configuration_set(const cv2x_configuration_t *config, const cv2x_config_companion_t *companion);
sdk_rc_t cv2x_service_enable(cv2x_service_t *service);
sdk_rc_t cv2x_service_disable(cv2x_service_t *service);
sdk_rc_t cv2x_service_deinit(cv2x_service_t *service);
sdk_rc_t cv2x_src_l2id_set(cv2x_service_t *service, uint32_t l2id);
sdk_rc_t cv2x_socket_create(cv2x_service_t *service, cv2x_socket_type_t type, const cv2x_socket_config_t *config,
                            cv2x_socket_t **socket);
sdk_rc_t cv2x_socket_policy_set(cv2x_socket_t *socket, const cv2x_socket_policy_t *policy);
/* Also wakes a cv2x_receive blocked on the socket, which then answers SDK_RC_CLOSED. */
sdk_rc_t cv2x_socket_delete(cv2x_socket_t *socket);
bool cv2x_tx_is_ready(void);
sdk_rc_t cv2x_sps_send(cv2x_socket_t *socket, const void *data, size_t length, const cv2x_sps_params_t *params);
sdk_rc_t cv2x_adhoc_send(cv2x_socket_t *socket, const void *data, size_t length, uint8_t adhoc_byte,
                         const cv2x_adhoc_params_t *params);
/* wait 0: block until a frame comes or the socket is deleted. *length: in buffer size, out frame size. */
sdk_rc_t cv2x_receive(cv2x_socket_t *socket, void *buffer, size_t *length, cv2x_rx_metadata_t *meta, int wait);
/* Channel busy ratio in percent over the last 100 ms. */
sdk_rc_t cv2x_cbr_get(cv2x_service_t *service, int index, uint8_t *cbr, uint8_t *reserved);

#ifdef __cplusplus
}
#endif

#endif
