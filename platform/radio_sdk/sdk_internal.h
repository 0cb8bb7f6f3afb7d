/* Shared internals of the simulated radio SDK. */
#ifndef RADIO_SDK_INTERNAL_H
#define RADIO_SDK_INTERNAL_H

#include "radio_sdk_sim.h"

#include <time.h>

/* Counts the call and answers an injected result (0 when none). */
sdk_rc_t sim_enter(const char *function);
/* Start of every SDK call: an injected failure is its answer. */
#define SIM_ENTER_OR_RETURN(function)                                                                           \
    do {                                                                                                       \
        sdk_rc_t injected_ = sim_enter(function);                                                              \
        if (injected_)                                                                                         \
            return injected_;                                                                                  \
    } while (0)

/* Environment helpers. */
long sim_env_long(const char *name, long fallback);

uint64_t sim_mono_us(void);
/* Now on the given clock plus us microseconds, for timed condition waits. */
void sim_deadline(clockid_t clock, uint64_t us, struct timespec *deadline);
/* Host UTC in microseconds since 2004-01-01 00:00:00. */
uint64_t sim_utc_us_since_2004(void);

/* Device-management state shared with the C-V2X part. */
uint64_t sim_tsf_now_us(void);
void sim_ddm_reset(void);
void sim_cv2x_reset_settings(void);

/* Fills both start-up records from the preconfiguration. */
sdk_rc_t sim_preconf_fill(const char *ifname, const char *role, cv2x_configuration_t *config,
                          cv2x_config_companion_t *companion);

#define SIM_LOG(level, ...) log_core_log_enqueue("simradio", level, __FILE__, __LINE__, __VA_ARGS__)

#endif
