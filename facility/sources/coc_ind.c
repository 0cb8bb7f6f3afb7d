/* Test-control indications of received messages, built from the decoded values. */
#include "BasicSafetyMessage.h"
#include "ParticipantData.h"
#include "Phase.h"
#include "PhaseState.h"
#include "RTEData.h"
#include "RTSData.h"
#include "RoadSideInformation.h"
#include "RoadsideSafetyMessage.h"
#include "SPAT.h"
#include "IntersectionState.h"
#include "Connection.h"
#include "ConnectingLane.h"
#include "Lane.h"
#include "Link.h"
#include "MapData.h"
#include "Node.h"
#include "RegulatorySpeedLimit.h"
#include "RoadPoint.h"
#include "TimeChangeDetails.h"
#include "VehicleEmergencyExtensions.h"
#include "VehicleSafetyExtensions.h"
#include "bsm_alloc.h"
#include "coc_ind.h"
#include "qv2x_log.h"

#include <string.h>

/* Stores the low 16 bits of v with the low byte first. The cast to unsigned long makes the shift
   well defined for negative values, so -2 goes out as FE FF. Higher bits are dropped without
   notice, and p must have two bytes free. */
static void put16(uint8_t *p, long v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)((unsigned long)v >> 8);
}

/* Four-byte form of put16. It goes byte by byte, so p needs no alignment and host byte order does
   not matter: 0x01020304 is stored as 04 03 02 01. */
static void put32(uint8_t *p, long v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (uint8_t)((unsigned long)v >> (8 * i));
}

/* One-bit code of an optional enumerated value: 0x80 >> v, 0x80 when absent or outside 0..max. */
static uint8_t code(const long *v, long max)
{
    /* A value of 2 gives 0x20. An absent value and the value 0 both give 0x80, so the receiver
       can't tell them apart. max must stay at 7 or below, or the bit would be shifted out of the
       byte. coc_decode_code in coc_tci.c does the reverse. */
    return (v && *v >= 0 && *v <= max) ? (uint8_t)(0x80u >> *v) : 0x80;
}


/* Fills groups picked by the low byte of bsm_rx_mask, plus the emergency group picked by
   bsm_rx_ext. The slots sit at the same offsets set_bsm_fields in coc_tci.c reads, from latitude
   at 10 to the lights code at 55, so a layout change has to be made on both sides. */
