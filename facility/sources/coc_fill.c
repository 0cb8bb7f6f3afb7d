/* Test-control data source: start-up and the BSM fields the controller set, or
 * live position data when it set none; the simulation hook of the transmit path. */
#include "BasicSafetyMessage.h"
#include "VehicleEmergencyExtensions.h"
#include "VehicleSafetyExtensions.h"
#include "bsm_alloc.h"
#include "bsm_convert.h"
#include "coc_tci.h"
#include "datasource.h"
#include "facility_mgmt.h"
#include "live_source.h"
#include "oss_api.h"
#include "pvdp_sub.h"
#include "qv2x_log.h"
#include "qv2x_util.h"
#include "sim_pattern.h"

#include <string.h>

/* Opens the control socket, then the position and vehicle data, then draws the random start
   values. A failing step returns at once, so the operational state and the indication are reached
   only when everything before them succeeded. */
int initialize_coc(struct bsmd_ctx *ctx)
{
    int rc = coc_tci_sock_init(ctx);
    if (rc != 0)
        return rc;
    if (pos_data_init(ctx) != 0) {
        qv2x_logmsg(LOG_BSM_TX, 3, " Failed to initialise Position Data @ %u %s\n", 44u, "initialize_coc");
        return -1;
    }
    if (veh_data_init(ctx) != 0) {
        qv2x_logmsg(LOG_BSM_TX, 4, " Failed to initialise Veh Data @ %u %s\n", 50u, "initialize_coc");
        return -1;
    }
    uint8_t roll;
    if (qv2x_gen_rand_buff(&roll, 1) != 0) {
        qv2x_logmsg(LOG_BSM_TX, 3, " Failed to generate random msg_count_roll @ %s %u\n", "initialize_coc", 58u);
        return -1;
    }
    /* Starts the count between 120 and 127, so it wraps to 0 after at most eight messages. A roll
       of 0x85 masks to 5 and is raised to 120; 0xFD masks to 125 and stays. */
    ctx->coc->msg_cnt = (roll & 0x7F) < 120 ? 120 : (roll & 0x7F);
    if (qv2x_gen_rand_buff(ctx->coc->temp_id, sizeof ctx->coc->temp_id) != 0) {
        qv2x_logmsg(LOG_BSM_TX, 3, " Failed to generate random tempid @ %s %u\n", "initialize_coc", 72u);
        return -1;
    }
    facility_set_state(&ctx->mgmt, FACILITY_STATE_OPERATIONAL);
    mgmt_send_indication(&ctx->mgmt, FACILITY_ERR_NONE);
    return 0;
}

/* Releases in the reverse order of the start, skipping a descriptor of -1, which marks a source
   that is not open. Only the socket's result is returned. */
int deinitialize_coc(struct bsmd_ctx *ctx)
{
    if (ctx->veh_fd != -1)
        veh_data_deinit(ctx);
    if (ctx->pos_fd != -1)
        pos_data_deinit(ctx);
    return coc_tci_sock_deinit(ctx);
}

/* Returns the count before advancing it, with 0 following 127. The mask keeps the result in range
   whatever is stored: 200 is sent as 72, and 73 is kept for the next message. */
static long next_msg_cnt(struct coc_record *c)
{
    long v = (long)(c->msg_cnt & 127u);
    c->msg_cnt = (c->msg_cnt + 1) % 128u;
    return v;
}

/* Copies the id into memory of its own, so a later change of the source does not reach a BSM
   already built. On failure the message's id is left as it was. */
static int set_id(struct bsmd_ctx *ctx, BasicSafetyMessage_t *bsm, const uint8_t src[8])
{
    uint8_t *id = bsm_mem(ctx, 8);
    if (!id)
        return -1;
    memcpy(id, src, 8);
    bsm->id.buf = id;
    bsm->id.size = 8;
    return 0;
}

