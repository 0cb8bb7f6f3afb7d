/* Configuration record of the facility daemon, read once at start from
 * "v2vi_obe.cn.conf" and read-only afterwards. One field per key, in key-table
 * order; the congestion-control run (CongestionAlg .. cv2xMaxITTRounding) and the
 * path-history/prediction run (PHTxInterval_ms .. PPConfLookup_1_10_Conf) are
 * handed on as blocks and keep their order. */
#ifndef FACILITY_CONFIG_H
#define FACILITY_CONFIG_H

#include "conffile.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FACILITY_CONFIG_KEYS 137
#define FACILITY_AID_NONE 4026531839u /* 0xEFFFFFFF: no AID */

/* not-configured markers (defaults outside their ranges) */
#define FACILITY_UNSET_ANTENNA_M (-100.0)
#define FACILITY_UNSET_VEHICLE_M (-1.0)

struct facility_config {
    char *PreRecFileName;
    int32_t EnableTxRx;
    int32_t CV2XReservationSize;
    int32_t CV2XReservationChangeSize;
    uint32_t V2VIAID;
    uint32_t BSM_AID;
    uint32_t BSM_EVENT_AID;
    uint32_t BSM_EMERGENCY_AID;
    uint32_t BSM_EMERGENCY_EVENT_AID;
    uint32_t MAP_AID;
    uint32_t SPAT_AID;
    uint32_t RSM_AID;
    uint32_t RSI_AID;
    uint32_t RSI_SS_AID;
    uint32_t RSI_DYN_AID;
    uint32_t PPPP;
    uint32_t PPPP_Event;
    uint32_t HARQ;
    uint32_t MCSIndex;
    uint32_t TxPower;
    uint32_t BSMTrackingErrorUserPriority;
    char *TempId;
    int32_t FixedTempId;
    uint32_t BSM_L2ID;
    uint32_t BSM_EVENT_L2ID;
    uint32_t BSM_EMERGENCY_L2ID;
    uint32_t BSM_EMERGENCY_EVENT_L2ID;
    int32_t BSMTxInterval_ms;
    double AntAdjX_m;
    double AntAdjY_m;
    double AntAdjZ_m;
    double HeadingLatchSpeed_kph;
    double HeadingUnlatchSpeed_kph;
    int32_t HeadingPersistency;
    double VehicleWidth;
    double VehicleLength;
    double VehicleHeight;
    int32_t ResponseType;
    int32_t BasicVehicleClass;
    int32_t SirenInUse;
    int32_t LightbarInUse;
    uint32_t FuelType;
    int32_t TxLogEnableFlag;
    int32_t RxLogEnableFlag;
    int32_t InteropLogLevel;
    int32_t Min_log_rotation;
    int32_t Max_num_of_Min_log;
    int32_t BSMTxDataSource;
    int32_t PreRecFileRepEnable;
    int32_t PreRecFileRepDelay_ms;
    int32_t Logfilesize;
    double LongAccelThreshold;
    int32_t Security_Enabled;
    int32_t Debug_Loglevel;
    int32_t PosAgeJitter;
    int32_t DropMaxPosAgeBSM;
    int32_t FacilityFwdSockType;
    int32_t FacilityFwdServerPort;
    char *FacilityFwdServerIPAddress;
    int32_t PHTxInterval_ms;
    int32_t PHMethod;
    int32_t PHEnable;
    double PHAllowableError_m;
    int32_t PHDistance_m;
    int32_t PHChordLength_m;
    double PHSmallDeltaPhi_deg;
    double PHMaxEstimatedRadius_km;
    int32_t PHMaxHistPoints;
    int32_t PHAddHeadinginPHPoints;
    int32_t PPTxInterval_ms;
    int32_t PPMinSpeed_mps;
    int32_t PPMaximumRadius_m;
    double PPPathIsStraight_m;
    double PPStationaryConf;
    double PPConfDampFactor;
    double PPConfFilterCutoff_Hz;
    double PPConfLookup_0_0_YawRt;
    double PPConfLookup_0_1_YawRt;
    double PPConfLookup_0_2_YawRt;
    double PPConfLookup_0_3_YawRt;
    double PPConfLookup_0_4_YawRt;
    double PPConfLookup_0_5_YawRt;
    double PPConfLookup_0_6_YawRt;
    double PPConfLookup_0_7_YawRt;
    double PPConfLookup_0_8_YawRt;
    double PPConfLookup_0_9_YawRt;
    double PPConfLookup_0_10_YawRt;
    double PPConfLookup_1_0_Conf;
    double PPConfLookup_1_1_Conf;
    double PPConfLookup_1_2_Conf;
    double PPConfLookup_1_3_Conf;
    double PPConfLookup_1_4_Conf;
    double PPConfLookup_1_5_Conf;
    double PPConfLookup_1_6_Conf;
    double PPConfLookup_1_7_Conf;
    double PPConfLookup_1_8_Conf;
    double PPConfLookup_1_9_Conf;
    double PPConfLookup_1_10_Conf;
    int32_t Signing_Queue;
    int32_t Signing_ThresholdinMs;
    int32_t Verification_Queue;
    int32_t Verification_ThresholdinMs;
    int32_t Sign_cert_attach_interval_ms;
    int32_t Sign_cert_chng_interval_ms;
    double Sign_cert_chng_distance_m;
    int32_t SpduGenLocation_Enabled;
    int32_t RVListStaleVehMinDuration_ms;
    int32_t CongestionAlg;
    int32_t vMaxSuccessiveFail;
    int32_t vRescheduleTh;
    int32_t vHVLocalPosEstIntMin;
    int32_t vHVLocalPosEstIntMax;
    int32_t vHVRemotePosEstIntMin;
    int32_t vHVRemotePosEstIntMax;
    int32_t vMax_ITT;
    int32_t vPERRange;
    int32_t vTxRand;
    double vDensityWeightFactor;
    double vPERMax;
    double vTrackingErrMin;
    double vTrackingErrMax;
    double vErrSensitivity;
    double vDensityCoefficient;
    int32_t vDensity;
    int32_t UseStaticVDensity;
    int32_t cv2xMaxITTRounding;
    int32_t EnableJitterMitigation;
    int32_t JitterMitigationGrantThreshold;
    double DeltaCBR;
    double DeltaPER;
    uint32_t DeltaInRangeCount;
    uint32_t DeltaTotalCount;
    uint32_t EnableQOSReporting;
    int32_t EnUnsecuredPktHdr;
    char *Heading_file_path;
    int32_t StatsLogInterval;
    int32_t OssBufferLogEnableFlag;
};

extern const struct conf_key facility_config_keys[FACILITY_CONFIG_KEYS + 1];

/* 0: record filled. Otherwise the reader's result; texts already placed are released. */
int facility_config_read(const char *path, struct facility_config *cfg);
void facility_config_free(struct facility_config *cfg);
/* First missing mandatory value: 87 width, 88 length, 92 height, 89/90/91 antenna X/Y/Z; 0 when all are set. */
int mgmt_check_mandatory_config(const struct facility_config *cfg);
/* The key a code of mgmt_check_mandatory_config names ("" for any other code). */
const char *mgmt_mandatory_key(int code);
/* 1 when aid is one of the BSM AIDs (V2VIAID only when it is set). */
int facility_bsm_aid(const struct facility_config *cfg, uint32_t aid);

#ifdef __cplusplus
}
#endif

#endif
