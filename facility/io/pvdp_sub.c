/* Position and vehicle data subscriptions: record checks, event triggers, leap second. */
#include "pvdp_sub.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "bsmd.h"
#include "eloop.h"
#include "facility_mgmt.h"
#include "qv2x_log.h"
#include "qv2x_util.h"

void pvdp_sub_prepare(struct bsmd_ctx *ctx)
{
    /* 0 would be a valid descriptor, so -1 stands for no connection. */
    ctx->pos_fd = ctx->veh_fd = -1;
}

/* The context gets the subscription only once the connection is open. Until then each failure
   frees what was allocated here, so ctx->pos_sub is not left pointing at released memory. */
int pos_data_init(struct bsmd_ctx *ctx)
{
    if (!ctx) {
        qv2x_logmsg(LOG_BSM_TX, 3, " null context passed @ %u %s\n", 232, "pos_data_init");
        return -1;
    }
    /* Zeroed memory also gives the event state its start: no event in the mask and no hard braking
       seen. */
    struct pos_sub *s = calloc(1, sizeof(*s));
    if (!s) {
        facility_error_alloc(ctx, 0);
        qv2x_logmsg(LOG_BSM_TX, 3, " Failed to allocate Postiong Info context\n");
        return -1;
    }
    s->handle.sock = -1;
    s->rec = calloc(1, sizeof(*s->rec));
    if (!s->rec) {
        qv2x_logmsg(LOG_BSM_TX, 3, " Failed to allocate Postiong Data\n");
        facility_error_alloc(ctx, 0);
        free(s);
        return -1;
    }
    if (qv2x_pvdp_sub_init(&s->handle, ctx->run_dir, PVDP_KIND_POSITION) != 0) {
        qv2x_logmsg(LOG_BSM_TX, 3, " failed to open connection with PVDP server\n");
        free(s->rec);
        free(s);
        return -1;
    }
    ctx->pos_sub = s;
    ctx->pos_fd = s->handle.sock;
    eloop_register_read_sock(ctx->pos_fd, pos_data_recv, NULL, ctx);
    return 0;
}

int veh_data_init(struct bsmd_ctx *ctx)
{
    if (!ctx) {
        qv2x_logmsg(LOG_BSM_TX, 3, " null arguments passed @ %u %s\n", 212, "veh_data_init");
        return -1;
    }
    struct veh_sub *s = calloc(1, sizeof(*s));
    if (!s) {
        qv2x_logmsg(LOG_BSM_TX, 3, " failed to allocate Vehicle Info context\n");
        return -1;
    }
    if (qv2x_pvdp_sub_init(&s->handle, ctx->run_dir, PVDP_KIND_VEHICLE) != 0) {
        qv2x_logmsg(LOG_BSM_TX, 3, " failed to open connection with PVDP server\n");
        free(s);
        return -1;
    }
    ctx->veh_sub = s;
    ctx->veh_fd = s->handle.sock;
    /* Gives the record its start values; readers of ctx->veh_sub see these until the first vehicle
       record arrives. */
    qv2x_pvdp_init_veh_nav(&s->rec);
    eloop_register_read_sock(ctx->veh_fd, veh_data_recv, NULL, ctx);
    return 0;
}

void pos_data_deinit(struct bsmd_ctx *ctx)
{
    if (!ctx || !ctx->pos_sub) {
        qv2x_logmsg(LOG_BSM_TX, 4, " null context passed @ %u %s\n", 25, "pos_data_deinit");
        return;
    }
    /* The socket leaves the event loop before it is closed, and the record is freed before the
       struct that points to it. */
    eloop_unregister_read_sock(ctx->pos_fd);
    qv2x_pvdp_sub_deinit(&ctx->pos_sub->handle);
    ctx->pos_fd = -1;
    free(ctx->pos_sub->rec);
    free(ctx->pos_sub);
    /* veh_data_recv tests this pointer before it reads the position event mask, and a second
       deinit stops at it. */
    ctx->pos_sub = NULL;
}

void veh_data_deinit(struct bsmd_ctx *ctx)
{
    if (!ctx || !ctx->veh_sub) {
        qv2x_logmsg(LOG_BSM_TX, 3, " null arguments passed @ %u %s\n", 26, "veh_data_deinit");
        return;
    }
    eloop_unregister_read_sock(ctx->veh_fd);
    qv2x_pvdp_sub_deinit(&ctx->veh_sub->handle);
    ctx->veh_fd = -1;
    free(ctx->veh_sub);
    ctx->veh_sub = NULL;
}

/* States in which the management server expects no position reports. */
static int mgmt_failed(const struct bsmd_ctx *ctx)
{
    return ctx->mgmt.mgmt_state == MGMT_STATE_FAILED;
}

