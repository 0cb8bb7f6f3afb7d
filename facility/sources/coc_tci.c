/*
 * Takes test-control requests from a Unix datagram socket, keeps what they ask for in the record
 * at ctx->coc, and sends indications back to the same peer. The event loop calls
 * bsmd_coc_recv_msg, which turns away other senders and hands the bytes to coc_handle_request;
 * that checks type and length before a handler reads fixed offsets. The handlers set the switches,
 * masks and intervals that the indication builders and the pacing code work from.
 * coc_tci_sock_init must come first, as it creates the record, and coc_tci_sock_deinit frees it.
 */
#include "coc_tci.h"

#include "qv2x_log.h"
#include "qv2x_util.h"
#include "udpc.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

/* Requests are received and indications built here, one at a time (nothing kept between them). */
static uint8_t coc_buf[COC_DGRAM_SIZE];

/* Reads low byte first, one byte at a time, because many fields lie at unaligned offsets. Each
   byte is widened before its shift, so a top byte of 0x80 or more does not run into the sign bit
   of an int. Bytes 10 27 00 00 give 10000. */
static uint32_t get_u32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static uint16_t get_u16(const uint8_t *p)
{
    return (uint16_t)(p[0] | p[1] << 8);
}

static void put_u32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

/* Gives the index of the set bit counted from the top: 0x20 gives 2. If several bits are set the
   highest index wins, so 0xA0 also gives 2. With no bit set within 0..max the result is -1, as for
   0x08 with max 3. */
int coc_decode_code(uint8_t byte, int max)
{
    int v = -1;
    for (int i = 0; i <= max; i++)
        if (byte & (0x80 >> i))
            v = i;
    return v;
}

static void decode_into(uint32_t *field, uint8_t byte, int max)
{
    /* A byte without a valid code leaves the field at its earlier value. The -1 has to be caught
       here because the field is unsigned. */
    int v = coc_decode_code(byte, max);
    if (v >= 0)
        *field = (uint32_t)v;
}

/* Only the switches are cleared. The masks and filters of earlier requests stay in the record. */
static void rx_switches_off(struct coc_record *c)
{
    c->bsm_rx = c->map_rx = c->rsm_rx = c->spat_rx = c->rsi_rx = 0;
}

/* Clears the flags that mark BSM fields as set, but not the values behind them. The session id
   goes up each time, so every reset opens a new session. */
static void initial_state(struct bsmd_ctx *ctx)
{
    struct coc_record *c = ctx->coc;
    c->pos_set = c->elev_set = c->transmission_set = c->speed_set = c->heading_set = c->size_set = 0;
    c->height_set = c->brakes_set = c->vehclass_set = c->fueltype_set = c->events_set = c->emergency_set = 0;
    bsmd_coc_stop_transmit(ctx);
    /* Has to follow the stop, which cancels the pending timer only while tx_running is still set. */
    c->tx_running = 0;
    rx_switches_off(c);
    c->sec_test = 0;
    c->bsm_fields_received = 0;
    ctx->coc_session_id++;
    ctx->coc_session_state = 0;
    qv2x_logmsg(LOG_COC, 6, "Set Initial state \n");
}

/* Changes only the groups named in the mask, so several requests can build up one set of fields. A
   group left out keeps its values and its flag from before. */
