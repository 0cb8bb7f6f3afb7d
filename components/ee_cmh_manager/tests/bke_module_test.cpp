// Butterfly key expansion module against a test-side certificate authority: the test PKI expands
// the station's public caterpillar keys with its own arithmetic, issues certificates for them and
// encrypts the responses with OpenSSL; the library must open them, derive the matching private
// keys and refuse anything broken as a whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "cryptofunction/crypto_exception.h"
#include "cryptofunction/crypto_function.h"
#include "ee_test_support.h"
#include "quern/zip_manager.h"
#include "test_support.h"

namespace ee_test {
namespace {

using kovra::BkeModule;
using kovra::IValueHandler;
using kovra::IValueType;

bool loaded(std::uint16_t i)
{
    return IValueHandler::instance(*keyDb()).readIList(IValueType::LOADED).count(i) != 0;
}

// Signs with the handle's key in the library and verifies with OpenSSL and the certificate's key.
void expectSignsFor(std::uint32_t handle, const CertPtr& cert, kovra::StandardCmhManager& cmhs)
{
    const Bytes message = testpki::bytes("a message of the handle");
    const auto sig = kovra::getCrypto()->sign(cmhs.cmhGetKeyId(handle), kovra::EccCurve::SM2, oct(message),
                                              kovra::SignType::X_ONLY, oct(cert->hash));
    testpki::Signature s;
    s.curve = Curve::Sm2;
    s.r = bytesOf(sig.r.point);
    s.s = bytesOf(sig.s);
    EXPECT_TRUE(testpki::sm2Verify(cert->key, message, cert->hash, s));
}

TEST_F(EeTest, ButterflyKeysAreMadeOnFirstUseAndKept)
{
    auto& m = make();
    struct Kind {
        KeyType type;
        const char* caterpillarRecord;
        const char* expansionRecord;
        kovra::PubkeyAlgorithmType algorithm;
    };
    for (const Kind& k : {Kind{KeyType::SIGN, "sign_caterpillar_cmh", "sign_expansion_key",
                                kovra::PubkeyAlgorithmType::ecsigSm2256withSm3},
                           Kind{KeyType::ECIES, "ecies_caterpillar_cmh", "ecies_expansion_key",
                                kovra::PubkeyAlgorithmType::ecencSm2256}}) {
        SCOPED_TRACE(k.caterpillarRecord);
        const auto [handle, key] = m.getCaterpillarCmhFromDb(k.type, true);
        EXPECT_EQ(ssme_test::rawRecord(k.caterpillarRecord), std::to_string(handle));
        EXPECT_EQ(cmhs->cmhGetAlgorithmType(handle), k.algorithm);
        const auto again = m.getCaterpillarCmhFromDb(k.type, false);
        EXPECT_EQ(again.first, handle);
        EXPECT_TRUE(Key::fromPublic(Curve::Sm2, sec1(again.second)).samePublic(Key::fromPublic(Curve::Sm2, sec1(key))));

        const OctStr expansion = m.getExpansionKeyFromDb(k.type);
        EXPECT_EQ(expansion.size(), 16u);
        const std::string text = ssme_test::rawRecord(k.expansionRecord);
        EXPECT_TRUE(std::regex_match(text, std::regex("[0-9A-F]{32}"))) << text;
        EXPECT_EQ(m.getExpansionKeyFromDb(k.type), expansion);
        // blanks and lower-case digits read as the compact text does
        std::string loose;
        for (std::size_t n = 0; n < text.size(); n += 2)
            loose += " " + std::string(1, static_cast<char>(std::tolower(text[n]))) + text[n + 1];
        keyDb()->put(k.expansionRecord, loose);
        EXPECT_EQ(m.getExpansionKeyFromDb(k.type), expansion);
    }
    const auto oldSign = m.getCaterpillarCmhFromDb(KeyType::SIGN, true).first;
    const OctStr oldExpansion = m.getExpansionKeyFromDb(KeyType::SIGN);
    m.bkeModule().deleteExpansionKeysAndCaterpillarKeys();
    for (const char* r : {"sign_caterpillar_cmh", "sign_expansion_key", "ecies_caterpillar_cmh", "ecies_expansion_key"}) {
        bool found = true;
        ssme_test::rawRecord(r, &found);
        EXPECT_FALSE(found) << r;
    }
    EXPECT_NE(m.getCaterpillarCmhFromDb(KeyType::SIGN, true).first, oldSign);
    EXPECT_NE(m.getExpansionKeyFromDb(KeyType::SIGN), oldExpansion);
}

TEST_F(EeTest, PseudonymBatchOfTheWeekBecomesTwentySigningHandles)
{
    auto& m = make();
    const std::uint16_t i = testWeek();
    const Batch batch = storeBatch(m, i, 20, pseudonymOf(i));
    const std::size_t handlesBefore = handleRecords();
    const std::size_t keysBefore = storedKeys();

    ASSERT_TRUE(m.loadPseudonymCertificate(i, 0));
    EXPECT_TRUE(loaded(i));
    // one derived key per handle; the cocoon keys of the decryptions are gone
    EXPECT_EQ(handleRecords(), handlesBefore + 20);
    EXPECT_EQ(storedKeys(), keysBefore + 20);

    std::set<std::uint32_t> handles;
    for (std::uint32_t j = 0; j < 20; ++j) {
        SCOPED_TRACE(j);
        const CertPtr& cert = batch.entries[j].cert;
        const auto found = m.getSignCmhFromHashedId8(oct(cert->hashedId8()));
        ASSERT_EQ(found.size(), 1u);
        const std::uint32_t h = *found.begin();
        handles.insert(h);
        EXPECT_EQ(cmhs->cmhGetCertificate(h), oct(cert->oer));
        EXPECT_TRUE(Key::fromPublic(Curve::Sm2, sec1(cmhs->cmhGet(h).getPublicKey(false))).samePublic(cert->key));
        expectSignsFor(h, cert, *cmhs);
        EXPECT_EQ(statusOf(cert), ssme_test::Status::Verified);
    }
    EXPECT_EQ(handles.size(), 20u);
    EXPECT_EQ(m.getAllPsid(), (std::vector<std::uint32_t>{kPsidA, kPsidB}));
    EXPECT_EQ(handles.count(m.getCmh(kPsidA, 0)), 1u);
    EXPECT_EQ(m.getEeCmhs(kPsidB), handles);

    // a loaded week is not read again
    keyDb()->del(kovra::cert_util::getPcZipOerKey(i));
    EXPECT_TRUE(m.loadPseudonymCertificate(i, 0));
    EXPECT_EQ(handleRecords(), handlesBefore + 20);
}

// Every broken batch fails as a whole: no handle, key or certificate stays behind and the week
// is not marked loaded, so a later good batch of the same week loads.
TEST_F(EeTest, BrokenBatchesLeaveNothingBehind)
{
    auto& m = make();
    const std::uint16_t i = testWeek();
    const Batch good = storeBatch(m, i, 3, pseudonymOf(i));
    const auto keys = butterflyKeysOf(m);
    const auto& p = good.plaintexts;

    // a certificate for the right key from a CA chain the store does not know
    const auto strangerRoot = CertBuilder::root(Curve::Sm2, testpki::Standard::Ydt).seed("ee/stranger").build();
    const auto strangerPca = CertBuilder::ca(CertBuilder::ca(strangerRoot).build()).build();
    const Key cocoon1 = testpki::cocoonKey(keys.signCaterpillar,
                                           testpki::butterflyExpansion(keys.signExpansionKey, i, 1, true, Curve::Sm2));
    const auto strangerCert =
        CertBuilder::pseudonym(strangerPca).validity(weekStart(i), Duration::hours(169)).fromRequest(cocoon1).build();
    // a response for j = 2 whose last octet (of its private key value) is zero: cut off, zero
    // padding would restore it exactly
    const Key cocoon2 = testpki::cocoonKey(keys.signCaterpillar,
                                           testpki::butterflyExpansion(keys.signExpansionKey, i, 2, true, Curve::Sm2));
    CertPtr endsInZero;
    for (int n = 0; !endsInZero || endsInZero->keyOffset.back() != 0; ++n)
        endsInZero = pseudonymOf(i).seed("ee/zero/" + std::to_string(n)).fromRequest(cocoon2).build();
    const Bytes zeroEnded = testpki::acaCertResponse(endsInZero, endsInZero->keyOffset, kGenerationTime);
    Bytes offByOne = good.entries[1].cert->keyOffset;
    offByOne.back() ^= 1;

    struct Case {
        const char* name;
        std::vector<Bytes> records;
        std::size_t cut = 0;  // bytes taken off the end
        Bytes tail;           // bytes added at the end
        bool longerLast = false;  // the last length field claims 4 bytes more than follow
    };
    const std::vector<Case> cases = {
        {"last record cut short", {p[0], p[1], p[2]}, 10, {}},
        {"two bytes after the last record", {p[0], p[1], p[2]}, 0, {0x00, 0x01}},
        {"second record not a response", {p[0], testpki::bytes("not a ScmsPdu"), p[2]}, 0, {}},
        {"second private key value off by one",
         {p[0], testpki::acaCertResponse(good.entries[1].cert, offByOne, kGenerationTime), p[2]}, 0, {}},
        {"second certificate from an unknown chain",
         {p[0], testpki::acaCertResponse(strangerCert, strangerCert->keyOffset, kGenerationTime), p[2]}, 0, {}},
        {"records in the wrong order", {p[0], p[2], p[1]}, 0, {}},
        {"last length beyond the end of the batch", {p[0], p[1], p[2]}, 0, {}, true},
        {"last record short of a zero octet", {p[0], p[1], zeroEnded}, 1, {}},
        {"response without private key value", {p[0], testpki::acaCertResponse(good.entries[1].cert, {}, kGenerationTime), p[2]}, 0, {}},
    };
    const std::size_t handles = handleRecords();
    const std::size_t cryptoKeys = storedKeys();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes stored;
        for (const Bytes& r : c.records)
            appendBatchRecord(stored, r);
        stored.resize(stored.size() - c.cut);
        stored.insert(stored.end(), c.tail.begin(), c.tail.end());
        if (c.longerLast)
            stored[stored.size() - c.records.back().size() - 1] += 4;
        kovra::lcm::LcmRepository(ssme_test::dbPath()).setPcZipOer(i, oct(stored));
        EXPECT_FALSE(m.loadPseudonymCertificate(i, 0));
        EXPECT_FALSE(loaded(i));
        EXPECT_EQ(handleRecords(), handles);
        EXPECT_EQ(storedKeys(), cryptoKeys);
        for (const auto& cert : {good.entries[0].cert, good.entries[1].cert, good.entries[2].cert, strangerCert})
            EXPECT_EQ(statusOf(cert), ssme_test::Status::CertificateNotFound);
        EXPECT_THROW(m.getCmh(kPsidA, 0), kovra::SysException);
    }