/* A record of the wrong size is the publisher's fault, not a lost connection: it is dropped and
 * counted, and the record in hand stays. The first and then every hundredth is logged. */
static void pvdp_drop_malformed(struct bsmd_ctx *ctx, const char *kind)
{
    ctx->pvdp_malformed++;
    /* The remainder 1 picks the records 1, 101, 201 and so on. Position and vehicle records share
       the counter, so the kind in the log is that of the current record only. */
    if (ctx->pvdp_malformed % 100 == 1)
        qv2x_logmsg(LOG_BSM_TX, 3, " Dropped a malformed %s data record (%u so far)\n", kind,
                    (unsigned)ctx->pvdp_malformed);
}

/* Takes one position record through the leap second timer, the fix check, the check of mandatory
   values and then hard-brake detection. A record that fails a check returns early, so event_mask
   and hard_brake keep what the last complete record gave them. */
void pos_data_recv(int sock, void *eloop_data, void *user)
{
    (void)sock;
    (void)eloop_data;
    struct bsmd_ctx *ctx = user;
    struct pos_sub *s = ctx->pos_sub;
    struct pvdp_pos_data *p = s->rec;
    uint32_t len = PVDP_POS_RECORD_SIZE;
    int rc = qv2x_pvdp_sub_receive(&s->handle, p, &len, 0);
    if (rc == PVDP_RECV_MALFORMED) {
        pvdp_drop_malformed(ctx, "Position");
        return;
    }
    if (rc != 0) {
        qv2x_logmsg(LOG_BSM_TX, 3, " Failed to recv Position data @ %s %u\n", "pos_data_recv", 142);
        /* Any receive error other than a malformed record ends the event loop. */
        eloop_terminate();
        return;
    }

    /* The same announcement comes with record after record; comparing it with the stored time arms
       the timer once per new value. */
    if (p->leap_second_time != ctx->leap_second_utc) {
        ctx->leap_second_utc = p->leap_second_time;
        /* The announced time is in seconds and the clock in milliseconds. A time already past
           gives a negative delay and arms nothing. */
        double delay_ms = p->leap_second_time * 1000.0 - qv2x_get_utc_time();
        if (delay_ms >= 0) {
            /* whole milliseconds; hours ahead do not fit in microseconds alone */
            double secs = floor(delay_ms / 1000.0);
            /* The rest below a second goes into the microseconds: a delay of 7205250 ms gives 7205
               s and 250000 us. */
            unsigned usecs = (unsigned)(delay_ms - secs * 1000.0) * 1000u;
            /* Converting a double beyond the range of unsigned is undefined, so the limit is
               tested first and the || then skips the cast. */
            if (secs > 4294967295.0 ||
                eloop_register_timeout((unsigned)secs, usecs, start_leap_second, NULL, ctx) != 0)
                qv2x_logmsg(LOG_BSM_TX, 3, "Failed to start_leap_second timer");
        }
    }

    if (p->fix_mode != 3) {
        qv2x_logmsg(LOG_BSM_TX, 3, "3D GNSS fix not received ");
        /* The missing fix is reported for every such record, except while management has failed or
           the facility is in operational standby. */
        if (!mgmt_failed(ctx) && ctx->mgmt.facility_state != FACILITY_STATE_STANDBY_OP)
            facility_report_error(&ctx->mgmt, FACILITY_ERR_NO_FIX);
        return;
    }

    const char *bad = NULL;
    /* The tests form a chain, so only the first invalid element is named even when several are
       missing. */
    if (p->latitude == PVDP_LAT_INVALID)
        bad = "LATITUDE";
    else if (p->longitude == PVDP_LON_INVALID)
        bad = "LONGITUDE";
    else if (p->altitude == PVDP_ALT_INVALID)
        bad = "ELEVATION";
    else if (p->speed == PVDP_SPEED_INVALID)
        bad = "SPEED";
    if (bad) {
        qv2x_logmsg(LOG_BSM_TX, 3, "Invalid value for mandatory BSM data element %s", bad);
        qv2x_logmsg(LOG_BSM_TX, 3, "BSM Generation failed, mandatory parameter missing");
        if (ctx->mgmt.mgmt_state == MGMT_STATE_OPERATIONAL)
            facility_report_error(&ctx->mgmt, FACILITY_ERR_BSM_ELEMENT);
        /* The record stays in place for later readers, so its fix mode is lowered to keep them
           from taking these values as a valid position. */
        p->fix_mode = 1;
        return;
    }

    if (!mgmt_failed(ctx) && ctx->mgmt.facility_state != FACILITY_STATE_OPERATIONAL)
        facility_report_error(&ctx->mgmt, FACILITY_ERR_NONE);

    /* The mask describes the current record only, whereas hard_brake remembers the previous one.
       Three records in a row below the limit therefore set the mask three times but transmit once,
       on the first. */
    s->event_mask = 0;
    if (p->accel_long < HARD_BRAKE_LIMIT_MPS2) {
        s->event_mask = POS_EVENT_HARD_BRAKE;
        if (!s->hard_brake) {
            s->hard_brake = 1;
            qv2x_logmsg(LOG_BSM_TX, 6, " Triggering event(Evt HrdBrk) based BSM transmission %ju\n",
                        (uintmax_t)get_time_ms());
            facility_set_event_active(ctx, 1);
            facility_event_tx(ctx);
        }
    } else {
        s->hard_brake = 0;
        /* Both subscriptions share the active flag, so the end of braking clears it only when no
           vehicle event is still set. */
        if (!ctx->veh_sub || ctx->veh_sub->event_mask == 0)
            facility_set_event_active(ctx, 0);
    }
}

