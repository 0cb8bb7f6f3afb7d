/* Reference start-up of the simulated SDK: the SL-V2X preconfiguration (UPER) into the C-V2X records. */
#include "sdk_internal.h"

#include "SL-V2X-Preconfiguration-r14.h"
#include "per_decoder.h"
#include "per_encoder.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* One band-47 carrier (EARFCN 55140, 20 MHz) with one Rx, Tx and P2X pool. */
static const uint8_t preconf_builtin[] = {
    0x00, 0x00, 0x03, 0x5d, 0x93, 0x50, 0x50, 0x00, 0x00, 0x00, 0x00, 0xbf, 0xff, 0xfe, 0x58, 0x01,
    0xf8, 0x00, 0x17, 0xff, 0xff, 0xcb, 0x00, 0x3f, 0x00, 0x02, 0xff, 0xff, 0xf9, 0x60, 0x07, 0xe0,
};

/* Upper bound for a preconfiguration, 65536 bytes. The decoder refuses more, and the file loader
   sizes its buffer from it. */
#define PRECONF_MAX_FILE (64 * 1024)

/* Resource blocks by position of the decoded bandwidth enumeration: index 3 gives 50, index 5
   gives 100. The order of entries in this and the next two tables must follow the ASN.1
   enumerations. */
static const uint8_t bandwidth_rb[] = {6, 15, 25, 50, 75, 100};
static const uint8_t num_subchannel_values[] = {1, 3, 5, 8, 10, 15, 20};
static const uint8_t size_subchannel_values[] = {4, 5, 6, 8, 9, 10, 12, 15, 16, 18, 20, 25, 30, 48, 50, 72, 75, 96, 100};

/* Turns an enumeration index into its number. The tables hold bytes, so sizeof a table is also its
   entry count. A negative index or one past the end, such as a spare value, gives 0, which no
   table contains, so 0 means no usable value. */
static uint8_t enum_value(long index, const uint8_t *table, size_t n)
{
    return (index >= 0 && (size_t)index < n) ? table[index] : 0;
}

/* Copies one pool into its record. The caller has zeroed the record, so a pool without a usable
   bitmap keeps subframe_bits and subframe_ones at 0 while present is already 1. */
static void map_pool(const SL_V2X_PreconfigCommPool_r14_t *pool, cv2x_pool_config_t *out)
{
    out->present = 1;
    out->num_subchannel = enum_value(pool->numSubchannel_r14, num_subchannel_values, sizeof num_subchannel_values);
    out->size_subchannel =
        enum_value(pool->sizeSubchannel_r14, size_subchannel_values, sizeof size_subchannel_values);
    out->start_rb = (uint8_t)pool->startRB_Subchannel_r14;
    /* The bitmap is a choice between lengths, and each alternative is a BIT STRING of its own. One
       pointer to the chosen one lets a single piece of code count them all. */
    const BIT_STRING_t *bits = NULL;
    const SubframeBitmapSL_r14_t *sf = &pool->sl_Subframe_r14;
    switch (sf->present) {
    case SubframeBitmapSL_r14_PR_bs10_r14: bits = &sf->choice.bs10_r14; break;
    case SubframeBitmapSL_r14_PR_bs16_r14: bits = &sf->choice.bs16_r14; break;
    case SubframeBitmapSL_r14_PR_bs20_r14: bits = &sf->choice.bs20_r14; break;
    case SubframeBitmapSL_r14_PR_bs30_r14: bits = &sf->choice.bs30_r14; break;
    case SubframeBitmapSL_r14_PR_bs40_r14: bits = &sf->choice.bs40_r14; break;
    case SubframeBitmapSL_r14_PR_bs50_r14: bits = &sf->choice.bs50_r14; break;
    case SubframeBitmapSL_r14_PR_bs60_r14: bits = &sf->choice.bs60_r14; break;
    case SubframeBitmapSL_r14_PR_bs100_r14: bits = &sf->choice.bs100_r14; break;
    default: break;
    }
    if (!bits || !bits->buf || bits->size <= 0)
        return;
    /* The last byte may be partly used: 20 bits take 3 bytes with 4 unused, so 3 * 8 - 4 = 20. */
    size_t nbits = (size_t)bits->size * 8 - (size_t)(bits->bits_unused & 7);
    out->subframe_bits = (uint16_t)nbits;
    unsigned ones = 0;
    /* Bits are numbered from the most significant end of each byte: bit 9 lies in byte 1 and is
       shifted down by 7 - 1 = 6. */
    for (size_t i = 0; i < nbits; i++)
        ones += (bits->buf[i / 8] >> (7 - i % 8)) & 1u;
    out->subframe_ones = (uint16_t)ones;
}

