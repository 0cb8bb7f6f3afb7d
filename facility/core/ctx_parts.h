/* Parts of the context that layers above core own: the context holds them by value, so their
 * types are defined here; the functions that work on them are in their owners' headers
 * (dcc.h, rv_list.h, prerec.h). */
#ifndef FACILITY_CTX_PARTS_H
#define FACILITY_CTX_PARTS_H

#include "csv.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct facility_config;

/* Congestion control (dcc.h). */
struct dcc_state {
    double per;
    uint32_t counter;
    double vehDen;
    double remLat, remLon; /* radians */
    double remHeading;     /* radians */
    double remSpeed;       /* m/s */
    uint32_t remTime;      /* low 32 bits, ms */
    uint32_t max_ITT;
    double trackingErr;
    double prob;
    uint32_t hvEstValid;
    uint32_t rvEstValid;
    uint32_t decision;
    const struct facility_config *cfg; /* the CongestionAlg .. cv2xMaxITTRounding keys; set by dcc_init */
    double (*uniform)(void);          /* draws from [0, 1); drand48 unless a test replaces it */
};

/* Remote-vehicle list (rv_list.h). */
#define RV_LIST_BUCKETS 32

struct rv_entry;

struct rv_list {
    struct rv_entry *buckets[RV_LIST_BUCKETS];
    uint32_t entries;
    double host_lat, host_lon; /* latest host position (degrees), for the range test */
    uint64_t (*clock_ms)(void); /* wall clock in ms; tests replace it */
};

/* Path-history point of the interop log's rows and of the pre-recorded file's. */
#define INTEROP_PH_POINTS 23

struct logger_ph_point {
    double latOffset, longOffset, elevationOffset;
    int32_t timeOffset;
    double heading;
};

/* One row of the pre-recorded BSM file (prerec.h), in its column order. lat, long, elev
 * and heading are kept as texts and read as numbers by the fill. */
struct prerec_record {
    char TimeStamp[CSV_TEXT_SIZE];
    int64_t TimeStamp_ms;
    char LogRecType[CSV_TEXT_SIZE];
    int32_t TXInterval, msgCnt;
    uint64_t TempId;
    int32_t GPSFixMode, secMark;
    char lat[CSV_TEXT_SIZE], lon[CSV_TEXT_SIZE], elev[CSV_TEXT_SIZE];
    double semi_major_dev, semi_minor_dev, semi_major_orient;
    int32_t Transmission;
    double speed;
    char heading[CSV_TEXT_SIZE];
    double angle, longAccel, latAccel, vertAccel, yawRate;
    int32_t ABS, WheelBrakes, BrakePedal, SCS, TCS;
    double VehicleWidth, VehicleLength;
    int32_t eventHazardLights, eventABSactivated, eventTractionControlLoss, eventStabilityControlactivated,
        eventHardBraking, eventWipersChanged, eventAirBagDeployment;
    int32_t PHCount;
    struct logger_ph_point ph[INTEROP_PH_POINTS];
    double radiusOfCurve, Confidence;
    int32_t LowBeamStatus, HighBeamStatus, LeftTurnSignal, RightTurnSignal, HazardSignal, AutoLghtCntrlOn,
        DtimeRunLghtsOn, FogLghtsOn, ParkingLights;
    double VehHght;
    int32_t CertPoolGenCtr, NumValCertsRemain, CertChgCtr, CertType;
    uint64_t MsgGenTime_us;
    int32_t MsgGenTimeConf, SecSignStatus, SecVerStatus;
    uint8_t CertDigest[8];
};

#ifdef __cplusplus
}
#endif

#endif
