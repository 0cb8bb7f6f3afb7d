/* Simulated C-V2X service: system start-up, sockets, the local medium and the channel-busy-ratio model.
 *
 * Medium: each enabled station binds "node-<pid>-<l2id>.sock" in the medium directory; a send
 * goes as one datagram to every other node socket there. A medium thread per station reads its
 * node socket, accounts the channel busy ratio and queues frames on the receive sockets.
 */
#include "sdk_internal.h"

#include "checked_file.h"
#include "qv2x_util.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

/* ---- frame envelope (little-endian) ---- */
#define ENV_MAGIC 0x31465253u /* "SRF1" */
#define ENV_VERSION 1
/* Fixed header size; the payload starts here. The last header field, the payload length, fills
   bytes 44 to 47. */
#define ENV_HEADER 48
#define ENV_TYPE_SPS 1
#define ENV_TYPE_ADHOC 2
/* This limit and the next apply on both sides: cv2x_socket_policy_set refuses larger values, and
   envelope_decode drops frames that carry them. */
#define ENV_MAX_INTERVAL_MS 10000u
#define ENV_MAX_RESV_SIZE 65535u

/* Carries frames between station processes on one machine and estimates how busy the channel is. A
   send fills a sim_frame and encodes it as one datagram; in the receiving station the medium
   thread decodes it, accounts it and copies it into the rings that cv2x_receive empties. One
   mutex, cv_lock, guards the service state and the socket list, and cv_cond signals new frames,
   closing and departing receivers. The calls build on each other: ref_cv2x_sys_init,
   cv2x_service_get, cv2x_configuration_set, cv2x_service_enable, then the sockets. */
struct sim_frame {
    uint8_t type, family, adhoc_byte;
    uint32_t src, dst, counter;
    int16_t power_q8;
    uint32_t resv_id, resv_interval, resv_size;
    uint64_t tx_tsf;
    uint32_t length;
    uint8_t data[CV2X_MAX_FRAME];
};

/* Least significant byte first, whatever the host's byte order: ENV_MAGIC comes out as 53 52 46
   31. */
static void put32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

static uint32_t get32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* Needs room for ENV_HEADER plus f->length bytes in out, and f->length must not exceed
   CV2X_MAX_FRAME. The Frame struct in radio_sdk_testing.hpp writes the same offsets by hand, so a
   change of layout has to be made there and in envelope_decode too. */
static size_t envelope_encode(const struct sim_frame *f, uint8_t *out)
{
    /* Clears the bytes that no field covers, such as 22 and 23, so no stale heap contents leave
       the process. */
    memset(out, 0, ENV_HEADER);
    put32(out, ENV_MAGIC);
    out[4] = ENV_VERSION;
    out[5] = f->type;
    out[6] = f->family;
    out[7] = f->adhoc_byte;
    put32(out + 8, f->src);
    put32(out + 12, f->dst);
    put32(out + 16, f->counter);
    /* The power goes out as its 16-bit two's complement pattern: -8 is 0xfff8, sent as f8 then ff.
       The decoder casts it back the same way. */
    out[20] = (uint8_t)((uint16_t)f->power_q8 & 0xff);
    out[21] = (uint8_t)((uint16_t)f->power_q8 >> 8);
    put32(out + 24, f->resv_id);
    put32(out + 28, f->resv_interval);
    put32(out + 32, f->resv_size);
    put32(out + 36, (uint32_t)f->tx_tsf);
    put32(out + 40, (uint32_t)(f->tx_tsf >> 32));
    put32(out + 44, f->length);
    memcpy(out + ENV_HEADER, f->data, f->length);
    return ENV_HEADER + f->length;
}

/* Frames come from other processes: every field is checked before use. */
static int envelope_decode(const uint8_t *in, size_t n, struct sim_frame *f)
{
    /* The size test must come first: the header reads below and the subtraction n - ENV_HEADER
       rely on it. */
    if (n < ENV_HEADER || get32(in) != ENV_MAGIC || in[4] != ENV_VERSION)
        return -1;
    if (in[5] != ENV_TYPE_SPS && in[5] != ENV_TYPE_ADHOC)
        return -1;
    uint32_t len = get32(in + 44);
    /* The stated length must match the datagram exactly, so both truncated and padded frames are
       refused, and the copy below fits f->data. */
    if (len > CV2X_MAX_FRAME || len != n - ENV_HEADER)
        return -1;
    f->type = in[5];
    f->family = in[6];
    f->adhoc_byte = in[7];
    f->src = get32(in + 8) & 0xffffffu;
    f->dst = get32(in + 12) & 0xffffffu;
    f->counter = get32(in + 16);
    f->power_q8 = (int16_t)(uint16_t)(in[20] | in[21] << 8);
    f->resv_id = get32(in + 24);
    f->resv_interval = get32(in + 28);
    f->resv_size = get32(in + 32);
    /* By now f is partly filled, so the caller must not use it after a -1. The bounds keep the
       later reservation arithmetic within small numbers. */
    if (f->resv_interval > ENV_MAX_INTERVAL_MS || f->resv_size > ENV_MAX_RESV_SIZE)
        return -1;
    f->tx_tsf = (uint64_t)get32(in + 36) | (uint64_t)get32(in + 40) << 32;
    f->length = len;
    memcpy(f->data, in + ENV_HEADER, len);
    return 0;
}

/* ---- state ---- */

#define RX_RING 64
#define CBR_RESV_MAX 64

struct cv2x_service {
    int unused;
};

/* Guarded by cv_lock while it is on the cv_sockets list. The ring owns its frames: each is a
   separate allocation, freed by the receiver that takes it, by the overflow path or by
   cv2x_socket_delete. */
