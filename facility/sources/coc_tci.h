/* Test-control interface: requests of an outside test controller and the
 * indications sent back, as 2016-byte datagrams on a pair of Unix sockets.
 * Integers are little-endian; fields are packed at fixed offsets. */
#ifndef COC_TCI_H
#define COC_TCI_H

#include "bsmd.h"
#include "eloop.h"

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define COC_DGRAM_SIZE 2016
#define COC_PEER_ADDR_SIZE 110
#define COC_SPDU_MAX 10240
#define COC_SEC_RX_PAYLOAD_MAX 2000
#define COC_SRV_SOCK "coc_tcil4_srv.sock"
#define COC_CLI_SOCK "coc_tcil4_cli.sock"

enum coc_msg_type {
    COC_REQ_INITIAL_STATE = 0,
    COC_REQ_SET_BSM_FIELDS = 1,
    COC_REQ_BSM_TX = 2,
    COC_REQ_BSM_RX = 3,
    COC_REQ_MAP_RX = 4,
    COC_REQ_RSM_RX = 5,
    COC_REQ_SPAT_RX = 6,
    COC_REQ_RSI_RX = 7,
    COC_REQ_SEC_INITIAL_STATE = 8,
    COC_REQ_SEC_TX = 9,
    COC_REQ_SEC_RX = 10,
    COC_IND_BSM_RX = 11,
    COC_IND_MAP_RX = 12,
    COC_IND_RSM_RX = 13,
    COC_IND_SPAT_RX = 14,
    COC_IND_RSI_RX = 15,
    COC_IND_SEC_RX = 16,
    COC_IND_SEC_TX = 17,
};

/* Groups of the set-BSM-fields mask */
#define COC_F_POSITION 0x8000
#define COC_F_TRANSMISSION 0x4000
#define COC_F_SPEED 0x2000
#define COC_F_HEADING 0x1000
#define COC_F_BRAKES 0x0800
#define COC_F_SIZE 0x0400
#define COC_F_VEHCLASS 0x0200
#define COC_F_EVENTS 0x0100
#define COC_F_EMERGENCY 0x0080

/* The test-control record. */
struct coc_record {
    int sock;
    uint8_t peer[COC_PEER_ADDR_SIZE];
    /* receive indications */
    uint32_t bsm_rx, map_rx, rsm_rx, spat_rx, rsi_rx;
    /* BSM field flags */
    uint32_t pos_set, elev_set, transmission_set, speed_set, heading_set, size_set, height_set, brakes_set,
        vehclass_set, fueltype_set, events_set, emergency_set;
    uint32_t msg_cnt;
    uint8_t temp_id[8];
    /* BSM field values, in the units of the BSM fields */
    double lat, lon, elev;
    uint32_t transmission;
    double speed, heading, width, length, height;
    uint16_t classification, fuel_type;
    uint8_t events[2];
    uint8_t response_type, siren_use, lights_use;
    uint32_t tx_running;
    uint32_t brake_pedal, wheel_brakes, traction, abs, scs, brake_boost, aux_brakes;
    uint32_t sec_test;
    /* transmission request */
    uint32_t tx_cmd, tx_interval_us, tx_aid;
    /* BSM reception request */
    uint16_t bsm_rx_mask;
    uint8_t bsm_rx_ext;
    uint32_t rsi_req[4];
    uint32_t map_req[5];
    uint32_t rsm_filter;
    uint16_t rsm_mask;
    uint32_t spat_filter;
    uint16_t spat_mask;
    /* security test */
    uint32_t spdu_len;
    uint8_t spdu[COC_SPDU_MAX];
    uint32_t aid_sel, signer_opt;
    uint32_t bsm_fields_received;
    uint32_t sec_tx_ind_pending;
    /* the transmit tick that start arms, and what makes the next start begin a new phase of ticks
     * (both registered by the transmit side: coc_set_ticks) */
    eloop_timeout_handler tx_timeout;
    void (*tx_restart)(struct bsmd_ctx *ctx);
    /* datagrams dropped from senders other than the controller, and when that was last logged */
    uint64_t foreign_drops;
    uint64_t foreign_logged_ms;
    uint64_t (*clock_ms)(void); /* monotonic ms; tests replace it */
    /* the socket's file at the server path: removed at the end only while the name still holds it */
    dev_t srv_dev;
    ino_t srv_ino;
};

/* A flood from a foreign sender is logged at most once per this many ms, with the count. */
#define COC_FOREIGN_LOG_INTERVAL_MS 10000u

int coc_tci_sock_init(struct bsmd_ctx *ctx);
int coc_tci_sock_deinit(struct bsmd_ctx *ctx);
/* Read handler of the test-control socket (user data: the context). */
void bsmd_coc_recv_msg(int sock, void *eloop_data, void *user);
/* Handles one request datagram of len bytes (at most COC_DGRAM_SIZE are looked at). */
void coc_handle_request(struct bsmd_ctx *ctx, const uint8_t *dgram, size_t len);

int coc_bsm_rx_ind_enabled(const struct bsmd_ctx *ctx);
int coc_map_rx_ind_enabled(const struct bsmd_ctx *ctx);
int coc_rsm_rx_ind_enabled(const struct bsmd_ctx *ctx);
int coc_spat_rx_ind_enabled(const struct bsmd_ctx *ctx);
int coc_rsi_rx_ind_enabled(const struct bsmd_ctx *ctx);

/* Sends one datagram to the controller; 0, or -1 when it did not go out whole. */
int coc_send_dgram(const struct coc_record *coc, const uint8_t d[COC_DGRAM_SIZE]);

/* Secured frame received (16): status, PSID and the verified payload, cut to
 * COC_SEC_RX_PAYLOAD_MAX bytes. 0, or -1 when sending fails. */
int coc_send_sec_rx_ind(struct coc_record *coc, int32_t status, uint32_t psid, const uint8_t *payload, size_t len);
/* Secured frame sent (17): signing status and the response's next field. */
int coc_send_sec_tx_ind(struct coc_record *coc, int32_t status, uint32_t next_field);

/* Test-control data source: pacing started and stopped by requests, with the tick and the
 * restart of its phase that the transmit side registers (after initialize_coc). */
void coc_set_ticks(struct bsmd_ctx *ctx, eloop_timeout_handler tick, void (*restart)(struct bsmd_ctx *ctx));
void bsmd_coc_start_transmit(struct bsmd_ctx *ctx);
void bsmd_coc_stop_transmit(struct bsmd_ctx *ctx);
int coc_get_tx_interval(struct bsmd_ctx *ctx);
int coc_get_fix_mode(void);

/* Test-control data source: start-up and release, and the BSM fills (0, or -1
 * on an allocation failure). */
struct BasicSafetyMessage;
int initialize_coc(struct bsmd_ctx *ctx);
int deinitialize_coc(struct bsmd_ctx *ctx);
int fill_bsm_part1_coc(struct bsmd_ctx *ctx, struct BasicSafetyMessage *bsm);
int fill_bsm_vehsize_coc(struct bsmd_ctx *ctx, struct BasicSafetyMessage *bsm);
int fill_bsm_vehsafetyext_events_coc(struct bsmd_ctx *ctx, struct BasicSafetyMessage *bsm);

/* Value of a one-bit code byte (bit 0x80 >> v stands for v), the highest of
 * 0..max present; -1 when none is. */
int coc_decode_code(uint8_t byte, int max);

#ifdef __cplusplus
}
#endif

#endif
