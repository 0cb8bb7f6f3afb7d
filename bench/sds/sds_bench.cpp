// Signing on its repeated road, each against OpenSSL's EVP signing with the same key (an EVP key
// object made once) over a to-be-signed value of the same size, paired (bench/paired.h):
//  - raw: signToBeSignedData by key id (the library's digest and the engine's held key), on P-256
//    with R as a compressed point (the profile's default) and as x only, and on SM2;
//  - signData: the whole signing (header, signer identifier, store look-ups, signature, encoding,
//    the store's last check);
// and a handle read from its cache against reading its record afresh. The closing table gives the
// ratios (median and range over the repetitions) and heap allocations per call.
// Run: bash scripts/bench.sh sds_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "../bench_support.h"
#include "../evp_fixture.h"
#include "../paired.h"
#include "cryptofunction/crypto_function.h"
#include "quern/json_util.h"
#include "quern/keydb.h"
#include "quern/logger.h"
#include "sds/standard_signer.h"
#include "testpki/testpki.hpp"
#include "v2xbase/v2xbase_sign.h"

namespace {

using kovra::OctStr;

OctStr oct(const testpki::Bytes& b)
{
    return OctStr(b.data(), static_cast<OctStr::size_type>(b.size()));
}

struct Setup {
    v2x_test::TempDir dir{"sds_bench"};
    std::unique_ptr<kovra::StationSecurityManagementEntity> ssme;
    std::unique_ptr<kovra::StandardCmhManager> cmhs;
    std::unique_ptr<kovra::StandardSigner> signer;
    std::uint32_t p256 = 0, sm2 = 0;
    kovra::Profile profile;

    std::uint32_t handleFor(testpki::Curve curve, kovra::PubkeyAlgorithmType algorithm)
    {
        const auto root = testpki::CertBuilder::root(curve).build();
        const auto ca = testpki::CertBuilder::ca(root).build();
        const auto ee = testpki::CertBuilder::endEntity(ca).build();
        ssme->addTrustAnchor(oct(root->oer));
        ssme->addCertificate(oct(ca->oer), false, false);
        const std::uint32_t h = cmhs->cmhNew();
        cmhs->cmhStoreKeyPair(h, algorithm, oct(ee->key.privateKey()), {});
        cmhs->cmhStoreCertificate(h, oct(ee->oer), kovra::PrivateKeyTransformation::NONE);
        return h;
    }

    Setup()
    {
        const std::string db = dir.path() + "/keys";
        v2x_bench::startSoftwareCrypto(db);
        kovra::logger::_global::spdlog_level = spdlog::level::off;
        ssme = std::make_unique<kovra::StationSecurityManagementEntity>(db);
        cmhs = std::make_unique<kovra::StandardCmhManager>(*ssme, db);
        signer = std::make_unique<kovra::StandardSigner>(*ssme, *cmhs);
        p256 = handleFor(testpki::Curve::NistP256, kovra::PubkeyAlgorithmType::ecdsaNistP256withSha256);
        sm2 = handleFor(testpki::Curve::Sm2, kovra::PubkeyAlgorithmType::ecsigSm2256withSm3);
    }
};

Setup& setup()
{
    static Setup s;
    return s;
}

const OctStr kPayload(testpki::Bytes(100, 0x42).data(), 100);

// The OpenSSL side of every pair: the same key as an EVP key object made once, signing a
// to-be-signed value of the size signData signs (payload, header, wrapper) as a program on OpenSSL
// would: the 1609.2 digest (two SHA-256) and EVP_PKEY_sign on P-256, EVP_DigestSign with the
// signer's hash as identifier on SM2.
struct Baseline {
    v2x_bench::EvpFixture fixture;
    std::unique_ptr<v2x_bench::EvpCalls> calls;
    OctStr tbs = OctStr(testpki::Bytes(130, 0x42).data(), 130);
    OctStr signerHash = OctStr(testpki::Bytes(32, 0x17).data(), 32);

    Baseline(kovra::EccCurve curve, std::uint32_t keyId)
        : fixture(v2x_bench::makeEvpFixture(curve, curve == kovra::EccCurve::SM2 ? "SM2" : "P-256", keyId)),
          calls(std::make_unique<v2x_bench::EvpCalls>(fixture))
    {
    }

    bool sign()
    {
        unsigned char der[160];
        size_t len = sizeof(der);
        if (fixture.curve == kovra::EccCurve::SM2)
            return calls->sign(tbs, signerHash, der, len);
        unsigned char inner[64];
        unsigned int innerLen = 0;
        if (EVP_Digest(tbs.data(), tbs.size(), inner, &innerLen, sha256(), nullptr) != 1)
            return false;
        std::memcpy(inner + innerLen, signerHash.data(), signerHash.size());
        unsigned char digest[32];
        unsigned int digestLen = 0;
        return EVP_Digest(inner, innerLen + signerHash.size(), digest, &digestLen, sha256(), nullptr) == 1 &&
               calls->sign(OctStr(digest, digestLen), OctStr(), der, len);
    }