static void map_pools(int n, SL_V2X_PreconfigCommPool_r14_t *const *pools, cv2x_pool_config_t *out, uint32_t *count)
{
    *count = (uint32_t)n;
    /* Slots follow list positions, so a null entry leaves its slot zeroed instead of moving later
       pools forward. */
    for (int i = 0; i < n && i < CV2X_CONFIG_MAX_POOLS; i++)
        if (pools[i])
            map_pool(pools[i], &out[i]);
}

/* Decodes one complete UPER value and maps it into the record. The value must pass three checks
   before config is touched, so a refused input leaves the caller's record as it was. Every exit
   after the argument check goes through out, where the decoded tree is freed. */
sdk_rc_t simradio_preconf_decode(const uint8_t *data, size_t length, cv2x_configuration_t *config)
{
    if (!data || !config || length == 0 || length > PRECONF_MAX_FILE)
        return SDK_RC_INVALID_ARG;
    SL_V2X_Preconfiguration_r14_t *pc = NULL;
    /* Stands as the answer for each early exit below that does not set a code of its own. */
    sdk_rc_t rc = SDK_RC_DECODE;
    asn_codec_ctx_t ctx = {.max_stack_size = 30000};
    asn_dec_rval_t dr =
        uper_decode_complete(&ctx, &asn_DEF_SL_V2X_Preconfiguration_r14, (void **)&pc, data, length);
    /* The value must use up the whole input, so octets after a complete value are refused like a
       broken encoding. */
    if (dr.code != RC_OK || dr.consumed != length) {
        SIM_LOG(LOG_CORE_ERROR, "preconfiguration: UPER decode failed at byte %zu of %zu", dr.consumed, length);
        goto out;
    }
    char err[128];
    size_t errlen = sizeof err;
    if (asn_check_constraints(&asn_DEF_SL_V2X_Preconfiguration_r14, pc, err, &errlen) != 0) {
        SIM_LOG(LOG_CORE_ERROR, "preconfiguration: %s", err);
        goto out;
    }
    /* The decoder does not check every range; a value that does not re-encode to the same bits is refused. */
    uint8_t *again = malloc(length);
    if (!again) {
        rc = SDK_RC_NO_MEMORY;
        goto out;
    }
    /* The buffer has exactly the input's size, so a longer encoding fails here instead of
       overrunning it. */
    asn_enc_rval_t er = uper_encode_to_buffer(&asn_DEF_SL_V2X_Preconfiguration_r14, pc, again, length);
    /* The encoder reports bits, rounded up here to bytes: 250 bits give (250 + 7) / 8 = 32. The
       comparison also covers the padding bits of the last byte. */
    int same = er.encoded >= 0 && (size_t)((er.encoded + 7) / 8) == length && memcmp(again, data, length) == 0;
    free(again);
    if (!same) {
        SIM_LOG(LOG_CORE_ERROR, "preconfiguration: value outside its constraints or not canonical");
        goto out;
    }
    /* The first carrier is read below without a further check, so a list without one ends here
       with SDK_RC_DECODE. */
    if (pc->v2x_PreconfigFreqList_r14.list.count < 1 || !pc->v2x_PreconfigFreqList_r14.list.array[0])
        goto out;

    /* Clears unused pool slots and the counts of absent optional lists, which are assigned below
       just when the list exists. */
    memset(config, 0, sizeof *config);
    config->v.version = 1;
    config->v.num_freqs = (uint32_t)pc->v2x_PreconfigFreqList_r14.list.count;
    /* num_freqs counts all carriers, but the carrier settings and pools come from the first one. */
    const SL_V2X_PreconfigFreqInfo_r14_t *f = pc->v2x_PreconfigFreqList_r14.list.array[0];
    const SL_PreconfigGeneral_r12_t *g = &f->v2x_CommPreconfigGeneral_r14;
    config->v.carrier_earfcn = (uint32_t)g->carrierFreq_r12;
    config->v.max_tx_power_dbm = (int32_t)g->maxTxPower_r12;
    config->v.bandwidth_rb = enum_value(g->sl_bandwidth_r12, bandwidth_rb, sizeof bandwidth_rb);
    config->v.sync_priority = (uint32_t)f->syncPriority_r14;
    map_pools(f->v2x_CommTxPoolList_r14.list.count, f->v2x_CommTxPoolList_r14.list.array, config->v.tx_pools,
              &config->v.num_tx_pools);
    map_pools(f->v2x_CommRxPoolList_r14.list.count, f->v2x_CommRxPoolList_r14.list.array, config->v.rx_pools,
              &config->v.num_rx_pools);
    config->v.num_p2x_pools = (uint32_t)f->p2x_CommTxPoolList_r14.list.count;
    if (pc->cbr_PreconfigList_r14)
        config->v.num_cbr_levels = (uint32_t)pc->cbr_PreconfigList_r14->cbr_RangeCommonConfigList_r14.list.count;
    if (pc->anchorCarrierFreqList_r14)
        config->v.num_anchor_carriers = (uint32_t)pc->anchorCarrierFreqList_r14->list.count;
    if (pc->group_v2x_PacketDuplicationConfig_r15 && pc->group_v2x_PacketDuplicationConfig_r15->v2x_TxProfileList_r15)
        config->v.num_tx_profiles =
            (uint32_t)pc->group_v2x_PacketDuplicationConfig_r15->v2x_TxProfileList_r15->list.count;
    rc = SDK_RC_OK;
out:
    ASN_STRUCT_FREE(asn_DEF_SL_V2X_Preconfiguration_r14, pc);
    return rc;
}

