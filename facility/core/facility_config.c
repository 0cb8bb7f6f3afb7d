/*
 * Maps the daemon's configuration keys to the fields of one record, and reads, releases and checks
 * that record. A table row ties a key's name to the byte offset of its field, with type, default
 * and range, which lets the conffile functions work on the record by offset. facility_config_read
 * fills the record and facility_config_free gives its texts back. Between the two,
 * mgmt_check_mandatory_config looks for values still at their not-configured marker, and
 * mgmt_mandatory_key turns the resulting code into a key name. facility_bsm_aid compares against
 * AIDs in the record, so it too needs a successful read first.
 */
#include "facility_config.h"

#include <stddef.h>

/* The fourth real is 1 for the congestion-control keys whose range is open-ended
 * in practice; the reader does not use it. The path-prediction lookup rows span
 * the ranges their defaults take (yaw rate 0..25, confidence 0..100). */
const struct conf_key facility_config_keys[FACILITY_CONFIG_KEYS + 1] = {
    CONF_KEY("PreRecFileName", CONF_TYPE_TEXT, offsetof(struct facility_config, PreRecFileName), 0, 0, 0, 0, "PreRefFile"),
    CONF_KEY("EnableTxRx", CONF_TYPE_INT, offsetof(struct facility_config, EnableTxRx), 3, 0, 3, 0, NULL),
    CONF_KEY("CV2XReservationSize", CONF_TYPE_INT, offsetof(struct facility_config, CV2XReservationSize), 500, 0, 2147483647, 0, NULL),
    CONF_KEY("CV2XReservationChangeSize", CONF_TYPE_INT, offsetof(struct facility_config, CV2XReservationChangeSize), 100, 0, 2147483647, 0, NULL),
    CONF_KEY("V2VIAID", CONF_TYPE_AID, offsetof(struct facility_config, V2VIAID), 4026531839, 0, 4026531839, 0, NULL),
    CONF_KEY("BSM_AID", CONF_TYPE_AID, offsetof(struct facility_config, BSM_AID), 111, 0, 4026531839, 0, NULL),
    CONF_KEY("BSM_EVENT_AID", CONF_TYPE_AID, offsetof(struct facility_config, BSM_EVENT_AID), 112, 0, 4026531839, 0, NULL),
    CONF_KEY("BSM_EMERGENCY_AID", CONF_TYPE_AID, offsetof(struct facility_config, BSM_EMERGENCY_AID), 113, 0, 4026531839, 0, NULL),
    CONF_KEY("BSM_EMERGENCY_EVENT_AID", CONF_TYPE_AID, offsetof(struct facility_config, BSM_EMERGENCY_EVENT_AID), 114, 0, 4026531839, 0, NULL),
    CONF_KEY("MAP_AID", CONF_TYPE_AID, offsetof(struct facility_config, MAP_AID), 4026531839, 0, 4026531839, 0, NULL),
    CONF_KEY("SPAT_AID", CONF_TYPE_AID, offsetof(struct facility_config, SPAT_AID), 4026531839, 0, 4026531839, 0, NULL),
    CONF_KEY("RSM_AID", CONF_TYPE_AID, offsetof(struct facility_config, RSM_AID), 4026531839, 0, 4026531839, 0, NULL),
    CONF_KEY("RSI_AID", CONF_TYPE_AID, offsetof(struct facility_config, RSI_AID), 4026531839, 0, 4026531839, 0, NULL),
    CONF_KEY("RSI_SS_AID", CONF_TYPE_AID, offsetof(struct facility_config, RSI_SS_AID), 4026531839, 0, 4026531839, 0, NULL),
    CONF_KEY("RSI_DYN_AID", CONF_TYPE_AID, offsetof(struct facility_config, RSI_DYN_AID), 4026531839, 0, 4026531839, 0, NULL),
    CONF_KEY("PPPP", CONF_TYPE_UINT, offsetof(struct facility_config, PPPP), 5, 0, 7, 0, NULL),
    CONF_KEY("PPPP_Event", CONF_TYPE_UINT, offsetof(struct facility_config, PPPP_Event), 2, 0, 7, 0, NULL),
    CONF_KEY("HARQ", CONF_TYPE_UINT, offsetof(struct facility_config, HARQ), 0, 0, 15, 0, NULL),
    CONF_KEY("MCSIndex", CONF_TYPE_UINT, offsetof(struct facility_config, MCSIndex), 1, 0, 2, 0, NULL),
    CONF_KEY("TxPower", CONF_TYPE_UINT, offsetof(struct facility_config, TxPower), 23, 0, 33, 0, NULL),
    CONF_KEY("BSMTrackingErrorUserPriority", CONF_TYPE_UINT, offsetof(struct facility_config, BSMTrackingErrorUserPriority), 5, 2, 5, 0, NULL),
    CONF_KEY("TempId", CONF_TYPE_TEXT, offsetof(struct facility_config, TempId), 0, 0, 0, 0, "23SKSY16"),
    CONF_KEY("FixedTempId", CONF_TYPE_INT, offsetof(struct facility_config, FixedTempId), 0, 0, 1, 0, NULL),
    CONF_KEY("BSM_L2ID", CONF_TYPE_UINT, offsetof(struct facility_config, BSM_L2ID), 1, 0, 4026531839, 0, NULL),
    CONF_KEY("BSM_EVENT_L2ID", CONF_TYPE_UINT, offsetof(struct facility_config, BSM_EVENT_L2ID), 2, 0, 4026531839, 0, NULL),
    CONF_KEY("BSM_EMERGENCY_L2ID", CONF_TYPE_UINT, offsetof(struct facility_config, BSM_EMERGENCY_L2ID), 3, 0, 4026531839, 0, NULL),
    CONF_KEY("BSM_EMERGENCY_EVENT_L2ID", CONF_TYPE_UINT, offsetof(struct facility_config, BSM_EMERGENCY_EVENT_L2ID), 4, 0, 4026531839, 0, NULL),
    CONF_KEY("BSMTxInterval_ms", CONF_TYPE_INT, offsetof(struct facility_config, BSMTxInterval_ms), 100, 1, 1000, 0, NULL),
    CONF_KEY("AntAdjX_m", CONF_TYPE_REAL, offsetof(struct facility_config, AntAdjX_m), -100, -32.8, 32.8, 0, NULL),
    CONF_KEY("AntAdjY_m", CONF_TYPE_REAL, offsetof(struct facility_config, AntAdjY_m), -100, -32.8, 32.8, 0, NULL),
    CONF_KEY("AntAdjZ_m", CONF_TYPE_REAL, offsetof(struct facility_config, AntAdjZ_m), -100, -32.8, 0, 0, NULL),
    CONF_KEY("HeadingLatchSpeed_kph", CONF_TYPE_REAL, offsetof(struct facility_config, HeadingLatchSpeed_kph), 4, 0, 10, 0, NULL),
    CONF_KEY("HeadingUnlatchSpeed_kph", CONF_TYPE_REAL, offsetof(struct facility_config, HeadingUnlatchSpeed_kph), 5, 0, 10, 0, NULL),
    CONF_KEY("HeadingPersistency", CONF_TYPE_INT, offsetof(struct facility_config, HeadingPersistency), 1, 0, 1, 0, NULL),
    CONF_KEY("VehicleWidth", CONF_TYPE_REAL, offsetof(struct facility_config, VehicleWidth), -1, 0, 10.23, 0, NULL),
    CONF_KEY("VehicleLength", CONF_TYPE_REAL, offsetof(struct facility_config, VehicleLength), -1, 0, 40.95, 0, NULL),
    CONF_KEY("VehicleHeight", CONF_TYPE_REAL, offsetof(struct facility_config, VehicleHeight), -1, 0, 6.35, 0, NULL),
    CONF_KEY("ResponseType", CONF_TYPE_INT, offsetof(struct facility_config, ResponseType), 0, 0, 6, 0, NULL),
    CONF_KEY("BasicVehicleClass", CONF_TYPE_INT, offsetof(struct facility_config, BasicVehicleClass), 10, 0, 93, 0, NULL),
    CONF_KEY("SirenInUse", CONF_TYPE_INT, offsetof(struct facility_config, SirenInUse), 0, 0, 2, 0, NULL),
    CONF_KEY("LightbarInUse", CONF_TYPE_INT, offsetof(struct facility_config, LightbarInUse), 0, 0, 7, 0, NULL),
    CONF_KEY("FuelType", CONF_TYPE_UINT, offsetof(struct facility_config, FuelType), 0, 0, 9, 0, NULL),
    CONF_KEY("TxLogEnableFlag", CONF_TYPE_INT, offsetof(struct facility_config, TxLogEnableFlag), 0, 0, 1, 0, NULL),
    CONF_KEY("RxLogEnableFlag", CONF_TYPE_INT, offsetof(struct facility_config, RxLogEnableFlag), 0, 0, 1, 0, NULL),
    CONF_KEY("InteropLogLevel", CONF_TYPE_INT, offsetof(struct facility_config, InteropLogLevel), 1, 0, 2, 0, NULL),
    CONF_KEY("Min_log_rotation", CONF_TYPE_INT, offsetof(struct facility_config, Min_log_rotation), 1, 0, 2, 0, NULL),
    CONF_KEY("Max_num_of_Min_log", CONF_TYPE_INT, offsetof(struct facility_config, Max_num_of_Min_log), 5, 5, 10, 0, NULL),
    CONF_KEY("BSMTxDataSource", CONF_TYPE_INT, offsetof(struct facility_config, BSMTxDataSource), 1, 1, 6, 0, NULL),
    CONF_KEY("PreRecFileRepEnable", CONF_TYPE_INT, offsetof(struct facility_config, PreRecFileRepEnable), 0, 0, 1, 0, NULL),
    CONF_KEY("PreRecFileRepDelay_ms", CONF_TYPE_INT, offsetof(struct facility_config, PreRecFileRepDelay_ms), 100, 50, 1000, 0, NULL),
    CONF_KEY("Logfilesize", CONF_TYPE_INT, offsetof(struct facility_config, Logfilesize), 0, 1, 10240, 0, NULL),
    CONF_KEY("LongAccelThreshold", CONF_TYPE_REAL, offsetof(struct facility_config, LongAccelThreshold), -3.92, -4, -1, 0, NULL),
    CONF_KEY("Security_Enabled", CONF_TYPE_INT, offsetof(struct facility_config, Security_Enabled), 1, 0, 1, 0, NULL),
    CONF_KEY("Debug_Loglevel", CONF_TYPE_INT, offsetof(struct facility_config, Debug_Loglevel), 3, 0, 7, 0, NULL),
    CONF_KEY("PosAgeJitter", CONF_TYPE_INT, offsetof(struct facility_config, PosAgeJitter), 150, 100, 1000, 0, NULL),
    CONF_KEY("DropMaxPosAgeBSM", CONF_TYPE_INT, offsetof(struct facility_config, DropMaxPosAgeBSM), 0, 0, 1, 0, NULL),
    CONF_KEY("FacilityFwdSockType", CONF_TYPE_INT, offsetof(struct facility_config, FacilityFwdSockType), 0, 0, 1, 0, NULL),
    CONF_KEY("FacilityFwdServerPort", CONF_TYPE_INT, offsetof(struct facility_config, FacilityFwdServerPort), 5200, 1, 65535, 0, NULL),
    CONF_KEY("FacilityFwdServerIPAddress", CONF_TYPE_IPV4, offsetof(struct facility_config, FacilityFwdServerIPAddress), 0, 0, 0, 0, NULL),
    CONF_KEY("PHTxInterval_ms", CONF_TYPE_INT, offsetof(struct facility_config, PHTxInterval_ms), 100, 0, 2000, 0, NULL),
    CONF_KEY("PHMethod", CONF_TYPE_INT, offsetof(struct facility_config, PHMethod), 1, 1, 3, 0, NULL),
    CONF_KEY("PHEnable", CONF_TYPE_INT, offsetof(struct facility_config, PHEnable), 1, 0, 1, 0, NULL),
    CONF_KEY("PHAllowableError_m", CONF_TYPE_REAL, offsetof(struct facility_config, PHAllowableError_m), 1, 0, 1, 0, NULL),
    CONF_KEY("PHDistance_m", CONF_TYPE_INT, offsetof(struct facility_config, PHDistance_m), 300, 0, 420, 0, NULL),
    CONF_KEY("PHChordLength_m", CONF_TYPE_INT, offsetof(struct facility_config, PHChordLength_m), 210, 0, 310, 0, NULL),
    CONF_KEY("PHSmallDeltaPhi_deg", CONF_TYPE_REAL, offsetof(struct facility_config, PHSmallDeltaPhi_deg), 1.145916, 0, 360, 0, NULL),
    CONF_KEY("PHMaxEstimatedRadius_km", CONF_TYPE_REAL, offsetof(struct facility_config, PHMaxEstimatedRadius_km), 8388.607, 0, 10000, 0, NULL),
    CONF_KEY("PHMaxHistPoints", CONF_TYPE_INT, offsetof(struct facility_config, PHMaxHistPoints), 15, 15, 23, 0, NULL),
    CONF_KEY("PHAddHeadinginPHPoints", CONF_TYPE_INT, offsetof(struct facility_config, PHAddHeadinginPHPoints), 0, 0, 1, 0, NULL),
    CONF_KEY("PPTxInterval_ms", CONF_TYPE_INT, offsetof(struct facility_config, PPTxInterval_ms), 100, 0, 2000, 0, NULL),
    CONF_KEY("PPMinSpeed_mps", CONF_TYPE_INT, offsetof(struct facility_config, PPMinSpeed_mps), 1, 0, 2, 0, NULL),
    CONF_KEY("PPMaximumRadius_m", CONF_TYPE_INT, offsetof(struct facility_config, PPMaximumRadius_m), 2500, 2000, 3000, 0, NULL),
    CONF_KEY("PPPathIsStraight_m", CONF_TYPE_REAL, offsetof(struct facility_config, PPPathIsStraight_m), 3276.7, 3276.7, 3276.7, 0, NULL),
    CONF_KEY("PPStationaryConf", CONF_TYPE_REAL, offsetof(struct facility_config, PPStationaryConf), 100, 0, 100, 0, NULL),
    CONF_KEY("PPConfDampFactor", CONF_TYPE_REAL, offsetof(struct facility_config, PPConfDampFactor), 1, 0, 2, 0, NULL),
    CONF_KEY("PPConfFilterCutoff_Hz", CONF_TYPE_REAL, offsetof(struct facility_config, PPConfFilterCutoff_Hz), 1, 0.33, 1, 0, NULL),
    CONF_KEY("PPConfLookup_0_0_YawRt", CONF_TYPE_REAL, offsetof(struct facility_config, PPConfLookup_0_0_YawRt), 25, 0, 25, 0, NULL),
    CONF_KEY("PPConfLookup_0_1_YawRt", CONF_TYPE_REAL, offsetof(struct facility_config, PPConfLookup_0_1_YawRt), 20, 0, 25, 0, NULL),
    CONF_KEY("PPConfLookup_0_2_YawRt", CONF_TYPE_REAL, offsetof(struct facility_config, PPConfLookup_0_2_YawRt), 15, 0, 25, 0, NULL),
    CONF_KEY("PPConfLookup_0_3_YawRt", CONF_TYPE_REAL, offsetof(struct facility_config, PPConfLookup_0_3_YawRt), 10, 0, 25, 0, NULL),
    CONF_KEY("PPConfLookup_0_4_YawRt", CONF_TYPE_REAL, offsetof(struct facility_config, PPConfLookup_0_4_YawRt), 5, 0, 25, 0, NULL),
    CONF_KEY("PPConfLookup_0_5_YawRt", CONF_TYPE_REAL, offsetof(struct facility_config, PPConfLookup_0_5_YawRt), 2.5, 0, 25, 0, NULL),
    CONF_KEY("PPConfLookup_0_6_YawRt", CONF_TYPE_REAL, offsetof(struct facility_config, PPConfLookup_0_6_YawRt), 2, 0, 25, 0, NULL),
    CONF_KEY("PPConfLookup_0_7_YawRt", CONF_TYPE_REAL, offsetof(struct facility_config, PPConfLookup_0_7_YawRt), 1.5, 0, 25, 0, NULL),
    CONF_KEY("PPConfLookup_0_8_YawRt", CONF_TYPE_REAL, offsetof(struct facility_config, PPConfLookup_0_8_YawRt), 1, 0, 25, 0, NULL),
    CONF_KEY("PPConfLookup_0_9_YawRt", CONF_TYPE_REAL, offsetof(struct facility_config, PPConfLookup_0_9_YawRt), 0.5, 0, 25, 0, NULL),
    CONF_KEY("PPConfLookup_0_10_YawRt", CONF_TYPE_REAL, offsetof(struct facility_config, PPConfLookup_0_10_YawRt), 0, 0, 25, 0, NULL),
    CONF_KEY("PPConfLookup_1_0_Conf", CONF_TYPE_REAL, offsetof(struct facility_config, PPConfLookup_1_0_Conf), 0, 0, 100, 0, NULL),
    CONF_KEY("PPConfLookup_1_1_Conf", CONF_TYPE_REAL, offsetof(struct facility_config, PPConfLookup_1_1_Conf), 10, 0, 100, 0, NULL),
    CONF_KEY("PPConfLookup_1_2_Conf", CONF_TYPE_REAL, offsetof(struct facility_config, PPConfLookup_1_2_Conf), 20, 0, 100, 0, NULL),
    CONF_KEY("PPConfLookup_1_3_Conf", CONF_TYPE_REAL, offsetof(struct facility_config, PPConfLookup_1_3_Conf), 30, 0, 100, 0, NULL),
    CONF_KEY("PPConfLookup_1_4_Conf", CONF_TYPE_REAL, offsetof(struct facility_config, PPConfLookup_1_4_Conf), 40, 0, 100, 0, NULL),
    CONF_KEY("PPConfLookup_1_5_Conf", CONF_TYPE_REAL, offsetof(struct facility_config, PPConfLookup_1_5_Conf), 50, 0, 100, 0, NULL),
    CONF_KEY("PPConfLookup_1_6_Conf", CONF_TYPE_REAL, offsetof(struct facility_config, PPConfLookup_1_6_Conf), 60, 0, 100, 0, NULL),
    CONF_KEY("PPConfLookup_1_7_Conf", CONF_TYPE_REAL, offsetof(struct facility_config, PPConfLookup_1_7_Conf), 70, 0, 100, 0, NULL),
    CONF_KEY("PPConfLookup_1_8_Conf", CONF_TYPE_REAL, offsetof(struct facility_config, PPConfLookup_1_8_Conf), 80, 0, 100, 0, NULL),
    CONF_KEY("PPConfLookup_1_9_Conf", CONF_TYPE_REAL, offsetof(struct facility_config, PPConfLookup_1_9_Conf), 90, 0, 100, 0, NULL),
    CONF_KEY("PPConfLookup_1_10_Conf", CONF_TYPE_REAL, offsetof(struct facility_config, PPConfLookup_1_10_Conf), 100, 0, 100, 0, NULL),
    CONF_KEY("Signing_Queue", CONF_TYPE_INT, offsetof(struct facility_config, Signing_Queue), 4, 1, 65535, 0, NULL),
    CONF_KEY("Signing_ThresholdinMs", CONF_TYPE_INT, offsetof(struct facility_config, Signing_ThresholdinMs), 100, 1, 65535, 0, NULL),
    CONF_KEY("Verification_Queue", CONF_TYPE_INT, offsetof(struct facility_config, Verification_Queue), 500, 1, 65535, 0, NULL),
    CONF_KEY("Verification_ThresholdinMs", CONF_TYPE_INT, offsetof(struct facility_config, Verification_ThresholdinMs), 1000, 1, 65535, 0, NULL),
    CONF_KEY("Sign_cert_attach_interval_ms", CONF_TYPE_INT, offsetof(struct facility_config, Sign_cert_attach_interval_ms), 450, 1, 65535, 0, NULL),
    CONF_KEY("Sign_cert_chng_interval_ms", CONF_TYPE_INT, offsetof(struct facility_config, Sign_cert_chng_interval_ms), 300000, 0, 900000000, 0, NULL),
    CONF_KEY("Sign_cert_chng_distance_m", CONF_TYPE_REAL, offsetof(struct facility_config, Sign_cert_chng_distance_m), 2000, 0, 100000, 0, NULL),
    CONF_KEY("SpduGenLocation_Enabled", CONF_TYPE_INT, offsetof(struct facility_config, SpduGenLocation_Enabled), 1, 0, 1, 0, NULL),
    CONF_KEY("RVListStaleVehMinDuration_ms", CONF_TYPE_INT, offsetof(struct facility_config, RVListStaleVehMinDuration_ms), 500, 0, 60000, 0, NULL),
    CONF_KEY("CongestionAlg", CONF_TYPE_INT, offsetof(struct facility_config, CongestionAlg), 2, 0, 2, 0, NULL),
    CONF_KEY("vMaxSuccessiveFail", CONF_TYPE_INT, offsetof(struct facility_config, vMaxSuccessiveFail), 3, 0, 10000, 1, NULL),
    CONF_KEY("vRescheduleTh", CONF_TYPE_INT, offsetof(struct facility_config, vRescheduleTh), 25, 0, 10000, 1, NULL),
    CONF_KEY("vHVLocalPosEstIntMin", CONF_TYPE_INT, offsetof(struct facility_config, vHVLocalPosEstIntMin), 50, 0, 10000, 1, NULL),
    CONF_KEY("vHVLocalPosEstIntMax", CONF_TYPE_INT, offsetof(struct facility_config, vHVLocalPosEstIntMax), 150, 0, 10000, 1, NULL),
    CONF_KEY("vHVRemotePosEstIntMin", CONF_TYPE_INT, offsetof(struct facility_config, vHVRemotePosEstIntMin), 50, 0, 10000, 1, NULL),
    CONF_KEY("vHVRemotePosEstIntMax", CONF_TYPE_INT, offsetof(struct facility_config, vHVRemotePosEstIntMax), 3000, 0, 10000, 1, NULL),
    CONF_KEY("vMax_ITT", CONF_TYPE_INT, offsetof(struct facility_config, vMax_ITT), 600, 0, 10000, 1, NULL),
    CONF_KEY("vPERRange", CONF_TYPE_INT, offsetof(struct facility_config, vPERRange), 1000000000, 0, 1000000000, 0, NULL),
    CONF_KEY("vTxRand", CONF_TYPE_INT, offsetof(struct facility_config, vTxRand), 0, 0, 10000, 1, NULL),
    CONF_KEY("vDensityWeightFactor", CONF_TYPE_REAL, offsetof(struct facility_config, vDensityWeightFactor), 0.05, 0, 10000, 0, NULL),
    CONF_KEY("vPERMax", CONF_TYPE_REAL, offsetof(struct facility_config, vPERMax), 0.3, 0, 10000, 0, NULL),
    CONF_KEY("vTrackingErrMin", CONF_TYPE_REAL, offsetof(struct facility_config, vTrackingErrMin), 0.2, 0, 10000, 0, NULL),
    CONF_KEY("vTrackingErrMax", CONF_TYPE_REAL, offsetof(struct facility_config, vTrackingErrMax), 0.5, 0, 10000, 0, NULL),
    CONF_KEY("vErrSensitivity", CONF_TYPE_REAL, offsetof(struct facility_config, vErrSensitivity), 75, 0, 10000, 0, NULL),
    CONF_KEY("vDensityCoefficient", CONF_TYPE_REAL, offsetof(struct facility_config, vDensityCoefficient), 25, 0, 10000, 0, NULL),
    CONF_KEY("vDensity", CONF_TYPE_INT, offsetof(struct facility_config, vDensity), 10, 0, 100, 1, NULL),
    CONF_KEY("UseStaticVDensity", CONF_TYPE_INT, offsetof(struct facility_config, UseStaticVDensity), 0, 0, 1, 1, NULL),
    CONF_KEY("cv2xMaxITTRounding", CONF_TYPE_INT, offsetof(struct facility_config, cv2xMaxITTRounding), 0, 0, 2, 1, NULL),
    CONF_KEY("EnableJitterMitigation", CONF_TYPE_INT, offsetof(struct facility_config, EnableJitterMitigation), 0, 0, 1, 0, NULL),
    CONF_KEY("JitterMitigationGrantThreshold", CONF_TYPE_INT, offsetof(struct facility_config, JitterMitigationGrantThreshold), 0, 0, 20, 0, NULL),
    CONF_KEY("DeltaCBR", CONF_TYPE_REAL, offsetof(struct facility_config, DeltaCBR), 0.0004, 0.0004, 1, 0, NULL),
    CONF_KEY("DeltaPER", CONF_TYPE_REAL, offsetof(struct facility_config, DeltaPER), 2, 2, 100, 0, NULL),
    CONF_KEY("DeltaInRangeCount", CONF_TYPE_UINT, offsetof(struct facility_config, DeltaInRangeCount), 1, 1, 200, 0, NULL),
    CONF_KEY("DeltaTotalCount", CONF_TYPE_UINT, offsetof(struct facility_config, DeltaTotalCount), 1, 1, 200, 0, NULL),
    CONF_KEY("EnableQOSReporting", CONF_TYPE_UINT, offsetof(struct facility_config, EnableQOSReporting), 0, 0, 1, 0, NULL),
    CONF_KEY("EnUnsecuredPktHdr", CONF_TYPE_INT, offsetof(struct facility_config, EnUnsecuredPktHdr), 0, 0, 1, 0, NULL),
    CONF_KEY("Heading_file_path", CONF_TYPE_TEXT, offsetof(struct facility_config, Heading_file_path), 0, 0, 0, 0, "/data/tesmar/persistent/heading.bin"),
    CONF_KEY("StatsLogInterval", CONF_TYPE_INT, offsetof(struct facility_config, StatsLogInterval), 1, 1, 100, 0, NULL),
    CONF_KEY("OssBufferLogEnableFlag", CONF_TYPE_INT, offsetof(struct facility_config, OssBufferLogEnableFlag), 0, 0, 1, 0, NULL),
    CONF_KEY_END,
};

