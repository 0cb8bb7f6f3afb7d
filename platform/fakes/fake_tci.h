/* A fake test controller: builds test-control requests, sends them to the
 * daemon's socket and receives its indications (2016-byte datagrams,
 * little-endian fields at fixed offsets). */
#ifndef FAKE_TCI_H
#define FAKE_TCI_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FAKE_TCI_DGRAM 2016

struct fake_tci {
    int sock;
    char srv_path[108];
    char cli_path[108];
    dev_t dev; /* our socket's file at cli_path, removed at close only while the name holds it */
    ino_t ino;
};

/* Binds <run_dir>/coc_tcil4_cli.sock and addresses <run_dir>/coc_tcil4_srv.sock. 0 or -1. */
int fake_tci_open(struct fake_tci *t, const char *run_dir);
void fake_tci_close(struct fake_tci *t);
/* 0 when the whole datagram went out. */
int fake_tci_send(struct fake_tci *t, const uint8_t *dgram, size_t len);
/* Bytes of the next indication, or -1 when none came within timeout_ms. */
int fake_tci_recv(struct fake_tci *t, uint8_t dgram[FAKE_TCI_DGRAM], int timeout_ms);

/* Request builders: each zeroes the whole datagram first. */
void fake_tci_req_initial_state(uint8_t d[FAKE_TCI_DGRAM]);
void fake_tci_req_sec_initial_state(uint8_t d[FAKE_TCI_DGRAM]);

struct fake_tci_bsm_fields {
    uint16_t mask;
    uint8_t pos_flags; /* 0x80: elevation given */
    int32_t lat, lon, elev;
    uint32_t transmission;
    uint16_t speed, heading;
    uint8_t brakes[7]; /* pedal, wheel-brakes byte, traction, anti-lock, stability, boost, auxiliary */
    uint8_t size_flags; /* 0x80: height given */
    uint16_t width, length, height;
    uint16_t classification, fuel_type;
    uint8_t events[2];
    uint8_t emergency[3]; /* response type, siren use, lights use */
};
void fake_tci_req_set_bsm_fields(uint8_t d[FAKE_TCI_DGRAM], const struct fake_tci_bsm_fields *f);
void fake_tci_req_bsm_tx(uint8_t d[FAKE_TCI_DGRAM], uint32_t cmd, uint32_t interval_us, uint32_t aid);
void fake_tci_req_bsm_rx(uint8_t d[FAKE_TCI_DGRAM], uint32_t cmd, uint16_t mask, uint8_t ext);
/* MAP (type 4, five words) and RSI (type 7, four words) reception. */
void fake_tci_req_words(uint8_t d[FAKE_TCI_DGRAM], uint32_t type, uint32_t cmd, const uint32_t *words, int n);
/* RSM (type 5) and SPAT (type 6) reception. */
void fake_tci_req_filter(uint8_t d[FAKE_TCI_DGRAM], uint32_t type, uint32_t cmd, uint32_t filter, uint16_t mask);
/* Security transmission: declared_len goes into the length field, copy_len
 * bytes of payload (at most what fits) into the datagram. */
void fake_tci_req_sec_tx(uint8_t d[FAKE_TCI_DGRAM], uint32_t cmd, uint32_t interval_us, uint32_t signer,
                         uint32_t aid_sel, const uint8_t *payload, size_t copy_len, uint32_t declared_len);
void fake_tci_req_sec_rx(uint8_t d[FAKE_TCI_DGRAM], uint32_t cmd);

/* Little-endian field access for reading indications. */
uint32_t fake_tci_u32(const uint8_t *d, size_t off);
uint16_t fake_tci_u16(const uint8_t *d, size_t off);

#ifdef __cplusplus
}
#endif

#endif
