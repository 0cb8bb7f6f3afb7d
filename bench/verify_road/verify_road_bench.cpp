// The whole verification road for a certificate-signed message, in one run:
//  - synchronous: decode the message, preprocess (carried certificate found in the store), verify
//    (chain status from the cache, consistency, relevance with replay detection, signature), next
//    to OpenSSL verifying the same signature over the same data outside the library
//    (ratio road / OpenSSL; the bar is 0.9), on P-256 and SM2, with heap allocations per message;
//  - the first message of a signer not met before (its certificate verified on the way) against a
//    later message of a known signer (the bar is 2.5);
//  - asynchronous road throughput on P-256 against the engine's worker count, as a ratio to the
//    synchronous road on one thread (the bar is 0.8 x workers);
//  - latency of asynchronous SM2 verifications offered at 2000/s with 2 workers (p50, p99; the bar
//    for p99 is 50 ms), next to a plain pool of 2 threads running the synchronous road.
// Messages are made by the test PKI (OpenSSL); each request has its own replay context so the
// replay table is consulted and filled without reporting replays.
// The ratios that decide come from paired runs (pair/..., first/..., and each road/async
// iteration), which alternate the two sides in short chunks, so that load coming and going on a
// shared machine hits both alike; the separate rates above them are for orientation.
// Run: bash scripts/bench.sh verify_road_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../paired.h"
#include "../plain_pool.h"
#include "cryptofunction/crypto_function.h"
#include "sds/standard_preprocessor.h"
#include "sds/standard_verifier.h"
#include "testpki/testpki.hpp"
#include "v2xbase/asn/asn_codec.h"
#include "v2xbase/region_na/v2xbase_verify_na.h"

namespace {

using namespace kovra;
using ResultCode = refactoring::StandardVerifier::ResultCode;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMessages = 256;

std::string g_dir;

OctStr oct(const testpki::Bytes& b)
{
    return OctStr(b.data(), static_cast<OctStr::size_type>(b.size()));
}

void startCrypto(std::uint32_t workers)
{
    cryptoDeinit();
    CryptoFunctionConfig config;
    config.signHSM.activate = false;
    config.verifyHWAccelerator.activate = false;
    config.enableTraceLog = false;
    config.dbPath = g_dir + "/keys";
    config.swThreads = workers;
    cryptoInit(config);
}

Profile roadProfile()
{
    Profile p;
    p.receiving.relevance.replayDetect = true;
    p.receiving.relevance.generationTimeInPast = true;
    p.receiving.validityPeriod = 3600;
    return p;
}

// What one thread needs to run the road: its own codec, preprocessor and verifier on the shared
// certificate store. Every request has its own replay context, so the replay table is consulted
// and filled without reporting replays.
struct Lane {
    explicit Lane(StationSecurityManagementEntity& ssme)
        : codec(allocator, asn::Codec::OER), preprocessor(ssme), verifier(ssme)
    {
    }

    // Decode, preprocess and verify one message (sync or async).
    ResultCode run(const OctStr& message, const Profile& profile, std::uint64_t context, bool async,
                   void* userData = nullptr)
    {
        auto& value = codec.decode<v2xasn::ASN1C_Ieee1609Dot2Data, v2xasn::ASN1T_Ieee1609Dot2Data>(message);
        const std::any data(&value);
        preprocessor.secureDataPreprocessing(data, 0, false, 0x20);
        const sec_params::SignedDataVerification::Request request{
            context, 0x20, data, none, 0, profile.receiving.validityPeriod, 0, 0, 0, none, 0, noKey, profile,
            userData};
        const ResultCode code = async ? verifier.verifySignedDataAsync(request) : verifier.verifySignedData(request);
        allocator.freeAll();
        return code;
    }

    asn::AsnAllocator allocator;
    asn::AsnCodec codec;
    StandardPreprocessor preprocessor;
    refactoring::StandardVerifier verifier;
    OctStr none;
    EccCurvePoint noKey;
};

struct Road {
    std::string name;
    testpki::CertPtr root, ca, ee;
    std::vector<testpki::SignedMessage> messages;
    std::vector<OctStr> received;  // the messages' octets as the road receives them
    std::unique_ptr<StationSecurityManagementEntity> ssme;
    std::unique_ptr<Lane> lane;  // the benchmark thread's
    Profile profile = roadProfile();
    std::atomic<std::uint64_t> context{0};

