/*
 * Links the daemon to the network layer: it registers the configured AIDs and lets transmission
 * begin once the TX registrations are accepted. facility_dsmp_register opens the connection, sends
 * the registrations and then puts dsmp_sock_recv on the event loop. From there the loop drives the
 * work: dsmp_sock_recv reads the socket and passes registration results and frames to the
 * callbacks in dsmp_cbs. The number of acceptances to wait for is kept in the context, while the
 * progress towards it is kept in two static variables.
 */
#include "facility_dsmp.h"

#include "bsm_tx.h"
#include "bsmd.h"
#include "datasource.h"
#include "eloop.h"
#include "facility_mgmt.h"
#include "facility_rx.h"
#include "qv2x_log.h"

#include <errno.h>
#include <sched.h>
#include <string.h>

/* TX registrations accepted so far, and whether all were */
/* Process lifetime (nexfac runs one station per process): both set back at each registration. */
static uint8_t tx_reg_accepted;
static uint8_t tx_reg_done;

/* The whole daemon runs at the highest FIFO priority once it may transmit; without the right to
 * do so (CAP_SYS_NICE) it carries on at normal priority. */
static void raise_priority(void)
{
    qv2x_logmsg(LOG_INIT, 6, "Change the nexfac process priority to higher level\n");
    struct sched_param sp = {.sched_priority = sched_get_priority_max(SCHED_FIFO)};
    /* Under SCHED_FIFO the daemon is not time-sliced: it keeps its CPU until it blocks or yields,
       so a handler that computes for long holds up ordinary processes on that CPU. */
    if (sched_setscheduler(0, SCHED_FIFO, &sp) != 0)
        qv2x_logmsg(LOG_INIT, 4, "Changing the nexfac process priority to higher level failed\n");
    else
        qv2x_logmsg(LOG_INIT, 6, "nexfac process priority changed successfully\n");
}

static const struct qv2x_cn_nw_cbs dsmp_cbs = {dsmp_tx_register_cb, dsmp_rx_cb};

void dsmp_tx_register_cb(void *user, int result)
{
    struct bsmd_ctx *ctx = user;
    const struct facility_config *cfg = ctx->config;
    if (result != 0) {
        qv2x_logmsg(LOG_INIT, 2, "rc rejected %d by network daemon, may be due to difference in channel configs\n",
                    result);
        /* kept so that the final indication at shutdown repeats the cause */
        facility_set_error_code(&ctx->mgmt, FACILITY_ERR_TX_REG_REJECTED);
        /* The failed state also tells nexfac_main, once the loop has ended, not to report a normal
           stop over this error. */
        facility_set_mgmt_state(&ctx->mgmt, MGMT_STATE_FAILED);
        facility_report_error(&ctx->mgmt, FACILITY_ERR_TX_REG_REJECTED);
        eloop_terminate();
        return;
    }
    /* A station that only receives stops here, so it neither starts transmission nor gets the
       raised priority. */
    if (!cfg || !(cfg->EnableTxRx & FACILITY_TX_BIT))
        return;
    if (ctx->prerec_eof) {
        qv2x_logmsg(LOG_BSM_TX, 6, "No Prerecord information available\n");
        eloop_terminate();
    }
    /* a source that starts transmission itself is not started here */
    if (datasource_has(ctx, DATASOURCE_STARTS_ITSELF) || tx_reg_done)
        return;
    /* With four registrations expected, the first three acceptances only count up. The fourth
       makes 4 >= 4, sets tx_reg_done and starts transmission; a later one returns at the check
       above, so the start happens once per registration. */
    tx_reg_accepted++;
    qv2x_logmsg(LOG_INIT, 6, "Received acceptance for TX registration(%d::%d/%d)\n", tx_reg_done, tx_reg_accepted,
                ctx->tx_reg_expected);
    if (tx_reg_accepted >= ctx->tx_reg_expected) {
        tx_reg_done = 1;
        qv2x_logmsg(LOG_INIT, 6, "TX registration completed (%d::%d/%d)\n", 1, ctx->tx_reg_expected,
                    ctx->tx_reg_expected);
        if (datasource_congestion_control(ctx) && cfg->EnableQOSReporting == 1)
            qos_report_timer(NULL, ctx);
        /* Raised just before the first transmission rather than at start-up, so that the wait for
           acceptances runs at normal priority. */
        raise_priority();
        bsmd_start_transmit(NULL, ctx);
    }
}

