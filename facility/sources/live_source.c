/* Live data source: BSM fields from the last position and vehicle records. */
#include "live_source.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "BasicSafetyMessage.h"
#include "MotionConfidenceSet.h"
#include "PositionConfidenceSet.h"
#include "PositionalAccuracy.h"
#include "VehicleEmergencyExtensions.h"
#include "VehicleSafetyExtensions.h"
#include "bsm_convert.h"
#include "bsmd.h"
#include "checked_file.h"
#include "datasource.h"
#include "geo.h"
#include "oss_api.h"
#include "pvdp_sub.h"
#include "qv2x_log.h"

/* Builds a BSM from the latest position and vehicle records held in the context, passing most
   values through the conv_ helpers. The position side is opened before the vehicle side, and the
   fills then work on one message in the order part 1, path, status, events. Part 1 refuses to run
   without a fix and a vehicle record, while status and events can cope without vehicle data. The
   heading outlives a single message: latch_heading keeps it in the context, and heading_file_store
   and heading_file_load carry it from one run to the next. */
#define EMERGENCY_CLASS_FIRST 60
#define EMERGENCY_CLASS_LAST 69

static OssGlobal *world(struct bsmd_ctx *ctx)
{
    return (OssGlobal *)ctx->oss_world;
}

static void *mem(struct bsmd_ctx *ctx, size_t n)
{
    /* The memory comes zeroed, so OPTIONAL members that nobody sets stay NULL and are left out of
       the encoded message. */
    return ossGetInitializedMemory(world(ctx), (long)n);
}

/* An OPTIONAL integer member made present with value v; NULL when out of memory. */
static long *opt_long(struct bsmd_ctx *ctx, long v)
{
    long *p = mem(ctx, sizeof(*p));
    if (p)
        *p = v;
    return p;
}

/* A BIT STRING of nbits from the first octets of bits; NULL when out of memory. */
static BIT_STRING_t *bit_string(struct bsmd_ctx *ctx, const uint8_t *bits, int nbits)
{
    int size = (nbits + 7) / 8;
    BIT_STRING_t *b = mem(ctx, sizeof(*b));
    /* Stays NULL when the first allocation failed, so the one check below covers both. */
    uint8_t *buf = b ? mem(ctx, (size_t)size) : NULL;
    if (!buf) {
        free(b);
        return NULL;
    }
    memcpy(buf, bits, (size_t)size);
    b->buf = buf;
    b->size = size;
    /* For 13 bits, size is (13 + 7) / 8 = 2 octets and 16 - 13 = 3 bits are unused; for 9 bits it
       is 2 octets with 7 unused. */
    b->bits_unused = size * 8 - nbits;
    return b;
}

static struct pvdp_pos_data *pos_rec(struct bsmd_ctx *ctx)
{
    /* NULL until a position subscription exists; callers take that as having no fix. */
    return ctx->pos_sub ? ctx->pos_sub->rec : NULL;
}

int initialize_live(struct bsmd_ctx *ctx)
{
    if (!ctx) {
        qv2x_logmsg(LOG_BSM_TX, 3, " null context passed to function %s\n", "initialize_live");
        return -1;
    }
    if (pos_data_init(ctx) != 0) {
        qv2x_logmsg(LOG_BSM_TX, 3, " Failed to initialise Position Data @ %u %s\n", 45,
                    "initialize_live");
        return -1;
    }
    /* A failure here leaves the position side open; deinitialize_live closes it. */
    if (veh_data_init(ctx) != 0) {
        qv2x_logmsg(LOG_BSM_TX, 4, " Failed to open Vehicle Data interface @ %u %s\n", 52,
                    "initialize_live");
        return -1;
    }
    return 0;
}

int deinitialize_live(struct bsmd_ctx *ctx)
{
    /* A descriptor of -1 means that side is not open, which lets this run after a start that got
       only half way. The sides are closed in the reverse of their opening order. */
    if (ctx->veh_fd != -1)
        veh_data_deinit(ctx);
    if (ctx->pos_fd != -1)
        pos_data_deinit(ctx);
    return 0;
}

