/*
 * Tracks the vehicles heard nearby in a hash table of linked chains and derives density and packet
 * error rate from them for congestion control. A received BSM is converted to a record, matched by
 * id, and then added, applied or discarded as duplicate or out of order. A self-rearming timer
 * drops entries that have gone quiet, and adding at the size limit evicts the stalest. Each entry
 * carries its own loss window, which dcc_calculate_per reads and advances. The host position must
 * be set before range-based results mean anything.
 */
#include "rv_list.h"

#include "BasicSafetyMessage.h"
#include "bsmd.h"
#include "dcc.h"
#include "eloop.h"
#include "qv2x_log.h"

#include <inttypes.h>
#include <math.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

_Static_assert(sizeof(struct rv_record) == 64, "remote-vehicle record");

#define RX LOG_BSM_RX
#define CC LOG_CONGESTION_CTRL

/* The list's own clock, when set, replaces the system time; ages are right only if all stamps come
   from the same clock. */
static uint64_t now_ms(const struct rv_list *l)
{
    return l->clock_ms ? l->clock_ms() : get_time_ms();
}

static uint64_t id64(const uint32_t w[2])
{
    uint64_t v;
    memcpy(&v, w, sizeof v);
    return v;
}

static unsigned bucket_of(const uint8_t id[8])
{
    /* Masking reaches every bucket only if RV_LIST_BUCKETS is a power of two. */
    return id[5] & (RV_LIST_BUCKETS - 1);
}

/* The latest instant not after now whose millisecond of the minute is secMark. */
static uint64_t bsm_time(uint64_t now, uint16_t sec_mark)
{
    /* Example: now 120100 is 100 ms into its minute, so a secMark of 59900 belongs to the previous
       minute and gives 119900. */
    uint64_t m = now % 60000u;
    if (sec_mark > m)
        m += 60000u;
    return now - (m - sec_mark);
}

/* pprev points at whichever link refers to this entry, the bucket head or the previous entry's
   next, so removal needs neither the bucket nor a special case for the first entry. */
static void unlink_entry(struct rv_entry *e)
{
    *e->pprev = e->next;
    if (e->next)
        e->next->pprev = e->pprev;
}

/* Frees the entry and lowers both counts that rv_list_add raised; callers must have read e->next
   beforehand. */
static void drop_entry(struct bsmd_ctx *ctx, struct rv_entry *e)
{
    unlink_entry(e);
    free(e);
    if (ctx->rv.entries)
        ctx->rv.entries--;
    facility_rv_count_down(&ctx->mgmt);
}

/* Scans the whole table, which is acceptable because it runs just when an entry is added to a full
   list. */
static void evict_stalest(struct bsmd_ctx *ctx)
{
    struct rv_entry *old = NULL;
    for (unsigned b = 0; b < RV_LIST_BUCKETS; b++)
        for (struct rv_entry *e = ctx->rv.buckets[b]; e; e = e->next)
            if (!old || e->last_seen_ms < old->last_seen_ms)
                old = e;
    if (old) {
        qv2x_logmsg(RX, 6, "RV list full, dropping %016" PRIx64 "\n", id64(old->temp_id));
        drop_entry(ctx, old);
    }
}

/* Does not look for an existing entry, so the caller must have searched first. words must hold the
   same 8 bytes as id: one selects the bucket, the other is compared in lookups. The caller fills
   in the record and the times, which start at zero. */