struct cv2x_socket {
    struct cv2x_socket *next;
    cv2x_socket_type_t type;
    uint32_t family;
    cv2x_socket_policy_t policy;
    uint32_t resv_id;
    /* Set by cv2x_socket_delete or by disabling the service, and not cleared again: after a new
       enable the caller needs a new socket. */
    int closed;
    int users; /* receivers inside cv2x_receive */
    struct sim_frame *ring[RX_RING];
    cv2x_rx_metadata_t ring_meta[RX_RING];
    size_t head, count;
    unsigned long drops;
};

/* Load of one millisecond. The slots are reused every 100 ms, and ms tells which millisecond the
   busy figure belongs to. */
struct cbr_slot {
    int64_t ms;
    unsigned busy;
};

/* A periodic reservation heard from another station, identified by src and id together. It counts
   as load in each of its periods, not only when a frame arrives. */
struct cbr_resv {
    uint32_t src, id;
    uint32_t interval;
    unsigned subchannels;
    int64_t phase_ms; /* a subframe of the reservation */
    int64_t last_ms;
};

/* The one service handle. Calls compare the caller's pointer with its address; its contents do not
   matter. */
static struct cv2x_service cv_instance;
static pthread_mutex_t cv_lock = PTHREAD_MUTEX_INITIALIZER;
/* Shared by all sockets and always broadcast, so waiters must recheck their own condition. It uses
   the default realtime clock, which cv2x_receive has to match in its deadline. */
static pthread_cond_t cv_cond = PTHREAD_COND_INITIALIZER;
static int cv_sys_up, cv_passthrough, cv_configured, cv_enabled;
static cv2x_configuration_t cv_config;
static uint32_t cv_ue_id;     /* 0 until drawn */
static uint32_t cv_src_l2id;  /* service-wide source id */
/* Also the register of valid handles: calls look a caller's pointer up here before they read
   through it under the lock. */
static struct cv2x_socket *cv_sockets;
static int cv_node_fd = -1, cv_wake_fd = -1;
static char cv_dir[108];
static char cv_node_path[108];
static dev_t cv_node_dev; /* its socket file, removed only while the name still holds it */
static ino_t cv_node_ino;
static pthread_t cv_medium_thread;
static struct cbr_slot cv_slots[SIMRADIO_CBR_SUBFRAMES];
static struct cbr_resv cv_resv[CBR_RESV_MAX];
static unsigned cv_nresv;

/* Called with cv_lock held. Compares pointers only, so a handle that has already been deleted can
   be looked up without reading its memory. */
static int socket_known(const struct cv2x_socket *s)
{
    for (const struct cv2x_socket *p = cv_sockets; p; p = p->next)
        if (p == s)
            return 1;
    return 0;
}

static uint32_t draw_random32(void)
{
    uint32_t v = 0;
    /* If the kernel gives no random bytes, the process id and the clock are mixed instead, so that
       stations started together still differ. */
    if (getrandom(&v, sizeof v, 0) != (ssize_t)sizeof v)
        v = (uint32_t)getpid() * 2654435761u ^ (uint32_t)sim_mono_us();
    return v;
}

/* Called with cv_lock held. The id is chosen once and then kept for the life of the process,
   through deinit and a new start-up. */
static uint32_t ue_id_locked(void)
{
    if (cv_ue_id == 0) {
        long env = sim_env_long("SIMRADIO_L2ID", -1);
        /* Only the low 24 bits of the setting are kept. A result of 0 or 0xffffff is replaced by a
           random draw, so 0x1000000 does not give a fixed id. */
        uint32_t id = env > 0 ? (uint32_t)env & 0xffffffu : 0;
        while (id == 0 || id == 0xffffffu)
            id = draw_random32() & 0xffffffu;
        cv_ue_id = id;
        cv_src_l2id = id;
    }
    return cv_ue_id;
}

uint32_t ref_cv2x_ue_id_get(void)
{
    pthread_mutex_lock(&cv_lock);
    uint32_t id = ue_id_locked();
    pthread_mutex_unlock(&cv_lock);
    return id;
}

/* ---- channel busy ratio ---- */

static unsigned subchannels_for(uint32_t bytes)
{
    /* Rounds up to whole sub-channels: 48 bytes take 1, 49 take 2 and 300 take 7. An empty frame
       still takes 1, and anything above 480 bytes takes all 10. */
    unsigned n = (unsigned)((bytes + SIMRADIO_CBR_SUBCHANNEL_BYTES - 1) / SIMRADIO_CBR_SUBCHANNEL_BYTES);
    if (n == 0)
        n = 1;
    return n > SIMRADIO_CBR_SUBCHANNELS ? SIMRADIO_CBR_SUBCHANNELS : n;
}

static int64_t mono_ms(void) { return (int64_t)(sim_mono_us() / 1000u); }

/* A reservation lasts three periods after its latest frame, but at least 300 ms: a 50 ms interval
   is kept for 300 ms, a 1000 ms interval for 3000 ms. */
static int resv_active(const struct cbr_resv *r, int64_t now)
{
    int64_t keep = 3 * (int64_t)r->interval;
    if (keep < 300)
        keep = 300;
    return now - r->last_ms <= keep;
}

