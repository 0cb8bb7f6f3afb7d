/* Preconfiguration files are outside input: the UPER decoder must refuse anything malformed. What
 * it accepts is a whole, canonical encoding (decoded apart here, it re-encodes to the same bytes),
 * and the configuration it gives lies inside the preconfiguration's own limits. */
#include "radio_sdk_sim.h"

#include "SL-V2X-Preconfiguration-r14.h"
#include "per_decoder.h"
#include "per_encoder.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

/* The input decoded on its own re-encodes to exactly its bytes. */
static int reencodes(const uint8_t *data, size_t size)
{
    SL_V2X_Preconfiguration_r14_t *pc = NULL;
    asn_dec_rval_t dr = uper_decode_complete(NULL, &asn_DEF_SL_V2X_Preconfiguration_r14, (void **)&pc, data, size);
    int same = 0;
    uint8_t *again = malloc(size);
    if (dr.code == RC_OK && dr.consumed == size && again) {
        asn_enc_rval_t er = uper_encode_to_buffer(&asn_DEF_SL_V2X_Preconfiguration_r14, pc, again, size);
        same = er.encoded >= 0 && (size_t)((er.encoded + 7) / 8) == size && memcmp(again, data, size) == 0;
    }
    free(again);
    ASN_STRUCT_FREE(asn_DEF_SL_V2X_Preconfiguration_r14, pc);
    return same;
}

static int member(uint32_t v, const uint8_t *set, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (v == set[i])
            return 1;
    return 0;
}

static int pool_ok(const cv2x_pool_config_t *p)
{
    /* 0 stands for a spare value of the enumeration */
    static const uint8_t subchannels[] = {0, 1, 3, 5, 8, 10, 15, 20};
    static const uint8_t sizes[] = {0, 4, 5, 6, 8, 9, 10, 12, 15, 16, 18, 20, 25, 30, 48, 50, 72, 75, 96, 100};
    static const uint8_t bitmaps[] = {0, 10, 16, 20, 30, 40, 50, 60, 100};
    return !p->present || (member(p->num_subchannel, subchannels, sizeof subchannels) &&
                           member(p->size_subchannel, sizes, sizeof sizes) && p->start_rb <= 99 &&
                           member(p->subframe_bits, bitmaps, sizeof bitmaps) && p->subframe_ones <= p->subframe_bits);
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    cv2x_configuration_t config;
    if (simradio_preconf_decode(data, size, &config) != SDK_RC_OK)
        return 0;
    static const uint8_t bandwidths[] = {6, 15, 25, 50, 75, 100};
    const typeof(config.v) *v = &config.v;
    if (!reencodes(data, size) || v->num_freqs < 1 || v->num_freqs > 8 || v->carrier_earfcn > 262143 ||
        v->max_tx_power_dbm < -30 || v->max_tx_power_dbm > 33 ||
        !member(v->bandwidth_rb, bandwidths, sizeof bandwidths) || v->sync_priority > 1 || v->num_tx_pools > 8 ||
        v->num_rx_pools > 16 || v->num_p2x_pools > 8 || v->num_cbr_levels > 8 || v->num_anchor_carriers > 8)
        __builtin_trap();
    for (uint32_t i = 0; i < CV2X_CONFIG_MAX_POOLS; i++)
        if (!pool_ok(&v->tx_pools[i]) || !pool_ok(&v->rx_pools[i]))
            __builtin_trap();
    return 0;
}