/* The core from the latest position and vehicle records. */
static int fill_from_live(struct bsmd_ctx *ctx, BasicSafetyMessage_t *bsm)
{
    const struct pvdp_pos_data *p = ctx->pos_sub ? ctx->pos_sub->rec : NULL;
    /* The count comes from the test-control record, while the id is the context's own, not the one
       drawn in initialize_coc. */
    bsm->msgCnt = next_msg_cnt(ctx->coc);
    if (set_id(ctx, bsm, ctx->temp_id) != 0)
        return -1;
    /* Without a position record the BSM still counts as filled, carrying just the count and the
       id. */
    if (!p)
        return 0;
    bsm->pos.lat = conv_trunc_i32(p->latitude / 1e-07);
    bsm->pos.Long = conv_trunc_i32(p->longitude / 1e-07);
    if (!(bsm->pos.elevation = bsm_opt_long(ctx, conv_elevation(p->altitude))))
        return -1;
    /* Milliseconds within the minute: 125.5 s gives 125500 and then 5500. A time of zero or below
       gives 0. */
    bsm->secMark = (long)((uint64_t)(p->utc_time > 0 ? p->utc_time * 1000.0 : 0.0) % 60000u);
    bsm->speed = (long)(conv_trunc_u32(p->speed * 50.0) & 0xFFFF);
    bsm->heading = (long)(conv_trunc_u32(p->heading * 80.0) & 0xFFFF);
    /* The low 16 bits are read back as a signed value, which keeps the sign: -1.5 scales to -150,
       is masked to 0xFF6A and ends as -150 again. */
    bsm->accelSet.Long = (int16_t)(uint16_t)((uint32_t)conv_trunc_i32(p->accel_long * 100.0) & 0xFFFF);
    bsm->accelSet.lat = (int16_t)(uint16_t)((uint32_t)conv_trunc_i32(p->accel_lat * 100.0) & 0xFFFF);
    bsm->accelSet.yaw = (int16_t)(uint16_t)((uint32_t)conv_trunc_i32(p->yaw_rate * 100.0) & 0xFFFF);
    /* the live source's vertical conversion */
    bsm->accelSet.vert = conv_accel_vert(p->accel_vert);
    if (ctx->veh_sub) {
        const struct pvdp_veh_data *v = &ctx->veh_sub->rec;
        bsm->transmission = get_transmission_state(v->transmission);
        fill_bsm_vehicle_size(ctx, v->height, v->width, v->length, &bsm->size);
    }
    return 0;
}

/* Value of a one-bit code byte for an optional field: present with the highest value set. */
static int opt_code(struct bsmd_ctx *ctx, long **field, uint8_t byte, int max)
{
    /* A negative result means that no value is set. The field then stays absent and this is no
       error; only a failed allocation gives -1. */
    int v = coc_decode_code(byte, max);
    if (v < 0)
        return 0;
    *field = bsm_opt_long(ctx, v);
    return *field ? 0 : -1;
}

/* Chooses between two sources: live data when the BSM AID is in use and the controller sent no
   fields, otherwise the controller's record. From that record only groups whose flag is set are
   written, and the values are taken as already being in message units, without scaling. */
