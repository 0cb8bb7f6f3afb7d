// The certificate store and the replay detector, in one run:
//  - replay table under load: 200 neighbours at 10 Hz for two simulated minutes, every tenth
//    message followed by a replay of a message still within its window (keep-until = sent + the
//    window); reports the entries dropped before their time and the share of replays missed,
//    for the table of 1000 entries and for the default capacity;
//  - one replay check of a received P-256 message (normalising and hashing its signature, then
//    the table) against the lookup of the last eight octets of s in a plain hash map, and against
//    one P-256 verification through the crypto facade;
//  - a look-up in the certificate cache (a copy of the record under the lock) against the same
//    look-up and copy in a plain hash map;
//  - an update of a persistent certificate (the record is written behind) against the
//    synchronous write of the same record.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <any>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "../bench_support.h"
#include "cryptofunction/crypto_function.h"
#include "quern/keydb.h"
#include "ssme/cache_utils.h"
#include "ssme/certificate_cache.h"
#include "ssme/certificate_database.h"
#include "ssme/replay_detector.h"
#include "testpki/testpki.hpp"
#include "v2xbase/region_na/asn_convert_na.h"

namespace {

using namespace kovra;

// Set by main before the benchmarks run. The two cache benchmarks and databasePut all open a store
// at this path, so they work on the same database one after another.
std::string g_dbPath;

OctStr oct(const testpki::Bytes& b)
{
    return OctStr(b.data(), static_cast<OctStr::size_type>(b.size()));
}

// ---- replay table under load -------------------------------------------------------------------------

void simulatedLoad(benchmark::State& state)
{
    // The capacity matters against the number of live entries. 200 neighbours at 10 Hz send 2000
    // messages a second, so a 30 s window needs 60,000 entries, while a table of 1000 covers half
    // a second of traffic.
    const auto capacity = static_cast<std::uint32_t>(state.range(0));
    const std::uint64_t windowUs = static_cast<std::uint64_t>(state.range(1)) * 1000000u;
    constexpr int kNeighbours = 200;
    constexpr std::uint64_t kPeriodUs = 100000;  // 10 Hz
    constexpr std::uint64_t kDurationUs = 120000000;
    std::uint64_t liveEvictions = 0;
    std::uint64_t replays = 0;
    std::uint64_t missed = 0;
    double bytesPerEntry = 0;
    for (auto _ : state) {
        // Simulated clock in microseconds. The detector's time callback holds its own share of it,
        // so the loop moves time forward by storing a value and two minutes pass without waiting.
        auto now = std::make_shared<std::atomic<std::uint64_t>>(0);
        const auto heapBefore = mallinfo2().uordblks;
        StandardReplayDetector detector(capacity, [now] { return now->load(); });
        // The fixed seed gives both capacities the same keys and the same choice of replays for a
        // given window, so their results can be compared directly.
        std::mt19937_64 random(7);
        std::uint64_t sequence = 0;
        std::vector<std::pair<ReplayDetectionKey, std::uint64_t>> sent;  // key, time sent
        for (std::uint64_t t = 0; t < kDurationUs; t += kPeriodUs) {
            for (int n = 0; n < kNeighbours; ++n) {
                // Spreads the neighbours evenly over the period: 100,000 / 200 puts them 500 µs
                // apart. The last one sends at t + 99,500, before the next period starts, so the
                // clock never runs backwards.
                now->store(t + static_cast<std::uint64_t>(n) * (kPeriodUs / kNeighbours));
                // The counter differs for each message, so no two fresh messages share a key even
                // if the random half repeats. Setting the lowest bit keeps that half from being
                // zero.
                const ReplayDetectionKey key{random() | 1, ++sequence};
                // First sight of the key. The result is dropped because this call serves to record
                // the entry.
                detector.detectReplay(0, key, now->load() + windowUs);
                sent.emplace_back(key, now->load());
                // Replays start only once t has passed the window, so that a full window of sent
                // messages exists to choose from.
                if (sequence % 10 == 0 && t > windowUs) {
                    // a message sent between now - window and now, still relevant
                    const std::uint64_t back = random() % (windowUs / kPeriodUs * kNeighbours);
                    // Counts back from the newest entry, where 0 is the message just sent. For 30
                    // s the range is 300 periods * 200 = 60,000, so the furthest choice is 59,999
                    // * 500 µs = 29,999,500 µs old, just inside the window.
                    const auto& old = sent[sent.size() - 1 - std::min<std::uint64_t>(back, sent.size() - 1)];
                    if (old.second + windowUs >= now->load()) {
                        ++replays;
                        // Repeats the original keep-until time. The key was recorded when first
                        // sent, so a false result means its entry is no longer in the table.
                        if (!detector.detectReplay(0, old.first, old.second + windowUs))
                            ++missed;
                    }
                }
            }
        }
        // Copied out here because the detector is destroyed at the end of the iteration.
        liveEvictions = detector.liveEvictions();
        const auto sentBytes = sent.capacity() * sizeof(sent[0]);
        bytesPerEntry = (static_cast<double>(mallinfo2().uordblks) - static_cast<double>(heapBefore) -
                         static_cast<double>(sentBytes)) /
                        static_cast<double>(detector.size());
    }
    state.counters["bytes_per_entry"] = bytesPerEntry;
    state.counters["live_evictions"] = static_cast<double>(liveEvictions);
    // A window of 120 s or more would produce no replays, since t never exceeds it; the check then
    // avoids dividing by zero.
    state.counters["replays_missed_pct"] = replays == 0 ? 0.0 : 100.0 * static_cast<double>(missed) / static_cast<double>(replays);
}

// ---- replay check cost -----------------------------------------------------------------------------------

struct Message {
    testpki::SignedMessage signedData;
    // Held by pointer, so a Message can be created empty and decoded once its bytes exist, and the
    // decoded structure keeps its address when the Message is moved.
    std::unique_ptr<testpki::Decoded<v2xasn::ASN1T_Ieee1609Dot2Data>> decoded;
    testpki::CertPtr signer;
};

// Builds the message on the first call and returns the same one afterwards. The three replay and
// verification benchmarks call it before their timed loops, so building it is not measured and all
// of them work on the same signature.
Message& message()
{
    static Message m = [] {
        Message out;
        const auto root = testpki::CertBuilder::root(testpki::Curve::NistP256).build();
        out.signer = testpki::CertBuilder::endEntity(testpki::CertBuilder::ca(root).build()).build();
        out.signedData = testpki::SignedDataBuilder(out.signer).payload(testpki::Bytes(60, 0x42)).build();
        out.decoded = std::make_unique<testpki::Decoded<v2xasn::ASN1T_Ieee1609Dot2Data>>(out.signedData.oer);
        return out;
    }();
    return m;
}

void replayCheckDetector(benchmark::State& state)
{
    StandardReplayDetector detector;
    // The any carries a pointer to the decoded structure, not a copy; the static in message()
    // keeps it alive.
    const std::any data(&**message().decoded);
    // Records the message first, so each timed call meets an entry already present. The largest
    // possible keep-until time stops that entry from expiring during the run.
    detector.replayDetection(0, data, ~0ull);
    for (auto _ : state)
        benchmark::DoNotOptimize(detector.replayDetection(0, data, ~0ull));
}

void replayCheckLastEightOfS(benchmark::State& state)
{
    std::unordered_map<std::uint64_t, std::uint64_t> table;
    const auto& signature = (*message().decoded)->content.u.signedData->signature;
    // The key is computed again in each timed look-up, so the baseline also pays for extracting it
    // from the signature.
    table.emplace(cache_utils::hashSignature(signature), ~0ull);
    for (auto _ : state)
        benchmark::DoNotOptimize(table.find(cache_utils::hashSignature(signature)));
}

void verifyP256(benchmark::State& state)
{
    const auto& sd = *(*message().decoded)->content.u.signedData;
    const EccSignature signature = v2x_base::region_na::getSignature(sd.signature);
    // Digest, signature and key are prepared ahead of the loop, leaving the verification call
    // alone in the timing.
    const OctStr digest = oct(testpki::ecdsaSigningDigest(testpki::Hash::Sha256, message().signedData.tbsOer,
                                                          message().signedData.signerHash));
    // The point's form is given separately, so substr(1) drops the leading format octet and leaves
    // the coordinates.
    const EccCurvePoint key{EccCurve::NISTP256, EccCurvePointForm::UNCOMPRESSED,
                            oct(message().signer->key.publicKey()).substr(1)};
    for (auto _ : state)
        benchmark::DoNotOptimize(getCrypto()->verify(signature, digest, key, OctStr()));
}

// ---- certificate cache -------------------------------------------------------------------------------

struct Store {
    std::vector<OctStr> certs;
    std::vector<std::uint64_t> ids;
};

// Creates 200 end entities under one CA on first use and keeps only their encodings. Callers take
// them before their timed loops.
Store& store()
{
    static Store s = [] {
        Store out;
        const auto root = testpki::CertBuilder::root(testpki::Curve::NistP256).build();
        const auto ca = testpki::CertBuilder::ca(root).build();
        for (int i = 0; i < 200; ++i)
            out.certs.push_back(oct(testpki::CertBuilder::endEntity(ca).build()->oer));
        return out;
    }();
    return s;
}

void cacheGet(benchmark::State& state)
{
    CertificateCache cache(g_dbPath);
    std::vector<std::uint64_t> ids;
    for (const auto& c : store().certs)
        ids.push_back(cache.put(c, false, false));
    // Cycles through the 200 ids, so look-up 201 returns to the first and the timing does not rest
    // on a single record.
    std::size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(cache.get(ids[i++ % ids.size()]));
    cache.clear();
}

void mapGet(benchmark::State& state)
{
    // Each id maps to a vector because the cache's get also returns a sequence of records; both
    // benchmarks then copy the same shape of data.
    std::unordered_map<std::uint64_t, std::vector<GetCertificateInfo::CertificateInfo>> map;
    std::vector<std::uint64_t> ids;
    for (const auto& c : store().certs) {
        auto info = GetCertificateInfo::buildCertificateInfo(c, false);
        ids.push_back(info.id);
        map[info.id].push_back(info);
    }
    std::size_t i = 0;
    for (auto _ : state) {
        // Plain auto forces the copy; a reference would reduce the baseline to the look-up alone.
        // The iterator needs no check, since each id was inserted above.
        auto copy = map.find(ids[i++ % ids.size()])->second;
        benchmark::DoNotOptimize(copy);
    }
}

void cacheUpdatePersistent(benchmark::State& state)
{
    CertificateCache cache(g_dbPath);
    const auto id = cache.put(store().certs[0], false, true);
    auto info = cache.get(id).at(0);
    std::uint32_t n = 0;
    for (auto _ : state) {
        // Changes the record on each pass, so no update repeats the previous content. databasePut
        // does the same with the same certificate, leaving the write path as the difference
        // between the two.
        info.lastReceivedInfoTime = ++n;
        cache.update(info);
        if (n % 1024 == 0) {  // keep the queue from growing without bound
            // Stopping the clock at n = 1024, 2048 and so on keeps the flush out of the time
            // charged to the updates.
            state.PauseTiming();
            cache.flush();
            state.ResumeTiming();
        }
    }
    cache.clear();
}

void databasePut(benchmark::State& state)
{
    CertificateDatabse db(g_dbPath);
    auto info = GetCertificateInfo::buildCertificateInfo(store().certs[0], false);
    std::uint32_t n = 0;
    for (auto _ : state) {
        info.lastReceivedInfoTime = ++n;
        benchmark::DoNotOptimize(db.put(info));
    }
    db.clear();
}

// Prints the ratios after the usual output.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        // Keeps the individual runs and leaves out aggregates such as mean or median. With
        // repetitions, a later run replaces the earlier one of the same name.
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Iteration)
                ns_[run.benchmark_name()] = run.GetAdjustedCPUTime();
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        // Prints a / b, so 0.5 means a takes half the CPU time of b. A pair is skipped when either
        // run is absent, for example under a benchmark filter; the names must match the registered
        // ones exactly.
        auto ratio = [this](const char* a, const char* b) {
            if (ns_.count(a) && ns_.count(b))
                std::printf("%-40s / %-40s = %.3f\n", a, b, ns_[a] / ns_[b]);
        };
        std::printf("\nratios (CPU time per operation, same run):\n");
        ratio("replay/check/detector", "replay/check/last_eight_of_s");
        ratio("replay/check/detector", "replay/verify_p256");
        ratio("cache/get", "cache/baseline_map_copy");
        ratio("cache/update_persistent", "cache/database_put");
    }