/* Called with cv_lock held. */
static void cbr_account(const struct sim_frame *f, int64_t now)
{
    /* A frame with a reservation is counted through the reservation alone; adding it to the slots
       as well would count it twice. Requiring an interval above 0 also keeps cbr_percent from
       dividing by zero. */
    if (f->type == ENV_TYPE_SPS && f->resv_interval > 0 && f->resv_size > 0) {
        struct cbr_resv *slot = NULL;
        for (unsigned i = 0; i < cv_nresv; i++) {
            if (cv_resv[i].src == f->src && cv_resv[i].id == f->resv_id) {
                slot = &cv_resv[i];
                break;
            }
        }
        if (!slot) {
            /* An expired entry is reused before the table grows. The search for the same src and
               id had to come first, or one sender could end up holding two entries. */
            for (unsigned i = 0; i < cv_nresv; i++) {
                if (!resv_active(&cv_resv[i], now)) {
                    slot = &cv_resv[i];
                    break;
                }
            }
        }
        if (!slot && cv_nresv < CBR_RESV_MAX)
            slot = &cv_resv[cv_nresv++];
        /* With 64 live reservations the table is full, and a new one is left out of the ratio; its
           frames are still delivered. */
        if (!slot)
            return;
        slot->src = f->src;
        slot->id = f->resv_id;
        slot->interval = f->resv_interval;
        slot->subchannels = subchannels_for(f->resv_size);
        /* Each frame moves the phase to its own arrival, so the estimate follows a sender whose
           timing drifts. */
        slot->phase_ms = now;
        slot->last_ms = now;
        return;
    }
    struct cbr_slot *s = &cv_slots[now % SIMRADIO_CBR_SUBFRAMES];
    /* The slot still holds an earlier round of the ring, so its load is dropped before this
       millisecond is added up. */
    if (s->ms != now) {
        s->ms = now;
        s->busy = 0;
    }
    s->busy += subchannels_for(f->length);
}

/* Called with cv_lock held. Sums the occupied sub-channels over the 100 ms that end with now, and
   turns them into a percentage of the 1000 available. */
static uint8_t cbr_percent(int64_t now)
{
    unsigned busy = 0;
    for (int64_t t = now - SIMRADIO_CBR_SUBFRAMES + 1; t <= now; t++) {
        /* The double modulo keeps the index in range when t is negative, which happens while the
           monotonic clock is below 99 ms. */
        const struct cbr_slot *s = &cv_slots[((t % SIMRADIO_CBR_SUBFRAMES) + SIMRADIO_CBR_SUBFRAMES) %
                                             SIMRADIO_CBR_SUBFRAMES];
        unsigned occ = s->ms == t ? s->busy : 0;
        for (unsigned i = 0; i < cv_nresv; i++) {
            const struct cbr_resv *r = &cv_resv[i];
            if (!resv_active(r, now))
                continue;
            /* t may lie before the phase. The remainder is then negative or 0, and 0 still marks
               the reservation's subframes, so periods before the latest frame count as well. */
            int64_t d = (t - r->phase_ms) % (int64_t)r->interval;
            if (d == 0)
                occ += r->subchannels;
        }
        /* Overlapping senders cannot fill more than the 10 sub-channels of a subframe, which also
           keeps the result at 100 or below. */
        busy += occ > SIMRADIO_CBR_SUBCHANNELS ? SIMRADIO_CBR_SUBCHANNELS : occ;
    }
    const unsigned total = SIMRADIO_CBR_SUBFRAMES * SIMRADIO_CBR_SUBCHANNELS;
    /* Adding half the total rounds to the nearest percent. One 300-byte reservation every 100 ms
       occupies 7 of 1000, and (700 + 500) / 1000 gives 1. */
    return (uint8_t)((busy * 100u + total / 2) / total);
}

sdk_rc_t cv2x_cbr_get(cv2x_service_t *service, int index, uint8_t *cbr, uint8_t *reserved)
{
    (void)index;
    SIM_ENTER_OR_RETURN("cv2x_cbr_get");
    if (service != &cv_instance || !cbr)
        return SDK_RC_INVALID_ARG;
    pthread_mutex_lock(&cv_lock);
    /* The load figures are only kept up while the medium thread runs, so a disabled service has no
       ratio to report. */
    if (!cv_enabled) {
        pthread_mutex_unlock(&cv_lock);
        return SDK_RC_BAD_STATE;
    }
    *cbr = cbr_percent(mono_ms());
    pthread_mutex_unlock(&cv_lock);
    if (reserved)
        *reserved = 0;
    return SDK_RC_OK;
}

/* ---- medium ---- */

static int16_t pathloss_q8(void)
{
    /* Read from the environment once; deliver_locked calls this under cv_lock, which guards the
       cached value. Values outside 0 to 4000 fall back to 760. */
    static int cached = -1;
    if (cached < 0) {
        long v = sim_env_long("SIMRADIO_PATHLOSS_Q8", 760);
        cached = (v < 0 || v > 4000) ? 760 : (int)v;
    }
    return (int16_t)cached;
}

/* Called with cv_lock held: queues a copy of the frame on every receive socket. */
static void deliver_locked(const struct sim_frame *f)
{
    cv2x_rx_metadata_t meta;
    memset(&meta, 0, sizeof meta);
    meta.rx_time_tsf_us = sim_tsf_now_us();
    /* Received level is sent power minus path loss, in 1/8 dB: 160 - 760 = -600, or -75 dBm.
       level_b is 8 steps lower, so 1 dB less. Only the lower end is clamped, because a path loss
       of 0 or more cannot push the result above INT16_MAX. */
    int level = f->power_q8 - pathloss_q8();
    meta.level_a = (int16_t)(level < INT16_MIN ? INT16_MIN : level);
    meta.level_b = (int16_t)(level - 8 < INT16_MIN ? INT16_MIN : level - 8);
    meta.frame_type = (uint32_t)f->type | (uint32_t)f->family << 8;
    meta.src_l2id = f->src;
    meta.dst_l2id = f->dst;
    meta.counter = f->counter;
    for (struct cv2x_socket *s = cv_sockets; s; s = s->next) {
        /* The socket's family is not compared: a receive socket gets frames of every family and
           finds the family in bits 8 to 15 of frame_type. */
        if (s->type != CV2X_SOCKET_TYPE_RX || s->closed)
            continue;
        /* Each socket needs its own copy, since its receiver frees the frame independently of the
           others. */
        struct sim_frame *copy = malloc(sizeof *copy);
        if (!copy) {
            s->drops++;
            continue;
        }
        memcpy(copy, f, sizeof *copy);
        if (s->count == RX_RING) { /* oldest frame lost, as a full radio queue would */
            free(s->ring[s->head]);
            s->head = (s->head + 1) % RX_RING;
            s->count--;
            s->drops++;
        }
        size_t at = (s->head + s->count) % RX_RING;
        s->ring[at] = copy;
        s->ring_meta[at] = meta;
        s->count++;
    }
    pthread_cond_broadcast(&cv_cond);
}

