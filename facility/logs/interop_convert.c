/* A decoded BSM as the records of the interop logs. */
#include "BasicSafetyMessage.h"
#include "MotionConfidenceSet.h"
#include "PathHistoryPoint.h"
#include "PositionConfidenceSet.h"
#include "PositionalAccuracy.h"
#include "VehicleEmergencyExtensions.h"
#include "VehicleSafetyExtensions.h"
#include "bsm_alloc.h"
#include "interop_convert.h"
#include "qv2x_log.h"

#include <string.h>



/* Fills one path history slot. rec must already hold the converted lat, lon and elev of the same
   BSM, because a point sent as an absolute position is turned into an offset by subtracting it
   from them. A choice or optional part that is absent leaves the slot's starting value in place. */
static void fill_ph_point(struct logger_ph_point *g, const struct logger_bsm *rec, const PathHistoryPoint_t *p)
{
    const PositionOffsetLL_t *ll = &p->llvOffset.offsetLL;
    switch (ll->present) {
    /* The six offset sizes differ in encoded width only, so their decoded integers are copied
       unscaled. */
    case PositionOffsetLL_PR_position_LL1:
        g->latOffset = ll->choice.position_LL1.lat;
        g->longOffset = ll->choice.position_LL1.lon;
        break;
    case PositionOffsetLL_PR_position_LL2:
        g->latOffset = ll->choice.position_LL2.lat;
        g->longOffset = ll->choice.position_LL2.lon;
        break;
    case PositionOffsetLL_PR_position_LL3:
        g->latOffset = ll->choice.position_LL3.lat;
        g->longOffset = ll->choice.position_LL3.lon;
        break;
    case PositionOffsetLL_PR_position_LL4:
        g->latOffset = ll->choice.position_LL4.lat;
        g->longOffset = ll->choice.position_LL4.lon;
        break;
    case PositionOffsetLL_PR_position_LL5:
        g->latOffset = ll->choice.position_LL5.lat;
        g->longOffset = ll->choice.position_LL5.lon;
        break;
    case PositionOffsetLL_PR_position_LL6:
        g->latOffset = ll->choice.position_LL6.lat;
        g->longOffset = ll->choice.position_LL6.lon;
        break;
    /* An absolute point: with the vehicle at 42.5 degrees and a point of 424999000 (42.4999
       degrees), the offset is 0.0001. It is positive when the vehicle is north or east of the
       point. */
    case PositionOffsetLL_PR_position_LatLon:
        g->latOffset = rec->lat - ll->choice.position_LatLon.lat * 0.0000001;
        g->longOffset = rec->lon - ll->choice.position_LatLon.lon * 0.0000001;
        break;
    default:
        qv2x_logmsg(LOG_INTEROPLOG, 4, " Invalid value for OffSetLL choice @ %s %u\n", "fill_ph_offset_ll", 1003u);
        break;
    }
    const VerticalOffset_t *v = p->llvOffset.offsetV;
    if (v) {
        switch (v->present) {
        case VerticalOffset_PR_offset1:
            g->elevationOffset = v->choice.offset1;
            break;
        case VerticalOffset_PR_offset2:
            g->elevationOffset = v->choice.offset2;
            break;
        case VerticalOffset_PR_offset3:
            g->elevationOffset = v->choice.offset3;
            break;
        case VerticalOffset_PR_offset4:
            g->elevationOffset = v->choice.offset4;
            break;
        case VerticalOffset_PR_offset5:
            g->elevationOffset = v->choice.offset5;
            break;
        case VerticalOffset_PR_offset6:
            g->elevationOffset = v->choice.offset6;
            break;
        /* Absolute elevation counts 0.1 m steps: a vehicle at 250.0 m and a point of 2480 give
           2.0. */
        case VerticalOffset_PR_elevation:
            g->elevationOffset = rec->elev - v->choice.elevation / 10.0;
            break;
        default:
            g->elevationOffset = INTEROP_NA_REAL;
            break;
        }
    }
    g->timeOffset = (int32_t)p->timeOffset;
    if (p->heading)
        g->heading = (double)*p->heading;
}