private:
    // CPU time per operation by benchmark name, in the time unit of its run. The compared
    // benchmarks all use the default nanoseconds; giving one of them another unit would distort
    // its ratio.
    std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char** argv)
{
    // Must come before the runs, as it supplies the database path, and it stays alive until main
    // returns.
    const v2x_bench::BenchCrypto crypto("ssme-bench");
    g_dbPath = crypto.keyDbPath();

    // Gives four runs, two windows by two capacities. One iteration is enough, since each
    // simulates the full two minutes and 240,000 fresh messages.
    for (const int window : {30, 60})
        for (const int capacity : {1000, static_cast<int>(StandardReplayDetector::kDefaultCapacity)})
            benchmark::RegisterBenchmark("replay/simulated_load", simulatedLoad)
                ->Args({capacity, window})
                ->ArgNames({"capacity", "window_s"})
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("replay/check/detector", replayCheckDetector);
    benchmark::RegisterBenchmark("replay/check/last_eight_of_s", replayCheckLastEightOfS);
    benchmark::RegisterBenchmark("replay/verify_p256", verifyP256);
    benchmark::RegisterBenchmark("cache/get", cacheGet);
    benchmark::RegisterBenchmark("cache/baseline_map_copy", mapGet);
    benchmark::RegisterBenchmark("cache/update_persistent", cacheUpdatePersistent);
    benchmark::RegisterBenchmark("cache/database_put", databasePut);

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