void coc_build_bsm_rx_ind(const struct coc_record *c, const BasicSafetyMessage_t *bsm, uint8_t d[COC_DGRAM_SIZE])
{
    memset(d, 0, COC_DGRAM_SIZE);
    put32(d, COC_IND_BSM_RX);
    uint8_t ask = (uint8_t)(c->bsm_rx_mask & 0xFF);
    uint16_t present = 0;
    /* Request bits are one byte wide while the presence bits for them sit in the high byte of a
       16-bit word, so 0x80 asked becomes 0x8000 reported. The flag at 6 tells an absent elevation
       from an elevation of 0, since the slot at 18 is zero in both cases. */
    if (ask & 0x80) {
        present |= 0x8000;
        d[6] = bsm->pos.elevation ? 0x80 : 0;
        put32(d + 10, bsm->pos.lat);
        put32(d + 14, bsm->pos.Long);
        if (bsm->pos.elevation)
            put32(d + 18, *bsm->pos.elevation);
    }
    if (ask & 0x40) {
        present |= 0x4000;
        put32(d + 22, bsm->transmission);
    }
    if (ask & 0x20) {
        present |= 0x2000;
        put16(d + 26, bsm->speed);
    }
    if (ask & 0x10) {
        present |= 0x1000;
        put16(d + 28, bsm->heading);
    }
    if (ask & 0x08) {
        const BrakeSystemStatus_t *b = &bsm->brakes;
        present |= 0x0800;
        /* The second argument is the highest value accepted for that field. A larger one is sent
           as 0x80, just like an absent one. */
        d[30] = code(b->brakePadel, 2);
        /* The buffer is read only when the string holds at least one bit. Only the first octet is
           carried. */
        d[31] = bsm_bit_count(b->wheelBrakes) > 0 ? b->wheelBrakes->buf[0] : 0;
        d[32] = code(b->traction, 3);
        d[33] = code(b->abs, 3);
        d[34] = code(b->scs, 3);
        d[35] = code(b->brakeBoost, 2);
        d[36] = code(b->auxBrakes, 3);
    }
    if (ask & 0x04) {
        present |= 0x0400;
        d[37] = bsm->size.height ? 0x80 : 0;
        put16(d + 39, bsm->size.width);
        put16(d + 41, bsm->size.length);
        if (bsm->size.height)
            put16(d + 43, *bsm->size.height);
    }
    if (ask & 0x02) {
        d[45] = bsm->vehicleClass.fuelType ? 0x80 : 0;
        put16(d + 47, bsm->vehicleClass.classification);
        if (bsm->vehicleClass.fuelType)
            put16(d + 49, *bsm->vehicleClass.fuelType);
    }
    /* The event flags are optional at two levels, so ev stays NULL when the extension itself is
       missing. */
    const BIT_STRING_t *ev = bsm->safetyExt ? bsm->safetyExt->events : NULL;
    if ((ask & 0x01) && bsm_bit_count(ev) > 0) {
        present |= 0x0100;
        d[51] = ev->buf[0];
        /* The second octet needs both more than 8 valid bits and a buffer longer than one octet. A
           13-bit string in two octets fills both slots, while an 8-bit one leaves this slot 0. */
        d[52] = bsm_bit_count(ev) > 8 && ev->size > 1 ? ev->buf[1] : 0;
    }
    const VehicleEmergencyExtensions_t *em = bsm->emergencyExt;
    /* This group has its own request byte, and its presence bit 0x0080 falls in the low byte of
       the word. Without the extension in the message the bit stays clear, even if the group was
       asked for. */
    if ((c->bsm_rx_ext & 0x80) && em) {
        present |= 0x0080;
        d[53] = code(em->responseType, 6);
        d[54] = code(em->sirenUse, 3);
        d[55] = code(em->lightsUse, 7);
    }
    /* Written last, because the bits are gathered while the groups are filled. */
    put16(d + 4, present);
}

/* Up to eight id octets, as many as the value has. */
static void put_id(uint8_t *p, const OCTET_STRING_t *id)
{
    /* A shorter id leaves the rest of the slot as it was, so the caller must have zeroed it. A
       missing or empty id writes nothing. */
    if (id && id->buf && id->size > 0)
        memcpy(p, id->buf, id->size < 8 ? (size_t)id->size : 8);
}

/* Takes twelve bytes at p: latitude, longitude, elevation. The flag byte is touched only when
   there is an elevation and is never cleared here, so both it and the slot must be zero
   beforehand. The caller picks the flag value because the indications don't all use the same one. */
static void put_pos3d(uint8_t *flag, uint8_t flag_value, uint8_t *p, const Position3D_t *pos)
{
    if (pos->elevation)
        *flag = flag_value;
    put32(p, pos->lat);
    put32(p + 4, pos->Long);
    if (pos->elevation)
        put32(p + 8, *pos->elevation);
}

/* Bit n of the string (0 = most significant bit of the first octet) as 2^n, bits 0..max. */
static uint16_t bits_as_value(const BIT_STRING_t *b, int max)
{
    int n = bsm_bit_count(b);
    uint16_t v = 0;
    /* The bit order is turned round: the first octet 0xA0 has bits 0 and 2 set and gives 1 + 4 =
       5. The loop stops at the shorter of max and the string's own length, so short strings are
       not read past their end. max must not exceed 15, the top bit of the result. */
    for (int i = 0; i <= max && i < n; i++)
        if (b->buf[i / 8] & (0x80 >> (i % 8)))
            v |= (uint16_t)(1u << i);
    return v;
}

