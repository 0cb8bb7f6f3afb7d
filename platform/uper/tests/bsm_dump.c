/* One-line text of a BSM, field by field; csae53_xcheck.erl writes the same text. */
#include "bsm_dump.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "INTEGER.h"
#include "MessageFrame.h"
#include "PathHistory.h"
#include "PathHistoryPoint.h"
#include "PathPrediction.h"
#include "PositionConfidenceSet.h"
#include "PositionalAccuracy.h"
#include "MotionConfidenceSet.h"
#include "VehicleEmergencyExtensions.h"
#include "VehicleSafetyExtensions.h"
#include "VerticalOffset.h"

/* Write cursor over the caller's buffer. used counts the characters stored so far and never passes
   size; used equal to size marks text that did not fit. */
struct out {
    char *buf;
    size_t size;
    size_t used;
};

static void put(struct out *o, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/* Appends at used. vsnprintf returns the length the text wanted, so a result that reaches the
   remaining room sets used to size. With 10 bytes left, 9 characters fit beside the NUL; 10
   characters are cut to 9 and make used equal size, and every later call then returns at once. */
static void put(struct out *o, const char *fmt, ...)
{
    if (o->used >= o->size)
        return;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(o->buf + o->used, o->size - o->used, fmt, ap);
    va_end(ap);
    if (n > 0)
        o->used += (size_t)n < o->size - o->used ? (size_t)n : o->size - o->used;
}

/* Takes a pointer so that an OPTIONAL member can be passed as it is and a mandatory one by its
   address; null prints as "-". */
static void put_enum(struct out *o, asn_TYPE_descriptor_t *td, const long *v)
{
    if (!v) {
        put(o, "-");
        return;
    }
    /* The lookup gives null for a number that has no name in the type's map; such a value still
       prints, as ?9 for 9. */
    const asn_INTEGER_enum_map_t *m = INTEGER_map_value2enum(td->specifics, *v);
    if (m)
        put(o, "%s", m->enum_name);
    else
        put(o, "?%ld", *v);
}

static void put_long(struct out *o, const long *v)
{
    if (v)
        put(o, "%ld", *v);
    else
        put(o, "-");
}

/* Prints the positions of the set bits after a "b", joined by dots: the octet 0xA0 gives b0.2. A
   string with no bit set prints a bare "b", which keeps it apart from the "-" of an absent one. */
static void put_bits(struct out *o, const BIT_STRING_t *b)
{
    if (!b) {
        put(o, "-");
        return;
    }
    put(o, "b");
    int first = 1;
    /* bits_unused counts the padding bits of the last octet, so 2 octets with 3 unused leave
       positions 0 to 12. */
    size_t nbits = b->size * 8 - (size_t)b->bits_unused;
    for (size_t i = 0; i < nbits; i++) {
        /* Bit 0 is the most significant bit of the first octet; i = 9 tests mask 0x40 of buf[1]. */
        if (b->buf[i / 8] & (0x80 >> (i % 8))) {
            put(o, first ? "%zu" : ".%zu", i);
            first = 0;
        }
    }
}

static void put_hex(struct out *o, const uint8_t *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        put(o, "%02x", p[i]);
}

/* A present set always gives two entries: pos is mandatory and goes by address, elevation may be
   null and then prints "-". */
static void put_pcf(struct out *o, const PositionConfidenceSet_t *c)
{
    if (!c) {
        put(o, "-");
        return;
    }
    put_enum(o, &asn_DEF_PositionConfidence, &c->pos);
    put(o, ",");
    put_enum(o, &asn_DEF_ElevationConfidence, c->elevation);
}

/* Offsets print lon before lat, the reverse of the pos field in bsm_dump. The vertical part
   follows directly, without a separator. */
static void put_offset(struct out *o, const PositionOffsetLLV_t *v)
{
    const PositionOffsetLL_t *ll = &v->offsetLL;
    switch (ll->present) {
    case PositionOffsetLL_PR_position_LL1:
        put(o, "LL1(%ld,%ld)", ll->choice.position_LL1.lon, ll->choice.position_LL1.lat);
        break;
    case PositionOffsetLL_PR_position_LL2:
        put(o, "LL2(%ld,%ld)", ll->choice.position_LL2.lon, ll->choice.position_LL2.lat);
        break;
    case PositionOffsetLL_PR_position_LL3:
        put(o, "LL3(%ld,%ld)", ll->choice.position_LL3.lon, ll->choice.position_LL3.lat);
        break;
    case PositionOffsetLL_PR_position_LL4:
        put(o, "LL4(%ld,%ld)", ll->choice.position_LL4.lon, ll->choice.position_LL4.lat);
        break;
    case PositionOffsetLL_PR_position_LL5:
        put(o, "LL5(%ld,%ld)", ll->choice.position_LL5.lon, ll->choice.position_LL5.lat);
        break;
    case PositionOffsetLL_PR_position_LL6:
        put(o, "LL6(%ld,%ld)", ll->choice.position_LL6.lon, ll->choice.position_LL6.lat);
        break;
    case PositionOffsetLL_PR_position_LatLon:
        put(o, "LatLon(%ld,%ld)", ll->choice.position_LatLon.lon, ll->choice.position_LatLon.lat);
        break;
    /* Reached when no known alternative is selected; the vertical part is still printed after the
       "?". */
    default:
        put(o, "?");
    }
    const VerticalOffset_t *vo = v->offsetV;
    if (!vo) {
        put(o, "-");
        return;
    }
    static const char *const names[] = {"?", "offset1", "offset2", "offset3", "offset4",
                                        "offset5", "offset6", "elevation"};
    /* The unsigned cast turns a negative tag into a large number, so the one test k < 8 guards
       both ends of names. */
    unsigned k = (unsigned)vo->present;
    /* every alternative is a long, so any member of the union reads the value */
    put(o, "%s:%ld", k < 8 ? names[k] : "?", vo->choice.offset1);
}

/* Semicolons separate the parts and the crumbs, slashes the members of a crumb. A crumb with LL1
   offset 1,2, time 5 and no optional member reads LL1(1,2)-/5/-/-/-. Of the initial position only
   its presence is shown, so a difference inside it does not appear in the text. */
static void put_ph(struct out *o, const PathHistory_t *ph)
{
    if (!ph) {
        put(o, "-");
        return;
    }
    put(o, "%s;", ph->initialPosition ? "ip" : "-");
    put_bits(o, ph->currGNSSstatus);
    put(o, ";%d", ph->crumbData.list.count);
    for (int i = 0; i < ph->crumbData.list.count; i++) {
        const PathHistoryPoint_t *p = ph->crumbData.list.array[i];
        put(o, ";");
        put_offset(o, &p->llvOffset);
        put(o, "/%ld/", p->timeOffset);
        put_long(o, p->speed);
        put(o, "/");
        put_pcf(o, p->posAccuracy);
        put(o, "/");
        put_long(o, p->heading);
    }
}

/* The tests compare this text with the Erlang one as whole strings, so a change of order, label or
   separator has to be made on both sides. */
int bsm_dump(const void *frame, char *buf, size_t size)
{
    const MessageFrame_t *mf = frame;
    struct out o = {buf, size, 0};
    /* Must come before the write to buf[0]: with size 0 there is no room even for the NUL. */
    if (!size)
        return -1;
    buf[0] = '\0';
    /* The buffer then holds a readable text, but the result is -1, so callers must test the result
       and not the text. */
    if (!mf || mf->present != MessageFrame_PR_bsmFrame) {
        put(&o, "not-bsm");
        return -1;
    }
    const BasicSafetyMessage_t *b = &mf->choice.bsmFrame;
    put(&o, "cnt=%ld id=", b->msgCnt);
    put_hex(&o, b->id.buf, b->id.size);
    put(&o, " sec=%ld tc=", b->secMark);
    put_enum(&o, &asn_DEF_TimeConfidence, b->timeConfidence);
    put(&o, " pos=%ld,%ld,", b->pos.lat, b->pos.Long);
    put_long(&o, b->pos.elevation);
    put(&o, " acc=");
    if (b->posAccuracy)
        put(&o, "%ld,%ld,%ld", b->posAccuracy->semiMajor, b->posAccuracy->semiMinor,
            b->posAccuracy->orientation);
    else
        put(&o, "-");
    put(&o, " pcf=");
    put_pcf(&o, b->posConfidence);
    put(&o, " tr=");
    put_enum(&o, &asn_DEF_TransmissionState, &b->transmission);
    put(&o, " spd=%ld hdg=%ld ang=", b->speed, b->heading);
    put_long(&o, b->angle);
    put(&o, " mcfd=");
    /* Each of the three members may be absent by itself: a present but empty set prints "-,-,-",
       an absent set a single "-". */
    if (b->motionCfd) {
        put_enum(&o, &asn_DEF_SpeedConfidence, b->motionCfd->speedCfd);
        put(&o, ",");
        put_enum(&o, &asn_DEF_HeadingConfidence, b->motionCfd->headingCfd);
        put(&o, ",");
        put_enum(&o, &asn_DEF_SteeringWheelAngleConfidence, b->motionCfd->steerCfd);
    } else {
        put(&o, "-");
    }
    put(&o, " accel=%ld,%ld,%ld,%ld", b->accelSet.Long, b->accelSet.lat, b->accelSet.vert,
        b->accelSet.yaw);
    /* The brake status is embedded in the message and has no absent form, so seven entries are
       printed even when all are "-". */
    const BrakeSystemStatus_t *br = &b->brakes;
    put(&o, " brk=");
    put_enum(&o, &asn_DEF_BrakePedalStatus, br->brakePadel);
    put(&o, ",");
    put_bits(&o, br->wheelBrakes);
    put(&o, ",");
    put_enum(&o, &asn_DEF_TractionControlStatus, br->traction);
    put(&o, ",");
    put_enum(&o, &asn_DEF_AntiLockBrakeStatus, br->abs);
    put(&o, ",");
    put_enum(&o, &asn_DEF_StabilityControlStatus, br->scs);
    put(&o, ",");
    put_enum(&o, &asn_DEF_BrakeBoostApplied, br->brakeBoost);
    put(&o, ",");
    put_enum(&o, &asn_DEF_AuxiliaryBrakeStatus, br->auxBrakes);
    put(&o, " size=%ld,%ld,", b->size.width, b->size.length);
    put_long(&o, b->size.height);
    put(&o, " cls=%ld,", b->vehicleClass.classification);
    put_long(&o, b->vehicleClass.fuelType);
    put(&o, " ext=");
    /* The labels ev, ph, pp and lt are written even when their member is null, so the text shows
       which part is missing. */
    if (b->safetyExt) {
        const VehicleSafetyExtensions_t *e = b->safetyExt;
        put(&o, "ev:");
        put_bits(&o, e->events);
        put(&o, "/ph:");
        put_ph(&o, e->pathHistory);
        put(&o, "/pp:");
        if (e->pathPrediction)
            put(&o, "%ld,%ld", e->pathPrediction->radiusOfCurve, e->pathPrediction->confidence);
        else
            put(&o, "-");
        put(&o, "/lt:");
        put_bits(&o, e->lights);
    } else {
        put(&o, "-");
    }
    put(&o, " em=");
    if (b->emergencyExt) {
        put_enum(&o, &asn_DEF_ResponseType, b->emergencyExt->responseType);
        put(&o, ",");
        put_enum(&o, &asn_DEF_SirenInUse, b->emergencyExt->sirenUse);
        put(&o, ",");
        put_enum(&o, &asn_DEF_LightbarInUse, b->emergencyExt->lightsUse);
    } else {
        put(&o, "-");
    }
    /* used equal to size means that some put was cut, so the length is returned only when the
       whole text and its NUL fit. */
    return o.used < o.size ? (int)o.used : -1;
}