int live_get_fix_mode(struct bsmd_ctx *ctx)
{
    const struct pvdp_pos_data *p = pos_rec(ctx);
    return p ? p->fix_mode : 0;
}

/* Heading latch: below the latch speed the heading freezes, above the unlatch speed it follows
 * the GNSS heading again. The frozen value is written into the record for later readers. */
static void latch_heading(struct bsmd_ctx *ctx, struct pvdp_pos_data *p)
{
    const struct facility_config *cfg = ctx->config;
    double latch = cfg->HeadingLatchSpeed_kph * KPH_TO_MPS;
    double unlatch = cfg->HeadingUnlatchSpeed_kph * KPH_TO_MPS;
    /* The gap between the two speeds stops the heading from flickering around a single limit. With
       5 and 9 km/h (about 1.39 and 2.5 m/s), slowing to 1.2 m/s freezes it, 2.0 m/s keeps it
       frozen and 2.6 m/s releases it. */
    if (!ctx->heading_latched) {
        if (p->speed < latch) {
            ctx->heading_latched = 1;
            /* The value put back is the last heading seen at or above the latch speed, since the
               branch below saves it on each unlatched pass. */
            p->heading = ctx->latched_heading;
        } else {
            ctx->latched_heading = p->heading;
        }
    } else if (p->speed < unlatch) {
        /* Written again on each pass, because the record may have taken a new GNSS heading since
           the last one. */
        p->heading = ctx->latched_heading;
    } else {
        ctx->heading_latched = 0;
        ctx->latched_heading = p->heading;
    }
}

static double antenna(double v, double unavailable)
{
    /* The comparison is exact, so the configuration has to hold precisely the unavailable value;
       it then counts as no offset on that axis. */
    return v == unavailable ? 0.0 : v;
}

static int fill_can_data(struct bsmd_ctx *ctx, BasicSafetyMessage_t *bsm)
{
    const struct pvdp_veh_data *v = &ctx->veh_sub->rec;
    struct conv_brakes br;
    conv_brakes(v->brake_bits, &br);
    BrakeSystemStatus_t *b = &bsm->brakes;
    /* Five bits fit in one octet with three unused. This is the one allocation here whose failure
       abandons the BSM. */
    b->wheelBrakes = bit_string(ctx, &br.wheels, 5);
    if (!b->wheelBrakes) {
        qv2x_logmsg(LOG_BSM_TX, 3, " memory alloc failed for wheel brake @ %s %u\n",
                    "fill_can_data", 380);
        facility_set_error_code(&ctx->mgmt, FACILITY_ERR_GENERAL);
        return -1;
    }
    b->brakePadel = opt_long(ctx, br.pedal);
    b->traction = opt_long(ctx, br.traction);
    b->abs = opt_long(ctx, br.abs);
    b->scs = opt_long(ctx, br.scs);
    b->auxBrakes = opt_long(ctx, br.aux);
    /* An invalid boost value leaves the member NULL, so it is absent from the message instead of
       carrying a false state. */
    if (br.boost_valid)
        b->brakeBoost = opt_long(ctx, br.boost);
    else
        qv2x_logmsg(LOG_BSM_TX, 4, " Brake boost value is invalid\n");

    bsm->transmission = get_transmission_state(v->transmission);
    long angle;
    /* The angle too is left out when the conversion rejects the reading. */
    if (conv_steering_angle(v->steering_angle, &angle))
        bsm->angle = opt_long(ctx, angle);
    /* Runs after part 1 has entered the configured sizes, so a plausible size from the vehicle
       replaces the configured one and an implausible one leaves it in place. */
    fill_bsm_vehicle_size(ctx, v->height, v->width, v->length, &bsm->size);
    return 0;
}