/* Has two independent parts: a message header under mask bit 0x80, and one participant under mask
   bit 0x40. The participant also needs the filter switched on in rsm_filter. The byte at 4 tells
   the receiver which parts were filled. */
void coc_build_rsm_rx_ind(const struct coc_record *c, const RoadsideSafetyMessage_t *rsm, uint8_t d[COC_DGRAM_SIZE])
{
    memset(d, 0, COC_DGRAM_SIZE);
    put32(d, COC_IND_RSM_RX);
    uint8_t mask = (uint8_t)(c->rsm_mask & 0xFF);
    if (mask & 0x80) {
        d[4] |= 0x80;
        /* The length given is the slot size, whatever the id's real length; a shorter id is
           followed by zeros. */
        put16(d + 5, 8);
        put_id(d + 7, &rsm->id);
        put_pos3d(&d[17], 0x80, d + 21, &rsm->refPos);
        put16(d + 33, rsm->participants.list.count);
    }
    if (!((c->rsm_filter & 0x80) && (mask & 0x40)))
        return;
    /* The filter word holds its on/off flag in bit 0x80 and the wanted participant id in the upper
       16 bits. For example, 0x00050080 asks for participant 5. */
    long want = (long)(c->rsm_filter >> 16);
    for (int i = 0; i < rsm->participants.list.count; i++) {
        const ParticipantData_t *p = rsm->participants.list.array[i];
        if (!p || p->ptcId != want)
            continue;
        d[4] |= 0x40;
        /* The block is cleared for each match because optional fields are written only when
           present. Otherwise an id or height of an earlier participant with the same ptcId would
           show up in the later one's record. */
        memset(d + 37, 0, 113 - 37); /* the last match stays */
        if (p->id) {
            d[37] = 0x80;
            put16(d + 53, p->id->size < 8 ? p->id->size : 8);
            put_id(d + 55, p->id);
        }
        put32(d + 41, p->ptcType);
        put16(d + 45, p->ptcId);
        put32(d + 49, p->source);
        put16(d + 63, p->secMark);
        const PositionOffsetLL_t *ll = &p->pos.offsetLL;
        d[65] = p->pos.offsetV ? 0x80 : 0;
        /* The choice number goes out with the offset because it tells the receiver how to read the
           bytes from 73 on. LL1 to LL3 put two 16-bit values at 73 and 75. LL4 to LL6 and LatLon
           put two 32-bit values at 73 and 77. An unset choice leaves them zero. */
        put16(d + 69, ll->present);
        switch (ll->present) {
        case PositionOffsetLL_PR_position_LL1:
            put16(d + 73, ll->choice.position_LL1.lon);
            put16(d + 75, ll->choice.position_LL1.lat);
            break;
        case PositionOffsetLL_PR_position_LL2:
            put16(d + 73, ll->choice.position_LL2.lon);
            put16(d + 75, ll->choice.position_LL2.lat);
            break;
        case PositionOffsetLL_PR_position_LL3:
            put16(d + 73, ll->choice.position_LL3.lon);
            put16(d + 75, ll->choice.position_LL3.lat);
            break;
        case PositionOffsetLL_PR_position_LL4:
            put32(d + 73, ll->choice.position_LL4.lon);
            put32(d + 77, ll->choice.position_LL4.lat);
            break;
        case PositionOffsetLL_PR_position_LL5:
            put32(d + 73, ll->choice.position_LL5.lon);
            put32(d + 77, ll->choice.position_LL5.lat);
            break;
        case PositionOffsetLL_PR_position_LL6:
            put32(d + 73, ll->choice.position_LL6.lon);
            put32(d + 77, ll->choice.position_LL6.lat);
            break;
        case PositionOffsetLL_PR_position_LatLon:
            put32(d + 73, ll->choice.position_LatLon.lon);
            put32(d + 77, ll->choice.position_LatLon.lat);
            break;
        default:
            break;
        }
        const VerticalOffset_t *v = p->pos.offsetV;
        if (v) {
            put16(d + 81, v->present);
            long value = 0;
            switch (v->present) {
            case VerticalOffset_PR_offset1: value = v->choice.offset1; break;
            case VerticalOffset_PR_offset2: value = v->choice.offset2; break;
            case VerticalOffset_PR_offset3: value = v->choice.offset3; break;
            case VerticalOffset_PR_offset4: value = v->choice.offset4; break;
            case VerticalOffset_PR_offset5: value = v->choice.offset5; break;
            case VerticalOffset_PR_offset6: value = v->choice.offset6; break;
            case VerticalOffset_PR_elevation: value = v->choice.elevation; break;
            default: break;
            }
            /* Only the absolute elevation takes four bytes. The relative offsets take two and
               leave the upper two zero, so an offset of -1 is sent as FF FF 00 00 and has to be
               read as a 16-bit value. */
            if (v->present == VerticalOffset_PR_elevation)
                put32(d + 85, value);
            else
                put16(d + 85, value);
        }
        d[89] = p->posConfidence.elevation ? 0x80 : 0;
        put32(d + 93, p->posConfidence.pos);
        if (p->posConfidence.elevation)
            put32(d + 97, *p->posConfidence.elevation);
        put16(d + 101, p->speed);
        put16(d + 103, p->heading);
        d[105] = p->size.height ? 0x80 : 0;
        put16(d + 107, p->size.width);
        put16(d + 109, p->size.length);
        if (p->size.height)
            put16(d + 111, *p->size.height);
    }
}

