// The whole verification road for a certificate-signed message, in one run:
//  - synchronous: decode the message, preprocess (carried certificate found in the store), verify
//    (chain status from the cache, consistency, relevance with replay detection, signature), next
//    to OpenSSL verifying the same signature over the same data outside the library
//    (ratio road / OpenSSL; the bar is 0.9), on P-256 and SM2;
//  - asynchronous road throughput on P-256 against the engine's worker count, as a ratio to the
//    synchronous road on one thread (the bar is 0.8 x workers);
//  - latency of asynchronous SM2 verifications offered at 2000/s with 2 workers (p50, p99; the bar
//    for p99 is 50 ms).
// Messages are made by the test PKI (OpenSSL); each request has its own replay context so the
// replay table is consulted and filled without reporting replays.
// The ratios that decide come from paired runs (pair/..., and each road/async iteration), which
// alternate the two sides in short chunks, so that load coming and going on a shared machine
// hits both alike; the separate rates above them are for orientation.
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

struct Road {
    std::string name;
    testpki::CertPtr root, ca, ee;
    std::vector<testpki::SignedMessage> messages;
    std::vector<OctStr> received;  // the messages' octets as the road receives them
    std::unique_ptr<StationSecurityManagementEntity> ssme;
    std::unique_ptr<refactoring::StandardVerifier> verifier;
    std::unique_ptr<StandardPreprocessor> preprocessor;
    Profile profile = roadProfile();
    std::uint64_t context = 0;
    asn::AsnAllocator allocator;
    std::unique_ptr<asn::AsnCodec> codec;
    OctStr none;
    EccCurvePoint noKey;

    // Decode, preprocess and verify message i (sync or async).
    ResultCode run(std::size_t i, bool async, void* userData = nullptr)
    {
        auto& value = codec->decode<v2xasn::ASN1C_Ieee1609Dot2Data, v2xasn::ASN1T_Ieee1609Dot2Data>(
            received[i % received.size()]);
        const std::any data(&value);
        preprocessor->secureDataPreprocessing(data, 0, false, 0x20);
        const sec_params::SignedDataVerification::Request request{
            ++context, 0x20, data, none, 0, profile.receiving.validityPeriod, 0, 0, 0, none, 0, noKey, profile,
            userData};
        const ResultCode code = async ? verifier->verifySignedDataAsync(request) : verifier->verifySignedData(request);
        allocator.freeAll();
        return code;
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
        r.verifier = std::make_unique<refactoring::StandardVerifier>(*r.ssme);
        r.preprocessor = std::make_unique<StandardPreprocessor>(*r.ssme);
        r.codec = std::make_unique<asn::AsnCodec>(r.allocator, asn::Codec::OER);
        // The first message verifies the chain; every later one finds it in the cache.
        if (r.run(0, false) != ResultCode::SUCCESS)
            std::fprintf(stderr, "%s road does not verify\n", r.name.c_str());
    }
    return *slot;
}

