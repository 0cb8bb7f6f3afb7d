/*
 * Manages the ASN.1 runtime kept in the daemon context and gives the context its starting BSM
 * identifiers. The runtime is created on first use and later calls return the same one.
 */
#include "bsmd.h"
#include "oss_api.h"
#include "qv2x_log.h"
#include "qv2x_util.h"

#include <string.h>

struct ossGlobal *facility_oss_init(struct bsmd_ctx *ctx)
{
    if (ctx->oss_world)
        return ctx->oss_world;
    int rc = ossinit(&ctx->oss_world);
    if (rc != 0) {
        qv2x_logmsg(LOG_BSM_TX, 3, "OSS initialization failed, error %d\n", rc);
        /* Left NULL so that a later call tries again. */
        ctx->oss_world = NULL;
    }
    return ctx->oss_world;
}

void facility_oss_term(struct bsmd_ctx *ctx)
{
    if (ctx->oss_world)
        ossterm(&ctx->oss_world);
}

void bsmd_change_l2id(struct bsmd_ctx *ctx)
{
    if (qv2x_cn_nw_trigger_mac_chng(ctx->dsmp_handle) != 0)
        qv2x_logmsg(LOG_BSM_TX, 3, "Source L2ID randomization Failed");
}

int bsmd_init_ids(struct bsmd_ctx *ctx)
{
    uint8_t r;
    int rc = qv2x_gen_rand_buff(&r, 1);
    /* Keeps the count in 0..127: a random 200 becomes 72. */
    ctx->msg_cnt = r % 128u;
    if (ctx->config && ctx->config->FixedTempId && ctx->config->TempId) {
        /* a short text is zero-padded, never read past its end */
        memset(ctx->temp_id, 0, sizeof ctx->temp_id);
        size_t n = strlen(ctx->config->TempId);
        memcpy(ctx->temp_id, ctx->config->TempId, n < sizeof ctx->temp_id ? n : sizeof ctx->temp_id);
    } else if (qv2x_gen_rand_buff(ctx->temp_id, sizeof ctx->temp_id) != 0) {
        rc = -1;
    }
    /* Runs even when random generation failed; its own failure is only logged and does not change
       rc. */
    bsmd_change_l2id(ctx);
    return rc;
}
