/* Test-control request datagrams of any content and length into the handler.
 * The first byte picks whether security is enabled; the rest is the datagram. */
#include "coc_tci.h"
#include "qv2x_log.h"

#include <stdlib.h>
#include <string.h>

int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size)
{
    static struct facility_config cfg;
    static struct bsmd_ctx ctx;
    static struct coc_record coc;
    if (size < 1)
        return 0;
    qv2x_setloglevel(0);
    memset(&coc, 0, sizeof coc);
    coc.sock = -1;
    memset(&ctx, 0, sizeof ctx);
    cfg.Security_Enabled = data[0] & 1;
    ctx.config = &cfg;
    ctx.coc = &coc;
    /* the handler sees only the bytes of the datagram */
    size_t len = size - 1;
    unsigned char *dgram = malloc(len ? len : 1);
    if (!dgram)
        return 0;
    memcpy(dgram, data + 1, len);
    coc_handle_request(&ctx, dgram, len);
    if (coc.spdu_len > COC_SPDU_MAX || (coc.spdu_len && coc.spdu_len + 24 > len))
        abort();
    free(dgram);
    return 0;
}