int fill_bsm_part1_live(struct bsmd_ctx *ctx, BasicSafetyMessage_t *bsm)
{
    const struct facility_config *cfg = ctx->config;
    struct pvdp_pos_data *p = pos_rec(ctx);
    /* The vehicle subscription is checked here because fill_can_data, called at the end,
       dereferences it without a test of its own. */
    if (!p || (p->fix_mode != 2 && p->fix_mode != 3) || !ctx->veh_sub) {
        qv2x_logmsg(LOG_BSM_TX, 3, "BSM Generation failed due to no GNSS fix\n");
        return -1;
    }

    /* datasource_fill_bsm has already advanced the count; the mask keeps the field within 0 to 127
       whatever the context holds. */
    bsm->msgCnt = (long)(ctx->msg_cnt & 127u);
    uint8_t *id = mem(ctx, 8);
    if (!id)
        return -1;
    /* The id is eight raw octets with no terminator, so strnlen stops the copy at eight even for a
       longer text. */
    if (cfg->FixedTempId == 1 && cfg->TempId)
        memcpy(id, cfg->TempId, strnlen(cfg->TempId, 8)); /* a shorter text is refused at start */
    else
        memcpy(id, ctx->temp_id, 8);
    bsm->id.buf = id;
    bsm->id.size = 8;

    bsm->secMark = conv_secmark(p->utc_time, ctx->leap_second_start, get_monotonic_time_ms());

    double x = antenna(cfg->AntAdjX_m, LIVE_ANT_X_UNAVAILABLE);
    double y = antenna(cfg->AntAdjY_m, LIVE_ANT_Y_UNAVAILABLE);
    double z = antenna(cfg->AntAdjZ_m, LIVE_ANT_Z_UNAVAILABLE);
    double lat = p->latitude, lon = p->longitude, alt = p->altitude;
    qv2x_logmsg(LOG_BSM_TX, 6, "Original Position %lf %lf %lf\n+ %lf %lf %lf\n", lat, lon, alt, x,
                y, -z);
    /* The offset is turned by the vehicle's heading and applied to local copies, so the record
       keeps the antenna's own position for other readers. Three zeros leave the position exactly
       as received. */
    if (x != 0 || y != 0 || z != 0)
        add_ant_offset_to_gps(x, y, z, p->heading, &lat, &lon, &alt);
    qv2x_logmsg(LOG_BSM_TX, 6, "Adjusted Position %lf %lf %lf\n", lat, lon, alt);

    bsm->pos.lat = conv_latitude(lat);
    bsm->pos.Long = conv_longitude(lon);
    /* A two-dimensional fix has no usable altitude, so the elevation is left absent. */
    if (p->fix_mode == 3)
        bsm->pos.elevation = opt_long(ctx, conv_elevation(alt));

    /* The accuracy and the two confidence sets are optional: when memory runs out they are left
       out and the BSM is still built. */
    bsm->posAccuracy = mem(ctx, sizeof(*bsm->posAccuracy));
    if (bsm->posAccuracy) {
        bsm->posAccuracy->semiMajor = conv_semi_axis(p->semi_major);
        bsm->posAccuracy->semiMinor = conv_semi_axis(p->semi_minor);
        bsm->posAccuracy->orientation = conv_orientation(p->orientation);
    }
    bsm->posConfidence = mem(ctx, sizeof(*bsm->posConfidence));
    if (bsm->posConfidence) {
        bsm->posConfidence->pos = 0;
        bsm->posConfidence->elevation = opt_long(ctx, conv_elevation_confidence(p->vertical_accuracy));
    }
    bsm->motionCfd = mem(ctx, sizeof(*bsm->motionCfd));
    if (bsm->motionCfd) {
        bsm->motionCfd->speedCfd = opt_long(ctx, conv_speed_confidence(p->speed_accuracy));
        bsm->motionCfd->headingCfd = opt_long(ctx, conv_heading_confidence(p->heading_accuracy));
        bsm->motionCfd->steerCfd = opt_long(ctx, 0);
    }

    /* Has to come before the conversion below, because the latch changes the heading inside the
       record. */
    if (cfg->HeadingPersistency == 1)
        latch_heading(ctx, p);
    bsm->heading = conv_heading(p->heading);

    bsm->accelSet.Long = conv_accel(p->accel_long);
    bsm->accelSet.lat = conv_accel(p->accel_lat);
    bsm->accelSet.vert = conv_accel_vert(p->accel_vert);
    bsm->accelSet.yaw = conv_yaw_rate(p->yaw_rate);

    bsm->speed = conv_speed(p->speed);
    /* Metres become centimetres, so 1.8 gives 180, and the mask keeps the low 16 bits. */
    if (cfg->VehicleWidth != LIVE_WIDTH_UNAVAILABLE)
        bsm->size.width = (long)(conv_trunc_u32(cfg->VehicleWidth * 100) & 0xFFFF);
    if (cfg->VehicleLength != LIVE_LENGTH_UNAVAILABLE)
        bsm->size.length = (long)(conv_trunc_u32(cfg->VehicleLength * 100) & 0xFFFF);
    /* Height counts in steps of 5 cm: 1.5 m gives 150 / 5 = 30. */
    if (cfg->VehicleHeight != LIVE_HEIGHT_UNAVAILABLE)
        bsm->size.height = opt_long(ctx, (long)(conv_trunc_u32(cfg->VehicleHeight * 100 / 5) & 0xFFFF));

    return fill_can_data(ctx, bsm);
}