/* Reports the phase whose id is in the upper 16 bits of spat_filter, along with the intersection
   that holds it. With the filter flag off, or no such phase, only the indication type is filled in
   and the rest stays zero. */
void coc_build_spat_rx_ind(const struct coc_record *c, const SPAT_t *spat, uint8_t d[COC_DGRAM_SIZE])
{
    memset(d, 0, COC_DGRAM_SIZE);
    put32(d, COC_IND_SPAT_RX);
    uint8_t mask = (uint8_t)(c->spat_mask & 0xFF);
    if (!(c->spat_filter & 0x80))
        return;
    long want = (long)(c->spat_filter >> 16);
    for (int i = 0; i < spat->intersections.list.count; i++) {
        const IntersectionState_t *is = spat->intersections.list.array[i];
        if (!is)
            continue;
        /* Phase ids are looked for in every intersection and the search does not stop at a hit.
           When two intersections use the same id, the later one overwrites the intersection block. */
        for (int j = 0; j < is->phases.list.count; j++) {
            const Phase_t *ph = is->phases.list.array[j];
            if (!ph || ph->id != want)
                continue;
            if (mask & 0x80) {
                d[4] |= 0x80;
                /* Bit 0x80 tells that a time stamp was present and 0x40 a time confidence. Absent
                   values are written below as 0 rather than skipped, so a later match leaves
                   nothing of an earlier one in this block. */
                d[5] = (uint8_t)((is->timeStamp ? 0x80 : 0) | (is->timeConfidence ? 0x40 : 0));
                put16(d + 7, spat->intersections.list.count);
                d[9] = is->intersectionId.region ? 0x80 : 0;
                put16(d + 11, is->intersectionId.region ? *is->intersectionId.region : 0);
                put16(d + 13, is->intersectionId.id);
                /* A status string of up to 8 bits is read as bits 0 to 7, a longer one as bits 0
                   to 13. Bits after the thirteenth are ignored. */
                put16(d + 15, bits_as_value(&is->status, bsm_bit_count(&is->status) > 8 ? 13 : 7));
                put16(d + 17, is->timeStamp ? *is->timeStamp : 0);
                put32(d + 21, is->timeConfidence ? *is->timeConfidence : 0);
                put16(d + 25, is->phases.list.count);
            }
            if (!(mask & 0x40))
                continue;
            d[4] |= 0x40;
            put16(d + 29, ph->id);
            /* All states of the phase write to the same two slots, so the last one that writes is
               the one reported. */
            for (int k = 0; k < ph->phaseStates.list.count; k++) {
                const PhaseState_t *st = ph->phaseStates.list.array[k];
                if (!st)
                    continue;
                const TimeChangeDetails_t *t = st->timing;
                if (!t) {
                    put32(d + 33, 0);
                    put16(d + 37, 36001);
                } else if (t->present == TimeChangeDetails_PR_counting) {
                    /* A counting state is reported only if it starts at 0. With states starting at
                       0 and 120, the second leaves the slots alone and the first one's light and
                       likely end time go out. */
                    if (t->choice.counting.startTime == 0) {
                        put32(d + 33, st->light);
                        put16(d + 37, t->choice.counting.likelyEndTime);
                    }
                } else if (t->present == TimeChangeDetails_PR_utcTiming) {
                    put32(d + 33, st->light);
                    put16(d + 37, t->choice.utcTiming.likelyEndUTCTime);
                } else {
                    qv2x_logmsg(LOG_COC, 3, "Invalid choice for timing\n");
                }
            }
        }
    }
}