int fill_bsm_part1_coc(struct bsmd_ctx *ctx, BasicSafetyMessage_t *bsm)
{
    struct coc_record *c = ctx->coc;
    if (!c)
        return -1;
    if (c->tx_aid == ctx->config->BSM_AID && !c->bsm_fields_received)
        return fill_from_live(ctx, bsm);

    bsm->msgCnt = next_msg_cnt(c);
    if (set_id(ctx, bsm, c->temp_id) != 0)
        return -1;
    if (c->pos_set) {
        bsm->pos.lat = conv_trunc_i32(c->lat);
        bsm->pos.Long = conv_trunc_i32(c->lon);
        /* Elevation is looked at only together with a position; its flag alone has no effect. */
        if (c->elev_set && !(bsm->pos.elevation = bsm_opt_long(ctx, conv_trunc_i32(c->elev))))
            return -1;
    }
    if (c->transmission_set)
        bsm->transmission = (long)c->transmission;
    if (c->speed_set)
        bsm->speed = (long)conv_trunc_u32(c->speed);
    if (c->heading_set)
        bsm->heading = (long)conv_trunc_u32(c->heading);
    if (c->brakes_set) {
        BrakeSystemStatus_t *b = &bsm->brakes;
        b->wheelBrakes = bsm_mem(ctx, sizeof *b->wheelBrakes);
        uint8_t *byte = b->wheelBrakes ? bsm_mem(ctx, 1) : NULL;
        if (!byte) {
            qv2x_logmsg(LOG_BSM_TX, 3, " Failed to allocate memory for wheel brake @ %s %u\n", "fill_bsm_part1_coc",
                        852u);
            /* Detached so that the message does not keep a bit string without a buffer. */
            b->wheelBrakes = NULL;
            return -1;
        }
        *byte = (uint8_t)c->wheel_brakes;
        b->wheelBrakes->buf = byte;
        b->wheelBrakes->size = 1;
        /* Five of the eight bits count, starting from the most significant; the low three are
           padding. */
        b->wheelBrakes->bits_unused = 3;
        /* The chain stops at the first failed allocation, leaving the later fields unset. */
        if (!(b->brakePadel = bsm_opt_long(ctx, c->brake_pedal)) || !(b->traction = bsm_opt_long(ctx, c->traction)) ||
            !(b->abs = bsm_opt_long(ctx, c->abs)) || !(b->scs = bsm_opt_long(ctx, c->scs)) ||
            !(b->brakeBoost = bsm_opt_long(ctx, c->brake_boost)) || !(b->auxBrakes = bsm_opt_long(ctx, c->aux_brakes)))
            return -1;
    }
    if (c->emergency_set) {
        VehicleEmergencyExtensions_t *e = bsm_mem(ctx, sizeof *e);
        if (!e || opt_code(ctx, &e->responseType, c->response_type, 6) ||
            opt_code(ctx, &e->sirenUse, c->siren_use, 3) || opt_code(ctx, &e->lightsUse, c->lights_use, 7))
            return -1;
        /* Attached only after the three codes went through, so a failure leaves the message
           without an emergency extension. */
        bsm->emergencyExt = e;
    }
    return 0;
}

/* Height depends on the size flag and fuel type on the class flag, so either one sent alone is
   ignored. */
int fill_bsm_vehsize_coc(struct bsmd_ctx *ctx, BasicSafetyMessage_t *bsm)
{
    struct coc_record *c = ctx->coc;
    if (!c)
        return -1;
    if (c->size_set) {
        bsm->size.width = (long)conv_trunc_u32(c->width);
        bsm->size.length = (long)conv_trunc_u32(c->length);
        if (c->height_set && !(bsm->size.height = bsm_opt_long(ctx, (long)(conv_trunc_u32(c->height) & 0xFF))))
            return -1;
    }
    if (c->vehclass_set) {
        bsm->vehicleClass.classification = c->classification;
        if (c->fueltype_set && !(bsm->vehicleClass.fuelType = bsm_opt_long(ctx, c->fuel_type)))
            return -1;
    }
    return 0;
}

int fill_bsm_vehsafetyext_events_coc(struct bsmd_ctx *ctx, BasicSafetyMessage_t *bsm)
{
    struct coc_record *c = ctx->coc;
    /* No events is a normal case: the BSM keeps its AID, and the event state is left alone. */
    if (!c || !c->events_set)
        return 0;
    facility_set_tx_aid(ctx, ctx->bsm_event_aid);
    facility_set_event_active(ctx, 1);
    if (!bsm->safetyExt)
        bsm->safetyExt = bsm_mem(ctx, sizeof *bsm->safetyExt);
    /* A failed step passes NULL down the chain, so the single test of buf covers the extension,
       the bit string and its bytes. */
    BIT_STRING_t *b = bsm->safetyExt ? bsm_mem(ctx, sizeof *b) : NULL;
    uint8_t *buf = b ? bsm_mem(ctx, 2) : NULL;
    if (!buf) {
        qv2x_logmsg(LOG_BSM_TX, 3, " Failed to allocate memory for events @ %s %u\n",
                    "fill_bsm_vehsafetyext_events_coc", 1036u);
        return -1;
    }
    buf[0] = c->events[0] & 0xFD; /* 0x02 is the reserved flag */
    /* Clears the three padding bits declared by bits_unused below, which leaves 13 event bits.
       Input 0xFF 0xFF goes out as 0xFD 0xF8. */
    buf[1] = c->events[1] & 0xF8;
    b->buf = buf;
    b->size = 2;
    b->bits_unused = 3;
    bsm->safetyExt->events = b;
    return 0;
}

/* Produces the BSMs of sim_n vehicles in turn, one per call. Turn 0 is the host, filled by the
   data source; the other turns change just the id, position and heading of the message passed in.
   With sim_n 3 and a counter of 7, k is 1. sim_n must not be 0, as it is the divisor. */
