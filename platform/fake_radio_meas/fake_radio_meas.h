/* Fake radio side for tests: publishes radio measurements on "ipc:qv2x_radio_measurements"
 * in a run directory (topic 1: CBR in percent; topic 4: SPS grant, wall-clock ns). */
#ifndef FAKE_RADIO_MEAS_H
#define FAKE_RADIO_MEAS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FAKE_RM_TOPIC_CBR 1
#define FAKE_RM_TOPIC_SPS_GRANT 4

struct fake_rm;

struct fake_rm *fake_rm_start(const char *run_dir);
void fake_rm_stop(struct fake_rm *f);
/* 0 when handed to the transport (a subscriber still connecting may miss it). */
int fake_rm_send_cbr(struct fake_rm *f, float percent);
int fake_rm_send_grant(struct fake_rm *f, uint64_t wall_ns);
int fake_rm_send_raw(struct fake_rm *f, const void *msg, int len);

#ifdef __cplusplus
}
#endif

#endif