void dsmp_sock_recv(int sock, void *eloop_data, void *user)
{
    (void)eloop_data;
    int rc = qv2x_cn_nw_recv(sock, &dsmp_cbs, user, 0);
    /* A read error or a closed peer ends the daemon, because no frame can pass over this
       connection again. Other failures are logged and the connection stays in use. */
    if (rc == QV2X_NW_E_READ) {
        qv2x_logmsg(LOG_INIT, 3, "qv2x_cn_nw_recv Failed. err: socket read: %s, Terminating\n", strerror(errno));
        eloop_terminate();
    } else if (rc == QV2X_NW_E_CLOSED) {
        qv2x_logmsg(LOG_INIT, 3, "qv2x_cn_nw_recv Failed. err: socket closed by DSMPd, Terminating\n");
        eloop_terminate();
    } else if (rc != 0) {
        qv2x_logmsg(LOG_INIT, 3, "qv2x_cn_nw_recv Failed, ret code %d\n", rc);
    }
}

static int tx_register(struct bsmd_ctx *ctx, uint32_t aid, uint8_t priority, uint32_t interval, uint32_t reservation)
{
    const struct facility_config *cfg = ctx->config;
    struct qv2x_cn_nw_tx_reg r;
    memset(&r, 0, sizeof r);
    r.priority = priority;
    r.aid = aid;
    r.interval_ms = interval;
    r.reservation_size = reservation;
    r.mcs_index = cfg->MCSIndex;
    r.harq = cfg->HARQ;
    r.tx_power = cfg->TxPower;
    int rc = qv2x_cn_nw_tx_register(ctx->dsmp_handle, &r);
    if (rc != 0) {
        qv2x_logmsg(LOG_INIT, 3, "User registration failed: AID 0x%02X, result %d\n", aid, rc);
        return -1;
    }
    /* Counted only when the request went out; otherwise dsmp_tx_register_cb would wait for an
       acceptance that cannot come. */
    ctx->tx_reg_expected++;
    return 0;
}

static int rx_register(struct bsmd_ctx *ctx, uint32_t aid)
{
    int rc = qv2x_cn_nw_rx_register(ctx->dsmp_handle, aid);
    if (rc != 0) {
        qv2x_logmsg(LOG_INIT, 3, "DSM Service registration failed: AID 0x%02X, result %d\n", aid, rc);
        return -1;
    }
    return 0;
}