static void set_bsm_fields(struct coc_record *c, const uint8_t *d)
{
    uint16_t mask = get_u16(d + 4);
    if (mask & COC_F_POSITION) {
        c->pos_set = 1;
        c->lat = (int32_t)get_u32(d + 10);
        c->lon = (int32_t)get_u32(d + 14);
        /* The flag follows the request both ways: a position sent without elevation also withdraws
           an elevation set earlier. */
        c->elev_set = (d[6] & 0x80) != 0;
        if (c->elev_set)
            c->elev = (int32_t)get_u32(d + 18);
    }
    if (mask & COC_F_TRANSMISSION) {
        c->transmission_set = 1;
        c->transmission = get_u32(d + 22);
    }
    if (mask & COC_F_SPEED) {
        c->speed_set = 1;
        c->speed = get_u16(d + 26);
    }
    if (mask & COC_F_HEADING) {
        c->heading_set = 1;
        c->heading = get_u16(d + 28);
    }
    if (mask & COC_F_BRAKES) {
        c->brakes_set = 1;
        decode_into(&c->brake_pedal, d[30], 2);
        c->wheel_brakes = d[31];
        decode_into(&c->traction, d[32], 3);
        decode_into(&c->abs, d[33], 3);
        decode_into(&c->scs, d[34], 3);
        decode_into(&c->brake_boost, d[35], 2);
        decode_into(&c->aux_brakes, d[36], 3);
    }
    if (mask & COC_F_SIZE) {
        c->size_set = 1;
        c->width = get_u16(d + 39);
        c->length = get_u16(d + 41);
        c->height_set = (d[37] & 0x80) != 0;
        if (c->height_set)
            c->height = get_u16(d + 43);
    }
    if (mask & COC_F_VEHCLASS) {
        c->vehclass_set = c->fueltype_set = 1;
        c->classification = get_u16(d + 47);
        c->fuel_type = get_u16(d + 49);
    }
    if (mask & COC_F_EVENTS) {
        c->events_set = 1;
        c->events[0] = d[51];
        c->events[1] = d[52];
    }
    if (mask & COC_F_EMERGENCY) {
        c->emergency_set = 1;
        /* These three are kept as the raw code bytes, not turned into values as the brake fields
           are. */
        c->response_type = d[53];
        c->siren_use = d[54];
        c->lights_use = d[55];
        qv2x_logmsg(LOG_COC, 6, "\n emergency ext: avail \n");
    }
    c->bsm_fields_received = 1;
    qv2x_logmsg(LOG_COC, 6, "Set BSM fields\n");
}

static void bsm_tx(struct bsmd_ctx *ctx, const uint8_t *d)
{
    struct coc_record *c = ctx->coc;
    /* Stored before the command is looked at. On a stop the interval is set to 0 again by
       bsmd_coc_stop_transmit. On a start while already running no new timer is made, but
       coc_get_tx_interval returns the new interval from then on. */
    c->tx_cmd = get_u32(d + 4);
    c->tx_interval_us = get_u32(d + 8);
    c->tx_aid = get_u32(d + 12);
    if (c->tx_cmd == 0) {
        ctx->coc_session_state = 1;
        qv2x_logmsg(LOG_COC, 6, "Start BSM TX \n");
        qv2x_logmsg(LOG_COC, 6, "tx intvl %d \n", (int)c->tx_interval_us);
        facility_set_tx_aid(ctx, c->tx_aid);
        bsmd_coc_start_transmit(ctx);
    } else if (c->tx_cmd == 1) {
        ctx->coc_session_state = 0;
        qv2x_logmsg(LOG_COC, 6, "Stop BSM TX \n");
        bsmd_coc_stop_transmit(ctx);
    } else {
        qv2x_logmsg(LOG_COC, 6, "Invalid req type\n");
    }
}

