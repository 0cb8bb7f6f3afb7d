// Sign and verify operations per second on every curve: our primitives next to
// OpenSSL's EVP interface on the same key, in the same run. A summary table of the
// ratios (ours / EVP) follows the benchmark output; verify should stay >= 0.9.
#include <benchmark/benchmark.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "swcrypto/ec_keys.h"
#include "swcrypto/ecdsa.h"
#include "swcrypto/ecies.h"
#include "swcrypto/ossl_ptr.h"

namespace {

using namespace kovra;

struct Fixture {
    EccCurve curve;
    std::string name;
    OctStr priv;
    EccCurvePoint pub;
    EcKeyPtr ecKey;
    EvpPkeyPtr pkey;
    EcPointPtr pubPoint;
    OctStr digest;   // ECDSA input
    OctStr message;  // SM2 input
    OctStr id;
};

Fixture makeFixture(EccCurve curve, const std::string& name) {
    Fixture f;
    f.curve = curve;
    f.name = name;
    f.priv = newPrivKey(curve);
    f.pub = getPublicFromOctStr(f.priv, curve, SignType::UNCOMPRESSED);
    auto group = get_group(curve);
    f.pubPoint = EccCurvePoint2EC_POINT(f.pub, group.get(), nullptr);
    f.ecKey.reset(EC_KEY_new());
    BnPtr d = OctStr2BN(f.priv);
    EC_KEY_set_group(f.ecKey.get(), group.get());
    EC_KEY_set_private_key(f.ecKey.get(), d.get());
    EC_KEY_set_public_key(f.ecKey.get(), f.pubPoint.get());
    f.pkey.reset(EVP_PKEY_new());
    EVP_PKEY_set1_EC_KEY(f.pkey.get(), f.ecKey.get());
    const std::string text = "a basic safety message of typical length, signed and verified";
    f.message = OctStr(reinterpret_cast<const unsigned char*>(text.data()), static_cast<uint32_t>(text.size()));
    f.digest = generalHash(curveWidth(curve) == 48 ? HashName::SHA384 : HashName::SHA256, f.message);
    f.id = OctStr(reinterpret_cast<const unsigned char*>(kSm2DefaultId), 16);
    return f;
}

std::vector<Fixture>& fixtures() {
    static std::vector<Fixture> all = [] {
        std::vector<Fixture> v;
        v.push_back(makeFixture(EccCurve::NISTP256, "P-256"));
        v.push_back(makeFixture(EccCurve::NISTP384, "P-384"));
        v.push_back(makeFixture(EccCurve::BRAINPOOLP256R1, "brainpoolP256r1"));
        v.push_back(makeFixture(EccCurve::BRAINPOOLP384R1, "brainpoolP384r1"));
        v.push_back(makeFixture(EccCurve::SM2, "SM2"));
        return v;
    }();
    return all;
}

void setRate(benchmark::State& state) {
    state.counters["ops/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// SM2 through EVP the way any caller must: a digest context per message with the identifier.
EvpMdCtxPtr sm2Ctx(const Fixture& f, EvpPkeyCtxPtr& pctx) {
    pctx.reset(EVP_PKEY_CTX_new(f.pkey.get(), nullptr));
    EVP_PKEY_CTX_set1_id(pctx.get(), f.id.data(), f.id.size());
    EvpMdCtxPtr md(EVP_MD_CTX_new());
    EVP_MD_CTX_set_pkey_ctx(md.get(), pctx.get());
    return md;
}

std::vector<unsigned char> evpSign(const Fixture& f) {
    std::vector<unsigned char> der(160);
    size_t len = der.size();
    if (f.curve == EccCurve::SM2) {
        EvpPkeyCtxPtr pctx;
        EvpMdCtxPtr md = sm2Ctx(f, pctx);
        EVP_DigestSignInit(md.get(), nullptr, EVP_sm3(), nullptr, f.pkey.get());
        EVP_DigestSign(md.get(), der.data(), &len, f.message.data(), f.message.size());
    } else {
        EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(f.pkey.get(), nullptr));
        EVP_PKEY_sign_init(ctx.get());
        EVP_PKEY_sign(ctx.get(), der.data(), &len, f.digest.data(), f.digest.size());
    }
    der.resize(len);
    return der;
}

void oursSign(benchmark::State& state, Fixture* f) {
    BnPtr d = OctStr2BN(f->priv);
    for (auto _ : state) {
        EccSignature sig = f->curve == EccCurve::SM2
                               ? sm2Sign(f->ecKey.get(), f->curve, f->message, f->id, SignType::X_ONLY)
                               : ecdsaSign(d.get(), f->curve, f->digest, SignType::X_ONLY);
        benchmark::DoNotOptimize(sig);
    }
    setRate(state);
}

void evpSignBench(benchmark::State& state, Fixture* f) {
    if (f->curve == EccCurve::SM2) {
        for (auto _ : state) benchmark::DoNotOptimize(evpSign(*f));
    } else {
        // The cheapest EVP path: one initialised key context, reused for every signature.
        EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(f->pkey.get(), nullptr));
        EVP_PKEY_sign_init(ctx.get());
        unsigned char der[160];
        for (auto _ : state) {
            size_t len = sizeof(der);
            if (EVP_PKEY_sign(ctx.get(), der, &len, f->digest.data(), f->digest.size()) != 1) {
                state.SkipWithError("EVP_PKEY_sign failed");
            }
            benchmark::DoNotOptimize(der);
        }
    }
    setRate(state);
}

void oursVerify(benchmark::State& state, Fixture* f) {
    BnPtr d = OctStr2BN(f->priv);
    const EccSignature sig = f->curve == EccCurve::SM2
                                 ? sm2Sign(f->ecKey.get(), f->curve, f->message, f->id, SignType::X_ONLY)
                                 : ecdsaSign(d.get(), f->curve, f->digest, SignType::X_ONLY);
    for (auto _ : state) {
        // The public point is decoded once, as the engine's point cache does.
        const auto result = f->curve == EccCurve::SM2 ? sm2Verify(sig, f->message, f->pubPoint.get(), f->id)
                                                      : ecdsaVerify(sig, f->digest, f->pubPoint.get());
        if (result != VerifyResult::SUCCESS) state.SkipWithError("verification failed");
    }
    setRate(state);
}

void evpVerifyBench(benchmark::State& state, Fixture* f) {
    const std::vector<unsigned char> der = evpSign(*f);
    if (f->curve == EccCurve::SM2) {
        for (auto _ : state) {
            EvpPkeyCtxPtr pctx;
            EvpMdCtxPtr md = sm2Ctx(*f, pctx);
            EVP_DigestVerifyInit(md.get(), nullptr, EVP_sm3(), nullptr, f->pkey.get());
            if (EVP_DigestVerify(md.get(), der.data(), der.size(), f->message.data(), f->message.size()) != 1) {
                state.SkipWithError("verification failed");
            }
        }
    } else {
        EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(f->pkey.get(), nullptr));
        EVP_PKEY_verify_init(ctx.get());
        for (auto _ : state) {
            if (EVP_PKEY_verify(ctx.get(), der.data(), der.size(), f->digest.data(), f->digest.size()) != 1) {
                state.SkipWithError("verification failed");
            }
        }
    }
    setRate(state);
}

