/* Fake PVDP server and its record script. */
#define _GNU_SOURCE /* accept4 */
#include "pvdp_fake.h"

#include <errno.h>
#include <poll.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "pvdp_peer.h"
#include "qv2x_util.h"

/* pvdp_fake_service sizes its poll array from this plus one slot for the listening socket. A
   connection that arrives while 16 are held is accepted and closed at once. */
#define MAX_CLIENTS 16

/* One accepted connection. Its kind changes at most once, from -1 to the requested kind; a further
   request drops the client. */
struct client {
    int sock;
    int kind; /* -1 until the subscription request arrived */
};

/* The live entries are clients[0] to clients[nclients - 1] without gaps, in no lasting order,
   because drop moves entries. */
struct pvdp_fake {
    int listen_sock;
    char path[sizeof(((struct sockaddr_un *)0)->sun_path)];
    dev_t dev; /* its socket file, removed at close only while the name still holds it */
    ino_t ino;
    struct client clients[MAX_CLIENTS];
    int nclients;
};

struct pvdp_fake *pvdp_fake_open(const char *run_dir)
{
    struct pvdp_fake *f = calloc(1, sizeof(*f));
    if (!f)
        return NULL;
    if (qv2x_pvdp_socket_path(run_dir, f->path, sizeof(f->path)) != 0) {
        free(f);
        errno = ENAMETOOLONG;
        return NULL;
    }
    /* in the run folder as checked, owner-only from its bind on; only a stale socket of this user
     * at the name is taken over */
    struct qv2x_refusal why;
    struct stat st;
    f->listen_sock = qv2x_unix_socket_place_path(f->path, SOCK_SEQPACKET, 0600, &st, &why);
    /* Saved at once, since fprintf and free may change errno before the caller reads it. */
    int e = errno;
    if (f->listen_sock < 0) {
        fprintf(stderr, "pvdp_fake: %s\n", why.line);
        free(f);
        errno = e;
        return NULL;
    }
    f->dev = st.st_dev;
    f->ino = st.st_ino;
    return f;
}

/* Fills the hole with the last entry: with three clients, dropping 0 moves client 2 into slot 0.
   Loops that drop while walking must therefore go downwards, so that the moved entry is one they
   have already visited. */
static void drop(struct pvdp_fake *f, int i)
{
    close(f->clients[i].sock);
    f->clients[i] = f->clients[--f->nclients];
}

void pvdp_fake_drop_clients(struct pvdp_fake *f)
{
    while (f && f->nclients > 0)
        drop(f, f->nclients - 1);
}

void pvdp_fake_close(struct pvdp_fake *f)
{
    if (!f)
        return;
    pvdp_fake_drop_clients(f);
    /* The name goes before the listening socket is closed; in the other order a client could find
       the name with nobody listening behind it. */
    qv2x_unix_socket_unplace_path(f->path, f->dev, f->ino);
    close(f->listen_sock);
    free(f);
}

/* Slot 0 of pfd is the listening socket and slot i + 1 is client i. A client accepted in this call
   is not in pfd yet, so its request is read by a later call at the earliest. */
int pvdp_fake_service(struct pvdp_fake *f, int timeout_ms)
{
    struct pollfd pfd[MAX_CLIENTS + 1];
    int n = 0;
    pfd[n++] = (struct pollfd){.fd = f->listen_sock, .events = POLLIN};
    for (int i = 0; i < f->nclients; i++)
        pfd[n++] = (struct pollfd){.fd = f->clients[i].sock, .events = POLLIN};
    int ready = poll(pfd, (nfds_t)n, timeout_ms);
    /* A timeout and an interrupting signal both count as zero events, so callers can simply call
       again. */
    if (ready <= 0)
        return ready < 0 && errno != EINTR ? -1 : 0;
    int handled = 0;
    /* clients first: indices shift when one is dropped, so walk backwards */
    for (int i = f->nclients - 1; i >= 0; i--) {
        /* The pairing of i with slot i + 1 holds although drop moves entries, because a moved
           entry comes from a higher index that is already done. */
        if (!pfd[i + 1].revents)
            continue;
        struct pvdp_subscribe req;
        /* A hangup also sets revents; recv then returns 0 or -1 and the client falls through to
           drop, as does one with a wrong magic, an unknown kind or a second request. */
        ssize_t got = recv(f->clients[i].sock, &req, sizeof(req), MSG_DONTWAIT);
        if (got == (ssize_t)sizeof(req) && req.magic == PVDP_SUBSCRIBE_MAGIC &&
            (req.kind == PVDP_KIND_POSITION || req.kind == PVDP_KIND_VEHICLE) &&
            f->clients[i].kind < 0)
            f->clients[i].kind = (int)req.kind;
        else
            drop(f, i);
        handled++;
    }
    /* Accepting comes after the walk because it raises nclients, and pfd has no result for the new
       entry. */
    if (pfd[0].revents & POLLIN) {
        int s = accept4(f->listen_sock, NULL, NULL, SOCK_CLOEXEC);
        if (s >= 0) {
            /* A peer under another user id is turned away here, before anything is read from it.
               Refused connections still count as handled events. */
            if (f->nclients < MAX_CLIENTS && pvdp_peer_is_own_user(s) == 0)
                f->clients[f->nclients++] = (struct client){s, -1};
            else
                close(s);
            handled++;
        }
    }
    return handled;
}