/* Receive requests 3 to 7: command at 4, start and stop codes per type. */
static void rx_request(struct coc_record *c, uint32_t type, const uint8_t *d)
{
    /* Indexed by request type, with the stop code always one above the start code: for MAP 4
       starts and 5 stops. Types outside the five listed must not get here, as they would find an
       empty entry or none at all. */
    static const struct {
        uint32_t start;
        const char *what;
    } kinds[] = {
        [COC_REQ_BSM_RX] = {0, "BSM"}, [COC_REQ_MAP_RX] = {4, "MAP"}, [COC_REQ_RSM_RX] = {6, "RSM"},
        [COC_REQ_SPAT_RX] = {8, "SPAT"}, [COC_REQ_RSI_RX] = {10, "RSI"},
    };
    uint32_t cmd = get_u32(d + 4);
    int start = cmd == kinds[type].start;
    if (!start && cmd != kinds[type].start + 1) {
        qv2x_logmsg(LOG_COC, 6, "Invalid req type\n");
        return;
    }
    qv2x_logmsg(LOG_COC, 6, "%s %s RX \n", start ? "Start" : "Stop", kinds[type].what);
    switch (type) {
    case COC_REQ_BSM_RX:
        if (start) {
            c->bsm_rx = 1;
            c->bsm_rx_mask = get_u16(d + 8);
            c->bsm_rx_ext = d[10];
        } else {
            /* Stopping BSM reception turns off all five kinds, while the other stop requests turn
               off only their own. */
            rx_switches_off(c);
        }
        break;
    case COC_REQ_MAP_RX:
        /* The request words are replaced only on a start, so a stop leaves the last ones in place. */
        c->map_rx = (uint32_t)start;
        if (start)
            for (int i = 0; i < 5; i++)
                c->map_req[i] = get_u32(d + 8 + 4 * i);
        break;
    case COC_REQ_RSM_RX:
        c->rsm_rx = (uint32_t)start;
        if (start) {
            c->rsm_filter = get_u32(d + 8);
            c->rsm_mask = get_u16(d + 12);
        }
        break;
    case COC_REQ_SPAT_RX:
        c->spat_rx = (uint32_t)start;
        if (start) {
            c->spat_filter = get_u32(d + 8);
            c->spat_mask = get_u16(d + 12);
        }
        break;
    default: /* COC_REQ_RSI_RX */
        c->rsi_rx = (uint32_t)start;
        if (start)
            for (int i = 0; i < 4; i++)
                c->rsi_req[i] = get_u32(d + 8 + 4 * i);
        break;
    }
}

/* The counterpart of initial_state for security tests. It leaves the BSM fields as they are, and
   marks both the security test and a transmit indication as pending. The stop again comes before
   tx_running is cleared, for the sake of the timer. */
static void sec_initial_state(struct bsmd_ctx *ctx)
{
    struct coc_record *c = ctx->coc;
    bsmd_coc_stop_transmit(ctx);
    c->tx_running = 0;
    rx_switches_off(c);
    c->sec_test = 1;
    c->sec_tx_ind_pending = 1;
    ctx->coc_session_id++;
    ctx->coc_session_state = 0;
    qv2x_logmsg(LOG_COC, 6, "Security set Initial state \n");
}

static void log_payload(const uint8_t *p, size_t n)
{
    /* Room for 64 bytes as two digits each, plus the end mark. Every snprintf also writes a
       terminator, which the next pair overwrites. The one set after the loop covers an empty
       payload. */
    char hex[2 * 64 + 1];
    size_t shown = n < 64 ? n : 64;
    for (size_t i = 0; i < shown; i++)
        snprintf(hex + 2 * i, 3, "%02x", p[i]);
    hex[2 * shown] = '\0';
    qv2x_logmsg(LOG_COC, 6, "Data = %zu bytes %s%s\n", n, hex, shown < n ? "..." : "");
}

static void sec_tx(struct bsmd_ctx *ctx, const uint8_t *d, size_t len)
{
    struct coc_record *c = ctx->coc;
    /* Raised before anything is checked, so a request that is turned away below also leaves an
       indication pending. */
    if (!c->sec_tx_ind_pending)
        c->sec_tx_ind_pending = 1;
    if (!ctx->config->Security_Enabled) {
        qv2x_logmsg(LOG_COC, 3, "Security is not enables as nexfac \n");
        return;
    }
    uint32_t cmd = get_u32(d + 4);
    if (cmd == 2) {
        qv2x_logmsg(LOG_COC, 6, "Start SPDU TX \n");
        /* The caller has made sure that len is at least 24, so len - 24 can't wrap. A datagram of
           100 bytes can carry at most 76 bytes of payload. */
        uint32_t n = get_u32(d + 20);
        /* the payload must lie inside the datagram received */
        if (n == 0 || n > COC_SPDU_MAX || n > len - 24) {
            qv2x_logmsg(LOG_COC, 3, "SPDU length %u not within the %zu bytes received\n", n, len - 24);
            /* A refused length also drops the payload of an earlier request, while the interval
               and the signer choice keep their old values. */
            c->spdu_len = 0;
            return;
        }
        log_payload(d + 24, n);
        c->spdu_len = n;
        memcpy(c->spdu, d + 24, n);
        /* The record must be complete before the start below, which works out the first delay from
           this interval. */
        c->tx_interval_us = get_u32(d + 8);
        c->signer_opt = get_u32(d + 12);
        c->aid_sel = get_u32(d + 16);
        ctx->coc_session_state = 1;
        bsmd_coc_start_transmit(ctx);
    } else if (cmd == 3) {
        qv2x_logmsg(LOG_COC, 6, "Stop SPDU BSM TX \n");
        c->tx_interval_us = 0;
        ctx->coc_session_state = 0;
        bsmd_coc_stop_transmit(ctx);
    } else {
        qv2x_logmsg(LOG_COC, 3, "Invalid request type for security TX\n");
    }
}

