/*
 * Position and vehicle data client (PVDP): subscriptions to the host vehicle's position records
 * (GNSS fix, motion, accuracy) and vehicle records (CAN data), as the PVDP server publishes them.
 *
 * Transport: the server listens on the Unix seqpacket socket "<run_dir>/qv2x_pvdp.sock"; a
 * client connects, sends one subscription request (struct pvdp_subscribe) and then receives one
 * whole record per packet. Both sides refuse a peer running under another user id.
 *
 * Records are little-endian with IEEE 754 doubles; the offsets below are fixed for every
 * publisher and subscriber.
 */
#ifndef V2X_PLATFORM_PVDP_QV2X_PVDP_H
#define V2X_PLATFORM_PVDP_QV2X_PVDP_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PVDP_SOCKET_NAME "qv2x_pvdp.sock"

#define PVDP_KIND_VEHICLE 0
#define PVDP_KIND_POSITION 1

#define PVDP_POS_RECORD_SIZE 1408
#define PVDP_VEH_RECORD_SIZE 792
#define PVDP_PH_MAX_POINTS 23

/* Unavailable markers of the records. */
#define PVDP_LAT_INVALID 90.0000001
#define PVDP_LON_INVALID 180.0000001
#define PVDP_ALT_INVALID 8000.01
#define PVDP_SPEED_INVALID 163.82
#define PVDP_STEERING_UNAVAILABLE 190.5
#define PVDP_BRAKE_WHEELS_UNAVAILABLE (1u << 31)
#define PVDP_TRANSMISSION_UNAVAILABLE 7

/* One history point: time (ms), latitude, longitude (degrees), elevation (m), heading
 * (degrees), speed (m/s). */
struct pvdp_ph_point {
    uint64_t time_ms;
    double latitude;
    double longitude;
    double elevation;
    double heading;
    double speed;
};

struct pvdp_pos_data {
    uint8_t rsv0[4];
    uint8_t gnss_status;        /* 4: bit n = GNSSstatus bit n */
    uint8_t rsv5[11];
    double utc_time;            /* 16: seconds */
    int32_t fix_mode;           /* 24: 2 = 2-D, 3 = 3-D, else no usable fix */
    uint8_t rsv28[4];
    double latitude;            /* 32: degrees */
    double longitude;           /* 40 */
    double altitude;            /* 48: metres */
    double speed;               /* 56: m/s */
    double heading;             /* 64: degrees */
    uint8_t rsv72[8];
    double accel_lat;           /* 80: m/s2 */
    double accel_long;          /* 88: m/s2, negative when braking */
    double accel_vert;          /* 96 */
    double yaw_rate;            /* 104: degrees/s */
    uint8_t rsv112[32];
    double heading_accuracy;    /* 144: degrees */
    double speed_accuracy;      /* 152: m/s */
    double vertical_accuracy;   /* 160: metres */
    uint8_t rsv168[24];
    double semi_major;          /* 192: metres */
    double semi_minor;          /* 200 */
    double orientation;         /* 208: degrees */
    uint8_t rsv216[32];
    double leap_second_time;    /* 248: UTC seconds of the next leap second */
    /* written by the facility */
    double pp_radius;           /* 256: metres */
    double pp_confidence;       /* 264: percent */
    uint8_t pp_interval[8];     /* 272 */
    int32_t ph_method;          /* 280 */
    uint8_t rsv284[4];
    uint8_t ph_info[8];         /* 288 */
    int32_t ph_count;           /* 296 */
    uint8_t rsv300[4];
    struct pvdp_ph_point ph_points[PVDP_PH_MAX_POINTS]; /* 304 */
};

struct pvdp_veh_data {
    uint16_t event_flags;       /* 0: bit (15 - n) = VehicleEventFlags bit n */
    uint8_t rsv2[2];
    int32_t transmission;       /* 4: TransmissionState */
    uint8_t rsv8[16];
    double steering_angle;      /* 24: degrees, 190.5 = unavailable */
    uint8_t rsv32[32];
    uint32_t brake_bits;        /* 64: see the brake-bit layout of the facility */
    uint16_t exterior_lights;   /* 68: bit (8 - n) = ExteriorLights bit n */
    uint8_t rsv70[130];
    double height;              /* 200: metres */
    double width;               /* 208 */
    double length;              /* 216 */
    uint8_t rsv224[PVDP_VEH_RECORD_SIZE - 224];
};

/* Client handle: kind and socket (the second word). */
typedef struct qv2x_pvdp_handle {
    uint32_t kind;
    int32_t sock;
} qv2x_pvdp_handle;

/* Subscription request sent by the client after connecting. */
struct pvdp_subscribe {
    uint32_t magic; /* PVDP_SUBSCRIBE_MAGIC */
    uint32_t kind;
};
#define PVDP_SUBSCRIBE_MAGIC 0x50564450u /* "PVDP" */

/* Connects to the server in run_dir and subscribes to kind. 0, or -1 with errno set; on success
 * h->sock is the socket to watch for records. */
int qv2x_pvdp_sub_init(qv2x_pvdp_handle *h, const char *run_dir, int kind);

/* Receives one record into buf. *len: room in buf (in), record size (out). 0 when one whole
 * record of the subscribed kind was received; -1 on a socket error or a closed server (errno
 * set, ECONNRESET for a closed server), PVDP_RECV_MALFORMED for a packet of the wrong size (buf
 * untouched, the connection still usable). */
#define PVDP_RECV_MALFORMED (-2)
int qv2x_pvdp_sub_receive(qv2x_pvdp_handle *h, void *buf, uint32_t *len, int flags);

/* Marks the fields of a fresh vehicle record that the server has not sent yet as unavailable. */
void qv2x_pvdp_init_veh_nav(void *veh_record);

void qv2x_pvdp_sub_deinit(qv2x_pvdp_handle *h);

/* Socket path for run_dir; -1 when it does not fit a Unix socket address. */
int qv2x_pvdp_socket_path(const char *run_dir, char *path, size_t size);

#ifdef __cplusplus
}
#endif

#endif
