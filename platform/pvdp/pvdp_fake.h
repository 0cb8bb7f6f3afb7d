/*
 * Fake PVDP server for tests and the demo: accepts subscriptions and publishes position and
 * vehicle records, either directly (pvdp_fake_publish) or from a script of timed field
 * settings (pvdp_script_*).
 */
#ifndef V2X_PLATFORM_PVDP_FAKE_H
#define V2X_PLATFORM_PVDP_FAKE_H

#include <stddef.h>
#include <stdint.h>

#include "qv2x_pvdp.h"

#ifdef __cplusplus
extern "C" {
#endif

struct pvdp_fake;

/* Listens on the PVDP socket of run_dir, in the run folder as checked (checked_file.h): a stale
 * socket of this user at its name is taken over, anything else refused with a line on stderr.
 * NULL on failure. */
struct pvdp_fake *pvdp_fake_open(const char *run_dir);
void pvdp_fake_close(struct pvdp_fake *f);

/* Accepts new clients and reads their subscription requests; waits at most timeout_ms for the
 * first event. Returns the number of events handled, or -1. */
int pvdp_fake_service(struct pvdp_fake *f, int timeout_ms);

/* Clients subscribed to kind. */
int pvdp_fake_subscribers(const struct pvdp_fake *f, int kind);

/* Sends one packet to every subscriber of kind; returns how many got it. A subscriber that is
 * gone is dropped. Any length may be sent (tests send malformed packets). */
int pvdp_fake_publish(struct pvdp_fake *f, int kind, const void *data, size_t len);

/* Drops every client connection (the server "goes away" for its subscribers). */
void pvdp_fake_drop_clients(struct pvdp_fake *f);

/*
 * Script: one setting per line, "<time_ms> pos|veh <field>=<value> ...", '#' starts a comment.
 * Settings are sticky: at time t the records hold every setting with a time up to t.
 * Fields are the record fields of qv2x_pvdp.h by name (e.g. "0 pos fix_mode=3 latitude=39.9").
 */
struct pvdp_script;

/* NULL on a syntax error, with a message naming the line in err. */
struct pvdp_script *pvdp_script_parse(const char *text, char *err, size_t err_size);
void pvdp_script_free(struct pvdp_script *s);

/* Applies the settings with time in (from_ms, to_ms] to the records (from_ms < 0: from the
 * start). Returns 1 when utc_time was set by the script at any time up to to_ms. */
int pvdp_script_apply(const struct pvdp_script *s, long from_ms, long to_ms,
                      struct pvdp_pos_data *pos, struct pvdp_veh_data *veh);

#ifdef __cplusplus
}
#endif

#endif