/* Starts from a record full of unavailable values and overwrites what the BSM carries, so an
   absent optional element stays marked as unavailable. A null argument is logged and leaves rec as
   it was. Time stamp, record type and signer columns are not set here; the row writers add them,
   and must run afterwards because the reset would wipe them. */
void convert_oss_bsm_to_logger_bsm(const struct bsmd_ctx *ctx, struct logger_bsm *rec,
                                   const BasicSafetyMessage_t *bsm)
{
    if (!ctx || !rec || !bsm) {
        qv2x_logmsg(LOG_INTEROPLOG, 3, " Null params parses @ %s %u\n", "convert_oss_bsm_to_logger_bsm", 1323u);
        return;
    }
    logger_bsm_init(rec);
    rec->msgCnt = (int32_t)bsm->msgCnt;
    rec->secMark = (int32_t)bsm->secMark;
    /* A short id is padded with zero bytes and a long one is cut at 8. The bytes are then taken as
       a native integer, so on a little-endian machine 01 02 03 04 becomes 0x04030201. */
    uint8_t id[8] = {0};
    if (bsm->id.buf)
        memcpy(id, bsm->id.buf, bsm->id.size < 8 ? (size_t)bsm->id.size : 8);
    memcpy(&rec->TempId, id, 8);
    /* 900000001 is the message's code for an unknown latitude, and 1800000001 the one for
       longitude. Skipping them keeps the log's own marker in the column; a real value such as
       423000000 becomes 42.3 degrees. */
    if (bsm->pos.lat != 900000001)
        rec->lat = bsm->pos.lat * 0.0000001;
    if (bsm->pos.Long != 1800000001)
        rec->lon = bsm->pos.Long * 0.0000001;
    if (bsm->pos.elevation)
        rec->elev = *bsm->pos.elevation / 10.0;
    /* Axes count 0.05 m steps, so 40 gives 2.0 m; the orientation factor is 360/65535 degrees per
       step. */
    if (bsm->posAccuracy) {
        rec->semi_major_dev = bsm->posAccuracy->semiMajor * 0.05;
        rec->semi_minor_dev = bsm->posAccuracy->semiMinor * 0.05;
        rec->semi_major_orient = bsm->posAccuracy->orientation * 0.0054932479;
    }
    rec->Transmission = (int32_t)bsm->transmission;
    /* Steps of 0.02 m/s and 0.0125 degrees. Unavailable codes are scaled like real values here:
       speed 8191 comes out as 163.82, and the pre-recorded file's ranges are widened to take such
       results back. */
    rec->speed = bsm->speed / 50.0;
    rec->heading = bsm->heading / 80.0;
    if (bsm->angle)
        rec->angle = *bsm->angle * 1.5;
    rec->longAccel = bsm->accelSet.Long / 100.0;
    rec->latAccel = bsm->accelSet.lat / 100.0;
    rec->yawRate = bsm->accelSet.yaw / 100.0;
    rec->vertAccel = bsm->accelSet.vert * 5.0;

    const BrakeSystemStatus_t *b = &bsm->brakes;
    if (b->brakePadel)
        rec->BrakePedal = (int32_t)*b->brakePadel;
    /* The count is tested first so that buf[0] is read only when the string has bits. The whole
       first byte is kept, with the string's bit 0 as its top bit: bit 0 alone gives 128, and bits
       1 to 4 together give 120. */
    if (bsm_bit_count(b->wheelBrakes) > 0)
        rec->WheelBrakes = b->wheelBrakes->buf[0];
    if (b->traction)
        rec->TCS = (int32_t)*b->traction;
    if (b->abs)
        rec->ABS = (int32_t)*b->abs;
    if (b->scs)
        rec->SCS = (int32_t)*b->scs;
    if (b->brakeBoost)
        rec->BrakeBoost = (uint32_t)*b->brakeBoost;
    if (b->auxBrakes)
        rec->AuxiliaryBrakes = (uint32_t)*b->auxBrakes;

    rec->VehicleWidth = bsm->size.width / 100.0;
    rec->VehicleLength = bsm->size.length / 100.0;
    /* Height counts 5 cm steps, unlike width and length in centimetres: 30 gives 1.5 m. */
    if (bsm->size.height)
        rec->VehHght = *bsm->size.height * 5.0 / 100.0;
    /* The confidence values are enumeration codes copied as numbers, not percentages or distances. */
    if (bsm->timeConfidence)
        rec->TimeConfidence = (double)*bsm->timeConfidence;
    if (bsm->posConfidence) {
        rec->PositionConfidence = (double)bsm->posConfidence->pos;
        if (bsm->posConfidence->elevation)
            rec->ElevationConfidence = (double)*bsm->posConfidence->elevation;
    }
    if (bsm->motionCfd) {
        if (bsm->motionCfd->speedCfd)
            rec->SpeedConfidence = (double)*bsm->motionCfd->speedCfd;
        if (bsm->motionCfd->headingCfd)
            rec->HeadingConfidence = (double)*bsm->motionCfd->headingCfd;
        if (bsm->motionCfd->steerCfd)
            rec->SteerConfidence = (double)*bsm->motionCfd->steerCfd;
    }
    rec->VehicleClass = (uint32_t)bsm->vehicleClass.classification;
    if (bsm->vehicleClass.fuelType)
        rec->FuelType = (uint32_t)*bsm->vehicleClass.fuelType;

    const VehicleSafetyExtensions_t *ext = bsm->safetyExt;
    /* Without event bits the event columns stay unavailable, which keeps "not reported" apart from
       a reported 0. Bit 6 has no column. */
    if (ext && bsm_bit_count(ext->events) > 0) {
        const BIT_STRING_t *e = ext->events;
        rec->eventHazardLights = bsm_bit(e, 0);
        rec->eventStopLineViolation = (uint32_t)bsm_bit(e, 1);
        rec->eventABSactivated = bsm_bit(e, 2);
        rec->eventTractionControlLoss = bsm_bit(e, 3);
        rec->eventStabilityControlactivated = bsm_bit(e, 4);
        rec->eventHazardousMaterials = (uint32_t)bsm_bit(e, 5);
        rec->eventHardBraking = bsm_bit(e, 7);
        /* Bits from 8 on belong to the extended form of the string. With the 8-bit form these five
           columns stay unavailable instead of reading 0. */
        if (bsm_bit_count(e) > 8) {
            rec->eventLightsChanged = (uint32_t)bsm_bit(e, 8);
            rec->eventWipersChanged = bsm_bit(e, 9);
            rec->eventFlatTire = (uint32_t)bsm_bit(e, 10);
            rec->eventDisabledVehicle = (uint32_t)bsm_bit(e, 11);
            rec->eventAirBagDeployment = bsm_bit(e, 12);
        }
    }
    if (ext && bsm_bit_count(ext->lights) > 0) {
        /* The position in this array is the bit number in the lights string, so reordering entries
           would feed columns from the wrong bits. The ninth, parking lights, is filled only when
           the string is longer than 8 bits. */
        int32_t *l[9] = {&rec->LowBeamStatus,   &rec->HighBeamStatus,  &rec->LeftTurnSignal,
                         &rec->RightTurnSignal, &rec->HazardSignal,    &rec->AutoLghtCntrlOn,
                         &rec->DtimeRunLghtsOn, &rec->FogLghtsOn,      &rec->ParkingLights};
        int n = bsm_bit_count(ext->lights) > 8 ? 9 : 8;
        for (int i = 0; i < n; i++)
            *l[i] = bsm_bit(ext->lights, i);
    }
    if (ext && ext->pathHistory) {
        int n = ext->pathHistory->crumbData.list.count;
        if (n > INTEROP_PH_POINTS)
            n = INTEROP_PH_POINTS; /* the record holds at most the list's bound */
        /* k advances only for points that exist, so null entries leave no gap: point, null, point
           fills ph[0] and ph[1] and sets PHCount to 2. */
        int k = 0;
        for (int i = 0; i < n; i++) {
            const PathHistoryPoint_t *p = ext->pathHistory->crumbData.list.array[i];
            if (p)
                fill_ph_point(&rec->ph[k++], rec, p);
        }
        rec->PHCount = (uint32_t)k;
    }
    /* Radius counts 0.1 m steps, so 32767 gives 3276.7, the top of the column's range; confidence
       counts half percents, so 200 gives 100. */
    if (ext && ext->pathPrediction) {
        rec->radiusOfCurve = ext->pathPrediction->radiusOfCurve / 10.0;
        rec->Confidence = ext->pathPrediction->confidence * 0.5;
    }
    if (bsm->emergencyExt) {
        if (bsm->emergencyExt->responseType)
            rec->EmergencyExtResponseType = (uint32_t)*bsm->emergencyExt->responseType;
        if (bsm->emergencyExt->sirenUse)
            rec->EmergencyExtSirenUse = (uint32_t)*bsm->emergencyExt->sirenUse;
        if (bsm->emergencyExt->lightsUse)
            rec->EmergencyExtLightsUse = (uint32_t)*bsm->emergencyExt->lightsUse;
    }
    /* ctx->config must be set before the first conversion. These come from the station's own
       configuration whichever vehicle sent the BSM. */
    rec->AntAdjX_m = ctx->config->AntAdjX_m;
    rec->AntAdjY_m = ctx->config->AntAdjY_m;
    rec->AntAdjZ_m = ctx->config->AntAdjZ_m;
}

