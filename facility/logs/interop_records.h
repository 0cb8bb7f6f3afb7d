/* Flat records of the interoperability logs, one field per CSV column, and the column tables
 * of the log and of the pre-recorded BSM file (whose row the context holds: ctx_parts.h). */
#ifndef INTEROP_RECORDS_H
#define INTEROP_RECORDS_H

#include "csv.h"
#include "ctx_parts.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define INTEROP_NA_INT 2125315823          /* 0x7EADBEEF */
#define INTEROP_NA_TEMPID 0x7EADBEEFFFFFull
#define INTEROP_NA_REAL 2125315840.0       /* the integer marker rounded to single precision */
#define INTEROP_NA_REAL_EXACT 2125315823.0
#define INTEROP_NA_CERT 255

#define LOGGER_BSM_COLUMNS 194
#define PREREC_COLUMNS 173

/* Logger BSM record: the columns of the CSV interop log, in column order. */
struct logger_bsm {
    char TimeStamp[CSV_TEXT_SIZE];
    int64_t TimeStamp_ms;
    char LogRecType[CSV_TEXT_SIZE];
    int32_t TXInterval, msgCnt;
    uint64_t TempId;
    int32_t GPSFixMode, secMark;
    double lat, lon, elev, semi_major_dev, semi_minor_dev, semi_major_orient;
    int32_t Transmission;
    double speed, heading, angle, longAccel, latAccel, vertAccel, yawRate;
    int32_t ABS, WheelBrakes, BrakePedal, SCS, TCS;
    double VehicleWidth, VehicleLength, VehHght;
    int32_t eventHazardLights, eventABSactivated, eventTractionControlLoss, eventStabilityControlactivated,
        eventHardBraking, eventWipersChanged, eventAirBagDeployment;
    uint32_t PHCount;
    struct logger_ph_point ph[INTEROP_PH_POINTS];
    double radiusOfCurve, Confidence;
    int32_t LowBeamStatus, HighBeamStatus, LeftTurnSignal, RightTurnSignal, HazardSignal, AutoLghtCntrlOn,
        DtimeRunLghtsOn, FogLghtsOn, ParkingLights;
    uint32_t CertPoolGenCtr, NumValCertsRemain, CertChgCtr, CertType;
    uint64_t MsgGenTime_us;
    uint32_t MsgGenTimeConf, SecSignStatus, SecVerStatus;
    uint8_t CertDigest[8];
    double TimeConfidence, PositionConfidence, ElevationConfidence, SpeedConfidence, HeadingConfidence,
        SteerConfidence;
    uint32_t BrakeBoost, AuxiliaryBrakes, VehicleClass, FuelType, eventStopLineViolation, eventHazardousMaterials,
        eventLightsChanged, eventFlatTire, eventDisabledVehicle, EmergencyExtResponseType, EmergencyExtSirenUse,
        EmergencyExtLightsUse;
    double AntAdjX_m, AntAdjY_m, AntAdjZ_m;
};

/* One logged BSM. Zeroed by the caller, filled from the BSM, completed by the
 * line writers (with CongestionAlg 1 the TX writer takes the congestion
 * figures from congestion control); a caller whose data source has a fix puts
 * its gps_time and fix_mode and sets fix_known (otherwise the line shows -1 and 0). */
struct interop_summary {
    char time_stamp[51];
    char rec_type[4];
    uint8_t valid;
    uint64_t time_ms;
    double cbr;
    double cpu_load;
    uint32_t msg_cnt;
    uint8_t temp_id[8];
    uint32_t fix_mode;
    uint32_t sec_mark;
    double lat, lon, semi_major, speed, heading, long_accel, lat_accel;
    double tracking_error, vehicle_density;
    double per;
    uint32_t cqi, tx_interval, max_itt;
    double gps_time;
    uint16_t events;
    uint8_t fix_known;
};

/* Column tables, each ended by its end row. */
extern const struct csv_col logger_bsm_columns[LOGGER_BSM_COLUMNS + 1];
extern const struct csv_col prerec_columns[PREREC_COLUMNS + 1];

/* Every field of a logger record at its starting (unavailable) value. */
void logger_bsm_init(struct logger_bsm *rec);

#ifdef __cplusplus
}
#endif

#endif
