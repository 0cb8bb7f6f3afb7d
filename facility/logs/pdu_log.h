/* The decoded message of a sent or received frame in the debug log (OssBufferLogEnableFlag). */
#ifndef FACILITY_PDU_LOG_H
#define FACILITY_PDU_LOG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct bsmd_ctx;
struct MessageFrame;

/* The frame printed by the codec into the log module's messages, with its AID, priority and CBR. */
void log_asn_pdu(int module, struct bsmd_ctx *ctx, uint32_t aid, uint32_t priority, float cbr,
                 struct MessageFrame *frame);

#ifdef __cplusplus
}
#endif

#endif