    // Message i on the benchmark thread's lane.
    ResultCode run(std::size_t i, bool async, void* userData = nullptr)
    {
        return runOn(received[i % received.size()], async, userData);
    }
    ResultCode runOn(const OctStr& message, bool async, void* userData = nullptr)
    {
        return lane->run(message, profile, ++context, async, userData);
    }
};

Road& road(testpki::Curve curve)
{
    static std::map<testpki::Curve, std::unique_ptr<Road>> roads;
    auto& slot = roads[curve];
    if (!slot) {
        slot = std::make_unique<Road>();
        Road& r = *slot;
        r.name = curve == testpki::Curve::Sm2 ? "SM2" : "P-256";
        r.root = testpki::CertBuilder::root(curve).build();
        r.ca = testpki::CertBuilder::ca(r.root).build();
        r.ee = testpki::CertBuilder::endEntity(r.ca).build();
        for (std::size_t i = 0; i < kMessages; ++i) {
            r.messages.push_back(
                testpki::SignedDataBuilder(r.ee).payload(testpki::bytes("message " + std::to_string(i))).build());
            r.received.push_back(oct(r.messages.back().oer));
        }
        r.ssme = std::make_unique<StationSecurityManagementEntity>(g_dir + "/keys");
        r.ssme->addTrustAnchor(oct(r.root->oer));
        r.ssme->addCertificate(oct(r.ca->oer), false, false);
        r.lane = std::make_unique<Lane>(*r.ssme);
        // The first message verifies the chain; every later one finds it in the cache.
        if (r.run(0, false) != ResultCode::SUCCESS)
            std::fprintf(stderr, "%s road does not verify\n", r.name.c_str());
    }
    return *slot;
}

double wallSeconds()
{
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

void setRate(benchmark::State& state, double perIteration = 1.0)
{
    state.counters["ops/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * perIteration,
                                                 benchmark::Counter::kIsRate);
}

void roadSync(benchmark::State& state, testpki::Curve curve)
{
    Road& r = road(curve);
    std::size_t i = 0;
    for (auto _ : state)
        if (r.run(i++, false) != ResultCode::SUCCESS)
            state.SkipWithError("road refused a genuine message");
    setRate(state);
}

void rawOpenSsl(benchmark::State& state, testpki::Curve curve)
{
    Road& r = road(curve);
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& m = r.messages[i++ % r.messages.size()];
        if (!testpki::verifyData(r.ee->key, m.tbsOer, m.signerHash, m.signature))
            state.SkipWithError("OpenSSL refused the signature");
    }
    setRate(state);
}

// Message i of the road's signer through the synchronous road, as one side of a pair.
auto knownSigner(Road& r, benchmark::State& state)
{
    return [&r, &state](std::size_t i) {
        if (r.run(i, false) != ResultCode::SUCCESS)
            state.SkipWithError("road refused a genuine message");
    };
}

// The road and OpenSSL on the same messages, paired (bench/paired.h): "ratio" = road rate /
// OpenSSL rate, with heap allocations per message of both.
void paired(benchmark::State& state, testpki::Curve curve)
{
    Road& r = road(curve);
    v2x_bench::runPaired(
        state, knownSigner(r, state),
        [&](std::size_t i) {
            const auto& m = r.messages[i % r.messages.size()];
            if (!testpki::verifyData(r.ee->key, m.tbsOer, m.signerHash, m.signature))
                state.SkipWithError("OpenSSL refused the signature");
        },
        "road", "OpenSSL");
}

// The road's own signature check alone (the library's verification of the same signature over
// the same data, message decoded beforehand): what the road adds lies between this and the road.
void signatureOnly(benchmark::State& state, testpki::Curve curve)
{
    Road& r = road(curve);
    std::vector<std::unique_ptr<testpki::Decoded<v2xasn::ASN1T_Ieee1609Dot2Data>>> decoded;
    for (const auto& m : r.messages)
        decoded.push_back(std::make_unique<testpki::Decoded<v2xasn::ASN1T_Ieee1609Dot2Data>>(m.oer));
    const auto info = r.ssme->getCertificateInfo(CertIdType::CERTIFICATE, oct(r.ee->oer)).certificateInfos.back();
    const HashName hash = curve == testpki::Curve::Sm2 ? HashName::SM3 : HashName::SHA256;
    std::size_t i = 0;
    for (auto _ : state) {
        const auto k = i++ % r.messages.size();
        const OctStr tbs = oct(r.messages[k].tbsOer);
        if (v2x_base::region_na::verifySignature((*decoded[k])->content.u.signedData->signature, tbs,
                                                 getCrypto()->hash(hash, tbs), info.hashedCertificate,
                                                 info.verificationPublicKey) != ResultCode::SUCCESS)
            state.SkipWithError("signature refused");
    }
    setRate(state);
}

// The first message of a signer the station has not met (its certificate, issued by the known CA,
// carried in the message) against a later message of a known signer, paired: "ratio" = the first
// message's time / a later one's. Each run makes its own signers beforehand (not timed).
constexpr std::size_t kFirstChunk = 8;

void firstMessage(benchmark::State& state, testpki::Curve curve)
{
    Road& r = road(curve);
    std::vector<OctStr> fresh;
    for (std::size_t k = 0; k < static_cast<std::size_t>(state.max_iterations) * kFirstChunk; ++k) {
        const auto ee = testpki::CertBuilder::endEntity(r.ca).build();
        fresh.push_back(oct(testpki::SignedDataBuilder(ee).payload(testpki::bytes("hello")).build().oer));
    }
    v2x_bench::runPaired(
        state, knownSigner(r, state),
        [&](std::size_t i) {
            if (r.runOn(fresh[i], false) != ResultCode::SUCCESS)
                state.SkipWithError("road refused a new signer's message");
        },
        "later", "first", kFirstChunk);
}

// Answers of asynchronous runs: counted, and the latency of each request recorded.
struct Answers {
    std::mutex m;
    std::condition_variable cv;
    std::size_t answered = 0;
    std::size_t awaited = 0;  // the waiter is woken when this many answers are in
    std::size_t failed = 0;
    Clock::time_point last;  // when the latest answer came in
    std::vector<Clock::time_point> submitted;
    std::vector<double> latencyMs;
};
Answers g_answers;

void onAnswer(ResultCode code, void* userData)
{
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(g_answers.m);
    const auto index = reinterpret_cast<std::uintptr_t>(userData);
    if (index < g_answers.submitted.size())
        g_answers.latencyMs[index] = std::chrono::duration<double, std::milli>(now - g_answers.submitted[index]).count();
    ++g_answers.answered;
    g_answers.last = now;
    g_answers.failed += code == ResultCode::SUCCESS ? 0 : 1;
    if (g_answers.answered == g_answers.awaited)
        g_answers.cv.notify_one();
}

void resetAnswers(std::size_t n)
{
    std::lock_guard<std::mutex> lock(g_answers.m);
    g_answers.answered = 0;
    g_answers.awaited = 0;
    g_answers.submitted.assign(n, Clock::time_point{});
    g_answers.latencyMs.assign(n, 0.0);
}

Clock::time_point lastAnswer()
{
    std::lock_guard<std::mutex> lock(g_answers.m);
    return g_answers.last;
}

bool waitAnswers(std::size_t n)
{
    std::unique_lock<std::mutex> lock(g_answers.m);
    g_answers.awaited = n;
    return g_answers.cv.wait_for(lock, std::chrono::seconds(60), [&] { return g_answers.answered >= n; });
}

constexpr std::size_t kBatch = 1024;

// Each iteration runs a batch through the synchronous road on this thread, then a batch through
// the asynchronous road (wall clock for both, the second until the last answer came in, not until
// this thread woke up to see it): "ratio" =
// asynchronous rate / synchronous rate of the same iterations; "handed/s" = the rate at which
// this one thread got through the asynchronous runs (decode, preprocess, the steps before the
// signature, hand-over), the bound of the asynchronous rate.
void roadAsync(benchmark::State& state)
{
    const auto workers = static_cast<std::uint32_t>(state.range(0));
    startCrypto(workers);
    Road& r = road(testpki::Curve::NistP256);
    r.lane->verifier.subscribeVerifyAsync(&onAnswer);
    std::size_t i = 0;
    double syncSeconds = 0;
    double asyncSeconds = 0;
    double handSeconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const double t0 = wallSeconds();
        for (std::size_t k = 0; k < kBatch; ++k)
            if (r.run(i++, false) != ResultCode::SUCCESS)
                state.SkipWithError("road refused a genuine message");
        syncSeconds += wallSeconds() - t0;
        state.ResumeTiming();
        const auto t1 = Clock::now();
        resetAnswers(0);
        for (std::size_t k = 0; k < kBatch; ++k)
            r.run(i++, true);
        handSeconds += std::chrono::duration<double>(Clock::now() - t1).count();
        if (!waitAnswers(kBatch))
            state.SkipWithError("answers missing");
        asyncSeconds += std::chrono::duration<double>(lastAnswer() - t1).count();
    }
    if (g_answers.failed != 0)
        state.SkipWithError("verification failed");
    setRate(state, kBatch);
    state.counters["ratio"] = asyncSeconds > 0 ? syncSeconds / asyncSeconds : 0.0;
    state.counters["handed/s"] =
        handSeconds > 0 ? static_cast<double>(state.iterations() * kBatch) / handSeconds : 0.0;
}