/* The four request words are, in order, the filter switches, the wanted event id (low 8 bits), the
   wanted sign id (low 16 bits) and the mask of blocks to fill. At most one event and one sign are
   described, though the header gives the full counts of both. */
void coc_build_rsi_rx_ind(const struct coc_record *c, const RoadSideInformation_t *rsi, uint8_t d[COC_DGRAM_SIZE])
{
    memset(d, 0, COC_DGRAM_SIZE);
    put32(d, COC_IND_RSI_RX);
    uint32_t filters = c->rsi_req[0], event_id = c->rsi_req[1] & 0xFF, sign_id = c->rsi_req[2] & 0xFFFF;
    uint8_t mask = (uint8_t)(c->rsi_req[3] & 0xFF);
    /* A missing list counts as empty, which keeps the loops below from touching a null list. */
    int events = rsi->rtes ? rsi->rtes->list.count : 0, signs = rsi->rtss ? rsi->rtss->list.count : 0;
    if (mask & 0x80) {
        d[4] |= 0x80;
        put16(d + 5, 8);
        put_id(d + 7, &rsi->id);
        put_pos3d(&d[17], 1, d + 21, &rsi->refPos);
        put16(d + 33, events);
        put16(d + 35, signs);
    }
    /* The first usable entry is the fallback, and with the filter on a later entry with the wanted
       id replaces it. For ids 3, 7 and 9, asking for 7 picks 7, while asking for 5 keeps 3. Only
       the low 8 bits are compared, so rteId 263 also matches 7. */
    const RTEData_t *ev = NULL;
    for (int i = 0; i < events; i++) {
        const RTEData_t *e = rsi->rtes->list.array[i];
        if (e && (!ev || ((filters & 0x80) && (uint32_t)(e->rteId & 0xFF) == event_id)))
            ev = e;
    }
    /* Same choice as for events, but under filter bit 0x40 and with the sign id compared against
       16 bits. */
    const RTSData_t *sg = NULL;
    for (int i = 0; i < signs; i++) {
        const RTSData_t *s = rsi->rtss->list.array[i];
        if (s && (!sg || ((filters & 0x40) && (uint32_t)s->rtsId == sign_id)))
            sg = s;
    }
    /* A block asked for without any entry to describe leaves its bit at 4 clear, so the receiver
       can tell it from an entry of zeros. */
    if ((mask & 0x40) && ev) {
        d[4] |= 0x40;
        put16(d + 37, ev->rteId);
        put16(d + 39, ev->eventType);
        put32(d + 41, ev->eventSource);
    }
    if ((mask & 0x20) && sg) {
        d[4] |= 0x20;
        put16(d + 45, sg->rtsId);
        put16(d + 47, sg->signType);
    }
}

/* These limits are tied to the datagram offsets. Nine speed limits take 4 + 9 * 8 = 76 bytes,
   which runs from 173 up to the link width at 249 and from 261 up to the connection count at 337.
   Sixteen connections of 16 bytes run from 341 up to the maneuvers at 597. Raising one would
   overwrite the next field. */