/* Hands the key table and the record to conffile_parse, which places values at the offsets given
   in the rows. On 0 the caller owns the texts in the record and returns them with
   facility_config_free. On any other result they have been released here, and the record must not
   be used as a configuration. This function does not release texts left from an earlier read, so
   free a filled record before reading into it again. A successful read does not mean that the
   mandatory keys were given; that is the job of mgmt_check_mandatory_config. */
int facility_config_read(const char *path, struct facility_config *cfg)
{
    /* nexfac's own settings: read only where others cannot change them */
    int rc = conffile_parse(path, facility_config_keys, cfg, CONFFILE_STRICT | CONFFILE_CHECKED);
    /* A parse that fails part way can leave some text fields already filled, and these would leak
       if the caller simply gave up. The release uses the same table as the parse, so both work on
       the same set of text fields. Numeric fields own nothing and need no such care. */
    if (rc != 0)
        conffile_free(facility_config_keys, cfg);
    /* The parser's own result goes back unchanged, with 0 as the only success value. It was saved
       before the release, so the cleanup cannot hide the reason for the failure. */
    return rc;
}

/* Releases the texts that a successful facility_config_read placed in the record, finding them
   through the key table. The struct itself is not freed and stays the caller's, whether it lives
   on the stack, in a larger context or on the heap. Text pointers copied out of the record, such
   as TempId or Heading_file_path, must not be used after this call. */