static void sec_rx(struct bsmd_ctx *ctx, const uint8_t *d)
{
    struct coc_record *c = ctx->coc;
    qv2x_logmsg(LOG_COC, 6, "Nexfac: Received TCI SEC RX req");
    if (!ctx->config->Security_Enabled)
        qv2x_logmsg(LOG_COC, 3, "Security is not enables as nexfac \n");
    uint32_t cmd = get_u32(d + 4);
    if (cmd == 2) {
        qv2x_logmsg(LOG_COC, 6, "Start SPDU Rx \n");
        /* Only the switch is set. The mask from the last BSM receive request stays in force. */
        c->bsm_rx = 1;
        qv2x_logmsg(LOG_COC, 6, "Nexfac: Received TCI BSM SEC RX req: START");
    } else if (cmd == 3) {
        qv2x_logmsg(LOG_COC, 6, "Nexfac: Received TCI SEC TX req: STOP");
        qv2x_logmsg(LOG_COC, 6, "Stop SPDU Rx \n");
        rx_switches_off(c);
    } else {
        qv2x_logmsg(LOG_COC, 3, "Wrong COC SEC Types\n");
    }
}

/* Bytes each request needs: its type and its fixed fields. */
static const uint8_t request_size[] = {
    [COC_REQ_INITIAL_STATE] = 4, [COC_REQ_SET_BSM_FIELDS] = 56, [COC_REQ_BSM_TX] = 16, [COC_REQ_BSM_RX] = 11,
    [COC_REQ_MAP_RX] = 28,       [COC_REQ_RSM_RX] = 14,         [COC_REQ_SPAT_RX] = 14, [COC_REQ_RSI_RX] = 24,
    [COC_REQ_SEC_INITIAL_STATE] = 4, [COC_REQ_SEC_TX] = 24,     [COC_REQ_SEC_RX] = 8,
};

/* The one place where lengths are checked: the handlers read at fixed offsets and rely on it.
   Anything too short or of unknown type is logged and dropped before it can change the record. */
void coc_handle_request(struct bsmd_ctx *ctx, const uint8_t *d, size_t len)
{
    if (!ctx->coc || !d)
        return;
    if (len > COC_DGRAM_SIZE)
        len = COC_DGRAM_SIZE;
    if (len < 4) {
        qv2x_logmsg(LOG_COC, 4, "Short test-control datagram (%zu bytes)\n", len);
        return;
    }
    uint32_t type = get_u32(d);
    /* Must come before the size lookup, since type is used as an index into request_size. */
    if (type > COC_REQ_SEC_RX) {
        qv2x_logmsg(LOG_COC, 3, "invalid command given for bsmd_coc_recv_msg\n");
        return;
    }
    /* Covers the fixed part only. A MAP receive request needs 8 + 5 * 4 = 28 bytes. The payload of
       a security transmit request varies, so sec_tx checks it on its own with len. */
    if (len < request_size[type]) {
        qv2x_logmsg(LOG_COC, 4, "Short test-control request %u (%zu bytes)\n", type, len);
        return;
    }
    switch (type) {
    case COC_REQ_INITIAL_STATE:
        initial_state(ctx);
        break;
    case COC_REQ_SET_BSM_FIELDS:
        set_bsm_fields(ctx->coc, d);
        break;
    case COC_REQ_BSM_TX:
        bsm_tx(ctx, d);
        break;
    case COC_REQ_SEC_INITIAL_STATE:
        sec_initial_state(ctx);
        break;
    case COC_REQ_SEC_TX:
        sec_tx(ctx, d, len);
        break;
    case COC_REQ_SEC_RX:
        sec_rx(ctx, d);
        break;
    /* What is left are the five plain receive requests, the only types rx_request has entries for. */
    default:
        rx_request(ctx->coc, type, d);
        break;
    }
}