#define MAP_SPEED_LIMITS 9
#define MAP_CONNECTIONS 16
#define MAP_NAME 64

static void put_name(uint8_t *p, const DescriptiveName_t *name)
{
    /* At most 63 bytes are copied, so the last byte of the slot stays zero and ends the text. This
       relies on the caller having cleared the block; longer names are cut. */
    if (name && name->buf && name->size > 0)
        memcpy(p, name->buf, name->size < MAP_NAME - 1 ? (size_t)name->size : MAP_NAME - 1);
}

/* Puts the region at p and the id two bytes later. The flag tells a missing region from region 0,
   and is left alone when there is none, so it must start out zero. */
static void put_node_ref(uint8_t *flag, uint8_t *p, const NodeReferenceID_t *id)
{
    if (id->region) {
        *flag = 0x80;
        put16(p, *id->region);
    }
    put16(p + 2, id->id);
}

/* At most MAP_SPEED_LIMITS entries of 8 bytes from p + 4; the count at p is of those placed. */
static void put_speed_limits(uint8_t *p, const SpeedLimitList_t *l)
{
    /* Twelve entries are cut to nine. A null entry is still counted and keeps its zeroed slot, so
       the following entries stay at their own index. */
    int n = l->list.count < MAP_SPEED_LIMITS ? l->list.count : MAP_SPEED_LIMITS;
    put32(p, n);
    for (int i = 0; i < n; i++) {
        const RegulatorySpeedLimit_t *s = l->list.array[i];
        if (!s)
            continue;
        /* A type outside 1 to 12 is sent as 0, but its speed is still given. */
        put32(p + 4 + 8 * i, (s->type >= 1 && s->type <= 12) ? s->type : 0);
        put16(p + 8 + 8 * i, s->speed);
    }
}

/* Clears and fills bytes 5 to 100. Byte 4 is left out on purpose of the clearing, as it holds the
   value coc_build_map_rx_ind put there before the search. */
static void map_node_block(uint8_t *d, const MapData_t *map, const Node_t *node)
{
    memset(d + 5, 0, 101 - 5);
    d[5] = node->name ? 0x80 : 0;
    put16(d + 7, map->nodes.list.count);
    put_name(d + 9, node->name);
    put_node_ref(&d[73], d + 75, &node->id);
    put_pos3d(&d[81], 0x80, d + 85, &node->refPos);
    put16(d + 97, node->inLinks ? node->inLinks->list.count : 0);
}

/* Clears and fills bytes 101 to 250, so a link without a name or limits shows none from an earlier
   match. */
static void map_link_block(uint8_t *d, const Link_t *link)
{
    memset(d + 101, 0, 251 - 101);
    d[101] = (uint8_t)(0x20 | (link->name ? 0x80 : 0) | (link->speedLimits ? 0x40 : 0));
    put_name(d + 102, link->name);
    put_node_ref(&d[167], d + 169, &link->upstreamNodeId);
    if (link->speedLimits)
        put_speed_limits(d + 173, link->speedLimits);
    if (link->linkWidth)
        put16(d + 249, *link->linkWidth);
}

