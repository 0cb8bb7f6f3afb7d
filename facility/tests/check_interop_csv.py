"""Reads a CSV interop log with Python's csv module and checks its columns.

Usage: check_interop_csv.py LOG [MIN_TX_ROWS]. Exit status 0 when the header
names the 194 columns in order and every row has them, with numbers where the
columns hold numbers."""
import csv
import sys

HEAD = ("TimeStamp TimeStamp_ms LogRecType TXInterval msgCnt TempId GPSFixMode secMark lat long elev "
        "semi_major_dev semi_minor_dev semi_major_orient Transmission speed heading angle longAccel latAccel "
        "vertAccel yawRate ABS WheelBrakes BrakePedal SCS TCS VehicleWidth VehicleLength VehHght "
        "eventHazardLights eventABSactivated eventTractionControlLoss eventStabilityControlactivated "
        "eventHardBraking eventWipersChanged eventAirBagDeployment PHCount").split()
TAIL = ("radiusOfCurve Confidence LowBeamStatus HighBeamStatus LeftTurnSignal RightTurnSignal HazardSignal "
        "AutoLghtCntrlOn DtimeRunLghtsOn FogLghtsOn ParkingLights CertPoolGenCtr NumValCertsRemain CertChgCtr "
        "CertType MsgGenTime_us MsgGenTimeConf SecSignStatus SecVerStatus CertDigest TimeConfidence "
        "PositionConfidence ElevationConfidence SpeedConfidence HeadingConfidence SteerConfidence BrakeBoost "
        "AuxiliaryBrakes VehicleClass FuelType eventStopLineViolation eventHazardousMaterials eventLightsChanged "
        "eventFlatTire eventDisabledVehicle EmergencyExtResponseType EmergencyExtSirenUse EmergencyExtLightsUse "
        "AntAdjX_m AntAdjY_m AntAdjZ_m").split()
NAMES = HEAD + [f"{k}_{n}" for n in range(1, 24)
                for k in ("latOffset", "longOffset", "elevationOffset", "timeOffset", "heading")] + TAIL


def main():
    rows = list(csv.reader(open(sys.argv[1], newline="")))
    want_tx = int(sys.argv[2]) if len(sys.argv) > 2 else 0
    assert len(NAMES) == 194
    assert rows and rows[0] == NAMES, [(a, b) for a, b in zip(rows[0], NAMES) if a != b][:3]
    tx = 0
    for r in rows[1:]:
        assert len(r) == 194, len(r)
        rec = dict(zip(NAMES, r))
        assert rec["LogRecType"] in ("TX", "RX"), rec["LogRecType"]
        tx += rec["LogRecType"] == "TX"
        for name in NAMES:
            if name not in ("TimeStamp", "LogRecType", "CertDigest"):
                float(rec[name])
        int(rec["CertDigest"], 16)
    assert tx >= want_tx, (tx, want_tx)


if __name__ == "__main__":
    main()
