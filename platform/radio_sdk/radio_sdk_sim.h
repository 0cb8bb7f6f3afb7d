/* Test controls of the simulated radio SDK.
 *
 * Environment (read when the SDK first needs it):
 *   SIMRADIO_DIR        medium directory (default $XDG_RUNTIME_DIR/simradio or /tmp/simradio-<uid>,
 *                       created private to the user)
 *   SIMRADIO_L2ID       this station's layer-2 id (hex or decimal, 24 bits; default random)
 *   SIMRADIO_PATHLOSS_Q8  path loss between stations in 1/8 dB (default 760)
 *   SIMRADIO_PRECONF    SL-V2X preconfiguration file (UPER); default a built-in one
 *   SIMRADIO_LOG_LEVEL  highest log level printed (default 4: errors and warnings)
 */
#ifndef RADIO_SDK_SIM_H
#define RADIO_SDK_SIM_H

#include "radio_sdk.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The named SDK call answers rc on its calls number skip+1 .. skip+count (count 0: for ever).
 * For cv2x_tx_is_ready any rc makes it answer false. Returns 0, or -1 for an unknown name. */
int simradio_fault_set(const char *function, sdk_rc_t rc, unsigned skip, unsigned count);
void simradio_fault_clear_all(void);
/* Number of calls made to the named function since the last simradio_reset. */
unsigned simradio_calls(const char *function);

/* Device state reported by ddm_state_get (default 2 = ready). */
void simradio_device_state_set(ddm_state_t state);
/* GPIO mode of a port/pin as if set by someone else. */
void simradio_gpio_mode_preset(uint32_t port, uint32_t pin, uint32_t mode);
/* Role and main-process answers (default server, main process). */
void simradio_role_set(int role, bool main_process);
/* Raises a TSF lock-status notification now (as the DSP would). */
void simradio_tsf_lock_notify(ddm_tsf_lock_status_t status);
/* Moves the TSF by us microseconds against the host clock, as a drifting radio clock would. */
void simradio_tsf_shift(int64_t us);
/* on: the TSF stands still (a read answers the same value at any host time); shifts and sets
 * move it at once. off: it runs on from there. */
void simradio_tsf_hold(int on);
/* Whether the DSP was last told the PPS is valid. */
int simradio_pps_validity(void);
/* Last error recorded through atlk_err_mg_set_errno_host. */
sdk_rc_t simradio_last_host_errno(void);

/* Clears faults, call counters and the device/role settings (not the medium). */
void simradio_reset(void);

/* Decodes a UPER SL-V2X-Preconfiguration-r14 into a configuration record. The encoding must be
 * complete and canonical (re-encoding gives the same bytes). SDK_RC_DECODE otherwise. */
sdk_rc_t simradio_preconf_decode(const uint8_t *data, size_t length, cv2x_configuration_t *config);

/* Channel-busy-ratio model: 100 subframes (1 ms) x 10 sub-channels of 48 bytes. */
#define SIMRADIO_CBR_SUBFRAMES 100
#define SIMRADIO_CBR_SUBCHANNELS 10
#define SIMRADIO_CBR_SUBCHANNEL_BYTES 48

#ifdef __cplusplus
}
#endif

#endif
