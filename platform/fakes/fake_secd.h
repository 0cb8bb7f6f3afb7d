/* Fake security daemon for tests: serves TSM_SECIF_SOCK_NAME in a run directory from its own
 * thread. Sign requests are answered with a canonical-OER Ieee1609Dot2Data signedData around
 * the data (header: psid, generation time, expiry time and, when asked, generation location;
 * signer: the digest or a fixed explicit certificate, as the request asks; a placeholder
 * signature). Verify requests get the inner payload back, or -26 for an unsecured frame.
 * A backend (fake_secd_set_backend) answers both instead, e.g. with a real security library.
 * All functions are thread-safe. */
#ifndef FAKE_SECD_H
#define FAKE_SECD_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct fake_secd;

#define FAKE_SECD_DIGEST 0x1122334455667788ull /* HashedId8 of the signing certificate */

struct fake_secd_sign_req {
    uint32_t psid;
    uint16_t signer; /* 0 certificate, 1 digest */
    uint32_t len;
};

struct fake_secd_idchange {
    uint32_t aid;
    uint32_t change;
};

struct fake_secd *fake_secd_start(const char *run_dir);
void fake_secd_stop(struct fake_secd *f);

/* Answers sign and verify requests in place of the built-in ones. Each function returns the
 * response's status; with 0 it has written *out_len bytes (at most room) to out: the signed
 * message, or the verified payload. certificate: 1 attach the certificate, 0 its digest. Called
 * on the fake's thread, one request at a time. */
struct fake_secd_backend {
    int32_t (*sign)(void *user, uint32_t psid, int certificate, const uint8_t *data, uint32_t len, uint8_t *out,
                    uint32_t room, uint32_t *out_len);
    int32_t (*verify)(void *user, uint32_t psid, const uint8_t *frame, uint32_t len, uint8_t *out, uint32_t room,
                      uint32_t *out_len);
    void *user;
};
/* NULL goes back to the built-in answers. */
void fake_secd_set_backend(struct fake_secd *f, const struct fake_secd_backend *backend);

/* The next count sign responses carry this status and no data (-27 pseudonym change, other
 * failures). */
void fake_secd_fail_signs(struct fake_secd *f, int32_t status, int count);
/* Header of the signed data: with generation location (1) or without (0, default). */
void fake_secd_set_location(struct fake_secd *f, int on);
/* While on, requests are recorded but not answered. */
void fake_secd_hold(struct fake_secd *f, int on);
/* Responses are sent count at a time in one write (1 = each at once, the default). */
void fake_secd_coalesce(struct fake_secd *f, int count);
/* Sends raw bytes on every connection (malformed responses). */
int fake_secd_send_raw(struct fake_secd *f, const void *bytes, size_t len);

/* Copies at most max recorded items; returns how many were recorded. */
int fake_secd_sign_reqs(struct fake_secd *f, struct fake_secd_sign_req *out, int max);
int fake_secd_idchanges(struct fake_secd *f, struct fake_secd_idchange *out, int max);
int fake_secd_verify_reqs(struct fake_secd *f);
int fake_secd_connections(struct fake_secd *f);

/* Builds the signedData the fake sends for data (for tests of the receive side). Returns its
 * length, or 0 when out is too small. */
size_t fake_secd_build_signed(uint8_t *out, size_t room, uint32_t psid, uint64_t gen_time_us, int certificate,
                              int location, const uint8_t *data, size_t len);

/* Signer of a signedData frame: 0 a certificate, 1 a digest, -1 none (not a signedData). */
int fake_secd_signer_kind(const uint8_t *frame, size_t len);

#ifdef __cplusplus
}
#endif

#endif
