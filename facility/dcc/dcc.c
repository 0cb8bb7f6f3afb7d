/*
 * Decides when the next BSM goes out, from vehicle density and from how far the remote vehicles'
 * assumed picture of the host has drifted. dccRecalculate turns density into max_ITT, dccUpdate
 * records what the remote side is assumed to have last received, and dccTestReschedule compares
 * that with the host's own position to keep, advance or move the planned time. All of them share
 * one dcc_state, which dcc_init must set up first. Remote positions are held in radians, while the
 * host values passed in are in degrees.
 */
#include "dcc.h"

#include "bsmd.h"
#include "qv2x_log.h"

#include <inttypes.h>
#include <math.h>
#include <stdlib.h>

#define CC LOG_CONGESTION_CTRL
#define DEG2RAD (M_PI / 180.0)

/* Earth model of the dead reckoning and the tracking error */
#define EARTH_E 0.08182149712025563
#define EARTH_A 6378137.0
/* Equals EARTH_A * (1 - EARTH_E squared), so the three constants must change together. */
#define EARTH_A_1_E2 6335436.9201784395

/* North-south radius of curvature in metres at a latitude in radians; k * sqrt(k) is k to the
   power 1.5. */
static double meridian_radius(double lat)
{
    double s = EARTH_E * sin(lat);
    double k = 1.0 - s * s;
    double k15 = k == 0.0 ? 0.0 : k * sqrt(k);
    return EARTH_A_1_E2 / k15;
}

/* East-west radius of curvature in metres; times cos(lat) it gives the radius of the parallel. */
static double normal_radius(double lat)
{
    double s = EARTH_E * sin(lat);
    return EARTH_A / sqrt(1.0 - s * s);
}

/* Difference of the low 32 bits, exact across wrap-around for spans below ~24 days. */
static int32_t diff32(uint64_t a, uint64_t b)
{
    /* Example: a = 5 just after the wrap and b = 4294967290 just before it give 11. */
    return (int32_t)((uint32_t)a - (uint32_t)b);
}

static void dcc_log_config(const struct facility_config *c)
{
    qv2x_logmsg(CC, 7, "vMaxSuccessiveFail %d\n", c->vMaxSuccessiveFail);
    qv2x_logmsg(CC, 7, "vRescheduleTha %d\n", c->vRescheduleTh);
    qv2x_logmsg(CC, 7, "vHVLocalPosEstIntMin %d\n", c->vHVLocalPosEstIntMin);
    qv2x_logmsg(CC, 7, "vHVLocalPosEstIntMax %d\n", c->vHVLocalPosEstIntMax);
    qv2x_logmsg(CC, 7, "vHVRemotePosEstIntMin %d\n", c->vHVRemotePosEstIntMin);
    qv2x_logmsg(CC, 7, "vHVRemotePosEstIntMax %d\n", c->vHVRemotePosEstIntMax);
    qv2x_logmsg(CC, 7, "vMax_ITT %d\n", c->vMax_ITT);
    qv2x_logmsg(CC, 7, "TxRand %d\n", c->vTxRand);
    qv2x_logmsg(CC, 7, "vDensityWeightFactor %f\n", c->vDensityWeightFactor);
    qv2x_logmsg(CC, 7, "UseStaticDensity %d\n", c->UseStaticVDensity);
    if (c->UseStaticVDensity)
        qv2x_logmsg(CC, 7, "vDensity %d\n", c->vDensity);
    qv2x_logmsg(CC, 7, "vPERMax %f\n", c->vPERMax);
    qv2x_logmsg(CC, 7, "vTrackingErrMin %f\n", c->vTrackingErrMin);
    qv2x_logmsg(CC, 7, "vTrackingErrMax %f\n", c->vTrackingErrMax);
    qv2x_logmsg(CC, 7, "vErrSensitivity %f\n", c->vErrSensitivity);
    qv2x_logmsg(CC, 7, "vDensityCoefficient %f\n", c->vDensityCoefficient);
}

/* NAN in vehDen and remLat marks "no value yet", which a zero could not, as 0 is a valid latitude
   and density. The config is kept by pointer, so it must outlive the state. max_ITT stays 0 until
   the first dccRecalculate. */
