// The facade's message and certificate operations on a whole object started from a generated
// "zel.conf", with test-PKI certificates, keys and messages made with OpenSSL: the parse table, the
// signer rule of AUTO and its inclusion time, signing with a caller's certificate and key that
// leaves nothing behind, one size limit for signing and verifying, decryption past recipients of
// other kinds, insertion that reports a key the store refuses, insertion of a certificate that a
// received message stored before, and the symmetric algorithm the recipients' certificates ask for.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "country_db_writer.hpp"
#include "ee_cmh_manager/ee_cmh_manager.h"
#include "facade_config_support.h"
#include "kovrav2x/result_codes.h"
#include "kovrav2x/security_services.h"
#include "kovrav2x/result_codes.h"
#include "kovrav2x/security_services_pimpl.h"
#include "ssme/station_security_management_entity.h"
#include "test_support.h"
#include "testpki/bundle.hpp"
#include "v2xbase/asn/asn_codec.h"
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

// The country table of the generation-location check is a relative "countryDb" taken from the
// configuration file's folder, never from the working directory: a station inside its certificate's
// country signs from anywhere.
TEST_F(Messages, TheCountryTableIsTheConfigurationFilesFolders)
{
    services.reset();
    const testdb::Bytes table = testdb::buildDatabase({}, {{{"CN", "CHN", "China"}, {testdb::box(18, 75, 41, 125)}}});
    v2x_test::make_dirs(dir / "tables");
    v2x_test::write_file(dir / "tables/country16.bin", std::string(table.begin(), table.end()));
    auto cfg = *kovra::config::loadConfigFromFile(dir / "zel.conf");
    cfg.countryDb = "tables/country16.bin";
    cfg.signatureOptions.locationValidity = true;
    ASSERT_TRUE(kovra::config::saveConfigInFile(cfg, dir / "zel.conf"));
    v2x_test::TempDir cwd;
    v2x_test::WorkingDirectory here(cwd.path());
    services = std::make_unique<SecurityServices>(dir / "zel.conf", false);
    using namespace testpki;
    ee = CertBuilder::endEntity(root)
             .validity(time32Now() - 86400, Duration::years(1))
             .encryptionKey(enc, SymmAlg::Aes128Ccm)
             .region(Region::country(156))
             .build();
    makeReady();
    insertStation();
    services->setCurrentLocation({399000000, 1163000000, 0});
    EXPECT_EQ(services->sign(32, OctStr{1}, SenderType::CERTIFICATE).resultCode, 0);
    EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
}

