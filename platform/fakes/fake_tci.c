/*
 * Plays the controller's side of the test-control link over Unix datagram sockets. The request
 * builders only fill a caller's buffer, through shared little-endian writers, and touch no socket.
 * fake_tci_open binds the client path and remembers the server path, which each send then
 * addresses; indications arrive on the same client socket. The struct must be opened before
 * sending or receiving, and closed to take the client's socket file away again.
 */
#include "fake_tci.h"

#include "qv2x_util.h"

#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

/* Writes byte by byte, so neither the host's byte order nor alignment matters: 0x12345678 becomes
   78 56 34 12. The offset is not checked against the datagram's size. */
static void put32(uint8_t *d, size_t off, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        d[off + (size_t)i] = (uint8_t)(v >> (8 * i));
}

static void put16(uint8_t *d, size_t off, uint16_t v)
{
    d[off] = (uint8_t)v;
    d[off + 1] = (uint8_t)(v >> 8);
}

uint32_t fake_tci_u32(const uint8_t *d, size_t off)
{
    /* Each byte is widened to unsigned before the shift; as a plain int, a top byte of 0x80 or
       more shifted by 24 would overflow. */
    return (uint32_t)d[off] | (uint32_t)d[off + 1] << 8 | (uint32_t)d[off + 2] << 16 | (uint32_t)d[off + 3] << 24;
}

uint16_t fake_tci_u16(const uint8_t *d, size_t off)
{
    return (uint16_t)(d[off] | d[off + 1] << 8);
}

/* Clearing first keeps bytes of an earlier request out of a reused buffer, and fields a builder
   does not set go out as 0. */
static void start(uint8_t *d, uint32_t type)
{
    memset(d, 0, FAKE_TCI_DGRAM);
    put32(d, 0, type);
}

void fake_tci_req_initial_state(uint8_t d[FAKE_TCI_DGRAM])
{
    start(d, 0);
}

void fake_tci_req_sec_initial_state(uint8_t d[FAKE_TCI_DGRAM])
{
    start(d, 8);
}

/* The mask is sent as given, not worked out from the other fields. Bytes 7 to 9, 38, 45 and 46 lie
   between fields and stay 0. Negative coordinates go out in two's complement, -1 as four 0xFF
   bytes. */
void fake_tci_req_set_bsm_fields(uint8_t d[FAKE_TCI_DGRAM], const struct fake_tci_bsm_fields *f)
{
    start(d, 1);
    put16(d, 4, f->mask);
    d[6] = f->pos_flags;
    put32(d, 10, (uint32_t)f->lat);
    put32(d, 14, (uint32_t)f->lon);
    put32(d, 18, (uint32_t)f->elev);
    put32(d, 22, f->transmission);
    put16(d, 26, f->speed);
    put16(d, 28, f->heading);
    memcpy(d + 30, f->brakes, 7);
    d[37] = f->size_flags;
    put16(d, 39, f->width);
    put16(d, 41, f->length);
    put16(d, 43, f->height);
    put16(d, 47, f->classification);
    put16(d, 49, f->fuel_type);
    d[51] = f->events[0];
    d[52] = f->events[1];
    memcpy(d + 53, f->emergency, 3);
}

void fake_tci_req_bsm_tx(uint8_t d[FAKE_TCI_DGRAM], uint32_t cmd, uint32_t interval_us, uint32_t aid)
{
    start(d, 2);
    put32(d, 4, cmd);
    put32(d, 8, interval_us);
    put32(d, 12, aid);
}

void fake_tci_req_bsm_rx(uint8_t d[FAKE_TCI_DGRAM], uint32_t cmd, uint16_t mask, uint8_t ext)
{
    start(d, 3);
    put32(d, 4, cmd);
    put16(d, 8, mask);
    d[10] = ext;
}

void fake_tci_req_words(uint8_t d[FAKE_TCI_DGRAM], uint32_t type, uint32_t cmd, const uint32_t *words, int n)
{
    start(d, type);
    put32(d, 4, cmd);
    /* Word i lands at 8 + 4 * i, so the fifth ends at byte 27; words past the fifth are dropped
       silently. */
    for (int i = 0; i < n && i < 5; i++)
        put32(d, 8 + 4 * (size_t)i, words[i]);
}