static VehicleSafetyExtensions_t *safety_ext(struct bsmd_ctx *ctx, BasicSafetyMessage_t *bsm)
{
    /* Created by whichever fill needs it first and then reused; a fresh one for the events would
       lose the lights already attached. */
    if (!bsm->safetyExt)
        bsm->safetyExt = mem(ctx, sizeof(*bsm->safetyExt));
    return bsm->safetyExt;
}

int fill_bsm_vehstatus_live(struct bsmd_ctx *ctx, BasicSafetyMessage_t *bsm)
{
    const struct facility_config *cfg = ctx->config;
    bsm->vehicleClass.classification = cfg->BasicVehicleClass;
    bsm->vehicleClass.fuelType = opt_long(ctx, (long)cfg->FuelType);
    VehicleSafetyExtensions_t *ext = safety_ext(ctx, bsm);
    /* Both ends are included: class 60 or 69 gets the emergency extension, class 70 does not. */
    if (cfg->BasicVehicleClass >= EMERGENCY_CLASS_FIRST && cfg->BasicVehicleClass <= EMERGENCY_CLASS_LAST) {
        bsm->emergencyExt = mem(ctx, sizeof(*bsm->emergencyExt));
        if (bsm->emergencyExt) {
            bsm->emergencyExt->responseType = opt_long(ctx, cfg->ResponseType);
            bsm->emergencyExt->sirenUse = opt_long(ctx, cfg->SirenInUse);
            bsm->emergencyExt->lightsUse = opt_long(ctx, cfg->LightbarInUse);
        }
    }
    uint8_t lights[2];
    /* Without a vehicle subscription the lights are converted from 0, so the member is still
       present. */
    conv_lights(ctx->veh_sub ? ctx->veh_sub->rec.exterior_lights : 0, lights);
    BIT_STRING_t *b = ext ? bit_string(ctx, lights, 9) : NULL;
    if (!b) {
        qv2x_logmsg(LOG_BSM_TX, 3, " Failed to allocate memory for ext lights @ %s %u\n",
                    "fill_bsm_vehstatus_live", 1367);
        return -1;
    }
    ext->lights = b;
    return 0;
}

int fill_bsm_vehsafetyext_events_live(struct bsmd_ctx *ctx, BasicSafetyMessage_t *bsm)
{
    const struct pvdp_pos_data *p = pos_rec(ctx);
    uint16_t flags = ctx->veh_sub ? ctx->veh_sub->rec.event_flags : 0;
    /* The comparison is strict: with a threshold of -4, an acceleration of -4.5 counts as hard
       braking and -4.0 does not. Without a position record the flag stays 0 and the vehicle's own
       flags stand alone. */
    int braking = p && p->accel_long < ctx->config->LongAccelThreshold;
    uint8_t ev[2];
    conv_events(flags, braking, ev);
    VehicleSafetyExtensions_t *ext = safety_ext(ctx, bsm);
    BIT_STRING_t *b = ext ? bit_string(ctx, ev, 13) : NULL;
    if (!b) {
        qv2x_logmsg(LOG_BSM_TX, 3, " Failed to allocate memory for events @ %s %u\n",
                    "fill_bsm_vehsafetyext_events_live", 1445);
        return -1;
    }
    ext->events = b;
    return 0;
}

