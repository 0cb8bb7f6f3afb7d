/* Feeds arbitrary received frames (first byte even) or security-daemon responses (odd) through
 * the receive path of the facility daemon. Bits of the first byte choose the settings:
 * 0x02 security on, 0x04 unsecured header expected, 0x08 live data source (age check),
 * 0x10 late BSMs dropped. A received frame starts with one byte choosing its AID. Responses
 * whose node id is even get the id of a node taken for them, so that they reach their
 * context.
 *
 * What the path promises: every frame is counted once as received and, unless it waits for its
 * verification (its request has reached the security daemon) or is refused before any counter (an
 * unsecured header that does not parse, an AID that is no PSID), once as accepted, refused or
 * failed; every verification response long enough
 * to name its node is counted once the same way; the handler reports exactly the complete
 * responses it used; and the statistics stay consistent with each other. */
#define _GNU_SOURCE
#include "bsm_tx.h"
#include "bsmd.h"
#include "eloop.h"
#include "facility_rx.h"
#include "facility_sec.h"
#include "fake_secd.h"
#include "msg_ctx.h"
#include "qv2x_log.h"
#include "qv2x_util.h"
#include "sec_signer.h"
#include "tsm_v2x_secif.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static struct facility_config cfg;
static struct bsmd_ctx ctx;
static uint64_t fuzz_clock_ms;

static uint64_t fuzz_clock(void)
{
    return fuzz_clock_ms;
}

static struct fake_secd *secd;
static char dir[] = "/tmp/rx_path_fuzz.XXXXXX";
static char conf[sizeof dir + 32];

static void cleanup(void)
{
    facility_sec_deinit(&ctx);
    facility_oss_term(&ctx);
    fake_secd_stop(secd);
    unlink(conf);
    rmdir(dir);
}

/* A private copy of a shipped file (0600): the clone's own folders may be open to its group, and
 * nexfac refuses a configuration in such a folder. */
static int private_copy(const char *from, const char *to)
{
    char buf[4096];
    ssize_t n = 0;
    int in = open(from, O_RDONLY | O_CLOEXEC);
    int out = open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    while (in >= 0 && out >= 0 && (n = read(in, buf, sizeof buf)) > 0)
        if (write(out, buf, (size_t)n) != n)
            n = -1;
    int ok = in >= 0 && out >= 0 && n == 0;
    if (in >= 0)
        close(in);
    if (out >= 0 && close(out) != 0)
        ok = 0;
    return ok ? 0 : -1;
}

static int setup(void)
{
    static int done;
    if (done)
        return 0;
    done = 1;
    if (!mkdtemp(dir) || eloop_init() != 0)
        return -1;
    qv2x_init_log(NULL, 0, "fuzz");
    qv2x_setloglevel(0);
    snprintf(conf, sizeof conf, "%s/v2vi_obe.cn.conf", dir);
    if (private_copy(NEXFAC_DEFAULT_CONF, conf) != 0 || facility_config_read(conf, &cfg) != 0)
        return -1;
    cfg.MAP_AID = 0x10;
    cfg.SPAT_AID = 0x11;
    cfg.RSM_AID = 0x12;
    cfg.RSI_AID = 0x13;
    cfg.Signing_Queue = 4;
    cfg.Verification_Queue = 8;
    ctx.config = &cfg;
    ctx.dsmp_handle = -1;
    ctx.lock_fd = -1;
    ctx.mgmt.mgmt_state = MGMT_STATE_OPERATIONAL;
    snprintf(ctx.run_dir, sizeof ctx.run_dir, "%s", dir);
    tsm_v2x_secif_set_clock(fuzz_clock);
    secd = fake_secd_start(dir);
    if (!secd)
        return -1;
    fake_secd_hold(secd, 1); /* answers come from the input only */
    if (facility_sec_init(&ctx) != 0 || !facility_oss_init(&ctx))
        return -1;
    atexit(cleanup);
    return 0;
}

/* Outcomes of a frame or of a verification response: accepted, refused or failed. */
static uint64_t outcomes(const struct facility_stats *st)
{
    return st->rx_aid_match + st->rx_wrong_aid + st->decode_fail + st->rx_not_allowed + st->rx_ctx_alloc_fail +
           st->verify_send_fail + st->rx_unsecured + st->verify_fail + st->verify_no_user_data;
}

static void check_stats(void)
{
    const struct facility_stats *st = &ctx.mgmt.stats;
    uint64_t ok = st->bsm_rx_count + st->map_ok + st->spat_ok + st->rsm_ok + st->rsi_ok;
    uint64_t wrong = (uint64_t)st->bsm_wrong_aid + st->map_wrong_aid + st->spat_wrong_aid + st->rsm_wrong_aid +
                     st->rsi_wrong_aid;
    if (ok != st->rx_aid_match || wrong != st->rx_wrong_aid || st->bsm_late_dropped > st->bsm_late ||
        st->bsm_too_old != st->bsm_late_dropped || st->bsm_late > st->bsm_rx_count)
        __builtin_trap();
}

/* Whether one more verification request has reached the daemon (waits for its thread). */
static int verification_sent(void)
{
    static int sent;
    sent++;
    for (int waited_ms = 0; waited_ms < 20000; waited_ms++) {
        if (fake_secd_verify_reqs(secd) >= sent)
            return fake_secd_verify_reqs(secd) == sent;
        if (waited_ms > 0)
            usleep(1000);
    }
    return 0;
}