void dcc_init(struct dcc_state *dcc, const struct facility_config *cfg)
{
    *dcc = (struct dcc_state){0};
    dcc->vehDen = NAN;
    dcc->remLat = NAN;
    dcc->cfg = cfg;
    dcc->uniform = drand48;
    dcc_log_config(cfg);
}

int dcc_running(const struct dcc_state *dcc)
{
    return dcc->cfg != NULL;
}

void dccRecalculate(struct dcc_state *dcc, unsigned n, int base_ms)
{
    const struct facility_config *c = dcc->cfg;
    /* A base interval of 0 falls back to 100 ms. */
    double b = base_ms == 0 ? 100.0 : (double)base_ms;
    if (isnan(dcc->vehDen)) {
        qv2x_logmsg(CC, 4, "isnan (dcc->vehDen) @ %s %u\n", "dccRecalculate", 231u);
        dcc->vehDen = n;
    } else {
        double w = c->vDensityWeightFactor;
        /* Exponential smoothing: weight 0.05, old density 40 and a count of 60 give 41. The first
           count is taken unsmoothed, since NAN would carry through this sum. */
        dcc->vehDen = (1.0 - w) * dcc->vehDen + (double)n * w;
        qv2x_logmsg(CC, 7, "calculated smooth dcc->vehDen %f @ %s %u\n", dcc->vehDen, "dccRecalculate", 244u);
    }
    double coef = c->vDensityCoefficient, d = dcc->vehDen;
    /* The interval grows linearly with density between two limits. With base 100, coefficient 25
       and vMax_ITT 600, a density up to 25 gives 100 ms, 50 gives 200 ms, and 150 or more gives
       600 ms. */
    if (coef >= d) {
        dcc->max_ITT = (uint32_t)b;
        qv2x_logmsg(CC, 7, "dcc->vehDen %f <= dcc->cfg->vDensityCoefficient %f @ %s %u\n", d, coef, "dccRecalculate",
                    253u);
    } else if ((double)c->vMax_ITT * coef / b > d) {
        dcc->max_ITT = (uint32_t)round(b * d / coef);
        qv2x_logmsg(CC, 7, "dcc->vehDen %f is in mid range case @ %s %u\n", d, "dccRecalculate", 260u);
    } else {
        dcc->max_ITT = (uint32_t)c->vMax_ITT;
        qv2x_logmsg(CC, 7, "dcc->vehDen %f is highest range case @ %s %u\n", d, "dccRecalculate", 264u);
    }
    qv2x_logmsg(CC, 7, "dcc->max_ITT %d\n", (int)dcc->max_ITT);
}

void dccSetPER(struct dcc_state *dcc, double per)
{
    dcc->per = dcc->cfg->vPERMax < per ? dcc->cfg->vPERMax : per;
    qv2x_logmsg(CC, 7, "per %f @ %s %u\n", dcc->per, "dccSetPER", 450u);
}

double dcc_get_per(const struct dcc_state *dcc)
{
    return dcc->per;
}

double dcc_get_per_range(const struct dcc_state *dcc)
{
    return dcc->cfg ? (double)dcc->cfg->vPERRange : 0.0;
}

uint32_t dcc_get_density(const struct dcc_state *dcc)
{
    if (isnan(dcc->vehDen))
        return UINT32_MAX;
    return (uint32_t)round(dcc->vehDen);
}

/* Radians and metres, heading clockwise from north, so cos drives latitude and sin longitude. The
   inputs are passed by value, so the outputs may point at the caller's own lat and lon variables,
   as dccTestReschedule does. */
void dcc_dead_reckon(double *out_lat, double *out_lon, double lat, double lon, double heading, double dist)
{
    *out_lat = lat + dist * cos(heading) / meridian_radius(lat);
    *out_lon = lon + dist * sin(heading) / (normal_radius(lat) * cos(lat));
}

