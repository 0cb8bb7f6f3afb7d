/* Signer information of an IEEE 1609.2 signedData in canonical OER: a bounded walk that reads
 * the presence bits of each SEQUENCE and never leaves the frame. */
#include "sec_signer.h"

#include "bsmd.h"

#include <string.h>

struct rd {
    const uint8_t *b;
    size_t n, at;
};

static int byte(struct rd *r, uint8_t *v)
{
    if (r->at >= r->n)
        return -1;
    *v = r->b[r->at++];
    return 0;
}

static int skip(struct rd *r, size_t k)
{
    if (k > r->n - r->at)
        return -1;
    r->at += k;
    return 0;
}

static int be(struct rd *r, int k, uint64_t *v)
{
    if ((size_t)k > r->n - r->at)
        return -1;
    *v = 0;
    for (int i = 0; i < k; i++)
        *v = *v << 8 | r->b[r->at++];
    return 0;
}

/* OER length determinant: short form, or 0x81..0x84 and that many octets. */
static int length(struct rd *r, size_t *len)
{
    uint8_t f;
    if (byte(r, &f) != 0)
        return -1;
    if (f < 0x80) {
        *len = f;
        return 0;
    }
    int k = f & 0x7F;
    uint64_t v;
    if (k < 1 || k > 4 || be(r, k, &v) != 0)
        return -1;
    *len = (size_t)v;
    return 0;
}

static int skip_counted(struct rd *r)
{
    size_t len;
    return length(r, &len) == 0 ? skip(r, len) : -1;
}

/* The extension additions of a SEQUENCE whose extension bit is set: a bit map, then one open
 * type per bit. */
static int skip_extensions(struct rd *r)
{
    size_t len;
    if (length(r, &len) != 0 || len < 1 || len > r->n - r->at)
        return -1;
    const uint8_t *map = r->b + r->at;
    uint8_t unused = map[0];
    if (unused > 7)
        return -1;
    size_t bits = (len - 1) * 8 - (len > 1 ? unused : 0);
    r->at += len;
    for (size_t i = 0; i < bits; i++)
        if (map[1 + i / 8] & (0x80u >> (i % 8)))
            if (skip_counted(r) != 0)
                return -1;
    return 0;
}

/* Enumerated value: one octet below 0x80, else a length-prefixed number. */
static int skip_enumerated(struct rd *r)
{
    uint8_t f;
    if (byte(r, &f) != 0)
        return -1;
    return f < 0x80 ? 0 : skip(r, f & 0x7Fu);
}

/* SignedDataPayload: data (an unsecured Ieee1609Dot2Data only), extDataHash, extensions. */
static int skip_payload(struct rd *r)
{
    uint8_t pre, v;
    if (byte(r, &pre) != 0 || (pre & 0x1F))
        return -1;
    if (pre & 0x40) {
        if (byte(r, &v) != 0 || v != 0x03 || byte(r, &v) != 0 || v != 0x80 || skip_counted(r) != 0)
            return -1;
    }
    if (pre & 0x20) {
        if (byte(r, &v) != 0)
            return -1;
        if (v == 0x80) { /* sha256HashedData */
            if (skip(r, 32) != 0)
                return -1;
        } else if (v == 0x81 || v == 0x82) { /* later alternatives travel as open types */
            if (skip_counted(r) != 0)
                return -1;
        } else {
            return -1;
        }
    }
    if (!(pre & 0xE0))
        return -1;
    return (pre & 0x80) ? skip_extensions(r) : 0;
}

/* HeaderInfo up to the signer; the generation time into *gen_time (0 when absent). */
static int walk_header(struct rd *r, uint64_t *gen_time)
{
    uint8_t pre;
    size_t psid_len;
    if (byte(r, &pre) != 0 || (pre & 0x01))
        return -1;
    if (length(r, &psid_len) != 0 || psid_len < 1 || skip(r, psid_len) != 0)
        return -1;
    *gen_time = 0;
    if ((pre & 0x40) && be(r, 8, gen_time) != 0) /* generationTime */
        return -1;
    if ((pre & 0x20) && skip(r, 8) != 0) /* expiryTime */
        return -1;
    if ((pre & 0x10) && skip(r, 10) != 0) /* generationLocation */
        return -1;
    if ((pre & 0x08) && skip(r, 3) != 0) /* p2pcdLearningRequest */
        return -1;
    if (pre & 0x04) { /* missingCrlIdentifier */
        uint8_t m;
        if (byte(r, &m) != 0 || (m & 0x7F) || skip(r, 5) != 0 || ((m & 0x80) && skip_extensions(r) != 0))
            return -1;
    }
    if (pre & 0x02) /* encryptionKey: not walked */
        return -1;
    return (pre & 0x80) ? skip_extensions(r) : 0;
}

int sec_parse_signer_info(const uint8_t *frame, size_t len, struct sec_signer_info *out)
{
    memset(out, 0, sizeof *out);
    out->type = SEC_SIGNER_NONE;
    struct rd r = {frame, frame ? len : 0, 0};
    uint8_t v;
    uint64_t gen_time, digest;
    if (byte(&r, &v) != 0 || v != 0x03 || byte(&r, &v) != 0 || v != 0x81)
        return -1;
    if (skip_enumerated(&r) != 0 || skip_payload(&r) != 0 || walk_header(&r, &gen_time) != 0 || byte(&r, &v) != 0)
        return -1;
    if (v == 0x80) {
        if (be(&r, 8, &digest) != 0)
            return -1;
        out->type = SEC_SIGNER_DIGEST;
        out->digest = digest;
    } else if (v == 0x81) {
        out->type = SEC_SIGNER_CERTIFICATE;
    }
    out->gen_time = gen_time;
    return 0;
}

void sec_extract_signer_info(struct bsmd_ctx *ctx, const uint8_t *frame, size_t len)
{
    struct sec_signer_info s;
    sec_parse_signer_info(frame, len, &s);
    ctx->signer_gen_time = s.gen_time;
    ctx->signer_digest = s.digest;
    ctx->signer_type = s.type;
}

void sec_clear_signer_info(struct bsmd_ctx *ctx)
{
    ctx->signer_gen_time = 0;
    ctx->signer_digest = 0;
    ctx->signer_type = SEC_SIGNER_NONE;
}
