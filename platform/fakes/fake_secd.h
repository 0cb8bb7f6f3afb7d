/* Fake security daemon for tests: serves TSM_SECIF_SOCK_NAME in a run directory from its own
 * thread. Sign requests are answered with a canonical-OER Ieee1609Dot2Data signedData around
 * the data (header: psid, generation time, expiry time and, when asked, generation location;
 * signer: the digest or a fixed explicit certificate, as the request asks; a placeholder
 * signature). Verify requests get the inner payload back, or -26 for an unsecured frame.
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

#ifdef __cplusplus
}
#endif

#endif