/* Connections whose request has not arrived hold -1, so they count for neither kind. */
int pvdp_fake_subscribers(const struct pvdp_fake *f, int kind)
{
    int n = 0;
    for (int i = 0; i < f->nclients; i++)
        n += f->clients[i].kind == kind;
    return n;
}

int pvdp_fake_publish(struct pvdp_fake *f, int kind, const void *data, size_t len)
{
    int sent = 0;
    for (int i = f->nclients - 1; i >= 0; i--) {
        if (f->clients[i].kind != kind)
            continue;
        /* A seqpacket send passes the whole packet or nothing. With a full queue it fails with
           EAGAIN: that subscriber misses this record and is not counted, but stays connected.
           MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE. */
        if (send(f->clients[i].sock, data, len, MSG_NOSIGNAL | MSG_DONTWAIT) == (ssize_t)len)
            sent++;
        else if (errno != EAGAIN)
            drop(f, i);
    }
    return sent;
}

/* --- script -------------------------------------------------------------------------------- */

enum ftype { F_U8, F_U16, F_I32, F_U32, F_F64 };

/* Ties a script name to a place in one of the two records; kind selects the record, offset and
   type the bytes to write. */
struct field {
    const char *name;
    int kind;
    size_t offset;
    enum ftype type;
};

/* The script name is the member name itself, so renaming a member changes the script language. The
   type must match the member's width, because store writes that many bytes at the offset. */
#define POS(n, t) {#n, PVDP_KIND_POSITION, offsetof(struct pvdp_pos_data, n), t}
#define VEH(n, t) {#n, PVDP_KIND_VEHICLE, offsetof(struct pvdp_veh_data, n), t}
/* Only fields listed here can be scripted; the pp_ and ph_ members are absent, so naming one is an
   "unknown field" error. */
static const struct field fields[] = {
    POS(gnss_status, F_U8), POS(utc_time, F_F64), POS(fix_mode, F_I32), POS(latitude, F_F64),
    POS(longitude, F_F64), POS(altitude, F_F64), POS(speed, F_F64), POS(heading, F_F64),
    POS(accel_lat, F_F64), POS(accel_long, F_F64), POS(accel_vert, F_F64), POS(yaw_rate, F_F64),
    POS(heading_accuracy, F_F64), POS(speed_accuracy, F_F64), POS(vertical_accuracy, F_F64),
    POS(semi_major, F_F64), POS(semi_minor, F_F64), POS(orientation, F_F64),
    POS(leap_second_time, F_F64),
    VEH(event_flags, F_U16), VEH(transmission, F_I32), VEH(steering_angle, F_F64),
    VEH(brake_bits, F_U32), VEH(exterior_lights, F_U16), VEH(height, F_F64), VEH(width, F_F64),
    VEH(length, F_F64),
};

struct setting {
    long time_ms;
    const struct field *field;
    double value; /* integers up to 2^53 are exact */
};

/* Items stay in the order of the text and are not sorted by time. When one pvdp_script_apply call
   covers several settings of a field, the last in the text wins. */
struct pvdp_script {
    struct setting *items;
    size_t count;
};

/* The name is not terminated at len, as it points into "name=value". Comparing lengths first keeps
   "speed" from matching "speed_accuracy". */
static const struct field *find_field(int kind, const char *name, size_t len)
{
    for (size_t i = 0; i < sizeof(fields) / sizeof(fields[0]); i++)
        if (fields[i].kind == kind && strlen(fields[i].name) == len &&
            memcmp(fields[i].name, name, len) == 0)
            return &fields[i];
    return NULL;
}

/* Integer fields take only whole numbers inside their type. */
static int fits(enum ftype t, double v)
{
    /* Indexed by enum ftype, so the order must follow the enum. F_F64 has no entry and has to
       return before the lookup. */
    static const double lo[] = {0, 0, -2147483648.0, 0};
    static const double hi[] = {255, 65535, 2147483647.0, 4294967295.0};
    if (t == F_F64)
        return 1;
    /* 2.5 becomes 2 in the cast and differs, so it is refused; 300 is whole but above 255, so F_U8
       refuses it. */
    return v == (double)(long long)v && v >= lo[t] && v <= hi[t];
}

/* On failure realloc leaves the old array in place and s still owns it, so parse_fail can free the
   script as usual. */
static int add(struct pvdp_script *s, struct setting st)
{
    struct setting *p = realloc(s->items, (s->count + 1) * sizeof(*p));
    if (!p)
        return -1;
    s->items = p;
    s->items[s->count++] = st;
    return 0;
}

/* Frees the partly built script and returns NULL, so each error path of the parser is one return
   statement. Both s and err may be NULL. */