/* Picks the source at each call: the file named by SIMRADIO_PRECONF, or the built-in bytes when
   the variable is unset or empty. A named file that cannot be read is an error and does not fall
   back to the built-in value. */
static sdk_rc_t preconf_load(cv2x_configuration_t *config)
{
    const char *path = getenv("SIMRADIO_PRECONF");
    if (!path || !*path)
        return simradio_preconf_decode(preconf_builtin, sizeof preconf_builtin, config);
    FILE *fp = fopen(path, "rb");
    if (!fp) {
        SIM_LOG(LOG_CORE_ERROR, "preconfiguration %s: %s", path, strerror(errno));
        return SDK_RC_IO;
    }
    /* One byte more than allowed, so that reading 65537 bytes reveals a file that is too large
       without asking for its size. */
    uint8_t *buf = malloc(PRECONF_MAX_FILE + 1);
    if (!buf) {
        fclose(fp);
        return SDK_RC_NO_MEMORY;
    }
    size_t n = fread(buf, 1, PRECONF_MAX_FILE + 1, fp);
    int bad = ferror(fp);
    fclose(fp);
    sdk_rc_t rc;
    if (bad) {
        rc = SDK_RC_IO;
    } else if (n > PRECONF_MAX_FILE) {
        SIM_LOG(LOG_CORE_ERROR, "preconfiguration %s: larger than %d bytes", path, PRECONF_MAX_FILE);
        rc = SDK_RC_DECODE;
    } else {
        /* An empty file arrives with n = 0 and is refused by the decoder as an invalid argument. */
        rc = simradio_preconf_decode(buf, n, config);
    }
    free(buf);
    return rc;
}

sdk_rc_t sim_preconf_fill(const char *ifname, const char *role, cv2x_configuration_t *config,
                          cv2x_config_companion_t *companion)
{
    if (!ifname || !role || !config || !companion)
        return SDK_RC_INVALID_ARG;
    sdk_rc_t rc = preconf_load(config);
    if (rc)
        return rc;
    /* Reached after a good load, so on failure the companion keeps its earlier contents. */
    memset(companion, 0, sizeof *companion);
    companion->v.version = 1;
    /* Just the exact string "server" selects the server role; other text means client. */
    companion->v.role = strcmp(role, "server") == 0 ? SDK_ROLE_SERVER : SDK_ROLE_CLIENT;
    /* A name longer than the field is cut and still ends in a null byte. */
    snprintf(companion->v.ifname, sizeof companion->v.ifname, "%s", ifname);
    return SDK_RC_OK;
}
