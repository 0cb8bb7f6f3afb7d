/* Management-server client: requests, keep-alives, state and error indications. */
#ifndef FACILITY_MGMT_H
#define FACILITY_MGMT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct bsmd_ctx;
struct facility_mgmt;
struct qv2x_mgmt_req;

#define FACILITY_MGMT_CLIENT_ID 4
/* Both socket names are passed to the library together with the daemon's run directory. */
#define FACILITY_MGMT_OWN_SOCK "nex_fac_srv.sock"
#define FACILITY_MGMT_SERVER_SOCK "qv2x_mgmt_srv.sock"

/* Before facility_init_mgmt: no connection, so that facility_deinit_mgmt does nothing. */
void facility_mgmt_prepare(struct facility_mgmt *m);
/* Returns 0, or -1 with the connection closed again. */
int facility_init_mgmt(struct facility_mgmt *m, struct bsmd_ctx *ctx);
void facility_deinit_mgmt(struct facility_mgmt *m);
void facility_report_error(struct facility_mgmt *m, uint16_t code);
/* Event-loop callback; lib must be the connection inside facility_mgmt, and NULL ends the
   keep-alives. */
void mgmt_keepalive_timeout(void *eloop_data, void *lib);
/* The result is the number of answer bytes in resp; refusals also count as answers. */
int mgmt_request_recv(void *mgmt, const struct qv2x_mgmt_req *req, uint8_t *resp, uint32_t resp_size);
void mgmt_send_indication(struct facility_mgmt *m, uint16_t code);
/* A return of 0 can mean an accepted request, since success has no answer bytes. */
int mgmt_standby_no_op_request(struct facility_mgmt *m, uint8_t *resp, uint32_t resp_size);
int mgmt_operational_request(struct facility_mgmt *m, uint8_t *resp, uint32_t resp_size);

#ifdef __cplusplus
}
#endif

#endif