int sim_fill_bsm(struct bsmd_ctx *ctx, BasicSafetyMessage_t *bsm)
{
    uint32_t k = ctx->sim_counter % (uint32_t)ctx->sim_n;
    if (k == 0) {
        if (datasource_fill_bsm(ctx, bsm) < 0)
            return -1;
        /* Keeps the host's state for the turns that follow, with the message scaling undone: a
           speed of 675 is stored as 13.5. */
        ctx->sim_lat = bsm->pos.lat * 0.0000001;
        ctx->sim_lon = bsm->pos.Long * 0.0000001;
        ctx->sim_heading = bsm->heading / 80.0;
        ctx->sim_yaw_rate = bsm->accelSet.yaw / 100.0;
        ctx->sim_speed = bsm->speed / 50.0;
    }
    uint64_t id;
    memcpy(&id, ctx->temp_id, 8);
    /* Each simulated vehicle gets an id of its own by adding its turn to the context's id, read as
       a 64-bit number in the machine's byte order. Turn 0 keeps that id unchanged. */
    id += k;
    uint8_t bytes[8];
    memcpy(bytes, &id, 8);
    /* The data source has already given the host's BSM an id buffer, so it is overwritten in
       place, replacing whatever id the source chose. */
    if (k == 0 && bsm->id.buf && bsm->id.size == 8) {
        memcpy(bsm->id.buf, bytes, 8);
    } else if (set_id(ctx, bsm, bytes) != 0) {
        return -1;
    }
    /* Advanced only after the fill and the id succeeded, so a failed call repeats the same turn
       next time. */
    ctx->sim_counter++;
    if (k != 0) {
        double lat, lon, heading;
        sim_apply_pattern(ctx, ctx->sim_n, (int)k, &lat, &lon, &heading);
        bsm->pos.lat = conv_trunc_i32(lat / 1e-07);
        bsm->pos.Long = conv_trunc_i32(lon / 1e-07);
        bsm->heading = (long)conv_trunc_u32(heading * 80.0);
    }
    return 0;
}

/* ---- the test-control source behind the data-source interface ---- */

static int coc_fix_mode(struct bsmd_ctx *ctx)
{
    (void)ctx;
    return coc_get_fix_mode();
}

/* Converts the controller's 1e-7 degree units to degrees. Without a record the outputs stay
   untouched. */
static int coc_position(struct bsmd_ctx *ctx, double *lat, double *lon)
{
    if (!ctx->coc)
        return -1;
    *lat = ctx->coc->lat * 1e-07;
    *lon = ctx->coc->lon * 1e-07;
    return 0;
}

/* a frame signed for an earlier test-control session is not sent */
static int coc_may_send(struct bsmd_ctx *ctx, uint32_t session_id)
{
    /* Both conditions are needed: a matching id is refused as well when the session state is not
       1, and the mismatch message is then logged too. */
    if (session_id == ctx->coc_session_id && ctx->coc_session_state == 1) {
        qv2x_logmsg(LOG_BSM_TX, 6, "Session Id current %d, signed %d\n", (int)ctx->coc_session_id, (int)session_id);
        return 1;
    }
    qv2x_logmsg(LOG_BSM_TX, 3, "Session Id mismatch, drop the message (current %d, signed %d)\n",
                (int)ctx->coc_session_id, (int)session_id);
    return 0;
}

/* Gives 0 when there is no test-control record. */
static int coc_security_test(struct bsmd_ctx *ctx)
{
    return ctx->coc && ctx->coc->sec_test;
}

/* an allocation failure drops the BSM; the controller paces the BSMs and takes the frames received */
const struct data_source coc_data_source = {
    .flags = DATASOURCE_STARTS_ITSELF | DATASOURCE_ALWAYS_CERT | DATASOURCE_TAKES_RX,
    .init = initialize_coc,
    .deinit = deinitialize_coc,
    .fix_mode = coc_fix_mode,
    .tx_interval = coc_get_tx_interval,
    .position = coc_position,
    .fill_part1 = fill_bsm_part1_coc,
    .fill_status = fill_bsm_vehsize_coc,
    .fill_events = fill_bsm_vehsafetyext_events_coc,
    .may_send = coc_may_send,
    .security_test = coc_security_test,
};
