/* QoS reports to the management server: channel busy ratio, packet error rate and
 * remote-vehicle counts, sent when one moved by its threshold since the last report. */
#ifndef QOS_REPORT_H
#define QOS_REPORT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct bsmd_ctx;

#define QOS_INDICATION_LEN 28

/* One check at monotonic time now_ms; 1 when an indication was sent. */
int qos_report_check(struct bsmd_ctx *ctx, uint64_t now_ms);
/* The 28-byte indication with the values now current; they become the last reported. */
void qos_build_indication(struct bsmd_ctx *ctx, uint8_t out[QOS_INDICATION_LEN]);
/* Builds and sends the indication (management request 9 asks for one too). */
void mgmt_send_qos_indication(struct bsmd_ctx *ctx);

#ifdef __cplusplus
}
#endif

#endif