static void frame_input(const uint8_t *d, size_t n)
{
    static struct qv2x_cn_nw_rx rec;
    const uint32_t aids[] = {cfg.BSM_AID, cfg.BSM_EVENT_AID, cfg.MAP_AID, cfg.SPAT_AID, cfg.RSM_AID,
                             cfg.RSI_AID, FACILITY_AID_NONE, 0xFF};
    if (n < 1)
        return;
    rec.aid = aids[d[0] % 8];
    rec.priority = 5;
    rec.per_count = d[0];
    n--;
    rec.len = (uint32_t)n;
    memcpy(rec.payload, d + 1, n < sizeof rec.payload ? n : sizeof rec.payload);
    const struct facility_stats before = ctx.mgmt.stats;
    dsmp_rx_cb(&ctx, &rec);
    const struct facility_stats *st = &ctx.mgmt.stats;
    if (st->rx_frames != before.rx_frames + 1)
        __builtin_trap();
    uint64_t counted = outcomes(st) - outcomes(&before);
    if (cfg.Security_Enabled) {
        uint32_t psid;
        if (counted > 1 || (counted == 0 && pencoded_to_psid(rec.aid, &psid) == 0 && !verification_sent()))
            __builtin_trap();
        return;
    }
    uint32_t at, len;
    int unparsed = rec.len <= BSM_CTX_FRAME_MAX && rec.len <= sizeof rec.payload && cfg.EnUnsecuredPktHdr &&
                   rx_unsecured_body(rec.payload, rec.len, &at, &len) != 0;
    if (counted != (unparsed ? 0u : 1u))
        __builtin_trap();
}

/* A node of the connection with a context for an input response; its id in *id. */
static int take_node(int sign, uint32_t *id, uint16_t *idx)
{
    void *h = sign ? ctx.sec_sign_handle : ctx.sec_verify_handle;
    void *node = tsm_v2x_secif_allocnode(h, idx);
    struct bsm_cb_ctx *c = tsm_v2x_secif_node_userdata(node);
    if (!c) {
        if (node)
            tsm_v2x_secif_freenode(h, tsm_v2x_secif_node_id(node));
        return -1;
    }
    c->ctx = &ctx;
    c->sec.node = node;
    c->sec.node_idx = *idx;
    BSM_CTX_AID(c) = cfg.BSM_AID;
    BSM_CTX_FRAME_LEN(c) = 3;
    memcpy(BSM_CTX_FRAME(c), "\x03\x80\x00", 3);
    *id = tsm_v2x_secif_node_id(node);
    return 0;
}

static void response_input(const uint8_t *d, size_t n)
{
    static uint8_t buf[SEC_RECV_BUF];
    struct {
        int sign;
        uint32_t id;
    } taken[64];
    int ntaken = 0;
    if (n > sizeof buf)
        n = sizeof buf;
    memcpy(buf, d, n);
    for (size_t at = 0; n - at >= TSM_SECIF_RESP_HDR_LEN && ntaken < 64;) {
        uint32_t type, rest, id;
        memcpy(&type, buf + at, 4);
        memcpy(&rest, buf + at + 4, 4);
        memcpy(&id, buf + at + 16, 4);
        if (rest > n - at - TSM_SECIF_HDR_LEN)
            break;
        uint16_t idx;
        int sign = type == TSM_SECIF_SIGN_RESP;
        if ((sign || type == TSM_SECIF_VERIFY_RESP) && rest >= 14 && !(id & 1) &&
            take_node(sign, &id, &idx) == 0) {
            memcpy(buf + at + 16, &id, 4);
            memcpy(buf + at + 20, &idx, 2);
            taken[ntaken].sign = sign;
            taken[ntaken++].id = id;
        }
        at += TSM_SECIF_HDR_LEN + rest;
    }
    /* the complete responses at the start, and those long enough to name their node */
    size_t used = 0;
    uint64_t named = 0;
    while (n - used >= TSM_SECIF_HDR_LEN) {
        uint32_t type, rest;
        memcpy(&type, buf + used, 4);
        memcpy(&rest, buf + used + 4, 4);
        if (rest > n - used - TSM_SECIF_HDR_LEN)
            break;
        if (type == TSM_SECIF_VERIFY_RESP && TSM_SECIF_HDR_LEN + (uint64_t)rest >= 22)
            named++;
        used += TSM_SECIF_HDR_LEN + rest;
    }
    int too_long = 0;
    if (used == 0 && n >= TSM_SECIF_HDR_LEN) {
        uint32_t rest;
        memcpy(&rest, buf + 4, 4);
        too_long = (uint64_t)rest + TSM_SECIF_HDR_LEN > SEC_RECV_BUF;
    }
    const struct facility_stats before = ctx.mgmt.stats;
    long r = sec_handle_responses(&ctx, buf, n);
    if (r != (too_long ? -1L : (long)used) || outcomes(&ctx.mgmt.stats) - outcomes(&before) != named)
        __builtin_trap();
    for (int i = 0; i < ntaken; i++)
        tsm_v2x_secif_freenode(taken[i].sign ? ctx.sec_sign_handle : ctx.sec_verify_handle, taken[i].id);
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 9000 || setup() != 0)
        return 0;
    uint8_t mode = data[0];
    fuzz_clock_ms += 10000; /* unanswered verification nodes are reclaimed */
    cfg.Security_Enabled = (mode & 0x02) != 0;
    cfg.EnUnsecuredPktHdr = (mode & 0x04) != 0;
    cfg.BSMTxDataSource = (mode & 0x08) ? 1 : 2;
    cfg.DropMaxPosAgeBSM = (mode & 0x10) != 0;
    struct sec_signer_info s;
    sec_parse_signer_info(data + 1, size - 1, &s);
    if (mode & 1) {
        cfg.Security_Enabled = 1;
        response_input(data + 1, size - 1);
    } else {
        frame_input(data + 1, size - 1);
    }
    check_stats();
    return 0;
}