// SM2 requests offered at evenly spaced times, 2000/s, on 2 threads; the latency runs from
// submission to the answer. The road: the asynchronous road with 2 engine workers (this thread
// decodes, preprocesses, checks and hands over). The reference: a plain pool of 2 threads each
// running the synchronous road on its own lane (bench/plain_pool.h). Rounds alternate the two.
constexpr std::uint32_t kLatencyWorkers = 2;
std::map<std::string, std::vector<double>> g_latencies;  // "async" / "pool"

void roadLatency(benchmark::State& state, bool pool)
{
    startCrypto(kLatencyWorkers);
    Road& r = road(testpki::Curve::Sm2);
    r.lane->verifier.subscribeVerifyAsync(&onAnswer);
    std::vector<std::unique_ptr<Lane>> lanes;
    for (std::uint32_t k = 0; k < kLatencyWorkers; ++k)
        lanes.push_back(std::make_unique<Lane>(*r.ssme));
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const auto gap = std::chrono::microseconds(1000000 / 2000);
    std::size_t i = 0;
    for (auto _ : state) {
        resetAnswers(n);
        std::unique_ptr<v2x_bench::PlainPool<std::size_t>> workers;
        if (pool)
            workers = std::make_unique<v2x_bench::PlainPool<std::size_t>>(
                kLatencyWorkers, [&](std::size_t& k, std::size_t worker) {
                    const OctStr& message = r.received[(i + k) % r.received.size()];
                    onAnswer(lanes[worker]->run(message, r.profile, ++r.context, false),
                             reinterpret_cast<void*>(static_cast<std::uintptr_t>(k)));
                });
        const auto start = Clock::now();
        for (std::size_t k = 0; k < n; ++k) {
            std::this_thread::sleep_until(start + gap * static_cast<long>(k));
            {
                std::lock_guard<std::mutex> lock(g_answers.m);
                g_answers.submitted[k] = Clock::now();
            }
            if (pool)
                workers->submit(k);
            else
                r.run(i + k, true, reinterpret_cast<void*>(static_cast<std::uintptr_t>(k)));
        }
        if (!waitAnswers(n))
            state.SkipWithError("answers missing");
        workers.reset();
        i += n;
        std::lock_guard<std::mutex> lock(g_answers.m);
        if (g_answers.failed != 0)
            state.SkipWithError("verification failed");
        auto& all = g_latencies[pool ? "pool" : "async"];
        all.insert(all.end(), g_answers.latencyMs.begin(), g_answers.latencyMs.end());
    }
}

