// The facade's message and certificate operations on a whole object started from a generated
// "zel.conf", with test-PKI certificates, keys and messages made with OpenSSL: the parse table, the
// signer rule of AUTO and its inclusion time, signing with a caller's certificate and key that
// leaves nothing behind, decryption past recipients of other kinds, and insertion that reports a
// key the store refuses.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "ee_cmh_manager/ee_cmh_manager.h"
#include "facade_config_support.h"
#include "kovrav2x/security_services.h"
#include "kovrav2x/result_codes.h"
#include "kovrav2x/security_services_pimpl.h"
#include "ssme/station_security_management_entity.h"
#include "test_support.h"
#include "testpki/testpki.hpp"
#include "zel_config/config_holder.h"

namespace {

using kovra::OctStr;
using kovra::SecurityServices;
using kovra::SenderType;

OctStr oct(const testpki::Bytes& b) { return OctStr(b.data(), static_cast<OctStr::size_type>(b.size())); }

class ReadyLifecycle : public kovra::FacadeLifecycle {
public:
    kovra::lcm::LcmState getCurrentState() override { return kovra::lcm::LcmState::BUNDLE_CERTIFICATE; }
    std::vector<OctStr> findDownloadedCertsWithIvalue(std::uint16_t) override { return {}; }
};

class Messages : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto cfg = facade_test::softwareConfig(
            dir.path(), R"({"securityProfileIdentification": {"name": "bsm", "psids": [32]},
                           "sending": {"simpleSignerIdentifierPolicy": {"minimumInterCertTime": 1000}}})");
        cfg.verificationOptions.parseValidity = false;
        ASSERT_TRUE(kovra::config::saveConfigInFile(cfg, dir / "zel.conf"));
        services = std::make_unique<SecurityServices>(dir / "zel.conf", false);

        using namespace testpki;
        const Time32 start = time32Now() - 86400;
        root = CertBuilder::root(Curve::NistP256).validity(start, Duration::years(10)).build();
        ee = CertBuilder::endEntity(root).validity(start, Duration::years(1)).encryptionKey(enc, SymmAlg::Aes128Ccm).build();
        ASSERT_TRUE(services->insertCertificate(oct(root->oer), {}, {}));
    }
    void TearDown() override { services.reset(); }

    void makeReady()
    {
        services->impl().attachLifecycle(&lifecycle);
        services->impl().onLcmResult(kovra::lcm::LcmResultCode::SUCCESS);
        ASSERT_TRUE(services->impl().deviceReady());
    }
    void insertStation()
    {
        ASSERT_TRUE(services->insertCertificate(oct(ee->oer), oct(ee->key.privateKey()), oct(enc.privateKey())));
    }
    std::size_t stationHandles() { return services->impl().eeCmhManager().getEeCmhsFromDb().size(); }

    v2x_test::TempDir dir{"messages"};
    std::unique_ptr<SecurityServices> services;
    ReadyLifecycle lifecycle;
    testpki::Key enc = testpki::Key::generate(testpki::Curve::NistP256);
    testpki::CertPtr root, ee;
};