/* Watched vehicle flags: bit of event_flags and mask bit, in the order of the previous states. */
static const struct {
    /* Position in event_flags, counted from the least significant bit. Some entries share a mask
       value, so the mask alone does not tell which flag is set; changes are tracked per entry in
       prev, which makes the order of the table matter. */
    uint16_t bit;
    uint32_t mask;
} watched[VEH_WATCHED_FLAGS] = {
    {15, 0x01}, /* hazard lights */
    {13, 0x02}, /* ABS activated */
    {12, 0x04}, /* traction control loss */
    {11, 0x08}, /* stability control activated */
    {8, 0x10},  /* hard braking */
    {3, 0x20},  /* airbag deployment */
    {10, 0x80}, /* hazardous materials */
    {7, 0x01},  /* lights changed */
    {5, 0x02},  /* flat tire */
    {4, 0x04},  /* disabled vehicle */
};

/* Turns the watched flags into the event mask and transmits when one of them goes from clear to
   set. Flags 0x2000 give mask 0x02 and a transmission; the same record again gives none; 0x2100
   then adds bit 8, gives mask 0x12 and transmits once more. */
void veh_data_recv(int sock, void *eloop_data, void *user)
{
    (void)sock;
    (void)eloop_data;
    struct bsmd_ctx *ctx = user;
    struct veh_sub *s = ctx->veh_sub;
    uint32_t len = PVDP_VEH_RECORD_SIZE;
    int rc = qv2x_pvdp_sub_receive(&s->handle, &s->rec, &len, 0);
    if (rc == PVDP_RECV_MALFORMED) {
        pvdp_drop_malformed(ctx, "Vehicle");
        return;
    }
    if (rc != 0) {
        qv2x_logmsg(LOG_BSM_TX, 3, " Vehicle Data Read Failure\n");
        eloop_terminate();
        return;
    }
    uint32_t mask = 0;
    int trigger = 0;
    for (int i = 0; i < VEH_WATCHED_FLAGS; i++) {
        uint32_t set = (s->rec.event_flags >> watched[i].bit) & 1u;
        if (set) {
            mask |= watched[i].mask;
            if (!s->prev[i])
                trigger = 1;
        }
        /* Stored for clear flags too, so that a flag which goes off and comes back triggers again. */
        s->prev[i] = set;
    }
    s->event_mask = mask;
    /* However many flags rise in one record, they cause a single transmission. Flags that merely
       stay set take neither branch, which leaves the event active. */
    if (trigger) {
        qv2x_logmsg(LOG_BSM_TX, 6, " Triggering event(%x) based BSM transmission %ju\n", mask,
                    (uintmax_t)get_time_ms());
        facility_set_event_active(ctx, 1);
        facility_event_tx(ctx);
    } else if (mask == 0 && (!ctx->pos_sub || ctx->pos_sub->event_mask == 0)) {
        facility_set_event_active(ctx, 0);
    }
}

void start_leap_second(void *eloop_data, void *user)
{
    (void)eloop_data;
    struct bsmd_ctx *ctx = user;
    /* Monotonic time keeps counting evenly when the wall clock is stepped. The second timer ends
       the period after 1000000 us, one second. */
    ctx->leap_second_start = get_monotonic_time_ms();
    if (eloop_register_timeout(0, 1000000, stop_leap_second, NULL, ctx) != 0)
        qv2x_logmsg(LOG_BSM_TX, 3, "Failed to stop_leap_second timer");
}

void stop_leap_second(void *eloop_data, void *user)
{
    (void)eloop_data;
    struct bsmd_ctx *ctx = user;
    /* 0 is the value for no leap second in progress. */
    ctx->leap_second_start = 0;
}