class RatioReporter : public v2x_bench::CollectingReporter {
public:
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf("\nverify road vs OpenSSL verify of the same signature, paired (bar: ratio >= 0.90); heap "
                    "allocations per message\n");
        std::printf("%-8s %12s %12s %7s %11s %14s %12s %8s %8s\n", "curve", "road/s", "OpenSSL/s", "ratio", "range",
                    "signature/s", "road/sig", "allocs", "OpenSSL");
        for (const std::string curve : {"P-256", "SM2"}) {
            const std::string pair = "pair/" + curve;
            const double ours = value(pair, "road/s");
            const double sig = value("signature/" + curve, "ops/s");
            std::printf("%-8s %12.0f %12.0f %7.2f %11s %14.0f %12.2f %8.0f %8.0f\n", curve.c_str(), ours,
                        value(pair, "OpenSSL/s"), value(pair, "ratio"), range(pair, "ratio").c_str(), sig,
                        sig > 0 ? ours / sig : 0.0, value(pair, "road allocs"), value(pair, "OpenSSL allocs"));
        }
        std::printf("\nasynchronous road, P-256, vs the synchronous road on one thread, paired (bar: ratio >= 0.8 x "
                    "workers)\n");
        std::printf("%-8s %12s %7s %7s %12s\n", "workers", "road/s", "ratio", "bar", "handed/s");
        for (const int workers : {1, 2, 4}) {
            const std::string run = "road/async/workers:" + std::to_string(workers);
            if (has(run, "ratio"))
                std::printf("%-8d %12.0f %7.2f %7.2f %12.0f\n", workers, value(run, "ops/s"), value(run, "ratio"),
                            0.8 * workers, value(run, "handed/s"));
        }
        std::printf("\nfirst message of a new signer (certificate carried) / a later message, paired (bar: <= 2.5)\n");
        for (const std::string curve : {"P-256", "SM2"})
            if (has("first/" + curve, "ratio"))
                std::printf("%-8s %7.2f %11s  allocs %5.0f / %5.0f\n", curve.c_str(), value("first/" + curve, "ratio"),
                            range("first/" + curve, "ratio").c_str(), value("first/" + curve, "first allocs"),
                            value("first/" + curve, "later allocs"));
        std::printf("\nSM2 offered at 2000/s on 2 threads: the asynchronous road vs a plain pool running the "
                    "synchronous road (bar: async p99 < 50 ms and <= 1.5 x pool p99)\n");
        std::printf("%-6s %9s %9s %9s %9s\n", "", "requests", "p50 ms", "p99 ms", "p99/pool");
        const double poolP99 = v2x_bench::quantile(g_latencies["pool"], 0.99);
        for (const char* kind : {"async", "pool"}) {
            const auto& v = g_latencies[kind];
            const double p99 = v2x_bench::quantile(v, 0.99);
            std::printf("%-6s %9zu %9.2f %9.2f %9.2f\n", kind, v.size(), v2x_bench::quantile(v, 0.5), p99,
                        poolP99 > 0 ? p99 / poolP99 : 0.0);
        }
    }
};

}  // namespace

