/* PVDP client: one seqpacket connection per subscription, one record per packet. */
#define _GNU_SOURCE /* MSG_TRUNC length, SOCK_CLOEXEC */
#include "qv2x_pvdp.h"

#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "pvdp_peer.h"

/* The layouts are an interface: every offset is fixed. */
_Static_assert(sizeof(struct pvdp_ph_point) == 48, "history point");
/* The history points end the record exactly: 304 + 23 * 48 = 1408. A change to the point layout or
   count therefore changes the packet size. */
_Static_assert(sizeof(struct pvdp_pos_data) == PVDP_POS_RECORD_SIZE, "position record");
_Static_assert(offsetof(struct pvdp_pos_data, gnss_status) == 4, "gnss_status");
_Static_assert(offsetof(struct pvdp_pos_data, utc_time) == 16, "utc_time");
_Static_assert(offsetof(struct pvdp_pos_data, fix_mode) == 24, "fix_mode");
_Static_assert(offsetof(struct pvdp_pos_data, latitude) == 32, "latitude");
_Static_assert(offsetof(struct pvdp_pos_data, longitude) == 40, "longitude");
_Static_assert(offsetof(struct pvdp_pos_data, altitude) == 48, "altitude");
_Static_assert(offsetof(struct pvdp_pos_data, speed) == 56, "speed");
_Static_assert(offsetof(struct pvdp_pos_data, heading) == 64, "heading");
_Static_assert(offsetof(struct pvdp_pos_data, accel_lat) == 80, "accel_lat");
_Static_assert(offsetof(struct pvdp_pos_data, accel_long) == 88, "accel_long");
_Static_assert(offsetof(struct pvdp_pos_data, accel_vert) == 96, "accel_vert");
_Static_assert(offsetof(struct pvdp_pos_data, yaw_rate) == 104, "yaw_rate");
_Static_assert(offsetof(struct pvdp_pos_data, heading_accuracy) == 144, "heading_accuracy");
_Static_assert(offsetof(struct pvdp_pos_data, speed_accuracy) == 152, "speed_accuracy");
_Static_assert(offsetof(struct pvdp_pos_data, vertical_accuracy) == 160, "vertical_accuracy");
_Static_assert(offsetof(struct pvdp_pos_data, semi_major) == 192, "semi_major");
_Static_assert(offsetof(struct pvdp_pos_data, semi_minor) == 200, "semi_minor");
_Static_assert(offsetof(struct pvdp_pos_data, orientation) == 208, "orientation");
_Static_assert(offsetof(struct pvdp_pos_data, leap_second_time) == 248, "leap_second_time");
_Static_assert(offsetof(struct pvdp_pos_data, pp_radius) == 256, "pp_radius");
_Static_assert(offsetof(struct pvdp_pos_data, pp_confidence) == 264, "pp_confidence");
_Static_assert(offsetof(struct pvdp_pos_data, pp_interval) == 272, "pp_interval");
_Static_assert(offsetof(struct pvdp_pos_data, ph_method) == 280, "ph_method");
_Static_assert(offsetof(struct pvdp_pos_data, ph_info) == 288, "ph_info");
_Static_assert(offsetof(struct pvdp_pos_data, ph_count) == 296, "ph_count");
_Static_assert(offsetof(struct pvdp_pos_data, ph_points) == 304, "ph_points");
/* The reserved tail fills the record up to its size: 224 + 568 = 792. */
_Static_assert(sizeof(struct pvdp_veh_data) == PVDP_VEH_RECORD_SIZE, "vehicle record");
_Static_assert(offsetof(struct pvdp_veh_data, transmission) == 4, "transmission");
_Static_assert(offsetof(struct pvdp_veh_data, steering_angle) == 24, "steering_angle");
_Static_assert(offsetof(struct pvdp_veh_data, brake_bits) == 64, "brake_bits");
_Static_assert(offsetof(struct pvdp_veh_data, exterior_lights) == 68, "exterior_lights");
_Static_assert(offsetof(struct pvdp_veh_data, height) == 200, "height");
_Static_assert(offsetof(struct pvdp_veh_data, width) == 208, "width");
_Static_assert(offsetof(struct pvdp_veh_data, length) == 216, "length");

/* snprintf returns the length without the terminator, so n equal to size already means a cut path.
   The sun_path limit applies even when the caller's buffer is larger. */
