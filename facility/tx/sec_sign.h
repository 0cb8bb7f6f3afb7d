/* The transmit side of signing: per-message contexts of BSMs, the certificate-or-digest choice,
 * pseudonym changes, and the sign request. */
#ifndef FACILITY_SEC_SIGN_H
#define FACILITY_SEC_SIGN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct bsmd_ctx;
struct bsm_cb_ctx;

/* Signer flag of a sign request */
#define SEC_ATTACH_CERTIFICATE 0
#define SEC_ATTACH_DIGEST 1

/* Chooses certificate (0) or digest (1) for the next BSM in *signer and changes the pseudonym
 * when it is due. */
void bsm_cert_attach_n_change(struct bsmd_ctx *ctx, int *signer);
uint32_t sec_get_cert_attach_state(const struct bsmd_ctx *ctx);
void sec_set_cert_attach_state(struct bsmd_ctx *ctx, uint32_t value);
/* New temporary id, message count and source L2 id; restarted path history; certificate on the
 * next BSM. */
void sec_change_pseudonym(struct bsmd_ctx *ctx);

/* Per-message context of a BSM: with security on the user data of a signing node, otherwise a
 * block of the allocator. NULL when there is none. */
struct bsm_cb_ctx *sec_tx_ctx_take(struct bsmd_ctx *ctx);
/* Gives a context of sec_tx_ctx_take back (its node, or the block). */
void sec_tx_ctx_release(struct bsmd_ctx *ctx, struct bsm_cb_ctx *tx);
/* Sends the context's frame for signing with the AID's PSID; the response comes back through
 * bsm_tx_cb. 0, or non-zero (the context is then still the caller's to release). */
int sec_sign_request(struct bsmd_ctx *ctx, struct bsm_cb_ctx *tx, uint32_t aid, int signer);
/* Security test: the controller's payload signed with the AID its selector names, in place of
 * a BSM. 0 when the sign request went out, else its failure. */
int coc_raw_sign(struct bsmd_ctx *ctx, struct bsm_cb_ctx *tx);

#ifdef __cplusplus
}
#endif

#endif