void fake_tci_req_filter(uint8_t d[FAKE_TCI_DGRAM], uint32_t type, uint32_t cmd, uint32_t filter, uint16_t mask)
{
    start(d, type);
    put32(d, 4, cmd);
    put32(d, 8, filter);
    put16(d, 12, mask);
}

void fake_tci_req_sec_tx(uint8_t d[FAKE_TCI_DGRAM], uint32_t cmd, uint32_t interval_us, uint32_t signer,
                         uint32_t aid_sel, const uint8_t *payload, size_t copy_len, uint32_t declared_len)
{
    start(d, 9);
    put32(d, 4, cmd);
    put32(d, 8, interval_us);
    put32(d, 12, signer);
    put32(d, 16, aid_sel);
    put32(d, 20, declared_len);
    /* At most 2016 - 24 = 1992 payload bytes fit. Only the copy is cut: the length field keeps
       declared_len, which may differ from what is copied. */
    if (copy_len > FAKE_TCI_DGRAM - 24)
        copy_len = FAKE_TCI_DGRAM - 24;
    if (payload && copy_len)
        memcpy(d + 24, payload, copy_len);
}

void fake_tci_req_sec_rx(uint8_t d[FAKE_TCI_DGRAM], uint32_t cmd)
{
    start(d, 10);
    put32(d, 4, cmd);
}

static int set_path(struct sockaddr_un *a, char *copy, const char *dir, const char *name)
{
    memset(a, 0, sizeof *a);
    a->sun_family = AF_UNIX;
    int n = snprintf(a->sun_path, sizeof a->sun_path, "%s/%s", dir, name);
    /* snprintf returns the length it wanted, so a result equal to the array's size already means a
       cut path, which would name another file. */
    if (n < 0 || (size_t)n >= sizeof a->sun_path)
        return -1;
    memcpy(copy, a->sun_path, sizeof a->sun_path);
    return 0;
}

int fake_tci_open(struct fake_tci *t, const char *run_dir)
{
    struct sockaddr_un cli, srv;
    memset(t, 0, sizeof *t);
    /* Set before the first return that can fail: the cleared struct holds 0, a valid descriptor
       that fake_tci_close would otherwise close. */
    t->sock = -1;
    if (set_path(&cli, t->cli_path, run_dir, "coc_tcil4_cli.sock") ||
        set_path(&srv, t->srv_path, run_dir, "coc_tcil4_srv.sock"))
        return -1;
    struct qv2x_refusal why;
    struct stat st;
    t->sock = qv2x_unix_socket_place_path(t->cli_path, SOCK_DGRAM, 0, &st, &why);
    if (t->sock < 0) {
        fprintf(stderr, "fake_tci: %s\n", why.line);
        return -1;
    }
    /* Device and inode identify the socket file made here, for the removal in fake_tci_close. */
    t->dev = st.st_dev;
    t->ino = st.st_ino;
    return 0;
}

void fake_tci_close(struct fake_tci *t)
{
    if (t->sock >= 0) {
        qv2x_unix_socket_unplace_path(t->cli_path, t->dev, t->ino);
        close(t->sock);
    }
    /* Makes a second close do nothing. */
    t->sock = -1;
}

/* The server is addressed anew on each send, so it need not exist when fake_tci_open runs; while
   it is absent, the send returns -1. */
int fake_tci_send(struct fake_tci *t, const uint8_t *dgram, size_t len)
{
    struct sockaddr_un srv;
    memset(&srv, 0, sizeof srv);
    srv.sun_family = AF_UNIX;
    memcpy(srv.sun_path, t->srv_path, sizeof srv.sun_path);
    ssize_t n = sendto(t->sock, dgram, len, 0, (const struct sockaddr *)&srv, sizeof srv);
    return n == (ssize_t)len ? 0 : -1;
}

int fake_tci_recv(struct fake_tci *t, uint8_t dgram[FAKE_TCI_DGRAM], int timeout_ms)
{
    struct pollfd p = {.fd = t->sock, .events = POLLIN};
    /* A timeout (0) and a poll error, such as an interrupting signal, both end as -1. A negative
       timeout_ms waits without limit. */
    if (poll(&p, 1, timeout_ms) != 1)
        return -1;
    /* A longer datagram is cut to the buffer's size; a shorter one leaves the buffer's remaining
       bytes as they were. */
    ssize_t n = recv(t->sock, dgram, FAKE_TCI_DGRAM, 0);
    return n < 0 ? -1 : (int)n;
}
