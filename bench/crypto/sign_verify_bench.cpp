// Signing and verifying on every curve next to OpenSSL's EVP interface on the same key, in the same
// run (bench/evp_fixture.h: the EVP key object made once):
//  - sign: the crypto facade's sign by key id (the road every signer of the library takes: the
//    key held by the engine, R as x only, and on P-256 also R as a compressed point, the form of
//    signatures for fast verification) against EVP signing the same data (bar: ratio >= 0.90);
//  - verify: the primitive verification with the public point decoded once, as the engine's
//    point cache holds it, against EVP verifying the same signature (bar: ratio >= 0.90).
// Each pair runs alternately in short chunks on this thread's CPU clock (bench/paired.h); the
// closing table gives the ratios (median and range over the repetitions) and the heap
// allocations per call of both sides.
// Run: bash scripts/bench.sh crypto_sign_verify_bench   (5 repetitions; more with
//      --benchmark_repetitions=N)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "../bench_support.h"
#include "../evp_fixture.h"
#include "../paired.h"

namespace {

using namespace kovra;
using v2x_bench::EvpFixture;

struct SignCase {
    EvpFixture* f;
    SignType type;
    std::string name;  // "P-256", "P-256 R compressed"
};

void pairedSign(benchmark::State& state, const SignCase* c)
{
    const EvpFixture& f = *c->f;
    auto crypto = getCrypto();
    v2x_bench::EvpCalls evp(f);
    unsigned char der[160];
    v2x_bench::runPaired(
        state,
        [&](std::size_t) { benchmark::DoNotOptimize(crypto->sign(f.keyId, f.curve, f.data, c->type, OctStr())); },
        [&](std::size_t) {
            size_t len = sizeof(der);
            if (!evp.sign(der, len))
                state.SkipWithError("EVP signing failed");
            benchmark::DoNotOptimize(der);
        },
        "ours", "EVP");
}

void pairedVerify(benchmark::State& state, const EvpFixture* f)
{
    const auto group = get_group(f->curve);
    const EcPointPtr point = EccCurvePoint2EC_POINT(f->pub, group.get(), nullptr);
    v2x_bench::EvpCalls evp(*f);
    v2x_bench::runPaired(
        state,
        [&](std::size_t) {
            const auto result = f->curve == EccCurve::SM2 ? sm2Verify(f->sig, f->data, point.get(), OctStr())
                                                          : ecdsaVerify(f->sig, f->data, point.get());
            if (result != VerifyResult::SUCCESS)
                state.SkipWithError("verification failed");
        },
        [&](std::size_t) {
            if (!evp.verify(f->der))
                state.SkipWithError("EVP verification failed");
        },
        "ours", "EVP");
}

std::vector<SignCase>& signCases()
{
    static std::vector<SignCase> cases = [] {
        std::vector<SignCase> v;
        for (auto& f : v2x_bench::evpFixtures()) {
            v.push_back({&f, SignType::X_ONLY, f.name});
            if (f.curve == EccCurve::NISTP256)
                v.push_back({&f, SignType::COMPRESSED, f.name + " R compressed"});
        }
        return v;
    }();
    return cases;
}

class RatioReporter : public v2x_bench::CollectingReporter {
public:
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf("\nours / OpenSSL EVP on the same key, paired (bar: ratio >= 0.90); heap allocations per call\n");
        std::printf("%-6s %-26s %11s %11s %7s %11s %11s %11s\n", "op", "curve", "ours/s", "EVP/s", "ratio",
                    "range", "ours allocs", "EVP allocs");
        auto row = [&](const char* op, const std::string& name) {
            const std::string run = std::string(op) + "/" + name;
            if (!has(run, "ratio"))
                return;
            std::printf("%-6s %-26s %11.0f %11.0f %7.2f %11s %11.0f %11.0f\n", op, name.c_str(), value(run, "ours/s"),
                        value(run, "EVP/s"), value(run, "ratio"), range(run, "ratio").c_str(),
                        value(run, "ours allocs"), value(run, "EVP allocs"));
        };
        for (const auto& c : signCases())
            row("sign", c.name);
        for (const auto& f : v2x_bench::evpFixtures())
            row("verify", f.name);
    }
};

}  // namespace

int main(int argc, char** argv)
{
    const v2x_bench::BenchCrypto crypto("sign-verify-bench");
    for (auto& c : signCases())
        benchmark::RegisterBenchmark(("sign/" + c.name).c_str(), pairedSign, &c);
    for (auto& f : v2x_bench::evpFixtures())
        benchmark::RegisterBenchmark(("verify/" + f.name).c_str(), pairedVerify, &f);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    for (const auto& f : v2x_bench::evpFixtures())
        getCrypto()->deletePrivateKey(f.keyId);
    return 0;
}
