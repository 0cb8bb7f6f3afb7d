/* The decoded message of a frame in the debug log. */
#include "pdu_log.h"

#include "MessageFrame.h"
#include "bsmd.h"
#include "oss_api.h"
#include "qv2x_log.h"

#include <stdlib.h>

/* Size in bytes of the temporary print buffer, and the limit handed to the codec. */
#define ASN_PRINT_BUF 6000

void log_asn_pdu(int module, struct bsmd_ctx *ctx, uint32_t aid, uint32_t priority, float cbr,
                 struct MessageFrame *frame)
{
    /* Tested first, so that with the flag off no frame costs an allocation or a print. */
    if (!ctx->config->OssBufferLogEnableFlag || !frame)
        return;
    char *text = malloc(ASN_PRINT_BUF);
    long len = ASN_PRINT_BUF;
    /* When the allocation or the print fails, nothing is logged and the caller is not told. */
    if (text && ossPrintPDUToBuffer((OssGlobal *)ctx->oss_world, MessageFrame_PDU, frame, text, &len) == 0)
        qv2x_logmsg(module, 6, "AID: %d, Priority: %d CBR: %f, ASN Buffer Length: %d\nASN Buffer\n%s",
                    (int)aid, (int)priority, (double)cbr, (int)len, text);
    free(text);
}