void bsmd_coc_recv_msg(int sock, void *eloop_data, void *user)
{
    (void)eloop_data;
    struct bsmd_ctx *ctx = user;
    if (!ctx || !ctx->coc)
        return;
    /* Clears what the last request or indication left behind, so bytes after a short datagram read
       as zero. */
    memset(coc_buf, 0, sizeof coc_buf);
    ssize_t n = udpc_unix_recv_from_peer(sock, coc_buf, sizeof coc_buf, ctx->coc->peer);
    if (n == UDPC_FOREIGN) {
        struct coc_record *c = ctx->coc;
        const uint64_t now = c->clock_ms();
        /* The first foreign datagram is logged at once, later ones at most once per interval, so a
           flood can't fill the log. The counter still takes in every drop. */
        if (c->foreign_drops++ == 0 || now - c->foreign_logged_ms >= COC_FOREIGN_LOG_INTERVAL_MS) {
            c->foreign_logged_ms = now;
            qv2x_logmsg(LOG_COC, 4, "Dropped a datagram from a sender other than the COC TCIA (%llu so far)\n",
                        (unsigned long long)c->foreign_drops);
        }
        return;
    }
    if (n < 0) {
        qv2x_logmsg(LOG_COC, 4, "failed to recv from the COC TCIA\n");
        return;
    }
    coc_handle_request(ctx, coc_buf, (size_t)n);
}

int coc_tci_sock_init(struct bsmd_ctx *ctx)
{
    char srv[300], cli[300];
    struct qv2x_refusal why;
    struct stat st;
    /* Zeroed memory means that all receive switches start off and no filter or timer handler is
       set. */
    struct coc_record *c = calloc(1, sizeof *c);
    if (!c)
        return -1;
    c->sock = -1;
    c->clock_ms = get_monotonic_time_ms;
    int a = snprintf(srv, sizeof srv, "%s/%s", ctx->run_dir, COC_SRV_SOCK);
    int b = snprintf(cli, sizeof cli, "%s/%s", ctx->run_dir, COC_CLI_SOCK);
    /* A cut path would name a different socket, so a run directory that is too long ends the setup
       here. */
    if (a < 0 || (size_t)a >= sizeof srv || b < 0 || (size_t)b >= sizeof cli)
        goto fail;
    c->sock = udpc_unix_init_v2(srv, cli, c->peer, sizeof c->peer, &st, &why);
    if (c->sock < 0) {
        qv2x_logmsg(LOG_COC, 3, "Failed to open the test-control socket %s: %s\n", srv, why.line);
        goto fail;
    }
    /* Device and inode identify the socket file just made. They are handed over when the name is
       removed, to tell it from another file placed at the same path. */
    c->srv_dev = st.st_dev;
    c->srv_ino = st.st_ino;
    if (eloop_register_read_sock(c->sock, bsmd_coc_recv_msg, NULL, ctx) != 0) {
        /* The name is taken away while the socket is still open, then the descriptor is closed;
           the record is freed at the label. */
        qv2x_unix_socket_unplace_path(srv, c->srv_dev, c->srv_ino);
        close(c->sock);
        goto fail;
    }
    /* Published only once everything has worked. Until then bsmd_coc_recv_msg would find no record
       and return. */
    ctx->coc = c;
    return 0;
fail:
    free(c);
    ctx->coc = NULL;
    return -1;
}

/* Does nothing when there is no record, so a second call is harmless. Pointers to the record taken
   earlier are no longer valid afterwards. */