static int register_all(struct bsmd_ctx *ctx)
{
    const struct facility_config *cfg = ctx->config;
    uint32_t interval = (uint32_t)cfg->BSMTxInterval_ms;
    uint32_t reservation = (uint32_t)cfg->CV2XReservationSize;

    /* A configured V2VIAID replaces the whole AID set: one AID is registered for both sending and
       receiving, whatever EnableTxRx says, and it serves periodic and event messages alike.
       Priority, MCS, HARQ and power stay 0 here, unlike in tx_register. */
    if (cfg->V2VIAID != FACILITY_AID_NONE) {
        struct qv2x_cn_nw_tx_reg r;
        memset(&r, 0, sizeof r);
        r.aid = cfg->V2VIAID;
        r.interval_ms = interval;
        r.reservation_size = reservation;
        int rc = qv2x_cn_nw_tx_register(ctx->dsmp_handle, &r);
        if (rc != 0) {
            qv2x_logmsg(LOG_INIT, 3, "User registration failed: AID 0x%02X, result %d\n", r.aid, rc);
            return -1;
        }
        if (rx_register(ctx, cfg->V2VIAID) != 0)
            return -1;
        /* Set directly because this branch does not go through tx_register, which does the
           counting elsewhere. */
        ctx->tx_reg_expected = 1;
        ctx->bsm_aid = ctx->bsm_event_aid = cfg->V2VIAID;
        return 0;
    }

    ctx->tx_reg_expected = 0;
    if (cfg->EnableTxRx & FACILITY_TX_BIT) {
        uint32_t periodic = cfg->BSM_AID, event = cfg->BSM_EVENT_AID;
        uint32_t periodic2 = cfg->BSM_EMERGENCY_AID, event2 = cfg->BSM_EMERGENCY_EVENT_AID;
        /* Classes 60 to 69 send under the emergency pair. Class 65 gets bsm_aid =
           BSM_EMERGENCY_AID, while 59 and 70 keep BSM_AID. All four AIDs are registered either way
           with the same parameters; the swap decides their order and which two the context sends
           with. */
        if (cfg->BasicVehicleClass >= 60 && cfg->BasicVehicleClass <= 69) {
            uint32_t p = periodic, e = event;
            periodic = periodic2;
            event = event2;
            periodic2 = p;
            event2 = e;
        }
        ctx->bsm_aid = periodic;
        ctx->bsm_event_aid = event;
        uint8_t pppp = (uint8_t)cfg->PPPP, pppp_event = (uint8_t)cfg->PPPP_Event;
        /* Periodic AIDs carry the interval and reservation, event AIDs pass 0 for both. The first
           failure skips the remaining registrations, and the caller then closes the connection. */
        if (tx_register(ctx, periodic, pppp, interval, reservation) != 0 || tx_register(ctx, event, pppp_event, 0, 0) != 0 ||
            tx_register(ctx, periodic2, pppp, interval, reservation) != 0 ||
            tx_register(ctx, event2, pppp_event, 0, 0) != 0)
            return -1;
    }
    if (cfg->EnableTxRx & FACILITY_RX_BIT) {
        const uint32_t aids[] = {cfg->BSM_AID, cfg->BSM_EVENT_AID, cfg->BSM_EMERGENCY_AID, cfg->BSM_EMERGENCY_EVENT_AID,
                                 cfg->MAP_AID, cfg->SPAT_AID,      cfg->RSI_AID,           cfg->RSI_SS_AID,
                                 cfg->RSI_DYN_AID, cfg->RSM_AID};
        for (size_t i = 0; i < sizeof aids / sizeof aids[0]; i++)
            if (rx_register(ctx, aids[i]) != 0)
                return -1;
    }
    return 0;
}

int facility_dsmp_register(struct bsmd_ctx *ctx)
{
    tx_reg_accepted = 0;
    tx_reg_done = 0;
    if (qv2x_cn_nw_open(&ctx->dsmp_handle, ctx->run_dir) != 0) {
        ctx->dsmp_handle = -1;
        qv2x_logmsg(LOG_INIT, 3, "Can't connect to DSMPd\n");
        qv2x_logmsg(LOG_INIT, 3, "Could not register with DME\n");
        return -1;
    }
    /* The read handler is added after all registrations are sent, so tx_reg_expected has its final
       value before the first acceptance is read. In the other order an early acceptance could meet
       a count of 1 and start transmission too soon. */
    if (register_all(ctx) != 0 ||
        eloop_register_read_sock(ctx->dsmp_handle, dsmp_sock_recv, NULL, ctx) != 0) {
        qv2x_cn_nw_close(ctx->dsmp_handle);
        /* Marks the connection as gone, so that facility_deinit does not close the descriptor a
           second time. */
        ctx->dsmp_handle = -1;
        qv2x_logmsg(LOG_INIT, 3, "Could not register with DME\n");
        return -1;
    }
    return 0;
}
