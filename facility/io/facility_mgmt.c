/*
 * Connects the facility daemon to the management server: it answers requests, sends a keep-alive
 * every second and passes error codes on as indications. facility_init_mgmt hands the library
 * mgmt_request_recv as its handler, so a request read by the event loop ends up there, and the
 * value returned is the number of answer bytes. Statistics, error record and the management and
 * facility states are kept in struct facility_mgmt, which the handlers share.
 * facility_mgmt_prepare has to come first, because facility_deinit_mgmt judges by the socket
 * number whether there is anything to close.
 */
#include "facility_mgmt.h"

#include "bsmd.h"
#include "eloop.h"
#include "qos_report.h"
#include "qv2x_log.h"

#include <stdlib.h>
#include <string.h>

/* The statistics and error records are copied byte for byte into answers, so their layout is part
   of the protocol. A field added or moved stops the build here instead of shifting what the
   receiver reads. */
_Static_assert(sizeof(struct facility_stats) == 272, "statistics record is 272 bytes");
_Static_assert(offsetof(struct facility_stats, bsm_tx_count) == 128, "statistics layout");
_Static_assert(offsetof(struct facility_stats, no_fix_twin) == 144, "statistics layout");
_Static_assert(offsetof(struct facility_stats, bsm_late) == 180, "statistics layout");
_Static_assert(offsetof(struct facility_stats, verify_no_user_data) == 260, "statistics layout");
_Static_assert(sizeof(struct facility_errors) == 24, "error record is 24 bytes");

#define KEEPALIVE_US 1000000u
#define INDICATION_BUF 1028
#define STATE_IND_LEN 10
#define REJECT_LEN 12
#define RESET_ANSWER_LEN 8

/* Builds the message in a zeroed buffer, so bytes not set below go out as 0. The 16-bit values are
   copied in host byte order: on a little-endian machine code 0x0102 becomes 02 at byte 8 and 01 at
   byte 9. A failed send is only logged, and the caller does not learn of it. */
void mgmt_send_indication(struct facility_mgmt *m, uint16_t code)
{
    uint8_t buf[INDICATION_BUF];
    uint16_t six = 6, two = 2;
    memset(buf, 0, sizeof buf);
    memcpy(buf + 2, &six, 2);
    buf[5] = 0x0A;
    memcpy(buf + 6, &two, 2);
    memcpy(buf + 8, &code, 2);
    if (qv2x_cn_mgmtsrv_send_indications(buf, &m->lib) != 0)
        qv2x_logmsg(LOG_STATS, 3, "Send indication failed");
}

void mgmt_keepalive_timeout(void *eloop_data, void *lib)
{
    if (!lib) {
        qv2x_logmsg(LOG_STATS, 3, "Invalid user context while sending keep alive time message.\n");
        return;
    }
    qv2x_cn_mgmtsrv_send_ka(lib);
    /* The timeout fires once, so each run arms the next. Both arguments are passed on unchanged
       because facility_deinit_mgmt cancels the timer by the same callback and arguments. */
    eloop_register_timeout(0, KEEPALIVE_US, mgmt_keepalive_timeout, eloop_data, lib);
}

void facility_mgmt_prepare(struct facility_mgmt *m)
{
    /* Zeroing the struct would not be enough: 0 is a valid descriptor, and the test in
       facility_deinit_mgmt is for a negative one. */
    m->lib.sock = -1;
}