// One size limit for both sides: what is signed, verifies; a payload whose signed data would be
// larger is refused when signing, with an input error and a log line.
TEST_F(Messages, SignedDataOnlyAsLargeAsReceiversVerify)
{
    makeReady();
    insertStation();
    constexpr std::size_t kLimit = kovra::asn::AsnCodec::kMaxEncodeSize;
    struct Row {
        const char* what;
        std::size_t payload;
        SenderType sender;
        int code;
    };
    const Row rows[] = {
        {"well below the limit, with the certificate", kLimit - 1024, SenderType::CERTIFICATE, 0},
        {"signed data just over the limit", kLimit - 64, SenderType::DIGEST, 3000},
        {"payload at the limit", kLimit, SenderType::DIGEST, 3000},
        {"payload over the limit", kLimit + 1, SenderType::CERTIFICATE, 3000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        quern_test::CapturedLog log;
        const auto signed_ = services->sign(32, OctStr(OctStr::bytes_type(row.payload, 0x5A)), row.sender);
        EXPECT_EQ(signed_.resultCode, row.code);
        if (row.code != 0) {
            EXPECT_TRUE(signed_.data.empty());
            EXPECT_NE(log.text().find("refused"), std::string::npos);
            continue;
        }
        EXPECT_LE(signed_.data.size(), kLimit);
        const auto parsed = services->parse(signed_.data);
        ASSERT_EQ(parsed.resultCode, 0);
        EXPECT_EQ(services->verify(*parsed.message, 32), 0u);
    }
}

// A received message whose signed part does not re-encode within the limit is refused as invalid
// input, with a log line, by both verify forms; one just within the limit verifies.
TEST_F(Messages, ReceivedSignedDataOverTheLimitIsRefusedAsInput)
{
    makeReady();
    insertStation();
    constexpr std::size_t kLimit = kovra::asn::AsnCodec::kMaxEncodeSize;
    constexpr int kInvalidInput = 6001;
    struct Row {
        const char* what;
        std::size_t payload;  // the to-be-signed part adds a header of a few dozen octets
        int code;             // at the C interface
    };
    const Row rows[] = {
        {"to-be-signed part just within the limit", kLimit - 64, 0},
        {"to-be-signed part just over the limit", kLimit - 8, kInvalidInput},
        {"payload over the limit", kLimit + 1, kInvalidInput},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const auto message = testpki::SignedDataBuilder(ee).payload(testpki::Bytes(row.payload, 0x5A)).build();
        const auto parsed = services->parse(oct(message.oer));
        ASSERT_EQ(parsed.resultCode, 0);
        quern_test::CapturedLog log;
        EXPECT_EQ(kovra::publicVerifyCode(services->impl().verifyAsync(*parsed.message, nullptr, 32)), row.code);
        EXPECT_EQ(kovra::publicVerifyCode(services->verify(*parsed.message, 32)), row.code);
        EXPECT_EQ(log.text().find("for verification; refused") != std::string::npos, row.code != 0);
    }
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

// Any station can send a certificate before it is inserted: the insertion still makes it an anchor
// or attaches the keys.
TEST_F(Messages, InsertionOfACertificateAMessageCarriedFirst)
{
    using namespace testpki;
    makeReady();
    const auto& ssme = services->impl().ssme();
    const auto isAnchor = [&](const OctStr& oer) {
        const auto found = ssme.getCertificateInfo(kovra::CertIdType::CERTIFICATE, oer);
        return found.resultCode == kovra::GetCertificateInfo::ResultCode::Verified &&
               !found.certificateInfos.empty() && found.certificateInfos.back().isTrustAnchor;
    };
    const auto verifyOf = [&](const Bytes& message) {
        const auto parsed = services->parse(oct(message));
        EXPECT_EQ(parsed.resultCode, 0);
        return services->verify(*parsed.message, 32);
    };

    // A root, carried above its end entity.
    const auto otherRoot = CertBuilder::root(Curve::NistP256).build();
    const auto underIt = CertBuilder::endEntity(otherRoot).build();
    EXPECT_NE(verifyOf(SignedDataBuilder(underIt).chain({underIt, otherRoot}).build().oer), 0u);
    ASSERT_FALSE(isAnchor(oct(otherRoot->oer)));
    ASSERT_TRUE(services->insertCertificate(oct(otherRoot->oer), {}, {}));
    EXPECT_TRUE(isAnchor(oct(otherRoot->oer)));
    EXPECT_EQ(verifyOf(SignedDataBuilder(underIt).build().oer), 0u);

    // A CA verified as a link of a chain is no anchor yet.
    const auto otherCa = CertBuilder::ca(otherRoot).build();
    const auto underCa = CertBuilder::endEntity(otherCa).build();
    EXPECT_EQ(verifyOf(SignedDataBuilder(underCa).chain({underCa, otherCa}).build().oer), 0u);
    ASSERT_FALSE(isAnchor(oct(otherCa->oer)));
    ASSERT_TRUE(services->insertCertificate(oct(otherCa->oer), {}, {}));
    EXPECT_TRUE(isAnchor(oct(otherCa->oer)));

    // The real trust-list-manager certificate, carried as a chain element.
    auto tlm = std::make_shared<Cert>(Key::generate(Curve::NistP384));
    tlm->oer = readFile(v2x_test::testdata_dir() + "/vectors/real/E7A4B2B045E7ACF9.oer");
    const OctStr tlmOer = oct(tlm->oer);
    ASSERT_EQ(services->parse(oct(SignedDataBuilder(underIt).chain({underIt, tlm}).build().oer)).resultCode, 0);
    ASSERT_EQ(ssme.getCertificateInfo(kovra::CertIdType::CERTIFICATE, tlmOer).certificateInfos.size(), 1u);
    ASSERT_FALSE(isAnchor(tlmOer));
    ASSERT_TRUE(services->insertCertificate(tlmOer, {}, {}));
    EXPECT_TRUE(isAnchor(tlmOer));
    EXPECT_TRUE(services->insertCertificate(tlmOer, {}, {}));  // asked again: nothing to do

    // The station's own certificate, carried by a message, then inserted with its keys.
    EXPECT_EQ(verifyOf(SignedDataBuilder(ee).build().oer), 0u);
    EXPECT_EQ(stationHandles(), 0u);
    insertStation();
    EXPECT_EQ(stationHandles(), 2u);
    EXPECT_EQ(services->sign(32, OctStr{1}, SenderType::CERTIFICATE).resultCode, 0);
    insertStation();  // asked again: no second pair of handles
    EXPECT_EQ(stationHandles(), 2u);
}

// A stored anchor record answers "already inserted" only while it is verified: a root whose
// self-signature fails stays refused however often it is inserted.
TEST_F(Messages, InsertionOfAnAnchorThatFailedIsRefusedAgain)
{
    const auto forged = testpki::CertBuilder::root(testpki::Curve::NistP256).corruptSignature().build();
    const auto under = testpki::CertBuilder::endEntity(forged).build();
    EXPECT_FALSE(services->insertCertificate(oct(forged->oer), {}, {}));
    const auto record = services->impl().ssme().getCertificateInfo(kovra::CertIdType::CERTIFICATE, oct(forged->oer));
    ASSERT_EQ(record.certificateInfos.size(), 1u);  // kept in memory as an anchor that did not verify
    EXPECT_TRUE(record.certificateInfos.back().isTrustAnchor);
    EXPECT_FALSE(services->insertCertificate(oct(forged->oer), {}, {}));
    const auto parsed = services->parse(oct(testpki::SignedDataBuilder(under).chain({under}).build().oer));
    ASSERT_EQ(parsed.resultCode, 0);
    EXPECT_NE(services->verify(*parsed.message, 32), 0u);
}

// The encryption key given after the signing key is stored with the certificate, and opens what is
// sent to it.
TEST_F(Messages, InsertionAddsTheEncryptionKeyToACertificateWithItsSigningKey)
{
    using namespace testpki;
    ASSERT_TRUE(services->insertCertificate(oct(ee->oer), oct(ee->key.privateKey()), {}));
    EXPECT_EQ(stationHandles(), 1u);
    const auto sealed = services->parse(
        oct(EncryptedDataBuilder().plaintext({0x03, 0x80, 0x02, 'o', 'k'}).to(Recipient::certificate(ee)).build().oer));
    ASSERT_EQ(sealed.resultCode, 0);
    EXPECT_EQ(services->decrypt(*sealed.message).resultCode, 7000);  // no decryption key yet

    ASSERT_TRUE(services->insertCertificate(oct(ee->oer), {}, oct(enc.privateKey())));
    EXPECT_EQ(stationHandles(), 2u);
    const auto opened = services->decrypt(*sealed.message);
    EXPECT_EQ(opened.resultCode, 0);
    EXPECT_EQ(opened.data, (OctStr{'o', 'k'}));
}

// A failed insertion undoes only what it made: a certificate stored before keeps its record and
// keys, a trust anchor stays trusted.
TEST_F(Messages, FailedInsertionKeepsTheRecordThatWasThere)
{
    makeReady();
    const auto wrongKey = testpki::Key::generate(testpki::Curve::NistP256);
    ASSERT_TRUE(services->insertCertificate(oct(ee->oer), oct(ee->key.privateKey()), {}));
    EXPECT_FALSE(services->insertCertificate(oct(ee->oer), {}, oct(wrongKey.privateKey())));
    EXPECT_EQ(services->getCertificateFromId(oct(ee->hashedId8())).size(), 1u);
    EXPECT_EQ(stationHandles(), 1u);
    EXPECT_EQ(services->sign(32, OctStr{1}, SenderType::CERTIFICATE).resultCode, 0);

    EXPECT_FALSE(services->insertCertificate(oct(root->oer), oct(wrongKey.privateKey()), {}));
    const auto anchor = services->impl().ssme().getCertificateInfo(kovra::CertIdType::CERTIFICATE, oct(root->oer));
    ASSERT_EQ(anchor.certificateInfos.size(), 1u);
    EXPECT_TRUE(anchor.certificateInfos.back().isTrustAnchor);
    EXPECT_EQ(anchor.resultCode, kovra::GetCertificateInfo::ResultCode::Verified);
}

// A recipient whose certificate names an SM2 key with SM4-CCM gets SM4-CCM data, the pairing its
// decrypter expects; other recipients, and sets that mix both kinds, get AES-128-CCM. The station
// opens both forms when it is addressed with its own SM2 key.
TEST_F(Messages, SymmetricAlgorithmFollowsTheRecipients)
{
    using namespace testpki;
    makeReady();
    const Key sm2 = Key::generate(Curve::Sm2);
    const auto sm2Sm4 = CertBuilder::endEntity(root).encryptionKey(sm2, SymmAlg::Sm4Ccm).build();
    const auto sm2Aes = CertBuilder::endEntity(root).encryptionKey(sm2, SymmAlg::Aes128Ccm).build();
    auto& ssme = services->impl().ssme();
    for (const auto& c : {sm2Sm4, sm2Aes, ee})
        ASSERT_NE(ssme.addCertificate(oct(c->oer), true, false), 0u);
    struct Row {
        const char* what;
        std::vector<CertPtr> to;
        std::uint32_t ciphertext;
    };
    const Row rows[] = {
        {"SM2 asking for SM4-CCM", {sm2Sm4}, v2xasn::T_SymmetricCiphertext_sm4Ccm},
        {"SM2 asking for AES-128-CCM", {sm2Aes}, v2xasn::T_SymmetricCiphertext_aes128ccm},
        {"ECIES P-256", {ee}, v2xasn::T_SymmetricCiphertext_aes128ccm},
        {"SM2 with SM4-CCM and ECIES P-256", {sm2Sm4, ee}, v2xasn::T_SymmetricCiphertext_aes128ccm},
    };
    const Bytes inner = unsecuredData(Standard::Ieee, bytes("hi"));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<OctStr> ids;
        for (const auto& c : row.to)
            ids.push_back(oct(c->hashedId8()));
        const auto sealed = services->encrypt(ids, OctStr{'h', 'i'});
        ASSERT_EQ(sealed.resultCode, 0);
        const Bytes oer(sealed.data.data(), sealed.data.data() + sealed.data.size());
        const Decoded<v2xasn::ASN1T_Ieee1609Dot2Data> message(oer);
        ASSERT_NE(message->content.u.encryptedData, nullptr);
        EXPECT_EQ(message->content.u.encryptedData->ciphertext.t, row.ciphertext);
        for (const auto& c : row.to)
            EXPECT_EQ(decrypt(oer, Standard::Ieee, Recipient::certificate(c), c == ee ? enc : sm2), inner);
    }

    const Key stationSm2 = Key::generate(Curve::Sm2);
    const auto station = CertBuilder::endEntity(root).encryptionKey(stationSm2, SymmAlg::Sm4Ccm).build();
    ASSERT_TRUE(services->insertCertificate(oct(station->oer), oct(station->key.privateKey()), oct(stationSm2.privateKey())));
    for (const SymmAlg data : {SymmAlg::Sm4Ccm, SymmAlg::Aes128Ccm}) {
        const auto parsed = services->parse(
            oct(EncryptedDataBuilder().algorithm(data).plaintext(inner).to(Recipient::certificate(station)).build().oer));
        ASSERT_EQ(parsed.resultCode, 0);
        const auto opened = services->decrypt(*parsed.message);
        EXPECT_EQ(opened.resultCode, 0);
        EXPECT_EQ(opened.data, (OctStr{'h', 'i'}));
    }
}

}  // namespace