unsigned live_get_tx_interval(struct bsmd_ctx *ctx)
{
    const struct facility_config *cfg = ctx->config;
    /* Only algorithm 2 derives the interval from channel load and speed; any other setting uses
       the configured interval unchanged. */
    if (cfg->CongestionAlg != 2)
        return (unsigned)cfg->BSMTxInterval_ms;
    const struct pvdp_pos_data *p = pos_rec(ctx);
    /* Without a position record the vehicle is taken as standing still. */
    return conv_cbr_speed_interval((double)ctx->cbr, p ? p->speed : 0.0);
}

void fill_bsm_vehicle_size(struct bsmd_ctx *ctx, double h, double w, double l, VehicleSize_t *size)
{
    /* The inputs are in metres, and the upper limits stand for 4095 cm of length, 1023 cm of width
       and 127 steps of 5 cm in height. A value that is zero, negative, too large or not a number
       fails its test and leaves the field as it was. */
    if (l > 0 && l <= 40.95)
        size->length = conv_trunc_i32(l * 100);
    if (w > 0 && w <= 10.23)
        size->width = conv_trunc_i32(w * 100);
    if (h > 0 && h <= 6.35) {
        long units = conv_trunc_i32(h * 100 / 5);
        /* Part 1 may already have allocated the height from the configuration, so that memory is
           overwritten rather than replaced. */
        if (size->height)
            *size->height = units;
        else
            size->height = opt_long(ctx, units);
    }
}

long get_transmission_state(int32_t value)
{
    return conv_transmission(value);
}

/* The heading file is replaced atomically, under a fresh name in its checked folder: a crash
 * leaves the old or the new value, never an empty file, and nothing planted beside it is
 * followed. */
int heading_file_store(struct bsmd_ctx *ctx)
{
    const char *path = ctx->config ? ctx->config->Heading_file_path : NULL;
    /* Having no path configured means that storing is not wanted, which counts as success. */
    if (!path || !path[0])
        return 0;
    struct qv2x_refusal why;
    char name[256];
    int dir = qv2x_parent_open(path, name, sizeof name, &why);
    if (dir < 0) {
        qv2x_logmsg(LOG_BSM_TX, 3, "Failed to open heading file: %s\n", why.line);
        return -1;
    }
    /* The file holds the raw bytes of one double and nothing else, which is the size
       heading_file_load expects. Mode 0600 keeps it to its owner. */
    int rc = qv2x_file_replace_at(dir, name, &ctx->latched_heading, sizeof(ctx->latched_heading), 0600, path, &why);
    /* Closed before the result is looked at, so success and failure both release the folder. */
    close(dir);
    if (rc != 0) {
        qv2x_logmsg(LOG_BSM_TX, 3, "Failed to write in heading file: %s\n", why.line);
        return -1;
    }
    /* The text is read after a success as well: if it is not empty, the value was stored but with
       a warning. */
    if (why.line[0])
        qv2x_logmsg(LOG_BSM_TX, 4, "Heading file stored without its lock: %s\n", why.line);
    return 0;
}

/* Read without following a link or waiting on a FIFO put at its name. */
int heading_file_load(struct bsmd_ctx *ctx)
{
    const char *path = ctx->config ? ctx->config->Heading_file_path : NULL;
    struct qv2x_refusal why;
    int fd = path ? qv2x_file_open_read(path, 0, &why) : -1;
    if (fd < 0) {
        /* The path is tested first because without one no open was tried, so errno and the refusal
           text mean nothing. A file that does not exist, as on a first run, gets the plainer
           message. */
        if (path && errno != ENOENT)
            qv2x_logmsg(LOG_BSM_TX, 3, "Failed to open heading file: %s\n", why.line);
        else
            qv2x_logmsg(LOG_BSM_TX, 3, "Failed to open %s file\n", path ? path : "");
        return -1;
    }
    double v = 0;
    size_t got = 0;
    /* A read may return fewer bytes than asked for, so the loop gathers them until the double is
       complete or the file ends. */
    while (got < sizeof(v)) {
        ssize_t n = read(fd, (char *)&v + got, sizeof(v) - got);
        /* A signal interrupted the read before any data came; trying again loses nothing. */
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            qv2x_logmsg(LOG_BSM_TX, 3, "Error while reading from %s file\n", path);
            close(fd);
            return -1;
        }
        if (n == 0)
            break;
        got += (size_t)n;
    }
    close(fd);
    /* A file that is too short, even by one byte, is treated like an empty one: the partly filled
       value is dropped, the heading starts at 0 and the load still succeeds. */
    if (got < sizeof(v)) {
        qv2x_logmsg(LOG_BSM_TX, 3, "File is empty %s file\n", path);
        ctx->latched_heading = 0.0;
    } else {
        ctx->latched_heading = v;
    }
    return 0;
}

