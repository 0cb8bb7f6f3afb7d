/* Column tables of the CSV interop log and of the pre-recorded BSM file. */
#include "interop_records.h"

#include <float.h>
#include <stddef.h>
#include <string.h>

/* The part shared by the row macros, left without braces so that it can open a larger initializer.
   offsetof ties the column to its field, but nothing checks that ty matches the field's C type: a
   64-bit type on a 32-bit field would reach into its neighbour. */
#define COL(R, nm, fld, ty) .name = nm, .offset = (uint32_t)offsetof(R, fld), .type = ty
/* Serves 32-bit and 64-bit integers, signed or not. The CSV_UINT64 rows give -1 as their upper
   bound, which read as an unsigned 64-bit number is the largest possible value. */
#define INT(R, nm, fld, ty, lo, hi, na) {COL(R, nm, fld, ty), .imin = lo, .imax = hi, .iunavail = na}
/* Bounds and marker go to the floating-point members here, and dec sets the column's decimals.
   Filling the integer members instead would leave these at zero. */
#define REAL(R, nm, fld, lo, hi, na, dec) {COL(R, nm, fld, CSV_REAL), .dmin = lo, .dmax = hi, .dunavail = na, .decimals = dec}
#define TEXT(R, nm, fld, lo, hi, na) {COL(R, nm, fld, CSV_TEXT), .tmin = lo, .tmax = hi, .tunavail = na}
#define BIN(R, nm, fld, lo, hi, na) {COL(R, nm, fld, CSV_BIN8), .imin = lo, .imax = hi, .iunavail = na}
/* Closes a table. The row is recognised by its offset, which is why the arrays are sized one above
   their column counts. */
#define END {.name = "", .offset = CSV_END_OFFSET}

/* ---- CSV interop log ---- */
#define L struct logger_bsm
#define LI(nm, fld, lo, hi) INT(L, nm, fld, CSV_INT32, lo, hi, INTEROP_NA_INT)
/* The same marker serves signed and unsigned columns because 2125315823 is below the int32 maximum
   of 2147483647. */
#define LU(nm, fld, lo, hi) INT(L, nm, fld, CSV_UINT32, lo, hi, INTEROP_NA_INT)
/* Real columns come with two markers, and the choice between LR and LRX decides which one a
   missing value shows. LR takes 2125315840: single-precision numbers of this size lie 128 apart,
   and that is the one nearest to 2125315823. */
#define LR(nm, fld, lo, hi, dec) REAL(L, nm, fld, lo, hi, INTEROP_NA_REAL, dec)
/* Takes the unrounded marker 2125315823. Swapping LR for LRX changes what a missing value looks
   like to readers of the log, even though range and decimals stay the same. */
#define LRX(nm, fld, lo, hi, dec) REAL(L, nm, fld, lo, hi, INTEROP_NA_REAL_EXACT, dec)
/* Expands to the five columns of one path history point. Names count from 1 and the array from 0,
   so LPH(1) ties latOffset_1 to ph[0].latOffset. Its heading takes the rounded marker while the
   three offsets take the exact one. */
