/*
 * Turns the host's position record into the path-history and path-prediction parts of an outgoing
 * BSM, and sets up and ends the block in which both are computed. Each fill feeds the current
 * position to the tesmar computation, has the result copied back into the shared position record,
 * and builds the message structure from that record in the message's integer units. The block in
 * the context must be set up by path_history_prediction_init before a fill runs. Both fills add to
 * one safety extension, which whichever comes first creates.
 */
#include "bsm_phpp_fill.h"

#include "BasicSafetyMessage.h"
#include "PathHistory.h"
#include "PathHistoryPoint.h"
#include "PathPrediction.h"
#include "VehicleSafetyExtensions.h"
#include "bsmd.h"
#include "live_source.h"
#include "oss_api.h"
#include "pvdp_sub.h"
#include "qv2x_log.h"
#include "tesmar_phpp.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define UNAVAILABLE_SENTINEL 2125315840.0 /* the program's "no value" marker read as a real */
#define UNAVAILABLE_AGE 2125315823         /* the same marker as an integer time */

/* Tries the bounds from narrow to wide, so the first hit is the smallest form that holds both
   offsets. With dlat 3000 and dlon -100, 3000 exceeds 2047 but not 8191, giving form 2. NaN fails
   every comparison and ends as 0. */
int ph_offset_choice(double dlat, double dlon)
{
    static const double bound[6] = {2048, 8192, 32768, 131072, 2097152, 8388608};
    for (int i = 0; i < 6; i++)
        if (dlat >= -bound[i] && dlat <= bound[i] - 1 && dlon >= -bound[i] && dlon <= bound[i] - 1)
            return i + 1;
    return 0;
}

int ph_elevation_ok(double d)
{
    /* The marker lies far above the range below, so it has to be accepted before that test. */
    if (d == -409.6 || d == -2048.0 || d == UNAVAILABLE_SENTINEL)
        return 1;
    return d >= -2048.0 && d <= 2047.0;
}

long ph_time_offset(uint64_t cur_ms, uint64_t point_ms)
{
    /* The subtraction is unsigned and the cast makes it signed, so a point newer than the current
       one gets a negative age. The division drops the remainder: 1234 ms gives 123. */
    int64_t t = (int64_t)(cur_ms - point_ms) / 10;
    if (t == UNAVAILABLE_AGE)
        return PH_TIME_OFFSET_UNAVAILABLE;
    /* The cast turns a negative age into a huge value, so points from the future end at the
       maximum just like very old ones. */
    if ((uint64_t)t >= 65535u)
        return PH_TIME_OFFSET_MAX;
    return t == 0 ? 1 : (long)t;
}

long ph_coarse_heading(double h)
{
    /* 240.0 degrees is a true heading (160); only the markers mean unavailable */
    if (h == 360.0 || h == UNAVAILABLE_SENTINEL)
        return PH_HEADING_UNAVAILABLE;
    if (!(h >= 0.0)) /* negative, or no number at all */
        return 0;
    /* Without this cap 361 degrees would divide to 240, the code for an unavailable heading. Below
       it the division truncates: 100 degrees gives 66. */
    if (h > 358.5)
        return 239;
    return (long)(h / 1.5);
}

long pp_radius_units(double radius_m)
{
    /* Truncation is toward zero and the sign is kept: -123.48 m becomes -1234. */
    double r = trunc(radius_m * 10.0);
    /* NaN has to leave here, since both comparisons below are false for it and it would reach the
       cast to long, which is undefined for NaN. */
    if (isnan(r))
        return 32767; /* straight */
    /* clamped before narrowing: a wrap would turn a straight path into a curve */
    return r > 32767.0 ? 32767 : r < -32767.0 ? -32767 : (long)r;
}

long pp_confidence_units(double conf_pct)
{
    /* the message allows 0..100 % */
    if (!(conf_pct >= 0.0))
        return 0;
    if (conf_pct >= 100.0)
        return 200;
    /* The fraction is dropped before doubling, so results are even: 87.6 % gives 87 and then 174. */
    return 2 * (long)conf_pct;
}

void ph_get_points(struct tesmar_phpp_block *blk, struct pvdp_pos_data *rec, const struct pvdp_ph_point *cur)
{
    if (!blk || !rec || !cur)
        return;
    /* On failure the count is cleared, so points of an earlier BSM still in the record are not
       sent again. */
    if (tesmar_ph_compute(&blk->ph_settings, blk, cur, 0) != 0) {
        rec->ph_count = 0;
        return;
    }
    int n = 0;
    /* The copy starts at the head and stops at the record's capacity, so a longer list loses its
       tail. */
    for (const struct tesmar_ph_node *e = blk->ph.head; e && n < PVDP_PH_MAX_POINTS; e = e->next)
        rec->ph_points[n++] = e->point;
    rec->ph_count = n;
    rec->ph_method = blk->ph.method;
    memcpy(rec->ph_info, blk->ph.info, sizeof rec->ph_info);
}

