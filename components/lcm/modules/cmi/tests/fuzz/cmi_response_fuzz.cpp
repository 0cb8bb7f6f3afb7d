// Hostile SCMS answers through the message layer: the first byte picks the parser (trust list, RA
// acknowledgement, CRL response, batch information, certificate batch, one ACA response), the rest
// is the answer. The store holds no trust anchor and trust lists do not come authenticated, so no
// answer may ever be accepted, and nothing may be stored for a batch.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "../../../../../../cryptofunction/tests/fuzz_crypto_support.h"
#include "cmi/cmi_asn_processor.h"
#include "profile/profile.h"
#include "quern/logger.h"
#include "repository/lcm_repository.h"
#include "sds/standard_preprocessor.h"
#include "sds/standard_verifier.h"
#include "ssme/station_security_management_entity.h"
#include "v2xbase/asn/asn_holder.h"
#include "v2xbase/asn/asn_instances.h"

namespace {

using kovra::OctStr;
using kovra::lcm::LcmResultCode;

// Runs each message through the real preprocessor and verifier over the station's own store, so a
// signature is judged by production code and not by a scripted result. The reference ssme has to
// stay declared above verifier and preprocessor, because their initializers use it and members are
// built in declaration order.
struct Road : kovra::lcm::CmiSecureData {
    kovra::StationSecurityManagementEntity& ssme;
    kovra::refactoring::StandardVerifier verifier{ssme};
    kovra::StandardPreprocessor preprocessor{ssme};
    kovra::Profile profile;
    explicit Road(kovra::StationSecurityManagementEntity& s) : ssme(s) {}
    std::uint32_t preprocessAndVerify(const OctStr& data, std::uint32_t psid) override
    {
        using Holder = kovra::asn::AsnHolder<v2xasn::ASN1C_Ieee1609Dot2Data, v2xasn::ASN1T_Ieee1609Dot2Data>;
        Holder holder(data);
        // The any carries only a pointer into holder, so holder must outlive both the
        // preprocessing and the verification below.
        const std::any message(&holder.data());
        preprocessor.secureDataPreprocessing(message, 0, false, psid);
        const kovra::sec_params::SignedDataVerification::Request request{
            0, psid, message, OctStr(), 0, 60, 0, 0, 0, OctStr(), 0, kovra::EccCurvePoint{}, profile, nullptr};
        return static_cast<std::uint32_t>(verifier.verifySignedData(request));
    }
    std::uint32_t cmhGetKeyId(std::uint32_t) override { return 0; }
    std::uint32_t cmhGetStatus(std::uint32_t) override { return 0; }
    OctStr cmhGetCertificate(std::uint32_t) override { return {}; }
};

struct EndEntity : kovra::lcm::CmiEndEntity {
    std::pair<std::uint32_t, kovra::EccCurvePoint> getCaterpillarCmhFromDb(kovra::lcm::CaterpillarKeyType, bool) override
    {
        // Both key types get the same handle 1 and the same fixed point, which keeps a run
        // repeatable: the outcome depends on the input bytes and not on generated keys.
        return {1, {kovra::EccCurve::SM2, kovra::EccCurvePointForm::COMPRESSED_Y_0, OctStr(OctStr::bytes_type(32, 0x11))}};
    }
    OctStr getExpansionKeyFromDb(kovra::lcm::CaterpillarKeyType) override { return OctStr(OctStr::bytes_type(16, 0x22)); }
    // Opening the responses is the end-entity material's (fuzzed there); nothing is opened here.
    OctStr acaDecryptOer(const OctStr&, std::uint16_t, std::uint16_t) override { return {}; }
    // A call here means a batch got as far as loading a certificate, which no input may achieve,
    // so the call itself ends the run.
    bool loadPseudonymCertificate(std::uint32_t, std::uint32_t) override { std::abort(); }
    std::vector<std::uint32_t> getAllPsid() override { return {}; }
    std::set<std::uint32_t> getEeCmhs(std::uint32_t) override { return {}; }
    std::vector<OctStr> getEeCertificates() override { return {}; }
    void cmhClear() override {}
    void loadBundleKeys() override {}
    void loadCmhFromDb(std::uint32_t) override {}
};

// The processor is constructed from the five members above it and must stay last. Destruction runs
// in reverse, so it also goes before them.
struct Station {
    kovra::StationSecurityManagementEntity ssme;
    kovra::lcm::LcmRepository repository;
    kovra::config::LcmConfig config;
    Road road{ssme};
    EndEntity endEntity;
    kovra::lcm::CmiAsnProcessor processor{repository, config, endEntity, road, ssme};
    explicit Station(const std::string& path) : ssme(path), repository(path) {}
};

Station* g_station = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kovra::logger::_global::spdlog_level = spdlog::level::off;
    g_station = new Station(kovra::test::startFuzzCrypto("cmi-response-fuzz"));
    // One station serves all inputs of the process. Registering the deletion after the crypto
    // start makes it run before the destruction of static objects which that start had finished
    // building.
    std::atexit([] { delete g_station; });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An empty input has no selector byte, and size - 1 would wrap round to a huge length.
    if (size == 0)
        return 0;
    const OctStr answer(data + 1, static_cast<OctStr::size_type>(size - 1));
    auto& p = g_station->processor;
    // The remainder selects the parser: a first byte of 0x0A gives 10 % 6 = 4, the certificate
    // batch. No call is wrapped in a try, so an exception that escapes a parser ends the run just
    // as an abort does.
    switch (data[0] % 6) {
    case 0:
        for (const auto& [type, entry] : p.parseCtl(kovra::lcm::CmiStage::UPDATE_CTL, answer))
            if (entry.code == LcmResultCode::SUCCESS)
                std::abort();  // nothing can verify without a trust anchor
        break;
    case 1:
        if (p.parseRaProvisionResponse(answer).code == LcmResultCode::SUCCESS)
            std::abort();
        break;
    case 2: {
        const auto result = p.parseCrlResponse(answer);
        // A result with any code but SUCCESS must come with empty values, so a caller can't pick
        // up half-parsed entries from a failed answer.
        if (result.code != LcmResultCode::SUCCESS && !result.values.empty())
            std::abort();
        // Checked after each CRL answer, whatever its result: the processor lives on to the next
        // input, and a changed size would go with it.
        if (p.encodeBufferSize() != 1024)
            std::abort();
        break;
    }
    case 3:
        // The result is ignored; this case looks only for crashes and escaping exceptions.
        p.extractNextDlTime(answer);
        break;
    case 4:
        // EndEntity opens every response to empty bytes, so no batch can yield a certificate.
        if (p.parseCertificateZipOer(answer, 0x1A3).code == LcmResultCode::SUCCESS)
            std::abort();
        break;
    // Only remainder 5 arrives here, as 0 to 4 have their own cases.
    default:
        if (p.parseCertFromAcaResponse(answer).code == LcmResultCode::SUCCESS)
            std::abort();
        break;
    }
    return 0;
}