struct rv_entry *rv_list_add(struct bsmd_ctx *ctx, const uint8_t id[8], const uint32_t words[2])
{
    if (ctx->rv.entries >= RV_LIST_MAX_ENTRIES)
        evict_stalest(ctx);
    struct rv_entry *e = calloc(1, sizeof *e);
    if (!e)
        return NULL;
    e->temp_id[0] = words[0];
    e->temp_id[1] = words[1];
    /* the packet error rate is kept for congestion control */
    if (dcc_running(&ctx->dcc))
        remPERInit(&e->per_state);
    struct rv_entry **head = &ctx->rv.buckets[bucket_of(id)];
    e->next = *head;
    /* The old first entry must now be reached through the new entry's next field, or a later
       unlink would write to the wrong link. */
    if (e->next)
        e->next->pprev = &e->next;
    e->pprev = head;
    *head = e;
    qv2x_logmsg(RX, 6, "Add RV %02x:%02x:%02x:%02x:%02x:%02x \n", id[0], id[1], id[2], id[3], id[4], id[5]);
    ctx->rv.entries++;
    facility_rv_count_up(&ctx->mgmt);
    return e;
}

/* Returns the entry, or null if the message was discarded, memory ran out or the congestion
   algorithm isn't 1. A discarded message leaves the entry untouched, including its last-seen time. */
struct rv_entry *rv_list_update(struct bsmd_ctx *ctx, const struct rv_record *r, uint32_t per_count)
{
    if (!ctx || !r || !ctx->config || ctx->config->CongestionAlg != 1)
        return NULL;
    uint32_t words[2];
    memcpy(words, r->id, sizeof words);
    struct rv_entry *e = ctx->rv.buckets[bucket_of(r->id)];
    while (e && (e->temp_id[0] != words[0] || e->temp_id[1] != words[1]))
        e = e->next;
    uint64_t now = now_ms(&ctx->rv);
    uint64_t t = bsm_time(now, r->secMark);
    if (!e) {
        e = rv_list_add(ctx, r->id, words);
        if (!e)
            return NULL;
        /* The loss window isn't fed here; it starts with the next accepted message. */
        e->rv = *r;
        e->last_msg_cnt = r->msgCnt;
        e->msg_time_ms = t;
        e->last_seen_ms = now;
        return e;
    }
    if (r->msgCnt == e->last_msg_cnt) {
        qv2x_logmsg(RX, 6, "Duplicate packet detected for temp_id %ju, seqnum %u", (uintmax_t)id64(e->temp_id),
                    r->msgCnt);
        return NULL;
    }
    if (t < e->msg_time_ms) {
        qv2x_logmsg(RX, 6,
                    "Out of order packet for temp_id %lu matched to temp_id %lu! Discarding: new dsecond %d less "
                    "than old %d\n",
                    (unsigned long)id64(words), (unsigned long)id64(e->temp_id), r->secMark, e->rv.secMark);
        return NULL;
    }
    /* Within the same millisecond the counter decides the order, as a signed 8-bit difference: 5
       after 7 gives 254, whose top bit marks it as older. */
    if (t == e->msg_time_ms && ((uint8_t)(r->msgCnt - e->last_msg_cnt) & 0x80)) {
        qv2x_logmsg(RX, 6,
                    "Out of order packet for matched temp_id %lu to %lu! Discarding: new sequence number %d less "
                    "than old %d\n",
                    (unsigned long)id64(words), (unsigned long)id64(e->temp_id), r->msgCnt, e->last_msg_cnt);
        return NULL;
    }
    e->last_msg_cnt = r->msgCnt;
    e->msg_time_ms = t;
    if (dcc_running(&ctx->dcc))
        remPERUpdate(&e->per_state, r->msgCnt, per_count);
    e->rv = *r;
    e->last_seen_ms = now;
    return e;
}

static void arm_purge(struct bsmd_ctx *ctx)
{
    /* at least 1 ms between purges: a period of 0 would spin the loop */
    unsigned ms = ctx->config->RVListStaleVehMinDuration_ms > 0 ? (unsigned)ctx->config->RVListStaleVehMinDuration_ms
                                                                 : 1u;
    /* Splits into seconds and microseconds: 2500 ms becomes 2 and 500000. */
    if (eloop_register_timeout(ms / 1000u, (ms % 1000u) * 1000u, rv_list_stale_timeout, NULL, ctx) != 0)
        qv2x_logmsg(RX, 3, "Failed to arm the RV list purge timer\n");
}