/* The thread's own descriptors: the globals may already be reset when it first runs. */
static int medium_fds[2];

static void *medium_main(void *arg)
{
    const int node = ((const int *)arg)[0], wake = ((const int *)arg)[1];
    /* The extra byte exposes oversized datagrams: recv cuts them to 2097 bytes, a size no valid
       length field can match, so envelope_decode refuses them instead of accepting a shortened
       frame. */
    uint8_t *buf = malloc(ENV_HEADER + CV2X_MAX_FRAME + 1);
    struct sim_frame *f = malloc(sizeof *f);
    /* The thread ends early, but it stays joinable, so medium_close works as usual. */
    if (!buf || !f) {
        SIM_LOG(LOG_CORE_ERROR, "medium thread: out of memory");
        free(buf);
        free(f);
        return NULL;
    }
    for (;;) {
        struct pollfd p[2] = {{.fd = node, .events = POLLIN}, {.fd = wake, .events = POLLIN}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            SIM_LOG(LOG_CORE_ERROR, "medium poll: %s", strerror(errno));
            break;
        }
        /* The wake descriptor is looked at first, so a shutdown wins over frames that are still
           waiting in the socket. */
        if (p[1].revents)
            break;
        /* Empties the socket before polling again; MSG_DONTWAIT makes recv fail once nothing is
           left, which ends the loop. */
        for (;;) {
            ssize_t n = recv(node, buf, ENV_HEADER + CV2X_MAX_FRAME + 1, MSG_DONTWAIT);
            if (n < 0)
                break;
            if (envelope_decode(buf, (size_t)n, f) != 0) {
                SIM_LOG(LOG_CORE_WARNING, "medium: malformed frame of %zd bytes dropped", n);
                continue;
            }
            /* Decoding is done outside the lock; accounting and delivery share one hold of it, so
               the frame reaches the ratio and the rings together. */
            pthread_mutex_lock(&cv_lock);
            cbr_account(f, mono_ms());
            deliver_locked(f);
            pthread_mutex_unlock(&cv_lock);
        }
    }
    free(buf);
    free(f);
    return NULL;
}

/* Removes our node's name while it still holds our socket's file (called with cv_lock held, before
 * the socket is closed). */
static void medium_unplace_locked(void)
{
    if (cv_node_path[0])
        qv2x_unix_socket_unplace_path(cv_node_path, cv_node_dev, cv_node_ino);
    /* An empty path means that no node is placed, which makes a second call harmless. */
    cv_node_path[0] = '\0';
}

/* The medium directory must be ours and closed to others: its descriptor, or -1 with rc set. */
static int medium_dir_resolve(sdk_rc_t *rc)
{
    const char *dir = getenv("SIMRADIO_DIR");
    char def[sizeof cv_dir];
    *rc = SDK_RC_INVALID_ARG;
    if (!dir || !*dir) {
        const char *run = getenv("XDG_RUNTIME_DIR");
        int n = (run && *run) ? snprintf(def, sizeof def, "%s/simradio", run)
                              : snprintf(def, sizeof def, "/tmp/simradio-%u", (unsigned)getuid());
        /* A path that did not fit is refused; using the cut string would put the station in a
           different directory. */
        if (n < 0 || (size_t)n >= sizeof def)
            return -1;
        dir = def;
    }
    /* Leave room for "/node-<pid>-<id>.sock" in a socket address. */
    if (strlen(dir) > 60) {
        SIM_LOG(LOG_CORE_ERROR, "medium directory path too long: %s", dir);
        return -1;
    }
    /* made in a checked parent; one found must be ours and closed to others */
    struct qv2x_refusal why;
    int fd = qv2x_dir_open(dir, QV2X_DIR_MAKE | QV2X_DIR_PRIVATE, &why);
    if (fd < 0) {
        SIM_LOG(LOG_CORE_ERROR, "medium directory %s: %s", dir, why.line);
        *rc = SDK_RC_IO;
        return -1;
    }
    /* Stored only once the directory has been accepted. medium_send lists this path to find the
       other stations. */
    snprintf(cv_dir, sizeof cv_dir, "%s", dir);
    *rc = SDK_RC_OK;
    return fd;
}

