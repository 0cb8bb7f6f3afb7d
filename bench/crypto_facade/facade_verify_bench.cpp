// Verification throughput through the crypto facade, in one run:
//  - synchronous verify/s per curve through getCrypto()->verify next to OpenSSL's EVP verify on the
//    same key and signature (ratio facade / EVP; the bar is 0.9), the ratio from a paired run
//    (bench/paired.h: both sides alternately in short chunks, on this thread's CPU clock);
//  - asynchronous verify/s on P-256 against the number of workers, next to the synchronous rate of
//    one thread (ratio async / sync; the bar is 0.8 x workers up to the core count).
// A summary table follows the benchmark output (the medians when repeated, with the range of the
// paired ratio).
// Run: bash scripts/bench.sh crypto_facade_verify_bench
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../bench_support.h"
#include "../evp_fixture.h"
#include "../paired.h"
#include "cryptofunction/crypto_engine_sw.h"
#include "cryptofunction/crypto_function.h"
#include "swcrypto/ec_keys.h"
#include "swcrypto/ecdsa.h"
#include "swcrypto/ecies.h"
#include "swcrypto/ossl_ptr.h"

namespace {

using namespace kovra;

using Fixture = v2x_bench::EvpFixture;

std::vector<Fixture>& fixtures() { return v2x_bench::evpFixtures(); }

void setRate(benchmark::State& state, double perIteration = 1)
{
    state.counters["ops/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * perIteration, benchmark::Counter::kIsRate);
}

void facadeVerify(benchmark::State& state, Fixture* f)
{
    auto crypto = getCrypto();
    for (auto _ : state) {
        if (crypto->verify(f->sig, f->data, f->pub, OctStr()) != VerifyResult::SUCCESS)
            state.SkipWithError("verification failed");
    }
    setRate(state);
}

// The primitive under the engine with the point already decoded: what the facade adds is the rest.
void primitiveVerify(benchmark::State& state, Fixture* f)
{
    const auto group = get_group(f->curve);
    const EcPointPtr point = EccCurvePoint2EC_POINT(f->pub, group.get(), nullptr);
    for (auto _ : state) {
        const auto result = f->curve == EccCurve::SM2 ? sm2Verify(f->sig, f->data, point.get(), OctStr())
                                                      : ecdsaVerify(f->sig, f->data, point.get());
        if (result != VerifyResult::SUCCESS)
            state.SkipWithError("verification failed");
    }
    setRate(state);
}

void evpVerify(benchmark::State& state, Fixture* f)
{
    v2x_bench::EvpCalls evp(*f);
    for (auto _ : state) {
        if (!evp.verify(f->der))
            state.SkipWithError("verification failed");
    }
    setRate(state);
}

// The facade and EVP on the same signature, paired: "ratio" = facade rate / EVP rate.
void pairedVerify(benchmark::State& state, Fixture* f)
{
    auto crypto = getCrypto();
    v2x_bench::EvpCalls evp(*f);
    v2x_bench::runPaired(
        state,
        [&](std::size_t) {
            if (crypto->verify(f->sig, f->data, f->pub, OctStr()) != VerifyResult::SUCCESS)
                state.SkipWithError("verification failed");
        },
        [&](std::size_t) {
            if (!evp.verify(f->der))
                state.SkipWithError("verification failed");
        },
        "facade", "EVP");
}

// Asynchronous verification with state.range(0) workers: each iteration queues a batch and waits
// for all its answers.
constexpr std::size_t kBatch = 4096;

void asyncVerify(benchmark::State& state)
{
    const Fixture& f = fixtures().front();
    CryptoFunctionConfig config = getCrypto()->getConfig();
    config.swThreads = static_cast<std::uint32_t>(state.range(0));
    CryptoFunction facade;
    facade.setConfig(config);
    std::mutex m;
    std::condition_variable cv;
    std::size_t answered = 0;
    std::size_t failed = 0;
    facade.subscribeVerifyAsync([&](CryptoVerificationResult r, void*) {
        std::lock_guard<std::mutex> lock(m);
        ++answered;
        failed += r == CryptoVerificationResult::VERIFIED ? 0 : 1;
        if (answered == kBatch)
            cv.notify_one();
    });
    for (auto _ : state) {
        {
            std::lock_guard<std::mutex> lock(m);
            answered = 0;
        }
        for (std::size_t i = 0; i < kBatch; ++i)
            facade.verifyAsync(f.sig, f.data, f.pub, nullptr, OctStr());
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return answered == kBatch; });
    }
    if (failed != 0)
        state.SkipWithError("verification failed");
    setRate(state, kBatch);
}