int rv_list_start(struct bsmd_ctx *ctx)
{
    if (!ctx || !ctx->config || ctx->config->CongestionAlg != 1)
        return -1;
    arm_purge(ctx);
    return 0;
}

/* The timer goes first, so no purge can run for this context afterwards. The cancel arguments must
   match those used in arm_purge. */
void rv_list_stop(struct bsmd_ctx *ctx)
{
    eloop_cancel_timeout(rv_list_stale_timeout, NULL, ctx);
    rv_list_free(ctx);
}

void rv_list_stale_timeout(void *eloop_data, void *user)
{
    (void)eloop_data;
    struct bsmd_ctx *ctx = user;
    uint64_t n = now_ms(&ctx->rv);
    int64_t bound = ctx->config->RVListStaleVehMinDuration_ms;
    for (unsigned b = 0; b < RV_LIST_BUCKETS; b++) {
        struct rv_entry *e = ctx->rv.buckets[b];
        while (e) {
            struct rv_entry *next = e->next;
            /* The age is signed, so a last-seen time ahead of the clock counts as fresh. As the
               period equals the bound, an entry can stay for nearly twice that: with 2000 ms, one
               aged exactly 2000 survives until the next purge. */
            if ((int64_t)(n - e->last_seen_ms) > bound)
                drop_entry(ctx, e);
            e = next;
        }
    }
    arm_purge(ctx);
}

/* Clears the bucket heads too, so the list is empty and usable again afterwards. */
void rv_list_free(struct bsmd_ctx *ctx)
{
    for (unsigned b = 0; b < RV_LIST_BUCKETS; b++) {
        struct rv_entry *e = ctx->rv.buckets[b];
        while (e) {
            struct rv_entry *next = e->next;
            free(e);
            e = next;
        }
        ctx->rv.buckets[b] = NULL;
    }
    ctx->rv.entries = 0;
}

void remPERInit(struct rem_per_state *w)
{
    qv2x_logmsg(CC, 7, "Function %s @ %u\n", "remPERInit", 36u);
    memset(w, 0, sizeof *w);
}

void remPERUpdate(struct rem_per_state *w, uint8_t msg_cnt, uint32_t count)
{
    qv2x_logmsg(CC, 7, "Function %s @ %u\n", "remPERUpdate", 49u);
    /* The first message just sets the reference counter, as there is no earlier one to measure a
       gap from. */
    if (w->state == 0) {
        qv2x_logmsg(CC, 7, "Setting PER state to 1\n");
        w->state = 1;
        w->last_msg_cnt = msg_cnt;
        w->slot[0].received = 1;
        return;
    }
    /* Counts the messages skipped between two 7-bit counters: last 126 and new 1 give 2, for 127
       and 0. */
    uint32_t gap = ((uint32_t)msg_cnt + 127u - w->last_msg_cnt) & 127u;
    /* frames the radio reports beyond the gap are not negative losses */
    if (gap > count)
        w->slot[0].missed += gap - count;
    /* Example: last 10, new 14 and count 1 give a gap of 3, so 2 are added to missed and 2 to
       received. */
    w->slot[0].received += count + 1;
    w->last_msg_cnt = msg_cnt;
    w->state = 2;
    qv2x_logmsg(CC, 7, " Updating PER state: %d, received: %d, missed: %d\n", 2, (int)w->slot[0].received,
                (int)w->slot[0].missed);
}

/* Reading the rate also moves the window on by one slot, so the calling interval sets how much
   time the window covers, and an extra call would shorten it. */