void facility_config_free(struct facility_config *cfg)
{
    /* A null record is accepted and ignored, so a shutdown path can call this even if no record
       was ever set up. */
    if (cfg)
        conffile_free(facility_config_keys, cfg);
}

/* The mandatory keys in the order they are checked, with the code that reports each missing. */
static const struct {
    /* Key name exactly as it stands in facility_config_keys, and the text that mgmt_mandatory_key
       returns. Nothing ties the two spellings together at compile time, so renaming a key means
       changing it in both tables; otherwise a report would name a key that the configuration does
       not have. */
    const char *key;
    /* Byte offset of the field inside struct facility_config. The check reads a double at this
       place, so a row may only name a field of type double, as all six here are. An int32_t field
       would be read together with the four bytes that follow it and compared as nonsense. */
    size_t offset;
    /* Value that means the key was not configured. It has to equal the default in the key's row of
       facility_config_keys and to lie outside the range there: width defaults to -1 with a range
       of 0 to 10.23, antenna X to -100 with a range of -32.8 to 32.8. Zero could not serve,
       because it lies within the ranges of all six keys. If a default changes, the marker must
       change with it, or a missing key goes unnoticed. */
    double unset;
    /* Number reported when the key is missing. It must differ from 0, which means that nothing is
       missing, and from the codes of the other rows, because mgmt_mandatory_key searches by it.
       The codes do not follow the row order: height has 92 but is checked before the antenna keys
       89 to 91. A default outside its range does not make a key mandatory by itself; Logfilesize
       defaults to 0 with a range from 1 and has no row here. */
    int code;
} mandatory[] = {
    {"VehicleWidth", offsetof(struct facility_config, VehicleWidth), FACILITY_UNSET_VEHICLE_M, 87},
    {"VehicleLength", offsetof(struct facility_config, VehicleLength), FACILITY_UNSET_VEHICLE_M, 88},
    {"VehicleHeight", offsetof(struct facility_config, VehicleHeight), FACILITY_UNSET_VEHICLE_M, 92},
    {"AntAdjX_m", offsetof(struct facility_config, AntAdjX_m), FACILITY_UNSET_ANTENNA_M, 89},
    {"AntAdjY_m", offsetof(struct facility_config, AntAdjY_m), FACILITY_UNSET_ANTENNA_M, 90},
    {"AntAdjZ_m", offsetof(struct facility_config, AntAdjZ_m), FACILITY_UNSET_ANTENNA_M, 91},
};