/* The record's time in whole ms; 0 for a time no unsigned 64-bit count holds (the record is outside input). */
static uint64_t utc_ms(double seconds)
{
    /* The bound is 2^64. Converting a double outside the target's range is undefined in C, so the
       range is tested before the cast, and NaN fails the test too. */
    double ms = seconds * 1000.0;
    return ms >= 0.0 && ms < 18446744073709551616.0 ? (uint64_t)ms : 0;
}

/* The callers rely on the memory being zeroed: optional pointers start as NULL and bit buffers as
   0. They treat NULL as failure. */
static void *mem(struct bsmd_ctx *ctx, size_t n)
{
    return ossGetInitializedMemory((OssGlobal *)ctx->oss_world, (long)n);
}

/* Hands out the shared record itself, not a copy; the fills write their results into it. NULL
   without a subscription. */
static struct pvdp_pos_data *position(struct bsmd_ctx *ctx)
{
    return ctx->pos_sub ? ctx->pos_sub->rec : NULL;
}

static VehicleSafetyExtensions_t *safety_ext(struct bsmd_ctx *ctx, BasicSafetyMessage_t *bsm)
{
    if (!bsm->safetyExt)
        bsm->safetyExt = mem(ctx, sizeof(*bsm->safetyExt));
    return bsm->safetyExt;
}

int fill_bsm_pp_live(struct bsmd_ctx *ctx, BasicSafetyMessage_t *bsm)
{
    struct pvdp_pos_data *p = position(ctx);
    if (p) {
        const double in[2] = {p->speed, p->yaw_rate};
        tesmar_pp_compute(&ctx->ph_pp.pp_settings, &ctx->ph_pp.pp, in, p);
    }
    /* pp_get_result fails only on a null argument, so this branch is taken when there is no
       position record. */
    if (!p || pp_get_result(&ctx->ph_pp.pp, p) != 0) {
        qv2x_logmsg(LOG_BSM_TX, 3, "Failed to generate PP \n");
        return -1;
    }
    VehicleSafetyExtensions_t *ext = safety_ext(ctx, bsm);
    PathPrediction_t *pp = ext ? mem(ctx, sizeof(*pp)) : NULL;
    if (!pp)
        return -1;
    pp->radiusOfCurve = pp_radius_units(p->pp_radius);
    pp->confidence = pp_confidence_units(p->pp_confidence);
    /* Attached last, so the extension never points to a half-filled prediction. */
    ext->pathPrediction = pp;
    return 0;
}

/* bit n of the record (value 2^n) is bit n of the bit string, bit 0 first */
static GNSSstatus_t *gnss_status(struct bsmd_ctx *ctx, uint8_t bits)
{
    GNSSstatus_t *g = mem(ctx, sizeof(*g));
    uint8_t *buf = g ? mem(ctx, 1) : NULL;
    if (!buf) {
        free(g);
        qv2x_logmsg(LOG_BSM_TX, 3, " Failed to allocate memory for path history gnss status @ %s %u\n",
                    "fill_ph_gnss_status", 985u);
        return NULL;
    }
    /* The message counts bits from the most significant end, so the order is mirrored: 0x05 (bits
       0 and 2) becomes 0x80 | 0x20 = 0xA0. */
    for (int n = 0; n < 8; n++)
        if (bits & (1u << n))
            buf[0] |= (uint8_t)(0x80u >> n);
    g->buf = buf;
    g->size = 1;
    g->bits_unused = 0;
    return g;
}

/* Skips empty slots, which are points never allocated or already handed to the list. */
static void free_points(PathHistoryPoint_t **pts, int n)
{
    for (int i = 0; i < n; i++)
        if (pts[i]) {
            free(pts[i]->heading);
            free(pts[i]);
        }
}

