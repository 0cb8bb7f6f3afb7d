/* BSM fields from the pre-recorded row held in the context: each conversion is
 * the inverse of the one the CSV interop log applies. */
#include "BasicSafetyMessage.h"
#include "PositionalAccuracy.h"
#include "VehicleSafetyExtensions.h"
#include "bsm_alloc.h"
#include "bsm_convert.h"
#include "bsmd.h"
#include "datasource.h"
#include "interop_records.h"
#include "oss_api.h"
#include "prerec.h"
#include "qv2x_log.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

/* A BIT STRING of nbits over two zeroed octets; NULL when out of memory. */
static BIT_STRING_t *bits(struct bsmd_ctx *ctx, int nbits)
{
    BIT_STRING_t *b = bsm_mem(ctx, sizeof *b);
    /* Rounded up to whole octets: 5 bits take one octet with 3 unused, 9 bits take two with 7
       unused, 13 bits take two with 3 unused. */
    int size = (nbits + 7) / 8;
    uint8_t *buf = b ? bsm_mem(ctx, (size_t)size) : NULL;
    if (!buf)
        return NULL;
    b->buf = buf;
    b->size = size;
    b->bits_unused = size * 8 - nbits;
    return b;
}

static void set_bit(BIT_STRING_t *b, int n)
{
    /* Bit 0 is the most significant bit of the first octet, so n = 8 sets 0x80 and n = 12 sets
       0x08 in the second. The OR relies on the buffer starting zeroed. */
    b->buf[n / 8] |= (uint8_t)(0x80 >> (n % 8));
}

static int given_int(int32_t v)
{
    return v != INTEROP_NA_INT;
}

static int given_real(double v)
{
    return v != INTEROP_NA_REAL;
}

/* A number column kept as text; 0 when it is no finite number. */
static int text_number(const char *text, double *v)
{
    char *end;
    *v = strtod(text, &end);
    /* Rejects empty text, trailing characters as in "12.3x", and nan, inf or overflow. The value
       is stored even on failure, so the callers can log it. */
    return end != text && *end == '\0' && isfinite(*v);
}

/* The file holds decimal texts of whole field units (the log's conversions);
 * a quotient within a hair of a whole number is that number, so that the
 * binary rounding of the text cannot take a unit off when truncating. */
static double snap(double v)
{
    /* For example 0.29 * 100 is 28.999999999999996 in binary and would truncate to 28; it becomes
       29 here, while 28.5 is left alone. */
    double r = nearbyint(v);
    return fabs(v - r) < 1e-6 ? r : v;
}

static int32_t ti(double v)
{
    return conv_trunc_i32(snap(v));
}

static uint32_t tu(double v)
{
    return conv_trunc_u32(snap(v));
}

static int16_t keep16(double v)
{
    /* Keeps the low 16 bits and reads them as signed: -392 stays -392, but 40000 turns into
       -25536. This wraps and does not clamp. */
    return (int16_t)(uint16_t)((uint32_t)ti(v) & 0xFFFFu);
}