/* ---- the live source behind the data-source interface ---- */

static int live_tx_interval(struct bsmd_ctx *ctx)
{
    unsigned ms = live_get_tx_interval(ctx);
    /* A negative configured interval turns into a huge unsigned number, for example -5 into
       4294967291, and comes out here as -1. */
    return ms > 0x7FFFFFFFu ? -1 : (int)ms;
}

static int live_position(struct bsmd_ctx *ctx, double *lat, double *lon)
{
    /* On failure lat and lon are not written. */
    if (!ctx->pos_sub)
        return -1;
    *lat = ctx->pos_sub->rec->latitude;
    *lon = ctx->pos_sub->rec->longitude;
    return 0;
}

static uint16_t live_event_flags(struct bsmd_ctx *ctx)
{
    return ctx->veh_sub ? ctx->veh_sub->rec.event_flags : 0;
}

static int live_fix(struct bsmd_ctx *ctx, double *gps_time, uint32_t *fix_mode)
{
    const struct pvdp_pos_data *p = pos_rec(ctx);
    /* Fails only when there is no record; a record without a fix still returns 0, so the caller
       has to look at fix_mode as well. */
    if (!p)
        return -1;
    *gps_time = p->utc_time;
    *fix_mode = (uint32_t)p->fix_mode;
    return 0;
}

static int live_part1(struct bsmd_ctx *ctx, BasicSafetyMessage_t *bsm)
{
    if (fill_bsm_part1_live(ctx, bsm) < 0) {
        qv2x_logmsg(LOG_BSM_TX, 3, "Failed to fill live data\n");
        /* Losing the fix or the vehicle data puts the facility in standby, besides abandoning this
           BSM. */
        facility_set_state(&ctx->mgmt, FACILITY_STATE_STANDBY_OP);
        return -1;
    }
    return 0;
}

static int live_path(struct bsmd_ctx *ctx, BasicSafetyMessage_t *bsm)
{
    fill_bsm_pp_live(ctx, bsm);
    /* Only this second call can abandon the BSM; the one before it reports nothing back. */
    if (fill_bsm_ph_live(ctx, bsm) < 0) {
        qv2x_logmsg(LOG_BSM_TX, 3, "Failed to fill PH live\n");
        facility_set_state(&ctx->mgmt, FACILITY_STATE_STANDBY_OP);
        facility_set_error_code(&ctx->mgmt, FACILITY_ERR_GENERAL);
        return -1;
    }
    return 0;
}

static int live_status(struct bsmd_ctx *ctx, BasicSafetyMessage_t *bsm)
{
    /* The result is not passed on: if the lights cannot be allocated, that is logged there and the
       remaining fill still runs. */
    fill_bsm_vehstatus_live(ctx, bsm);
    return 0;
}

static int live_events(struct bsmd_ctx *ctx, BasicSafetyMessage_t *bsm)
{
    /* Handled like the status: a BSM whose events could not be allocated is kept and simply lacks
       them. */
    fill_bsm_vehsafetyext_events_live(ctx, bsm);
    return 0;
}

/* congestion control paces it; the host's clock follows the fixes */
const struct data_source live_data_source = {
    .flags = DATASOURCE_PACED_BY_DCC | DATASOURCE_GNSS_TIME,
    .init = initialize_live,
    .deinit = deinitialize_live,
    .fix_mode = live_get_fix_mode,
    .tx_interval = live_tx_interval,
    .position = live_position,
    .event_flags = live_event_flags,
    .fill_part1 = live_part1,
    .fill_path = live_path,
    .fill_status = live_status,
    .fill_events = live_events,
    .fix = live_fix,
};