double dcc_calc_tracking_error(double lat1, double lon1, double lat2, double lon2)
{
    /* Central angle in the haversine form: acos of the cosine form loses about 0.1 m
     * at the sub-metre distances the thresholds work with. */
    double sp = sin((lat2 - lat1) / 2.0), sl = sin((lon2 - lon1) / 2.0);
    double h = sp * sp + cos(lat1) * cos(lat2) * sl * sl;
    /* Rounding can push h slightly outside 0 to 1, where sqrt or asin would return NaN. */
    double angle = h >= 1.0 ? M_PI : h <= 0.0 ? 0.0 : 2.0 * asin(sqrt(h));
    double e = meridian_radius(lat1) * angle;
    qv2x_logmsg(CC, 7, "tracking error %f\n", e);
    return e;
}

double dcc_tracking_error_deg(double lat1, double lon1, double lat2, double lon2)
{
    return dcc_calc_tracking_error(lat1 * DEG2RAD, lon1 * DEG2RAD, lat2 * DEG2RAD, lon2 * DEG2RAD);
}

/* Returns the time for the next BSM and records the reason in dcc->decision. Host latitude,
   longitude and heading are in degrees, speed in m/s, times in ms. Drift is tested first, so an
   early send wins over a max_ITT correction. */
uint64_t dccTestReschedule(struct dcc_state *dcc, double lastLat, double lastLon, double lastHeading, double lastSpeed,
                           uint64_t lastTime, uint64_t curTime, uint64_t lastMsgTime, uint64_t nextMsgTime)
{
    const struct facility_config *c = dcc->cfg;
    qv2x_logmsg(CC, 7, "at %s %u\n", "dccTestReschedule", 310u);
    qv2x_logmsg(CC, 7,
                "passed values:\nlastLat = %lf\nlastLon = %lf\nlastHeading = %lf\nlastSpeed = %lf\nlastTime = "
                "%" PRIu64 "\ncurTime = %" PRIu64 "\nlastMsgTime = %" PRIu64 "\nnextMsgTime = %" PRIu64 "\n",
                lastLat, lastLon, lastHeading, lastSpeed, lastTime, curTime, lastMsgTime, nextMsgTime);
    qv2x_logmsg(CC, 7, "dcc values:\ndcc->remLat = %lf\ndcc->remLon = %lf\ndcc->remHeading = %lf\ndcc->remSpeed = %lf\n",
                dcc->remLat, dcc->remLon, dcc->remHeading, dcc->remSpeed);

    double hv_lat = lastLat * DEG2RAD, hv_lon = lastLon * DEG2RAD;
    int32_t t = diff32(curTime, lastTime);
    dcc->hvEstValid = 1;
    /* A fix older than the maximum is unusable, one younger than the minimum is used as it stands,
       and one between is extrapolated: 20 m/s over 150 ms moves it 3 m. */
    if (t > c->vHVLocalPosEstIntMax)
        dcc->hvEstValid = 0;
    else if (t >= c->vHVLocalPosEstIntMin)
        dcc_dead_reckon(&hv_lat, &hv_lon, hv_lat, hv_lon, lastHeading * DEG2RAD, lastSpeed * t / 1000.0);

    double rv_lat = dcc->remLat, rv_lon = dcc->remLon;
    /* remTime holds just the low 32 bits of the time, which is why the age is taken with diff32. */
    int32_t r = diff32(curTime, dcc->remTime);
    dcc->rvEstValid = 1;
    if (r > c->vHVRemotePosEstIntMax)
        dcc->rvEstValid = 0;
    else if (r >= c->vHVRemotePosEstIntMin)
        dcc_dead_reckon(&rv_lat, &rv_lon, rv_lat, rv_lon, dcc->remHeading, dcc->remSpeed * r / 1000.0);

    /* If either position is unusable the error counts as 0, while trackingErr keeps its previous
       value. */
    double e = 0.0;
    if (dcc->hvEstValid && dcc->rvEstValid && !isnan(dcc->remLat) && !isnan(lastLat)) {
        qv2x_logmsg(CC, 7, "calculate tracking error @ %s %u\n", "dccTestReschedule", 344u);
        e = dcc_calc_tracking_error(hv_lat, hv_lon, rv_lat, rv_lon);
        dcc->trackingErr = e;
    }

    double p;
    if (e < c->vTrackingErrMin) {
        p = 0.0;
        qv2x_logmsg(CC, 7, "e < dcc->cfg->vTrackingErrMin case, p = 0\n");
    } else if (e >= c->vTrackingErrMax) {
        p = 1.0;
        qv2x_logmsg(CC, 7, "e >= dcc->cfg->vTrackingErrMax case, p = 1\n");
    } else {
        double x = e - c->vTrackingErrMin;
        /* Example: minimum 0.2, sensitivity 75 and an error of 0.3 m give 1 - exp(-0.75), about
           0.53. */
        p = 1.0 - exp(-c->vErrSensitivity * x * x);
        qv2x_logmsg(CC, 7, "probability p = %f\n", p);
    }
    dcc->prob = p;

    double u = dcc->uniform();
    /* The signed difference keeps an already overdue nextMsgTime from looking like one far in the
       future. A message due sooner than vRescheduleTh is not pulled forward. */
    if (u <= p && (int64_t)(nextMsgTime - curTime) >= (int64_t)c->vRescheduleTh) {
        qv2x_logmsg(CC, 7, "DCC: DCC_TX_DECISION_DYNAMICS @ %s %u\n", "dccTestReschedule", 371u);
        dcc->decision = DCC_TX_DECISION_DYNAMICS;
        return curTime;
    }
    uint64_t m = lastMsgTime + dcc->max_ITT;
    int32_t dm = diff32(nextMsgTime, m);
    /* Negating in unsigned arithmetic avoids overflow for the smallest int32_t. Example: last
       message 1000, max_ITT 300 and next 1100 differ by 200, so with a threshold of 25 the time
       moves to 1300. */
    uint32_t adm = dm < 0 ? (uint32_t)0 - (uint32_t)dm : (uint32_t)dm;
    if (adm >= (uint32_t)c->vRescheduleTh) {
        qv2x_logmsg(CC, 7, "DCC_TX_DECISION_MAX_ITT @ %s %u\n", "dccTestReschedule", 379u);
        dcc->decision = DCC_TX_DECISION_MAX_ITT;
        return m;
    }
    qv2x_logmsg(CC, 7, "DCC_TX_DECISION_NONE @ %s %u\n", "dccTestReschedule", 385u);
    dcc->decision = DCC_TX_DECISION_NONE;
    return nextMsgTime;
}