int main(int argc, char** argv)
{
    g_dir = (std::filesystem::temp_directory_path() / "verify-road-bench-XXXXXX").string();
    if (::mkdtemp(g_dir.data()) == nullptr)
        return 1;
    startCrypto(2);
    benchmark::RegisterBenchmark("road/sync/P-256", roadSync, testpki::Curve::NistP256);
    benchmark::RegisterBenchmark("openssl/P-256", rawOpenSsl, testpki::Curve::NistP256);
    benchmark::RegisterBenchmark("signature/P-256", signatureOnly, testpki::Curve::NistP256);
    benchmark::RegisterBenchmark("pair/P-256", paired, testpki::Curve::NistP256);
    benchmark::RegisterBenchmark("road/sync/SM2", roadSync, testpki::Curve::Sm2);
    benchmark::RegisterBenchmark("openssl/SM2", rawOpenSsl, testpki::Curve::Sm2);
    benchmark::RegisterBenchmark("signature/SM2", signatureOnly, testpki::Curve::Sm2);
    benchmark::RegisterBenchmark("pair/SM2", paired, testpki::Curve::Sm2);
    benchmark::RegisterBenchmark("road/async", roadAsync)
        ->ArgName("workers")
        ->Arg(1)
        ->Arg(2)
        ->Arg(4)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    for (int round = 0; round < 3; ++round)
        for (const bool pool : round % 2 ? std::vector{true, false} : std::vector{false, true})
            benchmark::RegisterBenchmark(pool ? "road/latency/SM2/pool" : "road/latency/SM2/async", roadLatency, pool)
                ->Arg(2000)
                ->Iterations(1)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("first/P-256", firstMessage, testpki::Curve::NistP256)->Iterations(64);
    benchmark::RegisterBenchmark("first/SM2", firstMessage, testpki::Curve::Sm2)->Iterations(16);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    cryptoDeinit();
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
    return 0;
}