/* One crumb from a history point; 0 when the point cannot be sent. */
static int make_crumb(struct bsmd_ctx *ctx, PathHistoryPoint_t *c, const struct pvdp_ph_point *p,
                      const struct pvdp_ph_point *cur)
{
    /* Point minus current position, so a point south or west of the host gets negative offsets. */
    double dlat = (p->latitude - cur->latitude) / 1e-07, dlon = (p->longitude - cur->longitude) / 1e-07;
    int form = ph_offset_choice(dlat, dlon);
    if (!form) {
        qv2x_logmsg(LOG_BSM_TX, 6,
                    "Invalid LAT/LONG offset: lat_offset=%.2f,long_offset=%.2f.Current PH point marked as invalid. "
                    "Proceeding with next PH point\n",
                    dlat, dlon);
        return 0;
    }
    if (!ph_elevation_ok(p->elevation - cur->elevation)) {
        qv2x_logmsg(LOG_BSM_TX, 3, "Out Of Range elevation failed to encode\n");
        return 0;
    }
    /* The form was chosen on the untruncated values, and truncation toward zero cannot leave its
       range. */
    long lat = (long)dlat, lon = (long)dlon;
    PositionOffsetLL_t *ll = &c->llvOffset.offsetLL;
    switch (form) {
    case 1:
        ll->present = PositionOffsetLL_PR_position_LL1;
        ll->choice.position_LL1.lon = lon;
        ll->choice.position_LL1.lat = lat;
        break;
    case 2:
        ll->present = PositionOffsetLL_PR_position_LL2;
        ll->choice.position_LL2.lon = lon;
        ll->choice.position_LL2.lat = lat;
        break;
    case 3:
        ll->present = PositionOffsetLL_PR_position_LL3;
        ll->choice.position_LL3.lon = lon;
        ll->choice.position_LL3.lat = lat;
        break;
    case 4:
        ll->present = PositionOffsetLL_PR_position_LL4;
        ll->choice.position_LL4.lon = lon;
        ll->choice.position_LL4.lat = lat;
        break;
    case 5:
        ll->present = PositionOffsetLL_PR_position_LL5;
        ll->choice.position_LL5.lon = lon;
        ll->choice.position_LL5.lat = lat;
        break;
    default:
        ll->present = PositionOffsetLL_PR_position_LL6;
        ll->choice.position_LL6.lon = lon;
        ll->choice.position_LL6.lat = lat;
        break;
    }
    c->timeOffset = ph_time_offset(cur->time_ms, p->time_ms);
    /* Failure here returns -1, which ends the whole history, whereas a point that cannot be sent
       returns 0 and is merely skipped. */
    c->heading = mem(ctx, sizeof(*c->heading));
    if (!c->heading)
        return -1;
    *c->heading = ph_coarse_heading(p->heading);
    return 1;
}

int fill_bsm_ph_live(struct bsmd_ctx *ctx, BasicSafetyMessage_t *bsm)
{
    struct pvdp_pos_data *p = position(ctx);
    if (!p)
        return 0;
    /* May be NULL; the history then goes out without the status. Until it hangs on the path
       history, each early exit has to free it. */
    GNSSstatus_t *gnss = gnss_status(ctx, p->gnss_status);

    /* Serves twice: as the newest input to the history, and as the reference for the offsets and
       ages of the crumbs. */
    struct pvdp_ph_point cur = {
        .time_ms = utc_ms(p->utc_time),
        .latitude = p->latitude,
        .longitude = p->longitude,
        .elevation = p->altitude,
        .heading = p->heading,
        .speed = p->speed,
    };
    ph_get_points(&ctx->ph_pp, p, &cur);
    int n = p->ph_count < PH_MAX_CRUMBS ? p->ph_count : PH_MAX_CRUMBS;
    if (n <= 0) {
        if (gnss)
            ASN_STRUCT_FREE(asn_DEF_GNSSstatus, gnss);
        return 0;
    }

    /* Zeroed so that free_points can run while the array is only partly filled. */
    PathHistoryPoint_t *pts[PH_MAX_CRUMBS] = {0};
    for (int i = 0; i < n; i++)
        if (!(pts[i] = mem(ctx, sizeof(*pts[i])))) {
            free_points(pts, n);
            if (gnss)
                ASN_STRUCT_FREE(asn_DEF_GNSSstatus, gnss);
            qv2x_logmsg(LOG_BSM_TX, 3, " Failed to allocate memory for path history @ %s %u\n", "fill_bsm_ph_live",
                        1204u);
            return -1;
        }
    PathHistory_t *ph = mem(ctx, sizeof(*ph));
    int kept = 0, failed = !ph;
    for (int i = 0; i < n && !failed; i++) {
        int r = make_crumb(ctx, pts[i], &p->ph_points[i], &cur);
        if (r < 0 || (r == 1 && ASN_SEQUENCE_ADD(&ph->crumbData.list, pts[i]) != 0))
            failed = 1;
        else if (r == 1) {
            pts[i] = NULL; /* the list owns it */
            kept++;
        }
    }
    /* Frees the points that did not reach the list: the skipped ones and, after a failure, those
       not yet handled. */
    free_points(pts, n);
    /* The extension is requested only once a crumb was kept, so a history without crumbs does not
       add an empty one. */
    VehicleSafetyExtensions_t *ext = (!failed && kept) ? safety_ext(ctx, bsm) : NULL;
    if (!ext) {
        if (ph) {
            /* Hung on the history first, so that one free releases both. */
            ph->currGNSSstatus = gnss;
            ASN_STRUCT_FREE(asn_DEF_PathHistory, ph);
        } else if (gnss) {
            ASN_STRUCT_FREE(asn_DEF_GNSSstatus, gnss);
        }
        if (failed) {
            qv2x_logmsg(LOG_BSM_TX, 3, " Failed to allocate memory for path history @ %s %u\n", "fill_bsm_ph_live",
                        1204u);
            return -1;
        }
        return 0;
    }
    ph->currGNSSstatus = gnss;
    ext->pathHistory = ph;
    return 0;
}