double threadCpuSeconds()
{
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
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

// The road and OpenSSL on the same messages, alternately in chunks of 16 (which goes first swaps
// every chunk), each chunk timed on this thread's CPU clock. "ratio" = road rate / OpenSSL rate.
void paired(benchmark::State& state, testpki::Curve curve)
{
    constexpr std::size_t kChunk = 16;
    Road& r = road(curve);
    double roadSeconds = 0;
    double rawSeconds = 0;
    std::size_t i = 0;
    bool roadFirst = true;
    for (auto _ : state) {
        const std::size_t first = i;
        auto roadChunk = [&] {
            const double t0 = threadCpuSeconds();
            for (std::size_t k = 0; k < kChunk; ++k)
                if (r.run(first + k, false) != ResultCode::SUCCESS)
                    state.SkipWithError("road refused a genuine message");
            roadSeconds += threadCpuSeconds() - t0;
        };
        auto rawChunk = [&] {
            const double t0 = threadCpuSeconds();
            for (std::size_t k = 0; k < kChunk; ++k) {
                const auto& m = r.messages[(first + k) % r.messages.size()];
                if (!testpki::verifyData(r.ee->key, m.tbsOer, m.signerHash, m.signature))
                    state.SkipWithError("OpenSSL refused the signature");
            }
            rawSeconds += threadCpuSeconds() - t0;
        };
        if (roadFirst) {
            roadChunk();
            rawChunk();
        } else {
            rawChunk();
            roadChunk();
        }
        roadFirst = !roadFirst;
        i += kChunk;
    }
    const double n = static_cast<double>(state.iterations() * kChunk);
    state.counters["road/s"] = roadSeconds > 0 ? n / roadSeconds : 0.0;
    state.counters["OpenSSL/s"] = rawSeconds > 0 ? n / rawSeconds : 0.0;
    state.counters["ratio"] = roadSeconds > 0 ? rawSeconds / roadSeconds : 0.0;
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
    r.verifier->subscribeVerifyAsync(&onAnswer);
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

// SM2 requests offered at evenly spaced times on 2 workers; the latency runs from submission to
// the answer.
std::vector<double> g_latencies;

void roadLatency(benchmark::State& state)
{
    startCrypto(2);
    Road& r = road(testpki::Curve::Sm2);
    r.verifier->subscribeVerifyAsync(&onAnswer);
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const auto gap = std::chrono::microseconds(1000000 / 2000);
    std::size_t i = 0;
    for (auto _ : state) {
        resetAnswers(n);
        const auto start = Clock::now();
        for (std::size_t k = 0; k < n; ++k) {
            std::this_thread::sleep_until(start + gap * static_cast<long>(k));
            {
                std::lock_guard<std::mutex> lock(g_answers.m);
                g_answers.submitted[k] = Clock::now();
            }
            r.run(i++, true, reinterpret_cast<void*>(static_cast<std::uintptr_t>(k)));
        }
        if (!waitAnswers(n))
            state.SkipWithError("answers missing");
        std::lock_guard<std::mutex> lock(g_answers.m);
        if (g_answers.failed != 0)
            state.SkipWithError("verification failed");
        g_latencies.insert(g_latencies.end(), g_answers.latencyMs.begin(), g_answers.latencyMs.end());
    }
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.error_occurred || (!run.aggregate_name.empty() && run.aggregate_name != "median"))
                continue;
            for (const auto& [counter, value] : run.counters)
                counters_[run.run_name.str() + "#" + counter] = value.value;
        }
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf("\nverify road vs OpenSSL verify of the same signature, paired (bar: ratio >= 0.90)\n");
        std::printf("%-8s %12s %12s %7s %14s %12s\n", "curve", "road/s", "OpenSSL/s", "ratio", "signature/s",
                    "road/sig");
        for (const std::string curve : {"P-256", "SM2"}) {
            const std::string pair = "pair/" + curve + "#";
            const double ours = counters_[pair + "road/s"];
            const double sig = counters_["signature/" + curve + "#ops/s"];
            std::printf("%-8s %12.0f %12.0f %7.2f %14.0f %12.2f\n", curve.c_str(), ours, counters_[pair + "OpenSSL/s"],
                        counters_[pair + "ratio"], sig, sig > 0 ? ours / sig : 0.0);
        }
        std::printf("\nasynchronous road, P-256, vs the synchronous road on one thread, paired (bar: ratio >= 0.8 x "
                    "workers)\n");
        std::printf("%-8s %12s %7s %7s %12s\n", "workers", "road/s", "ratio", "bar", "handed/s");
        for (const auto& [name, value] : counters_) {
            if (name.rfind("road/async/workers:", 0) != 0 || name.find("#ratio") == std::string::npos)
                continue;
            const std::string run = name.substr(0, name.find('#'));
            const int workers = std::stoi(run.substr(run.find(':') + 1));
            std::printf("%-8d %12.0f %7.2f %7.2f %12.0f\n", workers, counters_[run + "#ops/s"], value, 0.8 * workers,
                        counters_[run + "#handed/s"]);
        }
        std::printf("\nasynchronous SM2 at 2000/s on 2 workers: %zu requests, p50 %.2f ms, p99 %.2f ms (bar: p99 < "
                    "50 ms)\n",
                    g_latencies.size(), percentile(g_latencies, 0.5), percentile(g_latencies, 0.99));
    }

private:
    std::map<std::string, double> counters_;  // "run name#counter" of plain runs and medians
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
    benchmark::RegisterBenchmark("road/latency/SM2", roadLatency)
        ->Arg(2000)
        ->Iterations(3)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    cryptoDeinit();
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
    return 0;
}
