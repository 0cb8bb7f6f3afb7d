// Signing on its repeated road: a whole signData (header, signer identifier, store look-ups,
// signature, encoding, the store's last check) against the signature alone over the same
// to-be-signed size; and a handle read from its cache against reading its record afresh.
#include <benchmark/benchmark.h>

#include <memory>

#include "../bench_support.h"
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

void signData(benchmark::State& state, bool sm2, kovra::SignerIdentifierType type, std::int16_t chain)
{
    auto& s = setup();
    s.profile.sending.simpleSignerIdentifierPolicy.signerIdentifierCertChainLength = chain;
    const std::uint32_t h = sm2 ? s.sm2 : s.p256;
    for (auto _ : state) {
        auto r = s.signer->signData(h, kPayload, kovra::DataType::RAW_DATA, {}, 0x20, 0, type, false, 0, s.profile,
                                    "", kovra::SignData::CountryInspectionType::COUNTRY_DB, false);
        if (r.resultCode != kovra::SignData::ResultCode::SUCCESS)
            state.SkipWithError("signing failed");
        benchmark::DoNotOptimize(r);
    }
}

// The signature alone over a to-be-signed value of the same size (payload, header, wrapper).
void rawSignature(benchmark::State& state, bool sm2)
{
    auto& s = setup();
    const std::uint32_t keyId = s.cmhs->cmhGetKeyId(sm2 ? s.sm2 : s.p256);
    const auto curve = sm2 ? kovra::EccCurve::SM2 : kovra::EccCurve::NISTP256;
    const OctStr tbs(testpki::Bytes(130, 0x42).data(), 130);
    const OctStr signerHash(testpki::Bytes(32, 0x17).data(), 32);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            kovra::v2x_base::signToBeSignedData(keyId, curve, tbs, signerHash, kovra::SignType::COMPRESSED));
}

void BM_Raw_P256(benchmark::State& state) { rawSignature(state, false); }
void BM_SignData_P256_Digest(benchmark::State& state) { signData(state, false, kovra::SignerIdentifierType::DIGEST, 1); }
void BM_SignData_P256_Chain3(benchmark::State& state)
{
    signData(state, false, kovra::SignerIdentifierType::CERTIFICATE, 0);
}
void BM_Raw_SM2(benchmark::State& state) { rawSignature(state, true); }
void BM_SignData_SM2_Digest(benchmark::State& state) { signData(state, true, kovra::SignerIdentifierType::DIGEST, 1); }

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

BENCHMARK(BM_Raw_P256);
BENCHMARK(BM_SignData_P256_Digest);
BENCHMARK(BM_SignData_P256_Chain3);
BENCHMARK(BM_Raw_SM2);
BENCHMARK(BM_SignData_SM2_Digest);
BENCHMARK(BM_CmhCached);
BENCHMARK(BM_CmhRecordRead);

}  // namespace

BENCHMARK_MAIN();