    // a record wrapped in unsecured data loads like the bare one
    Bytes stored;
    appendBatchRecord(stored, p[0]);
    appendBatchRecord(stored, testpki::unsecuredData(testpki::Standard::Ydt, p[1]));
    appendBatchRecord(stored, p[2]);
    kovra::lcm::LcmRepository(ssme_test::dbPath()).setPcZipOer(i, oct(stored));
    EXPECT_TRUE(m.loadPseudonymCertificate(i, 0));
    EXPECT_EQ(handleRecords(), handles + 3);
    EXPECT_EQ(m.getSignCmhFromHashedId8(oct(good.entries[1].cert->hashedId8())).size(), 1u);
}

TEST_F(EeTest, AcaResponsesOpenOnlyWithTheirKey)
{
    auto& m = make();
    auto& bke = m.bkeModule();
    const auto keys = butterflyKeysOf(m);
    const Bytes plaintext = testpki::bytes("response plaintext");
    auto encryptionCocoon = [&](std::uint32_t i, std::uint32_t j) {
        return testpki::cocoonKey(keys.encCaterpillar,
                                  testpki::butterflyExpansion(keys.encExpansionKey, i, j, false, Curve::Sm2));
    };
    const std::size_t cryptoKeys = storedKeys();

    // the caterpillar key itself at (0, 0), and it stays for the next response
    for (int round = 0; round < 2; ++round)
        EXPECT_EQ(bytesOf(bke.acaDecryptOer(oct(testpki::acaResponse(chain().aca, plaintext, keys.encCaterpillar).oer), 0, 0)),
                  plaintext);
    const auto for53 = testpki::acaResponse(chain().aca, plaintext, encryptionCocoon(5, 3));
    EXPECT_EQ(bytesOf(bke.acaDecryptOer(oct(for53.oer), 5, 3)), plaintext);
    const auto for54 = testpki::acaResponse(chain().aca, plaintext, encryptionCocoon(5, 4));
    EXPECT_THROW(bke.acaDecryptOer(oct(for54.oer), 5, 3), kovra::CryptoException);

    // the SM4-CCM tag altered (the last octet of the encrypted data inside the response)
    Bytes altered = for53.oer;
    const auto at = std::search(altered.begin(), altered.end(), for53.encrypted.oer.begin(), for53.encrypted.oer.end());
    ASSERT_NE(at, altered.end());
    *(at + static_cast<std::ptrdiff_t>(for53.encrypted.oer.size()) - 1) ^= 0x01;
    EXPECT_THROW(bke.acaDecryptOer(oct(altered), 5, 3), std::exception);
    EXPECT_EQ(storedKeys(), cryptoKeys);

    // a first recipient of another kind: the same structure under the certRecipInfo alternative
    testpki::Decoded<v2xasn_ydt3957::ASN1T_V2XSecData> inner(for53.encrypted.oer);
    auto& recipient = inner->content.u.encryptedData->recipients.elem[0];
    recipient.u.certRecipInfo = recipient.u.rekRecipInfo;
    recipient.t = v2xasn_ydt3957::T_RecipientInfo_certRecipInfo;
    const Bytes relabelled = testpki::encode(*inner);
    ASSERT_EQ(relabelled.size(), for53.encrypted.oer.size());
    Bytes other = for53.oer;
    std::copy(relabelled.begin(), relabelled.end(),
              std::search(other.begin(), other.end(), for53.encrypted.oer.begin(), for53.encrypted.oer.end()));
    quern_test::CapturedLog log;
    EXPECT_TRUE(bke.acaDecryptOer(oct(other), 5, 3).empty());
    EXPECT_NE(log.text().find("Recipient asn choice is not rekRecipInfo!"), std::string::npos);
    EXPECT_EQ(storedKeys(), cryptoKeys);
}

TEST_F(EeTest, ApplicationBatchNeedsTheCertificateOfTheDerivedKey)
{
    auto& m = make(2);
    const std::uint16_t i = testWeek();
    const auto keys = butterflyKeysOf(m);
    // enrolment handle and its certificate (for the handle's key)
    const auto [enrolHandle, enrolKey] = m.getEnrollCmh(kovra::PubkeyAlgorithmType::ecsigSm2256withSm3, true);
    const auto enrolment = CertBuilder::enrolment(chain().pca).key(Key::fromPublic(Curve::Sm2, sec1(enrolKey))).build();
    ASSERT_TRUE(m.cmhStoreCertificate(enrolHandle, oerOf(enrolment), kovra::PrivateKeyTransformation::NONE));

    auto storeArchive = [&](std::uint16_t week, const Bytes& keyOffset, const CertPtr& cert) {
        const auto response =
            testpki::acaResponse(chain().aca, testpki::acaCertResponse(cert, keyOffset, kGenerationTime), keys.encCaterpillar);
        kovra::ZipManager zip;
        zip.addFile("unrelated", oct(Bytes(40, 1)));
        zip.addFile(kovra::to_lower(oct(enrolment->hash).hexlify()), oct(response.oer));
        kovra::lcm::LcmRepository(ssme_test::dbPath()).setAcZipOer(week, zip.saveToMem());
    };
    const auto app = CertBuilder::application(chain().pca)
                         .validity(weekStart(i), Duration::hours(169))
                         .appPermissions(std::vector<testpki::PsidSsp>{{kPsidA, std::nullopt}})
                         .fromRequest(keys.signCaterpillar)
                         .build();
    Bytes wrong = app->keyOffset;
    wrong[0] ^= 0x10;
    storeArchive(i, wrong, app);
    const std::size_t handles = handleRecords();
    {
        quern_test::CapturedLog log;
        EXPECT_FALSE(m.loadApplicationCertificate(i, 0));
        EXPECT_NE(log.text().find("key pair not matched"), std::string::npos);
    }
    EXPECT_EQ(handleRecords(), handles);
    EXPECT_FALSE(loaded(i));

    storeArchive(i, app->keyOffset, app);
    ASSERT_TRUE(m.loadApplicationCertificate(i, 0));
    EXPECT_TRUE(loaded(i));
    const std::uint32_t h = m.getCmh(kPsidA, 0);
    EXPECT_EQ(cmhs->cmhGetCertificate(h), oct(app->oer));
    expectSignsFor(h, app, *cmhs);
}

}  // namespace
}  // namespace ee_test
