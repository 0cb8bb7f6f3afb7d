/* Preconfiguration files are outside input: the UPER decoder must refuse anything malformed. */
#include "radio_sdk_sim.h"

#include <stddef.h>
#include <stdint.h>

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    cv2x_configuration_t config;
    if (simradio_preconf_decode(data, size, &config) == SDK_RC_OK && config.v.num_freqs == 0)
        __builtin_trap(); /* a decoded configuration always has a frequency */
    return 0;
}