/* Clears and fills bytes 251 to 598. The link is needed only for its lane count. */
static void map_lane_block(uint8_t *d, const Link_t *link, const Lane_t *lane)
{
    memset(d + 251, 0, 599 - 251);
    put16(d + 251, link->lanes.list.count);
    d[253] = (uint8_t)((lane->laneWidth ? 0x80 : 0) | (lane->speedLimits ? 0x40 : 0));
    put16(d + 255, lane->laneID);
    if (lane->laneWidth)
        put16(d + 257, *lane->laneWidth);
    if (lane->speedLimits)
        put_speed_limits(d + 261, lane->speedLimits);
    if (lane->connectsTo) {
        int n = lane->connectsTo->list.count < MAP_CONNECTIONS ? lane->connectsTo->list.count : MAP_CONNECTIONS;
        put32(d + 337, n);
        for (int i = 0; i < n; i++) {
            const Connection_t *c = lane->connectsTo->list.array[i];
            /* Each connection has a fixed 16-byte slot, so the third starts at 341 + 32 = 373. A
               null entry leaves its slot zero. */
            uint8_t *p = d + 341 + 16 * i;
            if (!c)
                continue;
            p[0] = (uint8_t)((c->connectingLane ? 0x80 : 0) | (c->phaseId ? 0x40 : 0));
            put_node_ref(&p[2], p + 4, &c->remoteIntersection);
            if (c->connectingLane) {
                p[8] = c->connectingLane->maneuver ? 0x80 : 0;
                put16(p + 10, c->connectingLane->lane);
                if (c->connectingLane->maneuver)
                    put16(p + 12, bits_as_value(c->connectingLane->maneuver,
                                                bsm_bit_count(c->connectingLane->maneuver) > 8 ? 11 : 7));
            }
            if (c->phaseId)
                put16(p + 14, *c->phaseId);
        }
    }
    if (lane->maneuvers)
        put16(d + 597, bits_as_value(lane->maneuvers, bsm_bit_count(lane->maneuvers) > 8 ? 11 : 7));
}

/* The position asked for, in the same units as the message, since it is compared without any
   scaling. elev counts only when with_elev is set. */
struct map_point {
    long lat, lon, elev;
    int with_elev;
};

/* Turns the road point into an absolute position and compares it exactly, with no tolerance. LL1
   to LL6 are offsets added to the node's reference position: latitude 1000 with offset 25 matches
   a request for 1025. LatLon is already absolute and replaces the reference. */
static int point_matches(const Node_t *node, const RoadPoint_t *rp, const struct map_point *want)
{
    const PositionOffsetLL_t *ll = &rp->posOffset.offsetLL;
    long lat = node->refPos.lat, lon = node->refPos.Long;
    switch (ll->present) {
    case PositionOffsetLL_PR_position_LL1: lat += ll->choice.position_LL1.lat; lon += ll->choice.position_LL1.lon; break;
    case PositionOffsetLL_PR_position_LL2: lat += ll->choice.position_LL2.lat; lon += ll->choice.position_LL2.lon; break;
    case PositionOffsetLL_PR_position_LL3: lat += ll->choice.position_LL3.lat; lon += ll->choice.position_LL3.lon; break;
    case PositionOffsetLL_PR_position_LL4: lat += ll->choice.position_LL4.lat; lon += ll->choice.position_LL4.lon; break;
    case PositionOffsetLL_PR_position_LL5: lat += ll->choice.position_LL5.lat; lon += ll->choice.position_LL5.lon; break;
    case PositionOffsetLL_PR_position_LL6: lat += ll->choice.position_LL6.lat; lon += ll->choice.position_LL6.lon; break;
    case PositionOffsetLL_PR_position_LatLon: lat = ll->choice.position_LatLon.lat; lon = ll->choice.position_LatLon.lon; break;
    default:
        qv2x_logmsg(LOG_COC, 6, "Invalid position offset chosen");
        lat = lon = 0;
        break;
    }
    if (lat != want->lat || lon != want->lon)
        return 0;
    const VerticalOffset_t *v = rp->posOffset.offsetV;
    /* Elevation decides only if the request has one and the point carries a vertical value;
       otherwise latitude and longitude are enough. A relative vertical offset can't be compared
       here, so such a point is refused. */
    if (v && want->with_elev) {
        if (v->present != VerticalOffset_PR_elevation) {
            qv2x_logmsg(LOG_COC, 6, "Only direct elevation value id supported in offset list\n");
            return 0;
        }
        return v->choice.elevation == want->elev;
    }
    return 1;
}

static int any_point(const Node_t *node, const PointList_t *pts, const struct map_point *want)
{
    /* A missing point list ends the loop at once and counts as no match. */
    for (int i = 0; pts && i < pts->list.count; i++)
        if (pts->list.array[i] && point_matches(node, pts->list.array[i], want))
            return 1;
    return 0;
}

