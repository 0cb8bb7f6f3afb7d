#pragma once
// Shared by the management-interface tests that run on real certificates: signed data checked on the
// road every received message takes (preprocessing, then verification), the station's keys as
// the crypto layer and the test PKI see them, and the test's butterfly keys held by a real end-entity
// key module.

#include <any>
#include <memory>
#include <string>

#include "../../../../ieee1609dot2/ssme/tests/ssme_trust_support.h"
#include "cmi_test_support.h"
#include "ee_cmh_manager/bke_module.h"
#include "profile/profile.h"
#include "quern/keydb.h"
#include "sds/standard_cmh_manager.h"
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

// The test's butterfly keys as the station holds them: the recording end entity reports them, and a
// real end-entity key module holding the encryption keys opens the responses. The module's keys and
// handles are deleted again when it goes.
class ButterflyKeyModule {
public:
    ButterflyKeyModule(kovra::StationSecurityManagementEntity& ssme, const std::string& db,
                       const testpki::ButterflyKeys& keys, RecordingEndEntity& endEntity)
        : cmhs(ssme, db), bke(cmhs, ssme, kovra::KeyDB::inst(db), 3)
    {
        endEntity.signKey = {40, pointOf(keys.signCaterpillar, true)};
        endEntity.encKey = {41, pointOf(keys.encCaterpillar, false)};
        endEntity.signExpansion = ssme_test::oct(keys.signExpansionKey);
        endEntity.encExpansion = ssme_test::oct(keys.encExpansionKey);
        bke.importCaterpillarkey(kovra::KeyType::ECIES, ssme_test::oct(keys.encCaterpillar.privateKey()));
        kovra::KeyDB::inst(db)->put(kovra::BkeModule::kEciesExpansionKey, ssme_test::oct(keys.encExpansionKey).hexlify());
        endEntity.decrypt = [this](const OctStr& response, std::uint16_t i, std::uint16_t j) {
            return bke.acaDecryptOer(response, i, j);
        };
    }
    ~ButterflyKeyModule()
    {
        bke.deleteExpansionKeysAndCaterpillarKeys();
        cmhs.cmhClear();
    }
    ButterflyKeyModule(const ButterflyKeyModule&) = delete;
    ButterflyKeyModule& operator=(const ButterflyKeyModule&) = delete;

private:
    kovra::StandardCmhManager cmhs;
    kovra::BkeModule bke;
};

}  // namespace cmi_test
