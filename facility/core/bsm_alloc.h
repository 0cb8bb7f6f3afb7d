/* Parts of ASN.1 values from the runtime's zero-filled memory (freed with the
 * value), and bit-string reading, shared by the BSM fills and readers. */
#ifndef BSM_ALLOC_H
#define BSM_ALLOC_H

#include "BIT_STRING.h"
#include "bsmd.h"
#include "oss_api.h"

#include <stddef.h>

static inline void *bsm_mem(struct bsmd_ctx *ctx, size_t n)
{
    return ossGetInitializedMemory((OssGlobal *)ctx->oss_world, (long)n);
}

/* An OPTIONAL integer made present with v; NULL when out of memory. */
static inline long *bsm_opt_long(struct bsmd_ctx *ctx, long v)
{
    long *p = bsm_mem(ctx, sizeof *p);
    if (p)
        *p = v;
    return p;
}

/* Number of bits of a BIT STRING, 0 for a malformed one. */
static inline int bsm_bit_count(const BIT_STRING_t *b)
{
    if (!b || !b->buf || b->size <= 0 || b->bits_unused < 0 || b->bits_unused > 7)
        return 0;
    return b->size * 8 - b->bits_unused;
}

/* Bit n (0 = the most significant bit of the first octet), 0 beyond the string. */
static inline int bsm_bit(const BIT_STRING_t *b, int n)
{
    return n < bsm_bit_count(b) ? (b->buf[n / 8] >> (7 - n % 8)) & 1 : 0;
}

#endif
