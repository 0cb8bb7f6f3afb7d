// The facility daemon's receive callback, security off, over recorded frames of several sizes,
// against asn1c's own decoding of the same frame (uper_decode_complete, the constraint check and
// ASN_STRUCT_FREE: what a receiver decoding with the generated code calls), paired in the same run
// (bench/paired.h): "ratio" = rx frames/s / decodes/s. BM_Decode pairs the UPER layer's decode and
// free (value in an arena) with the same asn1c calls. Without sanitizers the program counts heap
// allocations per call of both sides (heap_count.cpp). The closing table gives the ratios.
// Run: bash scripts/bench.sh rx_path_bench
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "../paired.h"
#include "MessageFrame.h"
#include "asn1rt/test_values.h"
#include "bsm_tx.h"
#include "bsmd.h"
#include "facility_config.h"
#include "facility_rx.h"
#include "oss_api.h"
#include "per_decoder.h"
#include "qv2x_log.h"

namespace {

struct Frame {
    const char *name;
    uint32_t aid; // filled from the configuration
};

// The receiving daemon: configuration read from the default file, reception on, security off.
struct Daemon {
    facility_config cfg{};
    bsmd_ctx ctx{};
    bool ok = false;

    Daemon()
    {
        qv2x_init_log(nullptr, 0, "rx_path_bench");
        qv2x_setloglevel(0);
        if (facility_config_read(NEXFAC_DEFAULT_CONF, &cfg) != 0)
            return;
        cfg.Security_Enabled = 0;
        cfg.EnUnsecuredPktHdr = 0;
        cfg.BSMTxDataSource = DATASOURCE_PREREC; // no age check: the recorded secMarks are old
        cfg.MAP_AID = 0x10;
        cfg.SPAT_AID = 0x11;
        cfg.RSM_AID = 0x12;
        cfg.RSI_AID = 0x13;
        ctx.config = &cfg;
        ctx.dsmp_handle = -1;
        ctx.lock_fd = -1;
        ctx.mgmt.mgmt_state = MGMT_STATE_OPERATIONAL;
        std::memset(ctx.temp_id, 0xAB, sizeof ctx.temp_id);
        ok = facility_oss_init(&ctx) != nullptr;
    }
    ~Daemon()
    {
        facility_oss_term(&ctx);
        facility_config_free(&cfg);
    }
};

Daemon &daemon()
{
    static Daemon d;
    return d;
}

// A received record holding one recorded frame (vectors/csae53/<name>.hex).
bool record(const std::string &name, uint32_t aid, qv2x_cn_nw_rx &rec)
{
    const auto bytes = asn1rt::testing::readVector("csae53/" + name + ".hex", V2X_SHARED_DIR);
    if (bytes.empty() || bytes.size() > sizeof rec.payload)
        return false;
    rec.aid = aid;
    rec.priority = 5;
    rec.per_count = 0;
    rec.len = static_cast<uint32_t>(bytes.size());
    std::memcpy(rec.payload, bytes.data(), bytes.size());
    return true;
}

uint32_t aidOf(const std::string &name)
{
    const facility_config &c = daemon().cfg;
    if (name.rfind("bsm", 0) == 0)
        return c.BSM_AID;
    if (name.rfind("map", 0) == 0)
        return c.MAP_AID;
    if (name.rfind("spat", 0) == 0)
        return c.SPAT_AID;
    if (name.rfind("rsm", 0) == 0)
        return c.RSM_AID;
    return c.RSI_AID;
}

// asn1c's own decode, constraint check and free of one frame; false when it fails.
bool asn1cDecode(const qv2x_cn_nw_rx &rec)
{
    void *v = nullptr;
    const asn_dec_rval_t rv = uper_decode_complete(nullptr, &asn_DEF_MessageFrame, &v, rec.payload, rec.len);
    const bool ok = rv.code == RC_OK && asn_check_constraints(&asn_DEF_MessageFrame, v, nullptr, nullptr) == 0;
    ASN_STRUCT_FREE(asn_DEF_MessageFrame, v);
    return ok;
}

void BM_RxPath(benchmark::State &state, const std::string &name)
{
    Daemon &d = daemon();
    static qv2x_cn_nw_rx rec;
    if (!d.ok || !record(name, aidOf(name), rec)) {
        state.SkipWithError("no daemon or no frame");
        return;
    }
    const uint64_t matched = d.ctx.mgmt.stats.rx_aid_match;
    for (int i = 0; i < 3; ++i) // steady state: the codec's memory and the remote vehicle are there
        dsmp_rx_cb(&d.ctx, &rec);
    if (d.ctx.mgmt.stats.rx_aid_match != matched + 3) {
        state.SkipWithError("frame not accepted");
        return;
    }
    v2x_bench::runPaired(
        state,
        [&](std::size_t) {
            dsmp_rx_cb(&d.ctx, &rec);
            benchmark::ClobberMemory();
        },
        [&](std::size_t) {
            if (!asn1cDecode(rec))
                state.SkipWithError("asn1c decode failed");
        },
        "rx", "asn1c");
    state.counters["bytes"] = rec.len;
}

// The UPER layer's decode, constraint check and free of one frame (arena) against asn1c's own.
void BM_Decode(benchmark::State &state, const std::string &name)
{
    static qv2x_cn_nw_rx rec;
    OssGlobal *w = reinterpret_cast<OssGlobal *>(daemon().ctx.oss_world);
    if (!w || !record(name, 0, rec)) {
        state.SkipWithError("no codec or no frame");
        return;
    }
    v2x_bench::runPaired(
        state,
        [&](std::size_t) {
            int pdu = MessageFrame_PDU;
            OssBuf in{static_cast<long>(rec.len), rec.payload};
            void *v = nullptr;
            if (ossDecode(w, &pdu, &in, &v) != 0)
                state.SkipWithError("decode failed");
            ossFreePDU(w, pdu, v);
        },
        [&](std::size_t) {
            if (!asn1cDecode(rec))
                state.SkipWithError("asn1c decode failed");
        },
        "arena", "asn1c");
}

const char *const kFrames[] = {
    "bsm_edges_min",                            // 40 bytes
    "bsm_path_history_7_points_no_vertical",    // 95 bytes
    "bsm_path_history_23_points_all_optionals", // 327 bytes
    "rsm_participants",                         // 211 bytes
    "map_intersection_full",                    // 277 bytes
    "spat_32_intersections",                    // 463 bytes
};

class RatioReporter : public v2x_bench::CollectingReporter {
public:
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf("\nreceive callback (security off) and the UPER layer's decode vs asn1c's own decode of the "
                    "same frame, paired; heap allocations per call\n");
        std::printf("%-44s %6s %10s %10s %7s %11s %9s %9s\n", "frame", "bytes", "rx/s", "asn1c/s", "ratio", "range",
                    "rx allocs", "asn1c");
        for (const char *f : kFrames) {
            const std::string run = std::string("BM_RxPath/") + f;
            if (has(run, "ratio"))
                std::printf("%-44s %6.0f %10.0f %10.0f %7.2f %11s %9.1f %9.1f\n", f, value(run, "bytes"),
                            value(run, "rx/s"), value(run, "asn1c/s"), value(run, "ratio"), range(run, "ratio").c_str(),
                            value(run, "rx allocs"), value(run, "asn1c allocs"));
        }
        std::printf("\n%-44s %10s %10s %7s %11s %9s %9s\n", "decode and free", "arena/s", "asn1c/s", "ratio", "range",
                    "arena", "asn1c");
        for (const char *f : kFrames) {
            const std::string run = std::string("BM_Decode/") + f;
            if (has(run, "ratio"))
                std::printf("%-44s %10.0f %10.0f %7.2f %11s %9.1f %9.1f\n", f, value(run, "arena/s"),
                            value(run, "asn1c/s"), value(run, "ratio"), range(run, "ratio").c_str(),
                            value(run, "arena allocs"), value(run, "asn1c allocs"));
        }
    }
};

} // namespace

int main(int argc, char **argv)
{
    for (const char *f : kFrames)
        benchmark::RegisterBenchmark((std::string("BM_RxPath/") + f).c_str(), BM_RxPath, std::string(f));
    for (const char *f : kFrames)
        benchmark::RegisterBenchmark((std::string("BM_Decode/") + f).c_str(), BM_Decode, std::string(f));
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
