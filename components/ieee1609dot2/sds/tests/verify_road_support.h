#pragma once
// Shared by the verification road tests and the benchmark: a trust anchor with a CA and an end
// entity (test PKI, made with OpenSSL outside the library), signed messages from the test PKI
// decoded with the project's codec, and the request the secure data service would build.

#include <any>
#include <functional>
#include <memory>
#include <optional>

#include "../../ssme/tests/ssme_trust_support.h"
#include "sds/standard_preprocessor.h"
#include "sds/standard_verifier.h"
#include "testpki/testpki.hpp"
#include "zel_config/config.h"

namespace road_test {

using kovra::OctStr;
using ResultCode = kovra::refactoring::StandardVerifier::ResultCode;
using testpki::CertBuilder;
using testpki::CertPtr;
using testpki::Curve;
using testpki::SignedDataBuilder;
using testpki::SignerKind;

constexpr std::uint64_t kPsid = 0x20;

inline kovra::EccCurve curveOf(Curve c)
{
    return c == Curve::Sm2 ? kovra::EccCurve::SM2 : kovra::EccCurve::NISTP256;
}

// The uncompressed key as the crypto facade takes it (x || y).
inline kovra::EccCurvePoint keyOf(const testpki::Key& key)
{
    const auto sec1 = key.publicKey(testpki::PointForm::Uncompressed);
    return {curveOf(key.curve()), kovra::EccCurvePointForm::UNCOMPRESSED,
            OctStr(sec1.data() + 1, static_cast<OctStr::size_type>(sec1.size() - 1))};
}

// Every receiving check on, as a strict station would run.
inline kovra::Profile strictProfile()
{
    kovra::Profile p;
    auto& r = p.receiving.relevance;
    r.replayDetect = true;
    r.generationTimeInPast = true;
    r.generationTimeInFuture = true;
    r.expiryTime = true;
    r.certificateExpiry = true;
    p.receiving.validityPeriod = 60;
    p.receiving.acceptableFutureDataPeriod = 30;
    return p;
}

// The verification options the tests' requests bring (every check on unless a test changes them).
inline kovra::config::SecurityServicesConfig::VerificationOptions& testOptions()
{
    static kovra::config::SecurityServicesConfig::VerificationOptions options;
    return options;
}

// A decoded message and the arguments of one verification request.
struct Message {
    explicit Message(const testpki::Bytes& oer) : decoded(oer), data(&*decoded) {}
    testpki::Decoded<v2xasn::ASN1T_Ieee1609Dot2Data> decoded;
    std::any data;
    OctStr externalData;
    OctStr location;  // caller's generation location (OER)
    kovra::EccCurvePoint selfKey;
    kovra::Profile profile = strictProfile();
    std::uint32_t psid = kPsid;
    std::uint64_t generationTime = 0;
    std::uint64_t expiryTime = 0;
    void* userData = nullptr;

    kovra::sec_params::SignedDataVerification::Request request() const
    {
        return {0,           psid, data,    externalData, generationTime, profile.receiving.validityPeriod, 0,
                expiryTime,  0,    location, 0,           selfKey,        profile,                          userData,
                &testOptions()};
    }
    v2xasn::ASN1T_SignedData& signedData() { return *decoded->content.u.signedData; }
};

// root (installed as trust anchor) -> ca -> ee on one curve.
struct Pki {
    CertPtr root, ca, ee;
    static Pki make(Curve c)
    {
        Pki p;
        p.root = CertBuilder::root(c).build();
        p.ca = CertBuilder::ca(p.root).build();
        p.ee = CertBuilder::endEntity(p.ca).build();
        return p;
    }
};

// The verification options the tests' requests bring, changed by change.
inline void changeOptions(
    const std::function<void(kovra::config::SecurityServicesConfig::VerificationOptions&)>& change)
{
    change(testOptions());
}

// Verification options back to all on, before and after each test.
inline void resetOptions()
{
    changeOptions([](auto& options) { options = {}; });
}

}  // namespace road_test