/* Called with cv_lock held. */
static sdk_rc_t medium_open(void)
{
    sdk_rc_t rc;
    int dir_fd = medium_dir_resolve(&rc);
    if (dir_fd < 0)
        return rc;
    char name[40];
    /* Needs cv_lock for ue_id_locked. The id is padded to six hex digits, and the "node-" and
       ".sock" ends are what medium_send looks for. */
    snprintf(name, sizeof name, "node-%ld-%06x.sock", (long)getpid(), ue_id_locked());
    int n = snprintf(cv_node_path, sizeof cv_node_path, "%s/%s", cv_dir, name);
    if (n < 0 || (size_t)n >= sizeof cv_node_path) {
        close(dir_fd);
        cv_node_path[0] = '\0';
        return SDK_RC_INVALID_ARG;
    }
    /* Pid and id make the name ours alone; a stale socket of ours under it (a reused pid) is taken
     * over, anything else refused. */
    struct qv2x_refusal why;
    struct stat st;
    int fd = qv2x_unix_socket_place(dir_fd, cv_dir, name, SOCK_DGRAM, 0600, &st, &why);
    close(dir_fd);
    if (fd < 0) {
        SIM_LOG(LOG_CORE_ERROR, "medium socket refused: %s", why.line);
        cv_node_path[0] = '\0';
        return SDK_RC_IO;
    }
    /* Remember which file was created, so that closing removes this socket and not another one
       that has since taken its name. */
    cv_node_dev = st.st_dev;
    cv_node_ino = st.st_ino;
    /* Asks for 1 MiB so that bursts survive until the medium thread reads them. A refusal is
       ignored: the default buffer works, it only overflows sooner. */
    int sz = 1 << 20;
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
    /* Lets medium_close interrupt the thread's poll, which has no timeout. */
    int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        medium_unplace_locked();
        close(fd);
        return SDK_RC_IO;
    }
    cv_node_fd = fd;
    cv_wake_fd = wake;
    medium_fds[0] = fd;
    medium_fds[1] = wake;
    /* The argument has to be the static array, because the new thread may read it after this
       function has returned. */
    if (pthread_create(&cv_medium_thread, NULL, medium_main, medium_fds) != 0) {
        medium_unplace_locked();
        close(fd);
        close(wake);
        cv_node_fd = cv_wake_fd = -1;
        return SDK_RC_ERROR;
    }
    return SDK_RC_OK;
}

/* Called without cv_lock (joins the medium thread, which takes it). */
static void medium_close(int node, int wake, pthread_t thread)
{
    uint64_t one = 1;
    /* The thread does not read the eventfd, so it stays readable, and a wake-up sent before the
       thread reaches poll is not lost. */
    if (write(wake, &one, sizeof one) < 0)
        SIM_LOG(LOG_CORE_ERROR, "medium wake: %s", strerror(errno));
    /* Join before closing: the thread may still be polling or reading these descriptors, and a
       closed number could be given to another file. */
    pthread_join(thread, NULL);
    close(node);
    close(wake);
}

/* Sends the frame to every other station of the medium. */
static sdk_rc_t medium_send(const struct sim_frame *f)
{
    uint8_t *buf = malloc(ENV_HEADER + CV2X_MAX_FRAME);
    if (!buf)
        return SDK_RC_NO_MEMORY;
    size_t n = envelope_encode(f, buf);
    pthread_mutex_lock(&cv_lock);
    int fd = cv_node_fd;
    /* Local copies let the directory walk and the sends run without cv_lock, so the medium thread
       can go on delivering meanwhile. */
    char dir[sizeof cv_dir], self[sizeof cv_node_path];
    memcpy(dir, cv_dir, sizeof dir);
    memcpy(self, cv_node_path, sizeof self);
    pthread_mutex_unlock(&cv_lock);
    DIR *d = opendir(dir);
    if (!d) {
        free(buf);
        return SDK_RC_IO;
    }
    struct dirent *e;
    while ((e = readdir(d)) != NULL) {
        size_t len = strlen(e->d_name);
        /* The shortest name that holds both ends is 10 characters. The length test also keeps the
           pointer len - 5 inside the name. */
        if (strncmp(e->d_name, "node-", 5) != 0 || len < 10 || strcmp(e->d_name + len - 5, ".sock") != 0)
            continue;
        struct sockaddr_un a = {.sun_family = AF_UNIX};
        int w = snprintf(a.sun_path, sizeof a.sun_path, "%s/%s", dir, e->d_name);
        /* Skips this station's own node, so a sender does not hear itself and its own frames do
           not enter its channel busy ratio. */
        if (w < 0 || (size_t)w >= sizeof a.sun_path || strcmp(a.sun_path, self) == 0)
            continue;
        /* a station that ended without closing leaves its node: a stale socket of ours */
        if (sendto(fd, buf, n, MSG_DONTWAIT, (struct sockaddr *)&a, sizeof a) < 0 && errno == ECONNREFUSED)
            qv2x_unix_socket_clear_stale(dirfd(d), dir, e->d_name, SOCK_DGRAM);
        /* Other errors (a full receiver) lose the frame for that station only, as on air. */
    }
    closedir(d);
    free(buf);
    /* Success means that the frame was offered to the medium; it says nothing about how many
       stations got it, which may be none. */
    return SDK_RC_OK;
}

/* ---- system start-up ---- */

sdk_rc_t v2x_sockets_passthrough_set(int enable)
{
    SIM_ENTER_OR_RETURN("v2x_sockets_passthrough_set");
    pthread_mutex_lock(&cv_lock);
    cv_passthrough = enable ? 1 : 0;
    pthread_mutex_unlock(&cv_lock);
    return SDK_RC_OK;
}

sdk_rc_t ref_cv2x_sys_init(const char *ifname, const char *role, cv2x_configuration_t *config,
                           cv2x_config_companion_t *companion)
{
    SIM_ENTER_OR_RETURN("ref_cv2x_sys_init");
    sdk_rc_t rc = SDK_RC_OK;
    pthread_mutex_lock(&cv_lock);
    int up = cv_sys_up;
    pthread_mutex_unlock(&cv_lock);
    /* A second start-up is refused until one of the deinit calls has run, and the caller's records
       are left untouched. */
    if (up)
        return SDK_RC_EXISTS;
    rc = sim_preconf_fill(ifname, role, config, companion);
    /* When the preconfiguration fails, the system stays down and the call can be repeated. */
    if (rc)
        return rc;
    pthread_mutex_lock(&cv_lock);
    cv_sys_up = 1;
    /* Draws the id now, so that the service has its source id before cv2x_service_get can succeed
       and before any frame is sent. */
    ue_id_locked();
    pthread_mutex_unlock(&cv_lock);
    return SDK_RC_OK;
}

