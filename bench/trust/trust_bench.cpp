// Certificate verification on the receive road: a certificate verified once is answered from its
// status (the common case, once per received message), against verifying its link of the chain
// again (signature, region, validity, permissions) and against its signature check alone.
#include <benchmark/benchmark.h>

#include "../bench_support.h"
#include "cryptofunction/crypto_function.h"
#include "quern/keydb.h"
#include "quern/logger.h"
#include "ssme/station_security_management_entity.h"
#include "testpki/testpki.hpp"
#include "v2xbase/region_na/v2xbase_verify_na.h"

namespace {

using kovra::OctStr;
using Status = kovra::GetCertificateInfo::ResultCode;

OctStr oct(const testpki::Bytes& b)
{
    return OctStr(b.data(), static_cast<OctStr::size_type>(b.size()));
}

// Members are destroyed in reverse order, so the temporary directory goes last, after the ssme
// that was given a path inside it.
struct Setup {
    v2x_test::TempDir dir{"trust_bench"};
    std::unique_ptr<kovra::StationSecurityManagementEntity> ssme;
    testpki::CertPtr ca, ee;

    Setup()
    {
        v2x_bench::startSoftwareCrypto(dir.path() + "/keys");
        kovra::logger::_global::spdlog_level = spdlog::level::off;

        const auto root = testpki::CertBuilder::root().build();
        ca = testpki::CertBuilder::ca(root).build();
        ee = testpki::CertBuilder::endEntity(ca).build();
        ssme = std::make_unique<kovra::StationSecurityManagementEntity>(dir.path() + "/keys");
        // Certificates go in from the top of the chain down, root, CA, end entity, so each issuer
        // is there before what it signed.
        ssme->addTrustAnchor(oct(root->oer));
        ssme->addCertificate(oct(ca->oer), false, true);
        ssme->addCertificate(oct(ee->oer), false, false);
        // Verified once here, untimed, so that BM_VerifiedAgain meets an already verified
        // certificate from its first iteration on.
        ssme->verifyCertificate(oct(ee->oer), 0xFFFFFFFFu, OctStr());
    }
};

Setup& setup()
{
    static Setup s;
    return s;
}

void BM_VerifiedAgain(benchmark::State& state)
{
    auto& s = setup();
    const OctStr oer = oct(s.ee->oer);
    for (auto _ : state)
        benchmark::DoNotOptimize(s.ssme->verifyCertificate(oer, 0xFFFFFFFFu, OctStr()));
}
BENCHMARK(BM_VerifiedAgain);

void BM_ChainLinkVerified(benchmark::State& state)
{
    auto& s = setup();
    auto& manager = s.ssme->certificateManager();
    // A copy, since the list it comes from is a temporary that ends with this statement; back()
    // needs the lookup to have found at least one entry.
    auto info = s.ssme->getCertificateInfo(kovra::CertIdType::CERTIFICATE, oct(s.ee->oer)).certificateInfos.back();
    for (auto _ : state) {
        // Without this reset, iterations after the first would be answered from the status. It
        // runs inside the timed loop, so its own cost is part of the figure.
        manager.updateCertificateInfo(info, Status::NotYetVerified);
        benchmark::DoNotOptimize(manager.verifyCertificate(info, 0xFFFFFFFFu, nullptr));
    }
}
BENCHMARK(BM_ChainLinkVerified);

void BM_SignatureAlone(benchmark::State& state)
{
    auto& s = setup();
    // The digest, the issuer's hash and the issuer's public key are all read from the two infos
    // before the loop, so that an iteration is one verifySignature call and nothing else.
    const auto ee = s.ssme->getCertificateInfo(kovra::CertIdType::CERTIFICATE, oct(s.ee->oer)).certificateInfos.back();
    const auto ca = s.ssme->getCertificateInfo(kovra::CertIdType::CERTIFICATE, oct(s.ca->oer)).certificateInfos.back();
    for (auto _ : state)
        benchmark::DoNotOptimize(kovra::v2x_base::region_na::verifySignature(
            ee.decodedCertificate->signature, ee.toBeSignedCertificate, ee.hashedToBeSignedCertificate,
            ca.hashedCertificate, ca.verificationPublicKey));
}
BENCHMARK(BM_SignatureAlone);

}  // namespace

BENCHMARK_MAIN();