    static const EVP_MD* sha256()
    {
        static const EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        return md;
    }
};

Baseline& baseline(bool sm2)
{
    auto& s = setup();
    static Baseline p256(kovra::EccCurve::NISTP256, s.cmhs->cmhGetKeyId(s.p256));
    static Baseline sm2Key(kovra::EccCurve::SM2, s.cmhs->cmhGetKeyId(s.sm2));
    return sm2 ? sm2Key : p256;
}

// The whole signData against the baseline.
void signData(benchmark::State& state, bool sm2, kovra::SignerIdentifierType type, std::int16_t chain,
              kovra::SignWithFastVerificationType fast)
{
    auto& s = setup();
    auto& base = baseline(sm2);
    s.profile.sending.simpleSignerIdentifierPolicy.signerIdentifierCertChainLength = chain;
    s.profile.sending.signWithFastVerification = fast;
    const std::uint32_t h = sm2 ? s.sm2 : s.p256;
    v2x_bench::runPaired(
        state,
        [&](std::size_t) {
            auto r = s.signer->signData(h, kPayload, kovra::DataType::RAW_DATA, {}, 0x20, 0, type, false, 0,
                                        s.profile, "", kovra::SignData::CountryInspectionType::COUNTRY_DB, false);
            if (r.resultCode != kovra::SignData::ResultCode::SUCCESS)
                state.SkipWithError("signing failed");
            benchmark::DoNotOptimize(r);
        },
        [&](std::size_t) {
            if (!base.sign())
                state.SkipWithError("OpenSSL signing failed");
        },
        "ours", "EVP");
}

// The library's signature of a to-be-signed value (signToBeSignedData by key id: digest, signer
// hash, the engine's held key) against the baseline over the same value.
void rawSignature(benchmark::State& state, bool sm2, kovra::SignType type)
{
    auto& s = setup();
    auto& base = baseline(sm2);
    const std::uint32_t keyId = s.cmhs->cmhGetKeyId(sm2 ? s.sm2 : s.p256);
    const auto curve = sm2 ? kovra::EccCurve::SM2 : kovra::EccCurve::NISTP256;
    v2x_bench::runPaired(
        state,
        [&](std::size_t) {
            benchmark::DoNotOptimize(
                kovra::v2x_base::signToBeSignedData(keyId, curve, base.tbs, base.signerHash, type));
        },
        [&](std::size_t) {
            if (!base.sign())
                state.SkipWithError("OpenSSL signing failed");
        },
        "ours", "EVP");
}

using kovra::SignType;
using kovra::SignWithFastVerificationType;
using kovra::SignerIdentifierType;
void BM_Raw_P256_RCompressed(benchmark::State& state) { rawSignature(state, false, SignType::COMPRESSED); }
void BM_Raw_P256_XOnly(benchmark::State& state) { rawSignature(state, false, SignType::X_ONLY); }
void BM_Raw_SM2(benchmark::State& state) { rawSignature(state, true, SignType::X_ONLY); }
void BM_SignData_P256_Digest(benchmark::State& state)
{
    signData(state, false, SignerIdentifierType::DIGEST, 1, SignWithFastVerificationType::compressed);
}
void BM_SignData_P256_Digest_XOnly(benchmark::State& state)
{
    signData(state, false, SignerIdentifierType::DIGEST, 1, SignWithFastVerificationType::no);
}
void BM_SignData_P256_Chain3(benchmark::State& state)
{
    signData(state, false, SignerIdentifierType::CERTIFICATE, 0, SignWithFastVerificationType::compressed);
}
void BM_SignData_SM2_Digest(benchmark::State& state)
{
    signData(state, true, SignerIdentifierType::DIGEST, 1, SignWithFastVerificationType::no);
}

// A handle read through the store (cached after its first use) against its record read and
// parsed from the key database on every use.
void BM_CmhCached(benchmark::State& state)
{
    auto& s = setup();
    for (auto _ : state)
        benchmark::DoNotOptimize(s.cmhs->cmhGet(s.p256));
}

void BM_CmhRecordRead(benchmark::State& state)
{
    auto& s = setup();
    auto db = kovra::KeyDB::inst(s.dir.path() + "/keys");
    const std::string key = kovra::CmhDbCache::recordKey(s.p256);
    for (auto _ : state)
        benchmark::DoNotOptimize(kovra::HandleRecord<kovra::Cmh>::fromText(db->get(key)));
}

BENCHMARK(BM_Raw_P256_RCompressed);
BENCHMARK(BM_Raw_P256_XOnly);
BENCHMARK(BM_Raw_SM2);
BENCHMARK(BM_SignData_P256_Digest);
BENCHMARK(BM_SignData_P256_Digest_XOnly);
BENCHMARK(BM_SignData_P256_Chain3);
BENCHMARK(BM_SignData_SM2_Digest);
BENCHMARK(BM_CmhCached);
BENCHMARK(BM_CmhRecordRead);

class RatioReporter : public v2x_bench::CollectingReporter {
public:
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf("\nsigning through the library vs OpenSSL EVP on the same key, paired (bar: raw ratio >= 0.90)\n");
        std::printf("%-32s %10s %10s %7s %11s %11s %11s\n", "benchmark", "ours/s", "EVP/s", "ratio", "range",
                    "ours allocs", "EVP allocs");
        for (const char* run : {"BM_Raw_P256_RCompressed", "BM_Raw_P256_XOnly", "BM_Raw_SM2", "BM_SignData_P256_Digest",
                                "BM_SignData_P256_Digest_XOnly", "BM_SignData_P256_Chain3", "BM_SignData_SM2_Digest"}) {
            if (!has(run, "ratio"))
                continue;
            std::printf("%-32s %10.0f %10.0f %7.2f %11s %11.0f %11.0f\n", run, value(run, "ours/s"),
                        value(run, "EVP/s"), value(run, "ratio"), range(run, "ratio").c_str(),
                        value(run, "ours allocs"), value(run, "EVP allocs"));
        }
    }
};

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