/* Shared by both deinit calls, and harmless when nothing is up. The flag is read under the lock,
   but the disable runs outside it because cv2x_service_disable takes cv_lock itself. */
static sdk_rc_t sys_down(void)
{
    pthread_mutex_lock(&cv_lock);
    int enabled = cv_enabled;
    pthread_mutex_unlock(&cv_lock);
    if (enabled)
        cv2x_service_disable(&cv_instance);
    pthread_mutex_lock(&cv_lock);
    cv_sys_up = 0;
    cv_configured = 0;
    pthread_mutex_unlock(&cv_lock);
    return SDK_RC_OK;
}

sdk_rc_t ref_cv2x_sys_deinit(void)
{
    sdk_rc_t rc = sim_enter("ref_cv2x_sys_deinit");
    return rc ? rc : sys_down();
}

sdk_rc_t ref_sys_deinit(void)
{
    sdk_rc_t rc = sim_enter("ref_sys_deinit");
    return rc ? rc : sys_down();
}

/* ---- service ---- */

sdk_rc_t cv2x_service_get(const void *attr, cv2x_service_t **service)
{
    (void)attr;
    SIM_ENTER_OR_RETURN("cv2x_service_get");
    if (!service)
        return SDK_RC_INVALID_ARG;
    pthread_mutex_lock(&cv_lock);
    int up = cv_sys_up;
    pthread_mutex_unlock(&cv_lock);
    if (!up)
        return SDK_RC_BAD_STATE;
    *service = &cv_instance;
    return SDK_RC_OK;
}

sdk_rc_t cv2x_configuration_set(const cv2x_configuration_t *config, const cv2x_config_companion_t *companion)
{
    SIM_ENTER_OR_RETURN("cv2x_configuration_set");
    /* Both records must carry version 1, so a zeroed record is refused. */
    if (!config || !companion || config->v.version != 1 || companion->v.version != 1)
        return SDK_RC_INVALID_ARG;
    pthread_mutex_lock(&cv_lock);
    if (!cv_sys_up) {
        pthread_mutex_unlock(&cv_lock);
        return SDK_RC_BAD_STATE;
    }
    cv_config = *config;
    cv_configured = 1;
    pthread_mutex_unlock(&cv_lock);
    return SDK_RC_OK;
}

sdk_rc_t cv2x_service_enable(cv2x_service_t *service)
{
    SIM_ENTER_OR_RETURN("cv2x_service_enable");
    sdk_rc_t rc = SDK_RC_OK;
    if (service != &cv_instance)
        return SDK_RC_INVALID_ARG;
    pthread_mutex_lock(&cv_lock);
    /* Needs a configuration first, and an enabled service cannot be enabled again without a
       disable in between. */
    if (!cv_configured || cv_enabled) {
        pthread_mutex_unlock(&cv_lock);
        return SDK_RC_BAD_STATE;
    }
    /* Starts the ratio from an empty channel: load and reservations from an earlier run are
       forgotten. */
    memset(cv_slots, 0, sizeof cv_slots);
    for (int i = 0; i < SIMRADIO_CBR_SUBFRAMES; i++)
        cv_slots[i].ms = -1;
    cv_nresv = 0;
    /* The lock is held from here until cv_enabled is set, so the new thread cannot deliver its
       first frame to a half-enabled service. */
    rc = medium_open();
    if (rc == SDK_RC_OK)
        cv_enabled = 1;
    pthread_mutex_unlock(&cv_lock);
    return rc;
}

sdk_rc_t cv2x_service_disable(cv2x_service_t *service)
{
    SIM_ENTER_OR_RETURN("cv2x_service_disable");
    if (service != &cv_instance)
        return SDK_RC_INVALID_ARG;
    pthread_mutex_lock(&cv_lock);
    if (!cv_enabled) {
        pthread_mutex_unlock(&cv_lock);
        return SDK_RC_BAD_STATE;
    }
    /* Cleared before the lock is released, so that of two concurrent calls one gets
       SDK_RC_BAD_STATE and the thread is joined once. */
    cv_enabled = 0;
    int node = cv_node_fd, wake = cv_wake_fd;
    pthread_t thread = cv_medium_thread;
    cv_node_fd = cv_wake_fd = -1;
    medium_unplace_locked();
    /* Closes the sockets without freeing them; their owners must still call cv2x_socket_delete.
       The broadcast gets blocked receivers to return SDK_RC_CLOSED. */
    for (struct cv2x_socket *s = cv_sockets; s; s = s->next)
        s->closed = 1;
    pthread_cond_broadcast(&cv_cond);
    pthread_mutex_unlock(&cv_lock);
    /* Must come after the unlock: the medium thread may be waiting for cv_lock, and joining it
       with the lock held would deadlock. */
    medium_close(node, wake, thread);
    return SDK_RC_OK;
}

/* Disables a running service and forgets its configuration. The system stays up, so
   cv2x_configuration_set followed by cv2x_service_enable starts it again. */
sdk_rc_t cv2x_service_deinit(cv2x_service_t *service)
{
    SIM_ENTER_OR_RETURN("cv2x_service_deinit");
    if (service != &cv_instance)
        return SDK_RC_INVALID_ARG;
    pthread_mutex_lock(&cv_lock);
    int enabled = cv_enabled;
    pthread_mutex_unlock(&cv_lock);
    if (enabled)
        cv2x_service_disable(service);
    pthread_mutex_lock(&cv_lock);
    cv_configured = 0;
    pthread_mutex_unlock(&cv_lock);
    return SDK_RC_OK;
}