/* Looks for the requested position among the points of each inbound link and of its lanes, then
   describes where it was found. Nodes without inbound links are passed over. */
void coc_build_map_rx_ind(const struct coc_record *c, const MapData_t *map, uint8_t d[COC_DGRAM_SIZE])
{
    memset(d, 0, COC_DGRAM_SIZE);
    put32(d, COC_IND_MAP_RX);
    /* The request words are unsigned, so the cast to int32_t brings back the sign of southern and
       western coordinates before they are widened to long. */
    struct map_point want = {(int32_t)c->map_req[1], (int32_t)c->map_req[2], (int32_t)c->map_req[3],
                             (c->map_req[0] & 0x80) != 0};
    /* Bits 16 to 23 of the last request word are copied into the indication as they are. They do
       not choose which blocks get filled. */
    d[4] = (uint8_t)(c->map_req[4] >> 16);
    qv2x_logmsg(LOG_COC, 3, "param info : %hhx\n", d[4]);
    int matched = 0;
    /* The search runs through the whole map even after a hit, so with several matches the node and
       link blocks describe the last one. */
    for (int n = 0; n < map->nodes.list.count; n++) {
        const Node_t *node = map->nodes.list.array[n];
        if (!node || !node->inLinks)
            continue;
        for (int l = 0; l < node->inLinks->list.count; l++) {
            const Link_t *link = node->inLinks->list.array[l];
            if (!link)
                continue;
            /* A point on the link itself fills the node and link blocks only. A point on one of
               its lanes, checked next, fills the lane block as well. */
            if (any_point(node, link->points, &want)) {
                map_node_block(d, map, node);
                map_link_block(d, link);
                matched = 1;
            }
            for (int k = 0; k < link->lanes.list.count; k++) {
                const Lane_t *lane = link->lanes.list.array[k];
                if (lane && any_point(node, lane->points, &want)) {
                    map_node_block(d, map, node);
                    map_link_block(d, link);
                    map_lane_block(d, link, lane);
                    matched = 1;
                }
            }
        }
    }
    if (!matched)
        qv2x_logmsg(LOG_COC, 3, "No lane/inlink matched\n");
}

/* Defines one sender per message kind; kind is pasted into both the sender's and the builder's
   name. Each sender builds in a buffer of its own on the stack, so the shared buffer in coc_tci.c
   is not disturbed. It does not look at the receive switches: callers have to ask the matching
   coc_..._rx_ind_enabled first. */
#define SEND_IND(kind, type, msg_type, text)                                                                     \
    int coc_send_##kind##_rx_ind(struct bsmd_ctx *ctx, const msg_type *msg)                                     \
    {                                                                                                           \
        if (!ctx || !ctx->coc || !msg)                                                                          \
            return -1;                                                                                          \
        uint8_t d[COC_DGRAM_SIZE];                                                                              \
        coc_build_##kind##_rx_ind(ctx->coc, msg, d);                                                            \
        if (coc_send_dgram(ctx->coc, d) != 0)                                                                   \
            qv2x_logmsg(LOG_COC, 4, text);                                                                      \
        return 0;                                                                                               \
    }

SEND_IND(bsm, COC_IND_BSM_RX, BasicSafetyMessage_t, "failed to send Rx indication to the COC TCIA\n")
SEND_IND(map, COC_IND_MAP_RX, MapData_t, "failed to send map rx indication to the COC TCIA\n")
SEND_IND(rsm, COC_IND_RSM_RX, RoadsideSafetyMessage_t, "failed to send rsm rx indication to the COC TCIA\n")
SEND_IND(spat, COC_IND_SPAT_RX, SPAT_t, "failed to send SPAT RX indication to the COC TCIA\n")
SEND_IND(rsi, COC_IND_RSI_RX, RoadSideInformation_t, "failed to send rsi rx indication to the COC TCIA\n")
