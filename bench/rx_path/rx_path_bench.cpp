// The facility daemon's receive callback, security off, over recorded frames of several sizes:
// frames/s of CPU time next to a raw copy of the same frame measured in the same run (the ratio
// rx / copy of items_per_second is the figure to compare between machines). Without sanitizers
// the program counts the C heap's allocations: heap_allocs_per_frame is what one frame costs in
// steady state. BM_Decode compares, in the same run, the UPER layer's decode and free (value in
// an arena) with the same codec calls taking every block from the heap.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "MessageFrame.h"
#include "asn1rt/test_values.h"
#include "bsm_tx.h"
#include "bsmd.h"
#include "facility_config.h"
#include "facility_rx.h"
#include "oss_api.h"
#include "per_decoder.h"
#include "qv2x_log.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) || __has_feature(thread_sanitizer)
#define RX_BENCH_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define RX_BENCH_SANITIZED 1
#endif

namespace {
std::atomic<long> gHeapAllocs{0};
}

#ifndef RX_BENCH_SANITIZED
// Every C and C++ allocation of the program passes here on its way to glibc's allocator.
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);

void *malloc(size_t n)
{
    gHeapAllocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
void *calloc(size_t n, size_t size)
{
    gHeapAllocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, size);
}
void *realloc(void *p, size_t n)
{
    gHeapAllocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
void free(void *p)
{
    __libc_free(p);
}
}
#endif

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

// Heap allocations per frame since `before` (counted without sanitizers only).
void countHeapAllocs(benchmark::State &state, long before)
{
#ifndef RX_BENCH_SANITIZED
    state.counters["heap_allocs_per_frame"] =
        static_cast<double>(gHeapAllocs.load() - before) / static_cast<double>(state.iterations());
#else
    (void)state;
    (void)before;
#endif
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
    const long before = gHeapAllocs.load();
    for (auto _ : state) {
        dsmp_rx_cb(&d.ctx, &rec);
        benchmark::ClobberMemory();
    }
    countHeapAllocs(state, before);
    state.counters["bytes"] = rec.len;
    state.SetItemsProcessed(state.iterations());
}

void BM_RawCopy(benchmark::State &state, const std::string &name)
{
    static qv2x_cn_nw_rx rec;
    if (!record(name, aidOf(name), rec)) {
        state.SkipWithError("no frame");
        return;
    }
    std::vector<uint8_t> out(rec.len);
    for (auto _ : state) {
        std::memcpy(out.data(), rec.payload, rec.len);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.counters["bytes"] = rec.len;
    state.SetItemsProcessed(state.iterations());
}

// The UPER layer's decode, constraint check and free of one frame (arena), or the codec's own
// calls doing the same with the heap (no arena current).
void BM_Decode(benchmark::State &state, const std::string &name, bool arena)
{
    static qv2x_cn_nw_rx rec;
    OssGlobal *w = reinterpret_cast<OssGlobal *>(daemon().ctx.oss_world);
    if (!w || !record(name, 0, rec)) {
        state.SkipWithError("no codec or no frame");
        return;
    }
    const long before = gHeapAllocs.load();
    for (auto _ : state) {
        if (arena) {
            int pdu = MessageFrame_PDU;
            OssBuf in{static_cast<long>(rec.len), rec.payload};
            void *v = nullptr;
            if (ossDecode(w, &pdu, &in, &v) != 0)
                state.SkipWithError("decode failed");
            ossFreePDU(w, pdu, v);
        } else {
            void *v = nullptr;
            asn_dec_rval_t rv = uper_decode_complete(nullptr, &asn_DEF_MessageFrame, &v, rec.payload, rec.len);
            if (rv.code != RC_OK || asn_check_constraints(&asn_DEF_MessageFrame, v, nullptr, nullptr) != 0)
                state.SkipWithError("decode failed");
            ASN_STRUCT_FREE(asn_DEF_MessageFrame, v);
        }
    }
    countHeapAllocs(state, before);
    state.SetItemsProcessed(state.iterations());
}

const char *const kFrames[] = {
    "bsm_edges_min",                            // 40 bytes
    "bsm_path_history_7_points_no_vertical",    // 95 bytes
    "bsm_path_history_23_points_all_optionals", // 327 bytes
    "rsm_participants",                         // 211 bytes
    "map_intersection_full",                    // 277 bytes
    "spat_32_intersections",                    // 463 bytes
};

int registerAll()
{
    for (const char *f : kFrames) {
        benchmark::RegisterBenchmark((std::string("BM_RxPath/") + f).c_str(), BM_RxPath, std::string(f));
        benchmark::RegisterBenchmark((std::string("BM_RawCopy/") + f).c_str(), BM_RawCopy, std::string(f));
    }
    for (const char *f : kFrames) {
        benchmark::RegisterBenchmark((std::string("BM_Decode/arena/") + f).c_str(), BM_Decode, std::string(f), true);
        benchmark::RegisterBenchmark((std::string("BM_Decode/heap/") + f).c_str(), BM_Decode, std::string(f), false);
    }
    return 0;
}
const int kRegistered = registerAll();

} // namespace

BENCHMARK_MAIN();