sdk_rc_t cv2x_src_l2id_set(cv2x_service_t *service, uint32_t l2id)
{
    SIM_ENTER_OR_RETURN("cv2x_src_l2id_set");
    if (service != &cv_instance || l2id == 0 || l2id > 0xffffffu)
        return SDK_RC_INVALID_ARG;
    pthread_mutex_lock(&cv_lock);
    /* Applies to later sends that leave the source id to the service. The node name and
       ref_cv2x_ue_id_get keep the original id. */
    cv_src_l2id = l2id;
    pthread_mutex_unlock(&cv_lock);
    return SDK_RC_OK;
}

/* ---- sockets ---- */

sdk_rc_t cv2x_socket_create(cv2x_service_t *service, cv2x_socket_type_t type, const cv2x_socket_config_t *config,
                            cv2x_socket_t **sock)
{
    SIM_ENTER_OR_RETURN("cv2x_socket_create");
    if (service != &cv_instance || !config || !sock ||
        (type != CV2X_SOCKET_TYPE_SPS && type != CV2X_SOCKET_TYPE_EVENT && type != CV2X_SOCKET_TYPE_RX))
        return SDK_RC_INVALID_ARG;
    /* The family travels in one envelope byte, hence the limit of 255. */
    if (config->mode != 2 || config->family_id > 255)
        return SDK_RC_INVALID_ARG;
    struct cv2x_socket *s = calloc(1, sizeof *s);
    if (!s)
        return SDK_RC_NO_MEMORY;
    s->type = type;
    s->family = config->family_id;
    /* Sockets of one station share a source id; the random id lets receivers tell their
       reservations apart. */
    s->resv_id = draw_random32();
    pthread_mutex_lock(&cv_lock);
    /* Checked under the same lock that links the socket in, so a concurrent disable either closes
       the new socket or makes this call fail. */
    if (!cv_enabled) {
        pthread_mutex_unlock(&cv_lock);
        free(s);
        return SDK_RC_BAD_STATE;
    }
    s->next = cv_sockets;
    cv_sockets = s;
    pthread_mutex_unlock(&cv_lock);
    *sock = s;
    return SDK_RC_OK;
}

sdk_rc_t cv2x_socket_policy_set(cv2x_socket_t *sock, const cv2x_socket_policy_t *policy)
{
    SIM_ENTER_OR_RETURN("cv2x_socket_policy_set");
    if (!sock || !policy || policy->interval_ms > ENV_MAX_INTERVAL_MS || policy->size_bytes > ENV_MAX_RESV_SIZE)
        return SDK_RC_INVALID_ARG;
    pthread_mutex_lock(&cv_lock);
    if (!socket_known(sock) || sock->type != CV2X_SOCKET_TYPE_SPS) {
        pthread_mutex_unlock(&cv_lock);
        return SDK_RC_INVALID_ARG;
    }
    /* Takes effect with the next send. An interval or size of 0 means no reservation, and
       receivers then account each frame by its length. */
    sock->policy = *policy;
    pthread_mutex_unlock(&cv_lock);
    return SDK_RC_OK;
}

sdk_rc_t cv2x_socket_delete(cv2x_socket_t *sock)
{
    SIM_ENTER_OR_RETURN("cv2x_socket_delete");
    if (!sock)
        return SDK_RC_INVALID_ARG;
    pthread_mutex_lock(&cv_lock);
    if (!socket_known(sock)) {
        pthread_mutex_unlock(&cv_lock);
        return SDK_RC_NOT_FOUND;
    }
    sock->closed = 1;
    pthread_cond_broadcast(&cv_cond);
    /* Receivers inside cv2x_receive still use the socket after waking, so it can be unlinked and
       freed only when the last one has left. The wait releases cv_lock so that they can finish. */
    while (sock->users > 0)
        pthread_cond_wait(&cv_cond, &cv_lock);
    for (struct cv2x_socket **pp = &cv_sockets; *pp; pp = &(*pp)->next) {
        if (*pp == sock) {
            *pp = sock->next;
            break;
        }
    }
    pthread_mutex_unlock(&cv_lock);
    /* Once unlinked, the socket is out of the medium thread's reach, so unread frames can be freed
       without the lock. */
    for (size_t i = 0; i < sock->count; i++)
        free(sock->ring[(sock->head + i) % RX_RING]);
    free(sock);
    return SDK_RC_OK;
}

/* All four bytes count: ff ff ff ff asks for the service's own id, whereas ff ff ff 00 is sent as
   the literal id 0xffffff. */
static int l2id_all_set(const uint8_t b[4]) { return b[0] == 0xff && b[1] == 0xff && b[2] == 0xff && b[3] == 0xff; }

/* Most significant byte first, with the fourth byte ignored: 01 00 01 00 gives 0x010001. */
static uint32_t l2id_from_bytes(const uint8_t b[4]) { return (uint32_t)b[0] << 16 | (uint32_t)b[1] << 8 | b[2]; }

bool cv2x_tx_is_ready(void)
{
    /* Calls sim_enter directly because the function answers a bool and has no result code to pass
       on. */
    if (sim_enter("cv2x_tx_is_ready"))
        return false;
    pthread_mutex_lock(&cv_lock);
    bool ready = cv_enabled != 0;
    pthread_mutex_unlock(&cv_lock);
    return ready;
}

/* One send of either kind: checks the socket, builds the frame from the send parameters and
 * puts it on the medium. */