TEST_F(Messages, ParseTable)
{
    using namespace testpki;
    const auto stranger = CertBuilder::endEntity(CertBuilder::root(Curve::NistP256).build()).build();
    const auto ee77 = CertBuilder::endEntity(root).appPermissions(std::vector<PsidSsp>{{77, std::nullopt}}).build();
    const Bytes unsecured = {0x03, 0x80, 0x03, 'a', 'b', 'c'};
    const Bytes encrypted = EncryptedDataBuilder().to(Recipient::certificate(ee)).build().oer;
    struct Case {
        const char* name;
        Bytes input;
        int code;
        std::uint32_t contentType;
        std::uint32_t signerType;
        Bytes payload;
    };
    Bytes wrongVersion = unsecured;
    wrongVersion[0] = 2;
    const Case cases[] = {
        {"unsecured", unsecured, 0, 1, 0, bytes("abc")},
        {"encrypted: the whole input", encrypted, 0, 3, 0, encrypted},
        {"self signer", SignedDataBuilder::self(ee->key).build().oer, 6003, 0, 0, {}},
        // The message is filled as far as it got, though its content type stays 0.
        {"digest of an unknown certificate", SignedDataBuilder(stranger).signer(SignerKind::Digest).payload(bytes("x")).build().oer,
         5001, 0, 1, bytes("x")},
        {"PSID without profile", SignedDataBuilder(ee77).psid(77).payload(bytes("y")).build().oer, 5002, 0, 0, {}},
        // "parseValidity" is off: the input comes back as payload.
        {"protocol version 2", wrongVersion, 6002, 0, 0, wrongVersion},
        {"does not decode", {0x03, 0x81}, 5000, 0, 0, {0x03, 0x81}},
        {"empty", {}, 5000, 0, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = services->parse(oct(c.input));
        ASSERT_NE(parsed.message, nullptr);
        EXPECT_EQ(parsed.resultCode, c.code);
        const auto& s = parsed.message->getSummary();
        EXPECT_EQ(s.contentType, c.contentType);
        EXPECT_EQ(s.signerType, c.signerType);
        EXPECT_EQ(s.payload, std::vector<std::uint8_t>(c.payload.begin(), c.payload.end()));
    }
    // A generation location with elevation 0xFFFF reads as -1; the signer is the certificate's id.
    const auto located = services->parse(oct(SignedDataBuilder(ee).location(1, -2, 0xFFFF).build().oer));
    ASSERT_EQ(located.resultCode, 0);
    const auto& s = located.message->getSummary();
    EXPECT_EQ(s.elevation, -1);
    EXPECT_EQ(s.latitude, 1);
    EXPECT_EQ(s.longitude, -2);
    EXPECT_EQ(s.signerId, ee->hashedId8());
    EXPECT_EQ(s.psid, 32u);
    EXPECT_NE(s.generationTime, 0u);
}

// The caller's expected PSID is the one the verifier compares with the header's: a message for
// PSID 32 checked as PSID 33 (which has a profile, and which the certificate permits) fails the
// local consistency test; with 0 the message's own PSID is used.
TEST_F(Messages, ExpectedPsidReachesTheVerifier)
{
    using namespace testpki;
    makeReady();
    kovra::Profile other;
    other.securityProfileIdentification.name = "p33";
    other.securityProfileIdentification.psids = {33};
    services->impl().profileCache().add(other);
    const auto both =
        CertBuilder::endEntity(root).appPermissions(std::vector<PsidSsp>{{32, std::nullopt}, {33, std::nullopt}}).build();
    const auto parsed = services->parse(oct(SignedDataBuilder(both).psid(32).build().oer));
    ASSERT_EQ(parsed.resultCode, 0);
    EXPECT_EQ(kovra::publicVerifyCode(services->verify(*parsed.message, 33)), 6029);
    EXPECT_EQ(kovra::publicVerifyCode(services->verify(*parsed.message, 0)), 0);
}

TEST_F(Messages, AutoSignerIncludesTheCertificateByItsInterval)
{
    makeReady();
    insertStation();
    const auto signerOf = [&](const kovra::SignResult& r) {
        EXPECT_EQ(r.resultCode, 0);
        return services->parse(r.data).message->getSummary().signerType;
    };
    EXPECT_EQ(signerOf(services->sign(32, OctStr{1}, SenderType::AUTO)), 2u);
    EXPECT_EQ(signerOf(services->sign(32, OctStr{2}, SenderType::AUTO)), 1u);
    kovra::shiftTime(2, kovra::Duration::SECONDS);
    // A signing that fails (nothing to sign) is no inclusion: the next message still carries it.
    EXPECT_EQ(services->sign(32, OctStr{}, SenderType::AUTO).resultCode, 3001);
    EXPECT_EQ(signerOf(services->sign(32, OctStr{3}, SenderType::AUTO)), 2u);
    EXPECT_EQ(signerOf(services->sign(32, OctStr{4}, SenderType::AUTO)), 1u);
    kovra::shiftTime(0, kovra::Duration::SECONDS);
    // Unknown sender values are AUTO at the C interface only; here 2 and 1 are taken as they are.
    EXPECT_EQ(signerOf(services->sign(32, OctStr{5}, SenderType::DIGEST)), 1u);
    EXPECT_EQ(services->sign(99, OctStr{6}, SenderType::DIGEST).resultCode, 3021);
}

TEST_F(Messages, SigningWithTheCallersCertificateLeavesNothingBehind)
{
    const auto& ssme = services->impl().ssme();
    const auto inStore = [&] {
        return ssme.getCertificateInfo(kovra::CertIdType::CERTIFICATE, oct(ee->oer)).resultCode !=
               kovra::GetCertificateInfo::ResultCode::CertificateNotFound;
    };
    ASSERT_FALSE(inStore());
    // Not ready: this form signs all the same.
    const auto first = services->sign(32, OctStr{1}, oct(ee->oer), oct(ee->key.privateKey()), SenderType::CERTIFICATE);
    ASSERT_EQ(first.resultCode, 0);
    EXPECT_FALSE(inStore());
    EXPECT_EQ(stationHandles(), 0u);
    EXPECT_EQ(services->sign(32, OctStr{1}, oct(ee->oer), oct(ee->key.privateKey()), SenderType::UNSECURED).resultCode,
              3010);
    EXPECT_FALSE(inStore());

    // A certificate the store held already stays; its temporary handle does not.
    insertStation();
    const std::size_t before = stationHandles();
    ASSERT_EQ(services->sign(32, OctStr{2}, oct(ee->oer), oct(ee->key.privateKey()), SenderType::DIGEST).resultCode,
              0);
    EXPECT_TRUE(inStore());
    EXPECT_EQ(stationHandles(), before);

    // A key that is not the certificate's signs nothing.
    const auto wrongKey = testpki::Key::generate(testpki::Curve::NistP256);
    EXPECT_NE(services->sign(32, OctStr{3}, oct(ee->oer), oct(wrongKey.privateKey()), SenderType::DIGEST).resultCode,
              0);
    EXPECT_EQ(stationHandles(), before);
}

TEST_F(Messages, DecryptionLooksPastRecipientsOfOtherKinds)
{
    using namespace testpki;
    insertStation();
    const auto other = CertBuilder::endEntity(root).encryptionKey(Key::generate(Curve::NistP256), SymmAlg::Aes128Ccm).build();
    const Bytes inner = {0x03, 0x80, 0x02, 'o', 'k'};
    Bytes psk(16, 0x11);
    const Bytes sealed = EncryptedDataBuilder()
                             .plaintext(inner)
                             .to(Recipient::preSharedKey(psk))
                             .to(Recipient::certificate(other))
                             .to(Recipient::certificate(ee))
                             .build()
                             .oer;
    const auto parsed = services->parse(oct(sealed));
    ASSERT_EQ(parsed.resultCode, 0);
    const auto opened = services->decrypt(*parsed.message);
    EXPECT_EQ(opened.resultCode, 0);
    EXPECT_EQ(opened.data, (OctStr{'o', 'k'}));

    // Addressed to someone else only; and a plaintext that is not unsecured data.
    const auto notOurs = services->parse(oct(EncryptedDataBuilder().to(Recipient::certificate(other)).build().oer));
    EXPECT_EQ(services->decrypt(*notOurs.message).resultCode, 7000);
    const Bytes signedInside = SignedDataBuilder(ee).build().oer;
    const auto wrapped = services->parse(oct(EncryptedDataBuilder().plaintext(signedInside).to(Recipient::certificate(ee)).build().oer));
    EXPECT_EQ(services->decrypt(*wrapped.message).resultCode, 7004);
    // Not encrypted at all.
    EXPECT_EQ(services->decrypt(*services->parse(OctStr{0x03, 0x80, 0x01, 0x00}).message).resultCode, 5000);
}

TEST_F(Messages, InsertionReportsAKeyTheStoreRefuses)
{
    const auto wrongKey = testpki::Key::generate(testpki::Curve::NistP256);
    EXPECT_FALSE(services->insertCertificate(oct(ee->oer), oct(wrongKey.privateKey()), {}));
    // Nothing half-made stays: the certificate is gone again and no handle was kept.
    EXPECT_TRUE(services->getCertificateFromId(oct(ee->hashedId8())).empty());
    EXPECT_EQ(stationHandles(), 0u);
    // The right keys then work, and the crypto material is there at once.
    insertStation();
    EXPECT_EQ(stationHandles(), 2u);  // one for signing, one for decryption
    EXPECT_EQ(services->getCertificateFromId(oct(ee->hashedId8())).size(), 1u);
    EXPECT_EQ(services->getCertificateId(kovra::CertificateIdType::HASHED_ID_8, oct(ee->oer)), oct(ee->hashedId8()));
    EXPECT_EQ(services->getCertificateId(static_cast<kovra::CertificateIdType>(4), oct(ee->oer)), OctStr());
    const OctStr nine(oct(ee->oer).data(), 9);
    EXPECT_FALSE(services->deleteCertificate(nine));  // 9 bytes: a whole certificate, none such
    EXPECT_TRUE(services->deleteCertificate(oct(ee->hashedId8())));
    EXPECT_EQ(stationHandles(), 0u);
}

}  // namespace