/* ---- the block ---- */

int path_history_prediction_init(struct tesmar_phpp_block *blk, const struct facility_config *cfg)
{
    if (!blk || !cfg)
        return -1;
    blk->ph_settings.chord_length_m = cfg->PHChordLength_m;
    blk->ph_settings.allowable_error_m = cfg->PHAllowableError_m;
    blk->ph_settings.distance_m = (double)cfg->PHDistance_m;
    blk->ph_settings.small_delta_phi_deg = cfg->PHSmallDeltaPhi_deg;
    /* Configured in km, used in metres: 2.5 becomes 2500. */
    blk->ph_settings.max_estimated_radius_m = cfg->PHMaxEstimatedRadius_km * 1000.0;
    blk->ph_settings.max_hist_points = cfg->PHMaxHistPoints;
    blk->ph_settings.zero = 0;
    struct tesmar_pp_settings *pp = &blk->pp_settings;
    pp->path_is_straight_m = cfg->PPPathIsStraight_m;
    pp->stationary_conf = cfg->PPStationaryConf;
    pp->min_speed_mps = (double)cfg->PPMinSpeed_mps;
    pp->conf_damp_factor = cfg->PPConfDampFactor;
    pp->conf_filter_cutoff_hz = cfg->PPConfFilterCutoff_Hz;
    const double yaw[TESMAR_PP_LOOKUP_POINTS] = {
        cfg->PPConfLookup_0_0_YawRt, cfg->PPConfLookup_0_1_YawRt, cfg->PPConfLookup_0_2_YawRt,
        cfg->PPConfLookup_0_3_YawRt, cfg->PPConfLookup_0_4_YawRt, cfg->PPConfLookup_0_5_YawRt,
        cfg->PPConfLookup_0_6_YawRt, cfg->PPConfLookup_0_7_YawRt, cfg->PPConfLookup_0_8_YawRt,
        cfg->PPConfLookup_0_9_YawRt, cfg->PPConfLookup_0_10_YawRt};
    const double conf[TESMAR_PP_LOOKUP_POINTS] = {
        cfg->PPConfLookup_1_0_Conf, cfg->PPConfLookup_1_1_Conf, cfg->PPConfLookup_1_2_Conf,
        cfg->PPConfLookup_1_3_Conf, cfg->PPConfLookup_1_4_Conf, cfg->PPConfLookup_1_5_Conf,
        cfg->PPConfLookup_1_6_Conf, cfg->PPConfLookup_1_7_Conf, cfg->PPConfLookup_1_8_Conf,
        cfg->PPConfLookup_1_9_Conf, cfg->PPConfLookup_1_10_Conf};
    /* Yaw rates and confidences are paired by index, so both arrays above must keep the same
       order. */
    for (int i = 0; i < TESMAR_PP_LOOKUP_POINTS; i++) {
        pp->lookup[i].yaw_rate = yaw[i];
        pp->lookup[i].confidence = conf[i];
    }
    pp->min_speed_mps_2 = (double)cfg->PPMinSpeed_mps;
    pp->maximum_radius_m = (double)cfg->PPMaximumRadius_m;
    tesmar_ph_init(blk);
    tesmar_pp_init(&blk->pp);
    /* Method and interval belong to the state handed to the two init calls, so they are written
       after them and cannot be undone by them. */
    blk->ph.method = cfg->PHMethod;
    blk->pp.interval_s = cfg->PPTxInterval_ms / 1000.0;
    return 0;
}

/* A missing block gives 1 here, not the -1 of the init function. */
int path_history_prediction_deinit(struct tesmar_phpp_block *blk)
{
    if (!blk)
        return 1;
    tesmar_ph_deinit(blk);
    tesmar_pp_deinit(&blk->pp);
    return 0;
}

int pp_get_result(const struct tesmar_pp_state *pp, struct pvdp_pos_data *dst)
{
    if (!pp || !dst)
        return -1;
    dst->pp_radius = pp->radius_m;
    dst->pp_confidence = pp->confidence_pct;
    /* Copies raw bytes by the size of the destination, so both interval fields must keep the same
       type and size. */
    memcpy(dst->pp_interval, &pp->interval_s, sizeof(dst->pp_interval));
    return 0;
}

/* Restarts the history only; the prediction state carries on. */
void facility_ph_reinit(struct bsmd_ctx *ctx)
{
    tesmar_ph_reinit(&ctx->ph_pp);
}