int coc_tci_sock_deinit(struct bsmd_ctx *ctx)
{
    struct coc_record *c = ctx->coc;
    if (c) {
        if (c->foreign_drops)
            qv2x_logmsg(LOG_COC, 4, "Datagrams dropped from senders other than the COC TCIA: %llu\n",
                        (unsigned long long)c->foreign_drops);
        if (c->sock >= 0) {
            char srv[300];
            /* Comes before the close, so that the event loop does not go on watching a closed
               descriptor. */
            eloop_unregister_read_sock(c->sock);
            /* the name goes while our socket still holds it, and only then */
            if (snprintf(srv, sizeof srv, "%s/%s", ctx->run_dir, COC_SRV_SOCK) < (int)sizeof srv)
                qv2x_unix_socket_unplace_path(srv, c->srv_dev, c->srv_ino);
            close(c->sock);
        }
        free(c);
        ctx->coc = NULL;
    }
    return 0;
}

/* Answers 0 when there is no record, so it can be asked before setup or after teardown. The same
   holds for the four functions below. */
int coc_bsm_rx_ind_enabled(const struct bsmd_ctx *ctx)
{
    return ctx->coc && ctx->coc->bsm_rx;
}

int coc_map_rx_ind_enabled(const struct bsmd_ctx *ctx)
{
    return ctx->coc && ctx->coc->map_rx;
}

int coc_rsm_rx_ind_enabled(const struct bsmd_ctx *ctx)
{
    return ctx->coc && ctx->coc->rsm_rx;
}

int coc_spat_rx_ind_enabled(const struct bsmd_ctx *ctx)
{
    return ctx->coc && ctx->coc->spat_rx;
}

int coc_rsi_rx_ind_enabled(const struct bsmd_ctx *ctx)
{
    return ctx->coc && ctx->coc->rsi_rx;
}

/* Every indication goes out at full size, however little of it is used. MSG_DONTWAIT makes a full
   queue at the peer a failure instead of holding up the caller, and there is no retry. */
int coc_send_dgram(const struct coc_record *c, const uint8_t d[COC_DGRAM_SIZE])
{
    ssize_t n = sendto(c->sock, d, COC_DGRAM_SIZE, MSG_DONTWAIT, (const struct sockaddr *)c->peer,
                       COC_PEER_ADDR_SIZE);
    return n == COC_DGRAM_SIZE ? 0 : -1;
}

int coc_send_sec_rx_ind(struct coc_record *c, int32_t status, uint32_t psid, const uint8_t *payload, size_t len)
{
    if (!c)
        return -1;
    /* A null payload is sent as length 0, whatever len says. One that is too long is cut to the
       maximum, and the length field then gives the cut size. */
    if (len > COC_SEC_RX_PAYLOAD_MAX || !payload)
        len = payload ? COC_SEC_RX_PAYLOAD_MAX : 0;
    /* Overwrites the shared buffer, so payload must not point into it, nor may a request still
       being read from there be needed afterwards. */
    memset(coc_buf, 0, sizeof coc_buf);
    put_u32(coc_buf, COC_IND_SEC_RX);
    put_u32(coc_buf + 4, (uint32_t)status);
    put_u32(coc_buf + 8, psid);
    put_u32(coc_buf + 12, (uint32_t)len);
    if (len)
        memcpy(coc_buf + 16, payload, len);
    if (coc_send_dgram(c, coc_buf) != 0) {
        qv2x_logmsg(LOG_COC, 4, "failed to send secured rx indication to the COC TCIA\n");
        return -1;
    }
    return 0;
}

int coc_send_sec_tx_ind(struct coc_record *c, int32_t status, uint32_t next_field)
{
    if (!c)
        return -1;
    memset(coc_buf, 0, sizeof coc_buf);
    put_u32(coc_buf, COC_IND_SEC_TX);
    put_u32(coc_buf + 4, (uint32_t)status);
    put_u32(coc_buf + 8, next_field);
    /* Cleared before the send, so a failed one does not leave the indication pending. The next
       security transmit request or security reset raises it again. */
    c->sec_tx_ind_pending = 0;
    if (coc_send_dgram(c, coc_buf) != 0) {
        qv2x_logmsg(LOG_COC, 4, "failed to send secured tx indication to the COC TCIA\n");
        return -1;
    }
    return 0;
}