// Reference for the machine's capacity: as many threads verifying synchronously side by side.
void parallelVerify(benchmark::State& state)
{
    const Fixture& f = fixtures().front();
    auto crypto = getCrypto();
    for (auto _ : state) {
        if (crypto->verify(f.sig, f.data, f.pub, OctStr()) != VerifyResult::SUCCESS)
            state.SkipWithError("verification failed");
    }
    setRate(state);
}

class RatioReporter : public v2x_bench::CollectingReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        CollectingReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            const auto it = run.counters.find("ops/s");
            const bool single = run.aggregate_name.empty();
            if (it == run.counters.end() || run.error_occurred || (!single && run.aggregate_name != "median"))
                continue;
            rates_[run.run_name.str()] = it->second.value;
        }
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf("\nsynchronous verify/s: facade vs OpenSSL EVP (bar: ratio >= 0.90)\n");
        std::printf("%-16s %12s %12s %7s %11s %12s %16s\n", "curve", "facade", "EVP", "ratio", "range",
                    "primitive", "facade/primitive");
        for (const auto& f : fixtures()) {
            const std::string pair = "verify/pair/" + f.name;
            if (!has(pair, "ratio"))
                continue;
            const double ours = value(pair, "facade/s");
            const double primitive = rates_["verify/primitive/" + f.name];
            std::printf("%-16s %12.0f %12.0f %7.2f %11s %12.0f %16.2f\n", f.name.c_str(), ours, value(pair, "EVP/s"),
                        value(pair, "ratio"), range(pair, "ratio").c_str(), primitive,
                        primitive > 0 ? ours / primitive : 0.0);
        }
        const double sync = rates_["verify/facade/P-256"];
        std::printf("\nasynchronous P-256 verify/s vs workers (bar: ratio to one synchronous thread >= 0.8 x "
                    "workers)\n");
        std::printf("%-8s %14s %9s %9s %22s\n", "workers", "verify/s", "ratio", "bar",
                    "same threads, sync");
        for (const auto& [name, rate] : rates_) {
            if (name.rfind("verifyAsync/", 0) != 0)
                continue;
            const int workers = std::stoi(name.substr(name.find(':') + 1));
            double parallel = 0;
            for (const auto& [other, value] : rates_)
                if (other.rfind("verifyParallel/", 0) == 0 && other.find("threads:" + std::to_string(workers)) !=
                                                                     std::string::npos)
                    parallel = value;
            std::printf("%-8d %14.0f %9.2f %9.2f %14.0f (%4.2f)\n", workers, rate, sync > 0 ? rate / sync : 0.0,
                        0.8 * workers, parallel, sync > 0 ? parallel / sync : 0.0);
        }
    }

private:
    std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv)
{
    const v2x_bench::BenchCrypto crypto("facade-bench");
    for (auto& f : fixtures()) {
        benchmark::RegisterBenchmark(("verify/facade/" + f.name).c_str(), facadeVerify, &f);
        benchmark::RegisterBenchmark(("verify/evp/" + f.name).c_str(), evpVerify, &f);
        benchmark::RegisterBenchmark(("verify/primitive/" + f.name).c_str(), primitiveVerify, &f);
        benchmark::RegisterBenchmark(("verify/pair/" + f.name).c_str(), pairedVerify, &f);
    }
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    auto* async = benchmark::RegisterBenchmark("verifyAsync", asyncVerify);
    for (int w = 1; w <= cores; w = w < 4 ? w + 1 : w + 2)
        async->Arg(w);
    if (cores > 4 && cores % 2 != 0)
        async->Arg(cores);
    async->ArgName("workers")->UseRealTime()->Unit(benchmark::kMillisecond);
    auto* parallel = benchmark::RegisterBenchmark("verifyParallel", parallelVerify);
    for (int w = 1; w <= cores; w = w < 4 ? w + 1 : w + 2)
        parallel->Threads(w);
    if (cores > 4 && cores % 2 != 0)
        parallel->Threads(cores);
    parallel->UseRealTime();
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    for (const auto& f : fixtures())
        getCrypto()->deletePrivateKey(f.keyId);
    return 0;
}