int facility_init_mgmt(struct facility_mgmt *m, struct bsmd_ctx *ctx)
{
    facility_set_state(m, FACILITY_STATE_OPERATIONAL);
    facility_set_mgmt_state(m, MGMT_STATE_OPERATIONAL);
    int sock = qv2x_cn_mgmtsrv_lib_init(FACILITY_MGMT_CLIENT_ID, ctx->run_dir, FACILITY_MGMT_OWN_SOCK,
                                        FACILITY_MGMT_SERVER_SOCK, &m->lib);
    if (sock < 0) {
        qv2x_logmsg(LOG_INIT, 3, "%s: %d qv2x_cn_mgmtsrv_lib_init failed\n", "facility_init_mgmt", 52);
        return -1;
    }
    m->ctx = ctx;
    /* Handler and user pointer are set before the socket is registered, so the first request
       already finds them. The user pointer comes back as the first argument of mgmt_request_recv. */
    m->lib.handler = mgmt_request_recv;
    m->lib.user = m;

    int failed = 0;
    if (eloop_register_read_sock(sock, qv2x_cn_mgmtsrv_read_request, NULL, &m->lib) != 0) {
        qv2x_logmsg(LOG_INIT, 3, "eloop_register_read_sock failed on mgmt_sock");
        failed = 1;
    } else if (eloop_register_timeout(0, KEEPALIVE_US, mgmt_keepalive_timeout, NULL, &m->lib) != 0) {
        qv2x_logmsg(LOG_INIT, 3, "eloop_register_read_sock failed on mgmt_sock");
        /* The read handler was already registered when the timer failed, so it is withdrawn before
           the library closes the socket. */
        eloop_unregister_read_sock(sock);
        failed = 1;
    }
    if (failed) {
        /* the indication goes out before the socket is closed */
        facility_set_mgmt_state(m, MGMT_STATE_FAILED);
        mgmt_send_indication(m, FACILITY_ERR_GENERAL);
        qv2x_cn_mgmtsrv_lib_deinit(&m->lib);
        return -1;
    }
    return 0;
}

void facility_deinit_mgmt(struct facility_mgmt *m)
{
    if (m->lib.sock < 0)
        return;
    /* The last error code is sent while the connection still exists; a daemon already in the
       stopped state sends nothing. */
    if (m->mgmt_state != MGMT_STATE_STOPPED)
        mgmt_send_indication(m, m->error_code);
    eloop_cancel_timeout(mgmt_keepalive_timeout, NULL, &m->lib);
    eloop_unregister_read_sock(m->lib.sock);
    qv2x_cn_mgmtsrv_lib_deinit(&m->lib);
}

/* Writes the 12-byte refusal naming the blocking state. */
static int reject(uint8_t blocking_state, uint8_t *resp, uint32_t resp_size)
{
    if (resp_size < REJECT_LEN) {
        qv2x_logmsg(LOG_STATS, 3, "Size of send_data is not sufficient");
        return 0;
    }
    memset(resp, 0, REJECT_LEN);
    resp[0] = blocking_state;
    return REJECT_LEN;
}

/* Two checks guard a change of state, and a refusal names the state that blocked it: first the
   management state, then the facility state. With the facility in FACILITY_STATE_STANDBY_OP, a
   standby request passes, while an operational request gets 12 bytes whose first is that state. An
   accepted request has no answer bytes and returns 0. */
static int state_request(struct facility_mgmt *m, uint8_t *resp, uint32_t resp_size, int operational)
{
    /* Relies on the numeric order of the management states: MGMT_STATE_FAILED and every value
       below it refuse the request. */
    if (m->mgmt_state <= MGMT_STATE_FAILED) {
        qv2x_logmsg(LOG_STATS, 3, "Ignoring the state transition\n");
        return reject(m->mgmt_state, resp, resp_size);
    }
    int ok = operational ? m->facility_state == FACILITY_STATE_OPERATIONAL
                         : (m->facility_state == FACILITY_STATE_STANDBY_OP ||
                            m->facility_state == FACILITY_STATE_OPERATIONAL);
    if (!ok) {
        qv2x_logmsg(LOG_STATS, 3, operational
                                      ? "Internal facility state is not in Operational State\n"
                                      : "Internal facility state is not in Operational and not in standby State\n");
        return reject(m->facility_state, resp, resp_size);
    }
    facility_set_mgmt_state(m, operational ? MGMT_STATE_OPERATIONAL : MGMT_STATE_STANDBY_NO_OP);
    return 0;
}

