/* Fake management server for tests: binds the server socket in a run directory,
 * sends requests to the client and records answers, indications and keep-alives
 * from its own thread. All functions are thread-safe. */
#ifndef FAKE_MGMTSRV_H
#define FAKE_MGMTSRV_H

#include "qv2x_cn_mgmtsrv.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct fake_mgmtsrv;

struct fake_mgmt_ind {
    uint64_t t_us;
    uint8_t client_id;
    uint16_t len;
    uint8_t bytes[64]; /* first bytes of the indication */
};

/* Results of fake_mgmtsrv_request other than an answer length */
#define FAKE_MGMT_TIMEOUT (-1)
#define FAKE_MGMT_REFUSED (-2)

struct fake_mgmtsrv *fake_mgmtsrv_start(const char *run_dir, const char *server_name, const char *client_name,
                                        int verbose);
void fake_mgmtsrv_stop(struct fake_mgmtsrv *f);

/* Sends request (type, payload) offering `room` answer bytes and waits for the answer:
 * its length (bytes copied to answer, at most max), or FAKE_MGMT_TIMEOUT / FAKE_MGMT_REFUSED. */
int fake_mgmtsrv_request(struct fake_mgmtsrv *f, uint16_t type, const void *payload, uint16_t len, uint16_t room,
                         uint8_t *answer, int max, int timeout_ms);
/* Sends raw datagram bytes and waits like fake_mgmtsrv_request. */
int fake_mgmtsrv_request_raw(struct fake_mgmtsrv *f, const void *bytes, uint32_t len, uint8_t *answer, int max,
                             int timeout_ms);

/* Copies at most max indications in arrival order; returns how many were recorded. */
int fake_mgmtsrv_indications(struct fake_mgmtsrv *f, struct fake_mgmt_ind *out, int max);
/* Waits until at least count indications were recorded or timeout_ms passed; returns how many
 * were recorded. A sender's datagram can still be in the socket when the sender has exited. */
int fake_mgmtsrv_wait_indications(struct fake_mgmtsrv *f, int count, int timeout_ms);
/* Code of a state and error indication, or -1 when it is not one. */
int fake_mgmt_ind_code(const struct fake_mgmt_ind *ind);
int fake_mgmtsrv_keepalives(struct fake_mgmtsrv *f);

#ifdef __cplusplus
}
#endif

#endif