#define LPH(n)                                                                                                  \
    LRX("latOffset_" #n, ph[n - 1].latOffset, -2048.0, 8388607.0, 7),                                          \
        LRX("longOffset_" #n, ph[n - 1].longOffset, -2048.0, 8388607.0, 7),                                    \
        LRX("elevationOffset_" #n, ph[n - 1].elevationOffset, -64.0, 2047.0, 1),                               \
        LI("timeOffset_" #n, ph[n - 1].timeOffset, 1, 65534), LR("heading_" #n, ph[n - 1].heading, 0.0, 358.5, 5)

/* The order of the rows is the order of the log's columns, so a row moved here moves a column in
   the file. 38 rows, then 23 points of five columns (115), then 41 rows make the 194 of
   LOGGER_BSM_COLUMNS; a new column needs that count raised and a field in struct logger_bsm.
   Bounds are in the converted units, such as 589.68 for speed, not in the raw steps of the
   message. */
const struct csv_col logger_bsm_columns[LOGGER_BSM_COLUMNS + 1] = {
    TEXT(L, "TimeStamp", TimeStamp, "0", "0", "0"),
    INT(L, "TimeStamp_ms", TimeStamp_ms, CSV_INT64, 0, INT64_MAX, -1),
    TEXT(L, "LogRecType", LogRecType, "", "", "0"),
    LI("TXInterval", TXInterval, 1, 1000),
    LI("msgCnt", msgCnt, 0, 127),
    INT(L, "TempId", TempId, CSV_UINT64, 0, -1, (int64_t)INTEROP_NA_TEMPID),
    LI("GPSFixMode", GPSFixMode, 1, 5),
    LI("secMark", secMark, 0, 60999),
    LR("lat", lat, -90.0, 90.0, 8),
    LR("long", lon, -179.9999999, 180.0000001, 8),
    LR("elev", elev, -409.5, 6143.9, 7),
    LR("semi_major_dev", semi_major_dev, 0.0, 12.7, 3),
    LR("semi_minor_dev", semi_minor_dev, 0.0, 12.7, 3),
    LR("semi_major_orient", semi_major_orient, 0.0, 359.9945078786, 10),
    LI("Transmission", Transmission, 0, 7),
    LRX("speed", speed, 0.0, 589.68, 2),
    LRX("heading", heading, 0.0, 359.9875, 5),
    LR("angle", angle, -189.0, 189.0, 5),
    LR("longAccel", longAccel, -2000.0, 2000.0, 4),
    LR("latAccel", latAccel, -2000.0, 2000.0, 4),
    LR("vertAccel", vertAccel, -126.0, 127.0, 6),
    LR("yawRate", yawRate, -327.67, 327.67, 2),
    LI("ABS", ABS, 0, 3),
    LI("WheelBrakes", WheelBrakes, 0, 128),
    LI("BrakePedal", BrakePedal, 0, 2),
    LI("SCS", SCS, 0, 3),
    LI("TCS", TCS, 0, 3),
    LR("VehicleWidth", VehicleWidth, 0.01, 10.23, 2),
    LR("VehicleLength", VehicleLength, 0.01, 40.95, 2),
    LR("VehHght", VehHght, 0.0, 6.35, 2),
    LI("eventHazardLights", eventHazardLights, 0, 1),
    LI("eventABSactivated", eventABSactivated, 0, 3),
    LI("eventTractionControlLoss", eventTractionControlLoss, 0, 3),
    LI("eventStabilityControlactivated", eventStabilityControlactivated, 0, 3),
    LI("eventHardBraking", eventHardBraking, 0, 1),
    LI("eventWipersChanged", eventWipersChanged, 0, 1),
    LI("eventAirBagDeployment", eventAirBagDeployment, 0, 1),
    LU("PHCount", PHCount, 0, 23),
    LPH(1), LPH(2), LPH(3), LPH(4), LPH(5), LPH(6), LPH(7), LPH(8), LPH(9), LPH(10), LPH(11), LPH(12),
    LPH(13), LPH(14), LPH(15), LPH(16), LPH(17), LPH(18), LPH(19), LPH(20), LPH(21), LPH(22), LPH(23),
    LR("radiusOfCurve", radiusOfCurve, -3276.7, 3276.7, 1),
    LR("Confidence", Confidence, 0.0, 100.0, 1),
    LI("LowBeamStatus", LowBeamStatus, 0, 1),
    LI("HighBeamStatus", HighBeamStatus, 0, 1),
    LI("LeftTurnSignal", LeftTurnSignal, 0, 1),
    LI("RightTurnSignal", RightTurnSignal, 0, 1),
    LI("HazardSignal", HazardSignal, 0, 1),
    LI("AutoLghtCntrlOn", AutoLghtCntrlOn, 0, 1),
    LI("DtimeRunLghtsOn", DtimeRunLghtsOn, 0, 1),
    LI("FogLghtsOn", FogLghtsOn, 0, 1),
    LI("ParkingLights", ParkingLights, 0, 1),
    LU("CertPoolGenCtr", CertPoolGenCtr, 0, 65535),
    INT(L, "NumValCertsRemain", NumValCertsRemain, CSV_UINT32, 0, 20, INTEROP_NA_CERT),
    LU("CertChgCtr", CertChgCtr, 0, 65535),
    INT(L, "CertType", CertType, CSV_UINT32, 0, 3, INTEROP_NA_CERT),
    INT(L, "MsgGenTime_us", MsgGenTime_us, CSV_UINT64, 1, -1, 0),
    LU("MsgGenTimeConf", MsgGenTimeConf, 0, 63),
    LU("SecSignStatus", SecSignStatus, 0, 255),
    LU("SecVerStatus", SecVerStatus, 0, 255),
    BIN(L, "CertDigest", CertDigest, 1, -1, 0),
    LR("TimeConfidence", TimeConfidence, 0.0, 100.0, 1),
    LR("PositionConfidence", PositionConfidence, 0.0, 100.0, 1),
    LR("ElevationConfidence", ElevationConfidence, 0.0, 100.0, 1),
    LR("SpeedConfidence", SpeedConfidence, 0.0, 100.0, 1),
    LR("HeadingConfidence", HeadingConfidence, 0.0, 100.0, 1),
    LR("SteerConfidence", SteerConfidence, 0.0, 100.0, 1),
    LU("BrakeBoost", BrakeBoost, 0, 2),
    LU("AuxiliaryBrakes", AuxiliaryBrakes, 0, 2),
    LU("VehicleClass", VehicleClass, 0, 93),
    LU("FuelType", FuelType, 0, 15),
    LU("eventStopLineViolation", eventStopLineViolation, 0, 15),
    LU("eventHazardousMaterials", eventHazardousMaterials, 0, 15),
    LU("eventLightsChanged", eventLightsChanged, 0, 15),
    LU("eventFlatTire", eventFlatTire, 0, 15),
    LU("eventDisabledVehicle", eventDisabledVehicle, 0, 15),
    LU("EmergencyExtResponseType", EmergencyExtResponseType, 0, 15),
    LU("EmergencyExtSirenUse", EmergencyExtSirenUse, 0, 15),
    LU("EmergencyExtLightsUse", EmergencyExtLightsUse, 0, 15),
    LRX("AntAdjX_m", AntAdjX_m, -81.91, 81.91, 0),
    LRX("AntAdjY_m", AntAdjY_m, -2.55, 2.55, 0),
    LRX("AntAdjZ_m", AntAdjZ_m, -3.0, 0.0, 0),
    END,
};

/* Gives a record its state before conversion. The table supplies the unavailable values, so a new
   column gets its own from its row and needs no line here. The order matters: the memset clears
   everything including padding, the table values go over it, and the columns below are then set
   apart from the table. */
void logger_bsm_init(struct logger_bsm *rec)
{
    memset(rec, 0, sizeof *rec);
    csv_record_init(logger_bsm_columns, rec);
    /* set by the row writers */
    memset(rec->TimeStamp, 0, sizeof rec->TimeStamp);
    /* Replaces the table's "0" for the two text columns with empty text until a row writer prints
       into them. */
    memset(rec->LogRecType, 0, sizeof rec->LogRecType);
    rec->TimeStamp_ms = -1;
}

/* ---- pre-recorded BSM file ----
 * Columns the replay uses carry their ranges; the others accept any value of
 * their type. Ranges also admit what the CSV log writes for a BSM field's
 * unavailable code (speed 8191, vert -127, semi-axis 255, orientation 65535),
 * so that a log replays. */
#define P struct prerec_record
/* Every integer of this record declared through PI is a signed 32-bit one, including columns that
   the log table declares unsigned, such as PHCount and CertType. */
#define PI(nm, fld, lo, hi) INT(P, nm, fld, CSV_INT32, lo, hi, INTEROP_NA_INT)
/* Spans the whole int32 range, so a value that fits the type is not refused for its size. The
   marker 2125315823 lies inside that range as well. */
#define PW(nm, fld) PI(nm, fld, INT32_MIN, INT32_MAX)
#define PR(nm, fld, lo, hi) REAL(P, nm, fld, lo, hi, INTEROP_NA_REAL, 7)
/* The lower bound has to be -DBL_MAX: DBL_MIN is the smallest positive normal number and would
   shut out zero and negatives. */
#define PRW(nm, fld) PR(nm, fld, -DBL_MAX, DBL_MAX)
/* Keeps a column as text. The marker is therefore spelled out as a string and has to match the
   digits of the numeric one. */
#define PT(nm, fld, na) TEXT(P, nm, fld, "", "", na)
/* Names and indexes follow the same rule as the log's points: PPH(23) ties heading_23 to
   ph[22].heading. All five columns accept the full range of their type. */
#define PPH(n)                                                                                                 \
    PRW("latOffset_" #n, ph[n - 1].latOffset), PRW("longOffset_" #n, ph[n - 1].longOffset),                    \
        PRW("elevationOffset_" #n, ph[n - 1].elevationOffset), PW("timeOffset_" #n, ph[n - 1].timeOffset),     \
        PRW("heading_" #n, ph[n - 1].heading)

/* Column names are those of the log, but the layout is not a plain prefix of it: VehHght comes
   after ParkingLights here, and CertDigest is the last column. Position and heading stay text,
   with the marker the log uses for each: the rounded one for lat, long and elev, the exact one for
   heading. The widened bounds are the scaled unavailable codes: 8191 / 50 = 163.82 for speed, 255
   * 0.05 = 12.75 for the axes and -127 * 5 = -635 for vertAccel. 37 rows, 115 for the points and
   21 more make 173. */
const struct csv_col prerec_columns[PREREC_COLUMNS + 1] = {
    PT("TimeStamp", TimeStamp, "0"),
    INT(P, "TimeStamp_ms", TimeStamp_ms, CSV_INT64, INT64_MIN, INT64_MAX, -1),
    PT("LogRecType", LogRecType, "0"),
    PW("TXInterval", TXInterval),
    PI("msgCnt", msgCnt, 0, 127),
    INT(P, "TempId", TempId, CSV_UINT64, 0, -1, (int64_t)INTEROP_NA_TEMPID),
    PW("GPSFixMode", GPSFixMode),
    PI("secMark", secMark, 0, 65535),
    PT("lat", lat, "2125315840"),
    PT("long", lon, "2125315840"),
    PT("elev", elev, "2125315840"),
    PR("semi_major_dev", semi_major_dev, 0.0, 12.75),
    PR("semi_minor_dev", semi_minor_dev, 0.0, 12.75),
    PR("semi_major_orient", semi_major_orient, 0.0, 360.0),
    PI("Transmission", Transmission, 0, 7),
    REAL(P, "speed", speed, 0.0, 163.82, INTEROP_NA_REAL_EXACT, 7),
    PT("heading", heading, "2125315823"),
    PR("angle", angle, -189.0, 189.0),
    PR("longAccel", longAccel, -2000.0, 2000.0),
    PR("latAccel", latAccel, -2000.0, 2000.0),
    PR("vertAccel", vertAccel, -635.0, 635.0),
    PR("yawRate", yawRate, -327.67, 327.67),
    PI("ABS", ABS, 0, 3),
    PI("WheelBrakes", WheelBrakes, 0, 128),
    PI("BrakePedal", BrakePedal, 0, 2),
    PI("SCS", SCS, 0, 3),
    PI("TCS", TCS, 0, 3),
    PR("VehicleWidth", VehicleWidth, 0.01, 10.23),
    PR("VehicleLength", VehicleLength, 0.01, 40.95),
    PI("eventHazardLights", eventHazardLights, 0, 1),
    PI("eventABSactivated", eventABSactivated, 0, 3),
    PI("eventTractionControlLoss", eventTractionControlLoss, 0, 3),
    PI("eventStabilityControlactivated", eventStabilityControlactivated, 0, 3),
    PI("eventHardBraking", eventHardBraking, 0, 1),
    PI("eventWipersChanged", eventWipersChanged, 0, 1),
    PI("eventAirBagDeployment", eventAirBagDeployment, 0, 1),
    PW("PHCount", PHCount),
    PPH(1), PPH(2), PPH(3), PPH(4), PPH(5), PPH(6), PPH(7), PPH(8), PPH(9), PPH(10), PPH(11), PPH(12),
    PPH(13), PPH(14), PPH(15), PPH(16), PPH(17), PPH(18), PPH(19), PPH(20), PPH(21), PPH(22), PPH(23),
    PR("radiusOfCurve", radiusOfCurve, -3276.7, 3276.7),
    PR("Confidence", Confidence, 0.0, 100.0),
    PI("LowBeamStatus", LowBeamStatus, 0, 1),
    PI("HighBeamStatus", HighBeamStatus, 0, 1),
    PI("LeftTurnSignal", LeftTurnSignal, 0, 1),
    PI("RightTurnSignal", RightTurnSignal, 0, 1),
    PI("HazardSignal", HazardSignal, 0, 1),
    PI("AutoLghtCntrlOn", AutoLghtCntrlOn, 0, 1),
    PI("DtimeRunLghtsOn", DtimeRunLghtsOn, 0, 1),
    PI("FogLghtsOn", FogLghtsOn, 0, 1),
    PI("ParkingLights", ParkingLights, 0, 1),
    PR("VehHght", VehHght, 0.0, 6.35),
    PW("CertPoolGenCtr", CertPoolGenCtr),
    PW("NumValCertsRemain", NumValCertsRemain),
    PW("CertChgCtr", CertChgCtr),
    PW("CertType", CertType),
    INT(P, "MsgGenTime_us", MsgGenTime_us, CSV_UINT64, 0, -1, 0),
    PW("MsgGenTimeConf", MsgGenTimeConf),
    PW("SecSignStatus", SecSignStatus),
    PW("SecVerStatus", SecVerStatus),
    BIN(P, "CertDigest", CertDigest, 0, -1, 0),
    END,
};