int fill_bsm_part1_prerec(struct bsmd_ctx *ctx, BasicSafetyMessage_t *bsm)
{
    const struct prerec_record *r = &ctx->prerec_rec;
    /* The id gets its own memory because the next read overwrites the held row. Its 8 bytes are
       copied in memory order, with no byte swap. */
    uint8_t *id = bsm_mem(ctx, 8);
    if (!id)
        return -1;
    memcpy(id, &r->TempId, 8);
    bsm->id.buf = id;
    bsm->id.size = 8;
    /* Keeps the counter in 0 to 127, so 130 becomes 2. */
    bsm->msgCnt = r->msgCnt & 127;
    bsm->secMark = given_int(r->secMark) ? r->secMark : 65535;

    /* The accuracy is written only when all three values are given; otherwise the optional member
       is left untouched. */
    if (given_real(r->semi_major_dev) && given_real(r->semi_minor_dev) && given_real(r->semi_major_orient)) {
        bsm->posAccuracy = bsm_mem(ctx, sizeof *bsm->posAccuracy);
        if (!bsm->posAccuracy)
            return -1;
        bsm->posAccuracy->semiMajor = tu(r->semi_major_dev / 0.05) & 0xFF;
        bsm->posAccuracy->semiMinor = tu(r->semi_minor_dev / 0.05) & 0xFF;
        /* 90 degrees gives 16383.75, which truncates to 16383. */
        bsm->posAccuracy->orientation = tu(r->semi_major_orient / 0.0054932479) & 0xFFFF;
    }

    double v;
    /* The unavailable marker is exempt from the range check, so a missing latitude becomes a code
       in the message, whereas text that is no number or a value out of range fails the whole fill. */
    if (!text_number(r->lat, &v) || (v != INTEROP_NA_REAL && (v > 90.0 || v < -90.0))) {
        qv2x_logmsg(LOG_BSM_TX, 3, "Invalid latitude: %0.7lf\n", v);
        return -1;
    }
    bsm->pos.lat = v == INTEROP_NA_REAL ? 900000001 : ti(v / 1e-07);
    /* The limits are not symmetric: 180.0000001 is accepted and converts to 1800000001, the same
       code as a missing value, while exactly -180 is refused. */
    if (!text_number(r->lon, &v) || (v != INTEROP_NA_REAL && (v > 180.0000001 || v < -179.9999999))) {
        qv2x_logmsg(LOG_BSM_TX, 3, "Invalid longitude: %0.7lf\n", v);
        return -1;
    }
    bsm->pos.Long = v == INTEROP_NA_REAL ? 1800000001 : ti(v / 1e-07);
    if (!text_number(r->elev, &v) || (v != INTEROP_NA_REAL && (v > 6143.9 || v < -409.5))) {
        qv2x_logmsg(LOG_BSM_TX, 3, "Invalid elevation: %lf\n", v);
        return -1;
    }
    /* Elevation is optional, so a missing one leaves the pointer as it was. For a given one, 123.4
       m is stored as 1234, and a NULL from bsm_opt_long() fails the fill. */
    if (v != INTEROP_NA_REAL && !(bsm->pos.elevation = bsm_opt_long(ctx, ti(v * 10))))
        return -1;
    /* Heading and speed are tested against INTEROP_NA_REAL_EXACT, not the marker used by the other
       real columns. The top heading, 359.9875, gives 28799 and so stays below 28800, the code for
       a missing one. */
    if (!text_number(r->heading, &v) || (v != INTEROP_NA_REAL_EXACT && (v > 359.9875 || v < 0))) {
        qv2x_logmsg(LOG_BSM_TX, 3, "Invalid heading: %lf\n", v);
        return -1;
    }
    bsm->heading = v == INTEROP_NA_REAL_EXACT ? 28800 : (long)(tu(v * 80) & 0xFFFF);

    /* 10 becomes 500. There is no range check as for heading; only the low 16 bits are kept. */
    bsm->speed = r->speed != INTEROP_NA_REAL_EXACT ? (long)(tu(r->speed * 50) & 0xFFFF) : 8191;
    bsm->transmission = given_int(r->Transmission) ? r->Transmission : 7;
    /* Steps of 1.5 degrees: 189 becomes 126. */
    if (given_real(r->angle) && !(bsm->angle = bsm_opt_long(ctx, ti(r->angle / 1.5))))
        return -1;
    /* The axes do not share a scale: 1.5 sideways or lengthwise becomes 150, whereas a vertical 10
       becomes 2. The codes for a missing value differ too, 2001 against -127. */
    bsm->accelSet.lat = given_real(r->latAccel) ? keep16(r->latAccel * 100) : 2001;
    bsm->accelSet.Long = given_real(r->longAccel) ? keep16(r->longAccel * 100) : 2001;
    bsm->accelSet.vert = given_real(r->vertAccel) ? keep16(r->vertAccel / 5.0) : -127;
    /* A missing yaw rate has no code of its own here; the member keeps the value it already had. */
    if (given_real(r->yawRate))
        bsm->accelSet.yaw = keep16(r->yawRate * 100);

    BrakeSystemStatus_t *b = &bsm->brakes;
    if (given_int(r->WheelBrakes)) {
        b->wheelBrakes = bits(ctx, 5);
        if (!b->wheelBrakes) {
            qv2x_logmsg(LOG_BSM_TX, 3, " Failed to allocate memory for wheel brakes @ %s %u\n",
                        "fill_bsm_brake_data_prerec", 187u);
            return -1;
        }
        /* The row's byte is stored as it is, so it must already be laid out with bit 0 at 0x80;
           its low three bits fall in the unused part of the string. */
        b->wheelBrakes->buf[0] = (uint8_t)(r->WheelBrakes & 0xFF);
    }
    /* Each optional status is allocated only when given, and the chain stops at the first failed
       allocation. Members set before that stay in the message, so a caller must not use it after
       -1. */
    if ((given_int(r->BrakePedal) && !(b->brakePadel = bsm_opt_long(ctx, r->BrakePedal))) ||
        (given_int(r->ABS) && !(b->abs = bsm_opt_long(ctx, r->ABS))) ||
        (given_int(r->TCS) && !(b->traction = bsm_opt_long(ctx, r->TCS))) ||
        (given_int(r->SCS) && !(b->scs = bsm_opt_long(ctx, r->SCS))))
        return -1;

    /* Width and length are stored in hundredths, height in steps of five hundredths: 1.85 wide
       becomes 185, 1.5 high becomes 30. */
    if (given_real(r->VehicleWidth))
        bsm->size.width = (long)(tu(r->VehicleWidth * 100) & 0xFFFF);
    if (given_real(r->VehicleLength))
        bsm->size.length = (long)(tu(r->VehicleLength * 100) & 0xFFFF);
    if (given_real(r->VehHght) &&
        !(bsm->size.height = bsm_opt_long(ctx, (long)(tu(r->VehHght * 100 / 5) & 0xFFFF))))
        return -1;
    return 0;
}

