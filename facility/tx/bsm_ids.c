/* Identifiers of the BSMs and the ASN.1 runtime. */
#include "bsm_tx.h"

#include "bsmd.h"
#include "datasource.h"
#include "oss_api.h"
#include "qv2x_cn_nw.h"
#include "qv2x_log.h"
#include "qv2x_util.h"

#include <string.h>

/* One runtime context per process, over the fixed control table (no station setting). */
static OssGlobal oss_world;
static int oss_ready;

/* Flags the runtime is set up with: on top of its defaults, then after the encoding rules. */
#define OSS_FLAGS_FIRST 0x20002ul
#define OSS_FLAGS_SECOND 0x8000000ul
#define OSS_FLAGS_AFTER_RULES 0x2000ul

struct ossGlobal *facility_oss_init(struct bsmd_ctx *ctx)
{
    if (oss_ready) {
        ctx->oss_world = &oss_world;
        return ctx->oss_world;
    }
    int rc = ossinit(&oss_world, &varna);
    if (rc != 0) {
        qv2x_logmsg(LOG_BSM_TX, 3, "OSS initialization failed, error %d\n", rc);
        ctx->oss_world = NULL;
        return NULL;
    }
    ossSetFlags(&oss_world, ossGetFlags(&oss_world) | OSS_FLAGS_FIRST);
    ossSetFlags(&oss_world, ossGetFlags(&oss_world) | OSS_FLAGS_SECOND);
    ossSetEncodingRules(&oss_world, OSS_PER_UNALIGNED);
    ossSetFlags(&oss_world, ossGetFlags(&oss_world) | OSS_FLAGS_AFTER_RULES);
    ossSetDebugFlags(&oss_world, ossGetDebugFlags(&oss_world));
    oss_ready = 1;
    ctx->oss_world = &oss_world;
    return ctx->oss_world;
}

void facility_oss_term(struct bsmd_ctx *ctx)
{
    if (oss_ready) {
        ossterm(&oss_world);
        oss_ready = 0;
    }
    ctx->oss_world = NULL;
}

void bsmd_change_l2id(struct bsmd_ctx *ctx)
{
    if (qv2x_cn_nw_trigger_mac_chng(ctx->dsmp_handle) != 0)
        qv2x_logmsg(LOG_BSM_TX, 3, "Source L2ID randomization Failed");
}

int bsmd_init_ids(struct bsmd_ctx *ctx)
{
    int rc = bsmd_change_msgcnt(ctx);
    if (bsmd_change_tempid(ctx) != 0)
        rc = -1;
    bsmd_change_l2id(ctx);
    return rc;
}