int qv2x_pvdp_socket_path(const char *run_dir, char *path, size_t size)
{
    if (!run_dir || !path)
        return -1;
    int n = snprintf(path, size, "%s/%s", run_dir, PVDP_SOCKET_NAME);
    if (n < 0 || (size_t)n >= size || (size_t)n >= sizeof(((struct sockaddr_un *)0)->sun_path))
        return -1;
    return 0;
}

/* Whatever is not position counts as vehicle; qv2x_pvdp_sub_init lets only these two kinds into a
   handle. */
static size_t record_size(uint32_t kind)
{
    return kind == PVDP_KIND_POSITION ? PVDP_POS_RECORD_SIZE : PVDP_VEH_RECORD_SIZE;
}

/* Once the arguments pass, sock stays -1 until every step has succeeded, so a failed handle can go
   to qv2x_pvdp_sub_deinit. An open socket in h would be overwritten without being closed, so
   deinit a handle before reusing it. */
int qv2x_pvdp_sub_init(qv2x_pvdp_handle *h, const char *run_dir, int kind)
{
    if (!h || (kind != PVDP_KIND_POSITION && kind != PVDP_KIND_VEHICLE)) {
        errno = EINVAL;
        return -1;
    }
    h->kind = (uint32_t)kind;
    h->sock = -1;
    struct sockaddr_un sa = {.sun_family = AF_UNIX};
    if (qv2x_pvdp_socket_path(run_dir, sa.sun_path, sizeof(sa.sun_path)) != 0) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    struct pvdp_subscribe req = {PVDP_SUBSCRIBE_MAGIC, (uint32_t)kind};
    /* The order matters: the server's user id is checked before the request goes out, so a server
       of another user gets no subscription from us. */
    if (connect(s, (struct sockaddr *)&sa, sizeof(sa)) != 0 || pvdp_peer_is_own_user(s) != 0 ||
        send(s, &req, sizeof(req), MSG_NOSIGNAL) != (ssize_t)sizeof(req)) {
        /* close may change errno, and the caller needs the reason of the failed step. */
        int e = errno;
        close(s);
        errno = e;
        return -1;
    }
    h->sock = s;
    return 0;
}

/* The socket is a blocking one and flags is ignored, so this waits until a packet or a close
   arrives; poll h->sock first to avoid that. */
int qv2x_pvdp_sub_receive(qv2x_pvdp_handle *h, void *buf, uint32_t *len, int flags)
{
    (void)flags;
    if (!h || h->sock < 0 || !buf || !len) {
        errno = EINVAL;
        return -1;
    }
    size_t want = record_size(h->kind);
    /* Refused before recv, so the packet stays queued and a call with enough room can still get
       it. EMSGSIZE tells this case from the EBADMSG of a wrong packet, as both return the same
       code. */
    if (*len < want) {
        errno = EMSGSIZE;
        return PVDP_RECV_MALFORMED;
    }
    /* A packet of any other size is consumed and refused; the caller's record stays whole. */
    unsigned char pkt[PVDP_POS_RECORD_SIZE];
    ssize_t n;
    do {
        /* With MSG_TRUNC recv returns the packet's real length even when pkt is smaller: 4000
           bytes give 4000, not 1408. Without it an oversized packet would pass for a whole
           position record. */
        n = recv(h->sock, pkt, sizeof(pkt), MSG_TRUNC);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return -1;
    if (n == 0) {
        errno = ECONNRESET;
        return -1;
    }
    /* The size is the only check on the content: a 792-byte packet on a position subscription is
       refused here. */
    if ((size_t)n != want) {
        errno = EBADMSG;
        return PVDP_RECV_MALFORMED;
    }
    memcpy(buf, pkt, want);
    *len = (uint32_t)want;
    return 0;
}

/* Writes three fields and leaves the others alone, so the caller has to zero the record first.
   brake_bits is replaced as a whole, not merged. */
void qv2x_pvdp_init_veh_nav(void *veh_record)
{
    struct pvdp_veh_data *v = veh_record;
    if (!v)
        return;
    v->steering_angle = PVDP_STEERING_UNAVAILABLE;
    v->brake_bits = PVDP_BRAKE_WHEELS_UNAVAILABLE;
    v->transmission = PVDP_TRANSMISSION_UNAVAILABLE;
}

/* Setting sock to -1 makes a second call do nothing. A handle that was never initialised must
   start with sock at -1, since 0 is a valid descriptor and would be closed. */
void qv2x_pvdp_sub_deinit(qv2x_pvdp_handle *h)
{
    if (!h || h->sock < 0)
        return;
    close(h->sock);
    h->sock = -1;
}