static VehicleSafetyExtensions_t *safety_ext(struct bsmd_ctx *ctx, BasicSafetyMessage_t *bsm)
{
    /* Path prediction, lights and events share one extension, created by whichever needs it first.
       A fresh one on each call would drop what an earlier fill had attached. */
    if (!bsm->safetyExt)
        bsm->safetyExt = bsm_mem(ctx, sizeof *bsm->safetyExt);
    return bsm->safetyExt;
}

int fill_bsm_pp_prerec(struct bsmd_ctx *ctx, BasicSafetyMessage_t *bsm)
{
    const struct prerec_record *r = &ctx->prerec_rec;
    /* Without a radius there is no prediction to send, and returning before safety_ext() avoids
       creating an empty extension for it. */
    if (!given_real(r->radiusOfCurve))
        return 0;
    VehicleSafetyExtensions_t *ext = safety_ext(ctx, bsm);
    /* Chained so that one NULL check covers both allocations. */
    PathPrediction_t *pp = ext ? bsm_mem(ctx, sizeof *pp) : NULL;
    if (!pp)
        return -1;
    pp->radiusOfCurve = keep16(r->radiusOfCurve * 10.0);
    /* Confidence is stored in half units: 50 becomes 100, and a missing value becomes 0. */
    pp->confidence = given_real(r->Confidence) ? ti(2 * r->Confidence) : 0;
    ext->pathPrediction = pp;
    return 0;
}

int fill_bsm_ph_prerec(struct bsmd_ctx *ctx, BasicSafetyMessage_t *bsm)
{
    (void)ctx;
    (void)bsm;
    return 0;
}

static int on(int32_t v)
{
    /* A missing value counts as off; any other non-zero value counts as on. */
    return v != 0 && v != INTEROP_NA_INT;
}