/* Walks the mandatory rows in order and stops at the first field that still holds its marker, so
   one call reports one key even if several are missing. With width 1.8, length 4.6, height -1 and
   antenna X -100 the result is 92, for the height; once the height is set, the next check gives
   89, for antenna X. The record must be non-null and already filled by facility_config_read, since
   the markers get there as the defaults of the key table. */
int mgmt_check_mandatory_config(const struct facility_config *cfg)
{
    /* The bound comes from the size of the array, so a new row is picked up without touching the
       loop. The record is viewed as char so that the offset counts bytes, and the result is cast
       back to the field's real type. Comparing doubles with == holds here because -1 and -100 are
       exactly representable and no arithmetic is done on them; a value such as -0.999 counts as
       configured. */
    for (size_t i = 0; i < sizeof mandatory / sizeof mandatory[0]; i++)
        if (*(const double *)((const char *)cfg + mandatory[i].offset) == mandatory[i].unset)
            return mandatory[i].code;
    /* Reached only after all rows have been compared. A field holding 0 counts as set, so an
       antenna that sits right at the reference point, with offsets of 0, passes the check. */
    return 0;
}

/* Reverse lookup for messages about a code from mgmt_check_mandatory_config; 91, for example,
   gives "AntAdjZ_m". The result points to a string constant, so it stays valid for the whole run,
   does not depend on any configuration record, and must not be freed or written to. */
