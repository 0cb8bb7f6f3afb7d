/* Signer information of signed frames, for the interop logs. */
#ifndef FACILITY_SEC_SIGNER_H
#define FACILITY_SEC_SIGNER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct bsmd_ctx;

/* signer_type */
#define SEC_SIGNER_CERTIFICATE 0u
#define SEC_SIGNER_DIGEST 1u
#define SEC_SIGNER_NONE 3u

struct sec_signer_info {
    uint64_t gen_time;
    uint64_t digest;
    uint32_t type;
};

/* Signer information of a signed frame into the context (type SEC_SIGNER_NONE when the frame
 * is not a signedData this walk understands). */
void sec_extract_signer_info(struct bsmd_ctx *ctx, const uint8_t *frame, size_t len);
/* No signer in the context: a frame without one, or none yet. */
void sec_clear_signer_info(struct bsmd_ctx *ctx);
/* The walk itself: 0 and *out filled, or -1 (out->type is then SEC_SIGNER_NONE). */
int sec_parse_signer_info(const uint8_t *frame, size_t len, struct sec_signer_info *out);

#ifdef __cplusplus
}
#endif

#endif
