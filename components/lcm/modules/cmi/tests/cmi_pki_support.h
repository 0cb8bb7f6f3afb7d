#pragma once
// Shared by the management-interface tests that run on real certificates: signed data checked on the
// road every received message takes (preprocessing, then verification), and the station's keys as
// the crypto layer and the test PKI see them.

#include <any>

#include "cmi_test_support.h"
#include "profile/profile.h"
#include "sds/standard_preprocessor.h"
#include "sds/standard_verifier.h"
#include "ssme/station_security_management_entity.h"
#include "testpki/testpki.hpp"

namespace cmi_test {

using kovra::EccCurve;
using kovra::EccCurvePoint;
using kovra::EccCurvePointForm;

inline testpki::Bytes bytesOf(const OctStr& o) { return testpki::Bytes(o.data(), o.data() + o.size()); }

// Signed data through the road every received message takes: preprocessing, then verification of
// the header's PSID with a default profile.
class RoadSecureData : public ScriptedSecureData {
public:
    explicit RoadSecureData(kovra::StationSecurityManagementEntity& ssme) : preprocessor(ssme), verifier(ssme) {}
    std::uint32_t preprocessAndVerify(const OctStr& data, std::uint32_t psid) override
    {
        testpki::Decoded<v2xasn::ASN1T_Ieee1609Dot2Data> decoded(bytesOf(data));
        std::any any = &*decoded;
        preprocessor.secureDataPreprocessing(any, 0, false, psid);
        const kovra::sec_params::SignedDataVerification::Request request{
            0, psid, any, OctStr(), 0, profile.receiving.validityPeriod, 0, 0, 0, OctStr(), 0, EccCurvePoint{}, profile,
            nullptr};
        return static_cast<std::uint32_t>(verifier.verifySignedData(request));
    }
    kovra::StandardPreprocessor preprocessor;
    kovra::refactoring::StandardVerifier verifier;
    kovra::Profile profile;
};

inline EccCurvePoint pointOf(const testpki::Key& key, bool compressed)
{
    const testpki::Bytes sec1 = key.publicKey(compressed ? testpki::PointForm::Compressed : testpki::PointForm::Uncompressed);
    EccCurvePoint p;
    p.curve = EccCurve::SM2;
    p.form = compressed ? static_cast<EccCurvePointForm>(sec1[0]) : EccCurvePointForm::UNCOMPRESSED;
    p.point = OctStr(sec1.data() + 1, static_cast<OctStr::size_type>(sec1.size() - 1));
    return p;
}


}  // namespace cmi_test