// Console output plus a closing table of ours / EVP per curve and operation.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            auto it = run.counters.find("ops/s");
            // With repetitions, the median stands for the benchmark.
            const bool single = run.aggregate_name.empty();
            if (it == run.counters.end() || run.error_occurred || (!single && run.aggregate_name != "median")) {
                continue;
            }
            rates_[run.run_name.str()] = it->second.value;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%-16s %-7s %14s %14s %7s\n", "curve", "op", "ours ops/s", "EVP ops/s", "ratio");
        for (const auto& f : fixtures()) {
            for (const char* op : {"sign", "verify"}) {
                const double ours = rates_[std::string(op) + "/ours/" + f.name];
                const double evp = rates_[std::string(op) + "/evp/" + f.name];
                if (ours == 0 && evp == 0) continue;  // filtered out
                std::printf("%-16s %-7s %14.0f %14.0f %7.2f\n", f.name.c_str(), op, ours, evp,
                            evp > 0 ? ours / evp : 0.0);
            }
        }
    }

private:
    std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
    for (auto& f : fixtures()) {
        benchmark::RegisterBenchmark(("sign/ours/" + f.name).c_str(), oursSign, &f);
        benchmark::RegisterBenchmark(("sign/evp/" + f.name).c_str(), evpSignBench, &f);
        benchmark::RegisterBenchmark(("verify/ours/" + f.name).c_str(), oursVerify, &f);
        benchmark::RegisterBenchmark(("verify/evp/" + f.name).c_str(), evpVerifyBench, &f);
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