static struct pvdp_script *parse_fail(struct pvdp_script *s, char *err, size_t err_size,
                                      int line, const char *why)
{
    if (err && err_size)
        snprintf(err, err_size, "line %d: %s", line, why);
    pvdp_script_free(s);
    return NULL;
}

struct pvdp_script *pvdp_script_parse(const char *text, char *err, size_t err_size)
{
    struct pvdp_script *s = calloc(1, sizeof(*s));
    if (!s || !text)
        return parse_fail(s, err, err_size, 0, "out of memory or no text");
    int line = 0;
    const char *p = text;
    while (*p) {
        line++;
        const char *eol = strchr(p, '\n');
        size_t n = eol ? (size_t)(eol - p) : strlen(p);
        char buf[1024];
        if (n >= sizeof(buf))
            return parse_fail(s, err, err_size, line, "line too long");
        /* Works on a copy because strtok_r and the comment cut write into the line. The limit of
           1023 characters includes any comment. */
        memcpy(buf, p, n);
        buf[n] = '\0';
        /* Moves on before the line is looked at, so the continue for a blank line cannot loop on
           it forever. */
        p += n + (eol ? 1 : 0);
        char *hash = strchr(buf, '#');
        if (hash)
            *hash = '\0';
        char *save = NULL;
        char *tok = strtok_r(buf, " \t\r", &save);
        if (!tok)
            continue;
        char *end;
        /* strtol reports overflow only through errno, which it does not clear on success. */
        errno = 0;
        long t = strtol(tok, &end, 10);
        if (*end || errno || t < 0)
            return parse_fail(s, err, err_size, line, "bad time");
        tok = strtok_r(NULL, " \t\r", &save);
        int kind;
        if (tok && strcmp(tok, "pos") == 0)
            kind = PVDP_KIND_POSITION;
        else if (tok && strcmp(tok, "veh") == 0)
            kind = PVDP_KIND_VEHICLE;
        else
            return parse_fail(s, err, err_size, line, "expected pos or veh");
        int settings = 0;
        while ((tok = strtok_r(NULL, " \t\r", &save))) {
            char *eq = strchr(tok, '=');
            /* A token without '=' ends up as "unknown field" too. */
            const struct field *fd = eq ? find_field(kind, tok, (size_t)(eq - tok)) : NULL;
            if (!fd)
                return parse_fail(s, err, err_size, line, "unknown field");
            errno = 0;
            double v = strtod(eq + 1, &end);
            /* The first test catches "speed=" with nothing after it, the second trailing
               characters. strtod also reads hexadecimal, so 0x8000 gives 32768. */
            if (end == eq + 1 || *end || errno || !fits(fd->type, v))
                return parse_fail(s, err, err_size, line, "bad value");
            if (add(s, (struct setting){t, fd, v}) != 0)
                return parse_fail(s, err, err_size, line, "out of memory");
            settings++;
        }
        if (!settings)
            return parse_fail(s, err, err_size, line, "no field");
    }
    return s;
}

void pvdp_script_free(struct pvdp_script *s)
{
    if (!s)
        return;
    free(s->items);
    free(s);
}

/* The casts rely on the parser having passed the value through fits, since converting an
   out-of-range double to an integer is undefined. memcpy writes exactly the field's width and
   needs no alignment. */
static void store(void *rec, const struct field *fd, double v)
{
    unsigned char *p = (unsigned char *)rec + fd->offset;
    switch (fd->type) {
    case F_U8: { uint8_t x = (uint8_t)v; memcpy(p, &x, sizeof(x)); break; }
    case F_U16: { uint16_t x = (uint16_t)v; memcpy(p, &x, sizeof(x)); break; }
    case F_I32: { int32_t x = (int32_t)v; memcpy(p, &x, sizeof(x)); break; }
    case F_U32: { uint32_t x = (uint32_t)v; memcpy(p, &x, sizeof(x)); break; }
    case F_F64: memcpy(p, &v, sizeof(v)); break;
    }
}

int pvdp_script_apply(const struct pvdp_script *s, long from_ms, long to_ms,
                      struct pvdp_pos_data *pos, struct pvdp_veh_data *veh)
{
    int utc_set = 0;
    for (size_t i = 0; i < s->count; i++) {
        const struct setting *st = &s->items[i];
        if (st->time_ms > to_ms)
            continue;
        /* The kind is checked as well because offsets repeat between the records: 64 is heading in
           one and brake_bits in the other. This comes before the from_ms test, so a utc_time set
           at 100 still returns 1 for the window (100, 200], where nothing is stored. */
        if (st->field->kind == PVDP_KIND_POSITION &&
            st->field->offset == offsetof(struct pvdp_pos_data, utc_time))
            utc_set = 1;
        /* The window excludes its start, so calls with (-1, 0] and then (0, 300] store each
           setting once. Settings at time 0 need a negative from_ms. */
        if (st->time_ms <= from_ms)
            continue;
        store(st->field->kind == PVDP_KIND_POSITION ? (void *)pos : (void *)veh, st->field,
              st->value);
    }
    return utc_set;
}