/* Fills only the BSM part and, unlike the logger record, resets nothing first: a position or
   accuracy the BSM lacks keeps what the caller put there, which is 0 in a zeroed summary. Neither
   pointer is tested, so both must be valid. */
void fill_interop_bsm_summary(struct interop_summary *s, const BasicSafetyMessage_t *bsm)
{
    s->msg_cnt = (uint32_t)bsm->msgCnt;
    if (bsm->id.buf)
        memcpy(s->temp_id, bsm->id.buf, bsm->id.size < 8 ? (size_t)bsm->id.size : 8);
    s->sec_mark = (uint32_t)bsm->secMark;
    if (bsm->pos.lat != 900000001)
        s->lat = bsm->pos.lat * 0.0000001;
    if (bsm->pos.Long != 1800000001)
        s->lon = bsm->pos.Long * 0.0000001;
    if (bsm->posAccuracy)
        s->semi_major = bsm->posAccuracy->semiMajor * 0.05;
    s->speed = bsm->speed / 50.0;
    s->heading = bsm->heading / 80.0;
    s->long_accel = bsm->accelSet.Long / 100.0;
    s->lat_accel = bsm->accelSet.lat / 100.0;
    s->events = 0;
    const BIT_STRING_t *e = bsm->safetyExt ? bsm->safetyExt->events : NULL;
    if (bsm_bit_count(e) > 0) {
        /* Packs seven scattered event bits into adjacent ones: 0, 2, 3, 4 and 7 move to 0 to 4,
           and 9 and 12 to 5 and 6. Hard braking alone (bit 7) gives 16; with airbag deployment
           (bit 12) it gives 80. This needs bsm_bit to return 0 or 1. */
        s->events = (uint16_t)(bsm_bit(e, 0) | bsm_bit(e, 2) << 1 | bsm_bit(e, 3) << 2 | bsm_bit(e, 4) << 3 | bsm_bit(e, 7) << 4);
        if (bsm_bit_count(e) > 8)
            s->events |= (uint16_t)(bsm_bit(e, 9) << 5 | bsm_bit(e, 12) << 6);
    }
}