uint64_t dcc_next_tx_time(struct dcc_state *dcc, uint64_t t)
{
    int32_t rand_ms = dcc->cfg->vTxRand;
    int64_t j = 0;
    if (rand_ms != 0)
        j = (int64_t)((2.0 * dcc->uniform() - 1.0) * rand_ms);
    return t + dcc->max_ITT + (uint64_t)j;
}

void dccUpdate(struct dcc_state *dcc, uint64_t time, double lat, double lon, double heading, double speed)
{
    qv2x_logmsg(CC, 7, "DCC: at %s %u\n", "dccUpdate", 408u);
    if (isnan(lat))
        return;
    /* Simulates loss of the host's own BSM at the remote side with probability per. With
       vMaxSuccessiveFail 3, up to three losses in a row leave the remote picture unchanged; a
       fourth is treated as received, so the picture can't stay frozen. */
    if (dcc->uniform() < dcc->per) {
        qv2x_logmsg(CC, 7, "drand48 () < dcc->per @ %s %u\n", "dccUpdate", 417u);
        dcc->counter++;
        if (dcc->counter <= (uint32_t)dcc->cfg->vMaxSuccessiveFail) {
            qv2x_logmsg(CC, 7, "dcc->counter <= dcc->cfg->vMaxSuccessiveFail..counter %u\n", dcc->counter);
            return;
        }
    }
    dcc->counter = 0;
    dcc->remTime = (uint32_t)time;
    /* Stored in radians, ready for dcc_dead_reckon; the speed stays in m/s. */
    dcc->remLat = lat * DEG2RAD;
    dcc->remLon = lon * DEG2RAD;
    dcc->remHeading = heading * DEG2RAD;
    dcc->remSpeed = speed;
    qv2x_logmsg(CC, 7, "Update the remote vehicle assumption @ %s %u\n", "dccUpdate", 438u);
}
