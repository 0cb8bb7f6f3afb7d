/* Fake network-layer daemon for tests: serves QV2X_NW_SOCK_NAME in a run directory
 * from its own thread, answers registrations as told, records what it gets and
 * injects frames. All functions are thread-safe. */
#ifndef FAKE_DSMPD_H
#define FAKE_DSMPD_H

#include "qv2x_cn_nw.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct fake_dsmpd;

struct fake_dsmpd_frame {
    uint64_t t_us; /* monotonic time of arrival */
    uint8_t event;
    uint32_t aid, len, priority, l2_id;
    uint8_t bytes[QV2X_NW_MAX_FRAME];
};

/* Called for every frame a client sends (also beyond the recorded ones), on the fake's thread
 * with its lock held: it must not call this fake. */
typedef void (*fake_dsmpd_frame_fn)(void *user, const struct fake_dsmpd_frame *frame);

/* verbose: print one line per request to stderr */
struct fake_dsmpd *fake_dsmpd_start(const char *run_dir, int verbose);
void fake_dsmpd_stop(struct fake_dsmpd *f);

/* NULL removes it. */
void fake_dsmpd_on_frame(struct fake_dsmpd *f, fake_dsmpd_frame_fn fn, void *user);

/* Verdict sent for TX registrations of this AID (any AID when aid is QV2X_NW_AID_NONE);
 * default 0 (accepted). */
void fake_dsmpd_set_tx_result(struct fake_dsmpd *f, uint32_t aid, int32_t result);
/* Answer to RX registrations (default 0). */
void fake_dsmpd_set_rx_result(struct fake_dsmpd *f, int32_t result);

/* Copies at most max recorded items in arrival order; returns how many were recorded. */
int fake_dsmpd_tx_regs(struct fake_dsmpd *f, struct qv2x_cn_nw_tx_reg *out, int max);
int fake_dsmpd_rx_regs(struct fake_dsmpd *f, uint32_t *out, int max);
int fake_dsmpd_frames(struct fake_dsmpd *f, struct fake_dsmpd_frame *out, int max);
int fake_dsmpd_mac_changes(struct fake_dsmpd *f);
int fake_dsmpd_sessions(struct fake_dsmpd *f); /* sessions with both connections open */

/* Sends a received frame to every session; returns the number of sessions reached. */
int fake_dsmpd_inject(struct fake_dsmpd *f, uint32_t aid, uint32_t priority, uint32_t per_count,
                      const void *payload, uint32_t len);
/* Sends raw bytes on every event connection (malformed-message tests). */
int fake_dsmpd_inject_raw(struct fake_dsmpd *f, const void *bytes, uint32_t len);
/* Closes every client connection. */
void fake_dsmpd_close_clients(struct fake_dsmpd *f);

#ifdef __cplusplus
}
#endif

#endif