double remPERCalculate(struct rem_per_state *w)
{
    qv2x_logmsg(CC, 7, "Function %s @ %u\n", "remPERCalculate", 80u);
    double per = NAN;
    uint64_t missed = 0, received = 0;
    if (w->state >= 2) {
        for (unsigned i = 0; i < REM_PER_SLOTS; i++) {
            missed += w->slot[i].missed;
            received += w->slot[i].received;
        }
        /* If all slots are empty this is 0/0, NaN, which dcc_calculate_per skips like an entry
           with too few messages. */
        per = (double)missed / (double)received;
    }
    /* Drops the oldest slot and frees slot 0 for new counts; the ranges overlap, so memcpy would
       not do. */
    memmove(&w->slot[1], &w->slot[0], sizeof w->slot[0] * (REM_PER_SLOTS - 1));
    w->slot[0].missed = 0;
    w->slot[0].received = 0;
    qv2x_logmsg(CC, 7, "Calculating PER: %lf, received: %d, missed: %d\n", per, (int)received, (int)missed);
    return per;
}

void rv_list_set_host(struct bsmd_ctx *ctx, double lat, double lon)
{
    ctx->rv.host_lat = lat;
    ctx->rv.host_lon = lon;
}

int rv_in_per_range(struct bsmd_ctx *ctx, double lat, double lon)
{
    /* Both positions are in degrees and the distance in metres; a vehicle exactly at the range
       counts as inside. */
    double d = dcc_tracking_error_deg(lat, lon, ctx->rv.host_lat, ctx->rv.host_lon);
    return dcc_get_per_range(&ctx->dcc) >= d;
}

double dcc_calculate_per(struct bsmd_ctx *ctx)
{
    double sum = 0.0;
    int n = 0;
    for (unsigned b = 0; b < RV_LIST_BUCKETS; b++)
        for (struct rv_entry *e = ctx->rv.buckets[b]; e; e = e->next) {
            /* Runs before the range test, so the windows of vehicles out of range advance as well
               and stay in step with the rest. */
            double per = remPERCalculate(&e->per_state);
            if (!isnan(per) && rv_in_per_range(ctx, e->rv.lat, e->rv.lon)) {
                sum += per;
                n++;
            }
        }
    /* Without a usable vehicle in range the rate is 0, which also avoids dividing by zero. */
    if (n == 0)
        return 0.0;
    qv2x_logmsg(CC, 7, "DCC: PER is %lf\n", sum / n);
    return sum / n;
}

/* Counts the entries within range without changing them, so unlike dcc_calculate_per it can be
   called at any time. */
int dcc_vehicle_density(struct bsmd_ctx *ctx)
{
    int n = 0;
    for (unsigned b = 0; b < RV_LIST_BUCKETS; b++)
        for (struct rv_entry *e = ctx->rv.buckets[b]; e; e = e->next)
            n += rv_in_per_range(ctx, e->rv.lat, e->rv.lon);
    qv2x_logmsg(RX, 7, "Vehicle Density is %d\n", n);
    return n;
}

struct rv_entry *rv_list_update_bsm(struct bsmd_ctx *ctx, const BasicSafetyMessage_t *bsm, uint32_t per_count)
{
    /* The id must be exactly 8 bytes, since that many are copied into the record. */
    if (!ctx || !bsm || !bsm->id.buf || bsm->id.size != 8)
        return NULL;
    struct rv_record r;
    memset(&r, 0, sizeof r);
    r.msgCnt = (uint8_t)bsm->msgCnt;
    memcpy(r.id, bsm->id.buf, sizeof r.id);
    r.secMark = (uint16_t)bsm->secMark;
    /* Converts the message units: 421234567 becomes 42.1234567 degrees, a speed of 500 becomes 10
       m/s and a heading of 7200 becomes 90 degrees. */
    r.lat = (double)bsm->pos.lat / 10000000.0;
    r.lon = (double)bsm->pos.Long / 10000000.0;
    /* Elevation is optional and stays 0 when absent; the division drops tenths of a metre. */
    if (bsm->pos.elevation)
        r.elevation = (int32_t)(*bsm->pos.elevation / 10);
    r.speed = (double)bsm->speed / 50.0;
    r.heading = (double)bsm->heading / 80.0;
    struct rv_entry *e = rv_list_update(ctx, &r, per_count);
    if (e)
        e->last_seen_ms = now_ms(&ctx->rv);
    return e;
}
