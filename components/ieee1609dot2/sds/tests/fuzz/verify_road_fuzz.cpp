// Hostile received messages through the verification road: decoded, preprocessed (carried
// certificates enter the store) and verified with every check on. The store holds no trust
// anchor, so nothing may ever verify.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "../../../../../cryptofunction/tests/fuzz_crypto_support.h"
#include "quern/logger.h"
#include "sds/standard_preprocessor.h"
#include "sds/standard_verifier.h"
#include "v2xbase/asn/asn_holder.h"
#include "v2xbase/asn/asn_instances.h"

namespace {

struct Road {
    kovra::StationSecurityManagementEntity ssme;
    kovra::refactoring::StandardVerifier verifier{ssme};
    kovra::StandardPreprocessor preprocessor{ssme};
    kovra::Profile profile;
    explicit Road(const std::string& path) : ssme(path)
    {
        profile.receiving.relevance.replayDetect = true;
        profile.receiving.relevance.generationLocationDistance = true;
        verifier.setLocation({310000000, 1210000000, 0});
    }
};

Road* g_road = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kovra::logger::_global::spdlog_level = spdlog::level::off;
    g_road = new Road(kovra::test::startFuzzCrypto("road-fuzz"));
    std::atexit([] { delete g_road; });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using Holder = kovra::asn::AsnHolder<v2xasn::ASN1C_Ieee1609Dot2Data, v2xasn::ASN1T_Ieee1609Dot2Data>;
    std::unique_ptr<Holder> holder;
    try {
        holder = std::make_unique<Holder>(kovra::OctStr(data, static_cast<kovra::OctStr::size_type>(size)));
    } catch (const std::exception&) {
        return 0;
    }
    const std::any message(&holder->data());
    const kovra::OctStr none;
    const kovra::EccCurvePoint noKey;
    try {
        g_road->preprocessor.secureDataPreprocessing(message, 0, false, 0x20);
        const kovra::sec_params::SignedDataVerification::Request request{
            0, 0x20, message, none, 0, 60, 0, 0, 0, none, 0, noKey, g_road->profile, nullptr};
        if (g_road->verifier.verifySignedData(request) ==
            kovra::refactoring::StandardVerifier::ResultCode::SUCCESS)
            std::abort();
    } catch (const std::exception&) {
        // refused by a conversion or the store: the caller reports a failure
    }
    return 0;
}
