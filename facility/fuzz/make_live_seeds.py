#!/usr/bin/env python3
"""Seeds of live_fill_fuzzer: a position record (1408 bytes) followed by a vehicle record
(792 bytes), little-endian, at the offsets of the PVDP record layouts. Writes live_corpus/."""
import os
import struct

POS, VEH = 1408, 792
POS_FIELDS = {'gnss_status': (4, '<B'), 'utc_time': (16, '<d'), 'fix_mode': (24, '<i'), 'latitude': (32, '<d'),
              'longitude': (40, '<d'), 'altitude': (48, '<d'), 'speed': (56, '<d'), 'heading': (64, '<d'),
              'accel_lat': (80, '<d'), 'accel_long': (88, '<d'), 'accel_vert': (96, '<d'), 'yaw_rate': (104, '<d'),
              'heading_accuracy': (144, '<d'), 'speed_accuracy': (152, '<d'), 'vertical_accuracy': (160, '<d'),
              'semi_major': (192, '<d'), 'semi_minor': (200, '<d'), 'orientation': (208, '<d'),
              'leap_second_time': (248, '<d')}
VEH_FIELDS = {'event_flags': (0, '<H'), 'transmission': (4, '<i'), 'steering_angle': (24, '<d'),
              'brake_bits': (64, '<I'), 'exterior_lights': (68, '<H'), 'height': (200, '<d'), 'width': (208, '<d'),
              'length': (216, '<d')}


def record(size, layout, values):
    out = bytearray(size)
    for name, value in values.items():
        at, fmt = layout[name]
        struct.pack_into(fmt, out, at, value)
    return bytes(out)


CITY = dict(gnss_status=0x12, utc_time=1700000123.25, fix_mode=3, latitude=39.9042, longitude=116.4074,
            altitude=44.5, speed=13.9, heading=87.5, accel_lat=0.3, accel_long=-0.8, accel_vert=0.1, yaw_rate=2.5,
            heading_accuracy=0.8, speed_accuracy=0.2, vertical_accuracy=1.5, semi_major=1.2, semi_minor=0.7,
            orientation=30.0)
SEEDS = {
    'city': (CITY, dict(transmission=2, steering_angle=-4.5, brake_bits=0, exterior_lights=0x100,
                        height=1.5, width=1.8, length=4.6)),
    'hard_braking_events': (dict(CITY, accel_long=-6.5, speed=20.0, yaw_rate=-8.0),
                            dict(event_flags=(1 << 15) | (1 << 8) | (1 << 13), transmission=2, steering_angle=12.0,
                                 brake_bits=(3 << 15) | (2 << 23) | (1 << 28) | (1 << 30), exterior_lights=0x1F0,
                                 height=2.5, width=2.4, length=12.0)),
    'standing_2d_fix': (dict(CITY, fix_mode=2, speed=0.0, heading=359.9, accel_long=0.0, yaw_rate=0.0),
                        dict(transmission=0, steering_angle=190.5, height=1.4, width=1.7, length=4.2)),
    'unavailable_markers': (dict(CITY, altitude=8000.01, speed=163.82, heading=360.0, heading_accuracy=0.0,
                                 semi_major=12.75, semi_minor=12.75, orientation=360.0, leap_second_time=1700000200.0),
                            dict(transmission=7, steering_angle=190.5, brake_bits=1 << 31, height=0.0, width=0.0,
                                 length=0.0)),
    'extremes': (dict(CITY, latitude=-89.9999999, longitude=-179.9999999, altitude=-409.5, speed=163.8,
                      accel_lat=20.0, accel_long=-20.0, accel_vert=-127.0, yaw_rate=327.67),
                 dict(event_flags=0xFFFF, transmission=6, steering_angle=189.0, brake_bits=0xFFFFFFFF,
                      exterior_lights=0xFFFF, height=6.35, width=10.23, length=40.95)),
}

here = os.path.dirname(os.path.abspath(__file__))
os.makedirs(os.path.join(here, 'live_corpus'), exist_ok=True)
for name, (pos, veh) in SEEDS.items():
    with open(os.path.join(here, 'live_corpus', name), 'wb') as fh:
        fh.write(record(POS, POS_FIELDS, pos) + record(VEH, VEH_FIELDS, veh))