int mgmt_standby_no_op_request(struct facility_mgmt *m, uint8_t *resp, uint32_t resp_size)
{
    return state_request(m, resp, resp_size, 0);
}

int mgmt_operational_request(struct facility_mgmt *m, uint8_t *resp, uint32_t resp_size)
{
    return state_request(m, resp, resp_size, 1);
}

/* Dispatches on the request type and returns how many bytes of resp are the answer, 0 for none. A
   buffer too small for a record gets no answer rather than a cut one. */
int mgmt_request_recv(void *mgmt, const struct qv2x_mgmt_req *req, uint8_t *resp, uint32_t resp_size)
{
    struct facility_mgmt *m = mgmt;
    if (!m || !req || !resp) {
        qv2x_logmsg(LOG_STATS, 3, "Received invalid argument\n");
        return 0;
    }
    switch (req->type) {
    case 0:
        if (resp_size < sizeof m->stats) {
            qv2x_logmsg(LOG_STATS, 4, "buff_len is less than stats size\n");
            return 0;
        }
        memcpy(resp, &m->stats, sizeof m->stats);
        return sizeof m->stats;
    case 1:
        if (resp_size < sizeof m->errors) {
            qv2x_logmsg(LOG_STATS, 4, "buff_len is less than errors size\n");
            return 0;
        }
        memcpy(resp, &m->errors, sizeof m->errors);
        return sizeof m->errors;
    case 2:
        facility_stats_reset(m);
        /* the answer bytes stay zero: the library clears the buffer */
        return resp_size < RESET_ANSWER_LEN ? (int)resp_size : RESET_ANSWER_LEN;
    case 3:
        /* Unlike types 4 and 5, this change depends on the management state alone; the facility
           state is not looked at. */
        if (m->mgmt_state > MGMT_STATE_FAILED) {
            facility_set_mgmt_state(m, MGMT_STATE_STANDBY);
            return 0;
        }
        qv2x_logmsg(LOG_STATS, 3, "Ignoring the state transition\n");
        return reject(m->mgmt_state, resp, resp_size);
    case 4:
        return mgmt_standby_no_op_request(m, resp, resp_size);
    case 5:
        return mgmt_operational_request(m, resp, resp_size);
    case 6:
        /* Only asks the event loop to stop; this handler still returns normally to the library. */
        eloop_terminate();
        return 0;
    case 7:
        if (resp_size < 1) {
            qv2x_logmsg(LOG_STATS, 4, "buff_len is less than state size\n");
            return 0;
        }
        resp[0] = m->mgmt_state;
        return 1;
    case 9:
        if (m->ctx && m->ctx->config && m->ctx->config->EnableQOSReporting == 1)
            mgmt_send_qos_indication(m->ctx);
        return 0;
    default: { /* 8 and every type above 9 */
        /* malloc(0) may return NULL, which would look like a lack of memory, so an empty payload
           still asks for one byte. */
        uint8_t *copy = malloc(req->len ? req->len : 1);
        if (!copy) {
            qv2x_logmsg(LOG_STATS, 3, "Failed to allocate the memory\n");
            return 0;
        }
        memcpy(copy, req->payload, req->len);
        int out = 0;
        /* The second payload byte selects the state, and the length test keeps it from being read
           in payloads of 0 or 1 byte. A payload of 00 03 thus acts like request type 5, and 00 02
           like type 4. */
        if (req->len >= 2 && copy[1] == 2)
            out = mgmt_standby_no_op_request(m, resp, resp_size);
        else if (req->len >= 2 && copy[1] == 3)
            out = mgmt_operational_request(m, resp, resp_size);
        else
            qv2x_logmsg(LOG_STATS, 4, "Invalid mgmt request : %d\n", req->type);
        free(copy);
        return out;
    }
    }
}

void facility_report_error(struct facility_mgmt *m, uint16_t code)
{
    /* Sends the code at once and leaves m->error_code, the code sent at shutdown, as it was. */
    mgmt_send_indication(m, code);
}