int fill_bsm_vehstatus_prerec(struct bsmd_ctx *ctx, BasicSafetyMessage_t *bsm)
{
    const struct prerec_record *r = &ctx->prerec_rec;
    VehicleSafetyExtensions_t *ext = safety_ext(ctx, bsm);
    BIT_STRING_t *l = ext ? bits(ctx, 9) : NULL;
    if (!l) {
        qv2x_logmsg(LOG_BSM_TX, 3, " Failed to allocate memory for ext lights @ %s %u\n",
                    "fill_bsm_vehstatus_prerec", 480u);
        return -1;
    }
    /* The position in this array is the bit number: low beam at 0 sets 0x80 in the first octet,
       parking lights at 8 set 0x80 in the second. Reordering the entries changes the message. */
    const int32_t lights[9] = {r->LowBeamStatus,  r->HighBeamStatus,  r->LeftTurnSignal,
                               r->RightTurnSignal, r->HazardSignal,   r->AutoLghtCntrlOn,
                               r->DtimeRunLghtsOn, r->FogLghtsOn,     r->ParkingLights};
    for (int i = 0; i < 9; i++)
        if (on(lights[i]))
            set_bit(l, i);
    /* Attached even when no light is on, so the message says "all off" rather than leaving the
       lights out. */
    ext->lights = l;
    return 0;
}

int fill_bsm_vehsafetyext_events_prerec(struct bsmd_ctx *ctx, BasicSafetyMessage_t *bsm)
{
    const struct prerec_record *r = &ctx->prerec_rec;
    VehicleSafetyExtensions_t *ext = safety_ext(ctx, bsm);
    BIT_STRING_t *e = ext ? bits(ctx, 13) : NULL;
    if (!e) {
        qv2x_logmsg(LOG_BSM_TX, 3, " Failed to allocate memory for events @ %s %u\n",
                    "fill_bsm_vehsafetyext_events_prerec", 548u);
        return -1;
    }
    /* The bit numbers are given explicitly because the row covers only part of the 13: bits 1, 5,
       6, 8, 10 and 11 are never set from here. */
    const struct {
        int32_t value;
        int bit;
    } events[] = {
        {r->eventHazardLights, 0}, {r->eventABSactivated, 2}, {r->eventTractionControlLoss, 3},
        {r->eventStabilityControlactivated, 4}, {r->eventHardBraking, 7}, {r->eventWipersChanged, 9},
        {r->eventAirBagDeployment, 12},
    };
    for (size_t i = 0; i < sizeof events / sizeof events[0]; i++)
        if (on(events[i].value))
            set_bit(e, events[i].bit);
    ext->events = e;
    return 0;
}

/* ---- the pre-recorded source behind the data-source interface ---- */

static int prerec_fix_mode(struct bsmd_ctx *ctx)
{
    (void)ctx;
    return prerec_get_fix_mode();
}

static int prerec_position(struct bsmd_ctx *ctx, double *lat, double *lon)
{
    prerec_get_position(ctx, lat, lon);
    return 0;
}

/* a row with an invalid value gives no BSM; the rest of the row fills what it can */
static int prerec_path(struct bsmd_ctx *ctx, BasicSafetyMessage_t *bsm)
{
    /* Both results are dropped, so a failed allocation costs the message its path prediction but
       is still reported as success. */
    fill_bsm_pp_prerec(ctx, bsm);
    fill_bsm_ph_prerec(ctx, bsm);
    return 0;
}

static int prerec_status(struct bsmd_ctx *ctx, BasicSafetyMessage_t *bsm)
{
    /* A failure has already been logged by the callee; the message is then left without lights. */
    fill_bsm_vehstatus_prerec(ctx, bsm);
    return 0;
}

static int prerec_events(struct bsmd_ctx *ctx, BasicSafetyMessage_t *bsm)
{
    fill_bsm_vehsafetyext_events_prerec(ctx, bsm);
    return 0;
}

static void prerec_finished(struct bsmd_ctx *ctx)
{
    (void)ctx;
    qv2x_logmsg(LOG_BSM_TX, 6, "nexfac is done with sending BSMs from pre-recorded file\n");
}

/* The interval entry is the row reader itself, so asking for the interval is what advances the
   file. It has to be called before the position and the fills, and once per BSM: a second call
   would skip a row. */
const struct data_source prerec_data_source = {
    .init = initialize_prerec,
    .deinit = deinitialize_prerec,
    .fix_mode = prerec_fix_mode,
    .tx_interval = prerec_read_next_record,
    .position = prerec_position,
    .fill_part1 = fill_bsm_part1_prerec,
    .fill_path = prerec_path,
    .fill_status = prerec_status,
    .fill_events = prerec_events,
    .finished = prerec_finished,
};