static sdk_rc_t frame_send(cv2x_socket_t *sock, cv2x_socket_type_t type, const void *data, size_t length,
                           uint8_t adhoc_byte, uint32_t counter, const uint8_t src[4], const uint8_t dst[4],
                           int16_t power_q8)
{
    if (!sock || (!data && length > 0))
        return SDK_RC_INVALID_ARG;
    if (length > CV2X_MAX_FRAME)
        return SDK_RC_TOO_BIG;
    struct sim_frame *f = calloc(1, sizeof *f);
    if (!f)
        return SDK_RC_NO_MEMORY;
    sdk_rc_t rc = SDK_RC_OK;
    pthread_mutex_lock(&cv_lock);
    /* The lookup comes first so that the fields of an unknown pointer are not read. Sockets closed
       by a disable are also refused here. */
    if (!socket_known(sock) || sock->type != type || sock->closed) {
        rc = SDK_RC_INVALID_ARG;
    } else if (!cv_enabled) {
        rc = SDK_RC_NOT_READY;
    } else {
        f->type = type == CV2X_SOCKET_TYPE_SPS ? ENV_TYPE_SPS : ENV_TYPE_ADHOC;
        f->family = (uint8_t)sock->family;
        f->adhoc_byte = adhoc_byte;
        f->src = l2id_all_set(src) ? cv_src_l2id : l2id_from_bytes(src);
        f->dst = l2id_from_bytes(dst);
        f->counter = counter;
        f->power_q8 = power_q8;
        /* Both values are needed for a reservation; otherwise the three fields keep the zeros from
           calloc and receivers count the frame by its length. */
        if (type == CV2X_SOCKET_TYPE_SPS && sock->policy.interval_ms > 0 && sock->policy.size_bytes > 0) {
            f->resv_id = sock->resv_id;
            f->resv_interval = sock->policy.interval_ms;
            f->resv_size = sock->policy.size_bytes;
        }
        f->length = (uint32_t)length;
        if (length)
            memcpy(f->data, data, length);
    }
    pthread_mutex_unlock(&cv_lock);
    /* Sent after the unlock, because medium_send takes cv_lock itself and the mutex is not
       recursive. */
    if (rc == SDK_RC_OK) {
        f->tx_tsf = sim_tsf_now_us();
        rc = medium_send(f);
    }
    free(f);
    return rc;
}

sdk_rc_t cv2x_sps_send(cv2x_socket_t *sock, const void *data, size_t length, const cv2x_sps_params_t *params)
{
    SIM_ENTER_OR_RETURN("cv2x_sps_send");
    if (!params)
        return SDK_RC_INVALID_ARG;
    return frame_send(sock, CV2X_SOCKET_TYPE_SPS, data, length, 0, params->counter, params->src_l2id,
                      params->dst_l2id, params->tx_power[0]);
}

sdk_rc_t cv2x_adhoc_send(cv2x_socket_t *sock, const void *data, size_t length, uint8_t adhoc_byte,
                         const cv2x_adhoc_params_t *params)
{
    SIM_ENTER_OR_RETURN("cv2x_adhoc_send");
    if (!params)
        return SDK_RC_INVALID_ARG;
    return frame_send(sock, CV2X_SOCKET_TYPE_EVENT, data, length, adhoc_byte, params->counter, params->src_l2id,
                      params->dst_l2id, params->tx_power[0]);
}

sdk_rc_t cv2x_receive(cv2x_socket_t *sock, void *buffer, size_t *length, cv2x_rx_metadata_t *meta, int wait)
{
    SIM_ENTER_OR_RETURN("cv2x_receive");
    sdk_rc_t rc = SDK_RC_OK;
    if (!sock || !buffer || !length || !meta || wait < 0)
        return SDK_RC_INVALID_ARG;
    struct timespec deadline;
    /* The wait is in milliseconds, and the deadline uses the realtime clock because cv_cond was
       initialised with the default one. */
    if (wait > 0)
        sim_deadline(CLOCK_REALTIME, (uint64_t)wait * 1000u, &deadline);
    pthread_mutex_lock(&cv_lock);
    if (!socket_known(sock) || sock->type != CV2X_SOCKET_TYPE_RX) {
        pthread_mutex_unlock(&cv_lock);
        return SDK_RC_INVALID_ARG;
    }
    /* Keeps cv2x_socket_delete from freeing the socket while this call sleeps or reads it. */
    sock->users++;
    /* cv_cond is broadcast for every socket, so a wake-up may concern another one; the loop
       rechecks this socket's own state. */
    while (sock->count == 0 && !sock->closed) {
        if (wait == 0) {
            pthread_cond_wait(&cv_cond, &cv_lock);
        } else if (pthread_cond_timedwait(&cv_cond, &cv_lock, &deadline) == ETIMEDOUT) {
            break;
        }
    }
    struct sim_frame *f = NULL;
    /* Closing outranks queued frames: they are not handed out any more, and cv2x_socket_delete
       frees them. */
    if (sock->closed) {
        rc = SDK_RC_CLOSED;
    } else if (sock->count == 0) {
        rc = SDK_RC_TIMEOUT;
    } else {
        f = sock->ring[sock->head];
        *meta = sock->ring_meta[sock->head];
        sock->head = (sock->head + 1) % RX_RING;
        sock->count--;
    }
    sock->users--;
    /* A waiting cv2x_socket_delete sleeps on the same condition and needs to see users fall. */
    pthread_cond_broadcast(&cv_cond);
    pthread_mutex_unlock(&cv_lock);
    if (!f)
        return rc;
    /* The frame has already left the ring, so one that is too big for the buffer is lost. The
       metadata is filled in even then, and *length keeps the buffer size. */
    if (f->length > *length) {
        rc = SDK_RC_TOO_BIG;
    } else {
        memcpy(buffer, f->data, f->length);
        *length = f->length;
    }
    free(f);
    return rc;
}

/* Called by simradio_reset; sockets, ids and the medium stay as they are. */
void sim_cv2x_reset_settings(void) {}