const char *mgmt_mandatory_key(int code)
{
    /* Searches by the code stored in each row rather than computing an index from it, because the
       codes are not in row order: 92 stands at index 2 and 89 at index 3. The first match wins,
       which is why two rows must not share a code. */
    for (size_t i = 0; i < sizeof mandatory / sizeof mandatory[0]; i++)
        if (mandatory[i].code == code)
            return mandatory[i].key;
    /* Code 0 ends up here as well, since no row carries it. The result is an empty string and not
       null, so a caller can pass it straight to a %s format without testing it. */
    return "";
}

/* Tells whether an AID belongs to the BSM group of the configuration: the general V2V one, or one
   of the four for plain, event, emergency and emergency event messages. The MAP, SPAT, RSM and RSI
   AIDs are not looked at. With the table's defaults, 111 to 114 give 1, while 110 and 4026531839
   give 0. The answer follows the configured values and not fixed numbers, so the record must be
   filled first, and cfg must not be null. */
int facility_bsm_aid(const struct facility_config *cfg, uint32_t aid)
{
    /* V2VIAID defaults to FACILITY_AID_NONE, so it is tested for being set before it is compared.
       Without that test, an aid of 4026531839 would equal the default and pass as a BSM although
       no V2V AID was configured. The parentheses keep the test bound to V2VIAID alone; the other
       four comparisons count whether or not it is set. */
    return (cfg->V2VIAID != FACILITY_AID_NONE && aid == cfg->V2VIAID) || aid == cfg->BSM_AID ||
           aid == cfg->BSM_EVENT_AID || aid == cfg->BSM_EMERGENCY_AID || aid == cfg->BSM_EMERGENCY_EVENT_AID;
}
