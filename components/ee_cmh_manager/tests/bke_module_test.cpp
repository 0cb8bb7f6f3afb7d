// Butterfly key expansion module against a test-side certificate authority: the test PKI expands
// the station's public caterpillar keys with its own arithmetic, issues certificates for them and
// encrypts the responses with OpenSSL; the library must open them, derive the matching private
// keys and refuse anything broken as a whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <set>
#include <random>
#include <regex>

#include "cryptofunction/crypto_exception.h"
#include "cryptofunction/crypto_function.h"
#include "ee_test_support.h"
#include "keydb_damage.h"
#include "keydb_seams.h"
#include "zip_of_size.h"
#include "quern/zip_manager.h"
#include "test_support.h"
#include "test_support.hpp"
#include "testpki/bundle.hpp"

namespace ee_test {
namespace {

using kovra::BkeModule;
using kovra::IValueHandler;
using kovra::IValueType;
using quern_test::WriteLog;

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

// The station's enrolment certificate and an application certificate of week i for its signing
// caterpillar key, as the application download delivers them.
struct ApplicationDownload {
    testpki::ButterflyKeys keys;
    CertPtr enrolment, app;

    // Stores the archive of a week: the ACA's response (with the key offset given) under the
    // enrolment certificate's digest, among the other members.
    void store(std::uint16_t week, const Bytes& keyOffset,
               const std::vector<std::pair<std::string, Bytes>>& others = {{"unrelated", Bytes(40, 1)}}) const
    {
        kovra::ZipManager zip;
        for (const auto& [name, data] : others)
            zip.addFile(name, oct(data));
        zip.addFile(kovra::to_lower(oct(enrolment->hash).hexlify()), oct(response(keyOffset)));
        kovra::lcm::LcmRepository(ssme_test::dbPath()).setAcZipOer(week, zip.saveToMem());
    }
    Bytes response(const Bytes& keyOffset) const
    {
        return testpki::acaResponse(chain().aca, testpki::acaCertResponse(app, keyOffset, kGenerationTime),
                                    keys.encCaterpillar)
            .oer;
    }
};

// For an application manager: its enrolment handle certified, and the download of week i.
ApplicationDownload applicationDownload(EeCmhManager& m, std::uint16_t i)
{
    const testpki::ButterflyKeys keys = butterflyKeysOf(m);
    const auto [enrolHandle, enrolKey] = m.getEnrollCmh(kovra::PubkeyAlgorithmType::ecsigSm2256withSm3, true);
    const auto enrolment = CertBuilder::enrolment(chain().pca).key(Key::fromPublic(Curve::Sm2, sec1(enrolKey))).build();
    EXPECT_TRUE(m.cmhStoreCertificate(enrolHandle, oerOf(enrolment), kovra::PrivateKeyTransformation::NONE));
    const auto app = CertBuilder::application(chain().pca)
                         .validity(weekStart(i), Duration::hours(169))
                         .appPermissions(std::vector<testpki::PsidSsp>{{kPsidA, std::nullopt}})
                         .fromRequest(keys.signCaterpillar)
                         .build();
    return {keys, enrolment, app};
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

// A read of a butterfly record that fails is no absent record: no key is made in its place, and
// what is stored stays.
TEST_F(EeTest, AFailedReadOfAButterflyRecordMakesNoKey)
{
    auto& m = make();
    const OctStr expansion = m.getExpansionKeyFromDb(KeyType::SIGN);
    const std::uint32_t caterpillar = m.getCaterpillarCmhFromDb(KeyType::SIGN, true).first;
    kovra::KeyDB::setSeam([](kovra::KeyDB::Access access, const std::string&) {
        return access == kovra::KeyDB::Access::Read ? kovra::KeyDB::Fate::Fail : kovra::KeyDB::Fate::Go;
    });
    for (KeyType type : {KeyType::SIGN, KeyType::ECIES}) {
        EXPECT_ANY_THROW(m.getExpansionKeyFromDb(type));
        EXPECT_ANY_THROW(m.getCaterpillarCmhFromDb(type, true));
    }
    kovra::KeyDB::setSeam({});
    for (const char* r : {"ecies_caterpillar_cmh", "ecies_expansion_key"}) {
        bool found = true;
        ssme_test::rawRecord(r, &found);
        EXPECT_FALSE(found) << r;
    }
    EXPECT_EQ(m.getExpansionKeyFromDb(KeyType::SIGN), expansion);
    EXPECT_EQ(m.getCaterpillarCmhFromDb(KeyType::SIGN, true).first, caterpillar);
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

// The key of one decryption (the cocoon key of a response of the batch) serves that decryption
// only: opening a batch writes no key, and its expansion writes the keys of its handles and no other.
TEST_F(EeTest, AnExpansionWritesNoKeyButThoseOfItsHandles)
{
    auto& m = make();
    const std::uint16_t i = testWeek();
    butterflyKeysOf(m);  // the caterpillar and expansion keys are there before
    std::mutex mutex;
    std::set<std::string> written;
    kovra::KeyDB::setSeam([&](kovra::KeyDB::Access access, const std::string& key) {
        if (access == kovra::KeyDB::Access::Write && key.rfind(kovra::KeyDB::kKeyPrefix, 0) == 0) {
            std::lock_guard<std::mutex> lock(mutex);
            written.insert(key);
        }
        return kovra::KeyDB::Fate::Go;
    });
    const Batch batch = storeBatch(m, i, 8, pseudonymOf(i));
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(written, std::set<std::string>{});
    }
    const bool expanded = m.loadPseudonymCertificate(i, 0);
    kovra::KeyDB::setSeam({});
    ASSERT_TRUE(expanded);
    std::set<std::string> ofHandles;
    for (const auto& entry : batch.entries) {
        if (!entry.cert)
            continue;  // the ".info" member
        for (const std::uint32_t h : m.getSignCmhFromHashedId8(oct(entry.cert->hashedId8())))
            ofHandles.insert(kovra::KeyDB::kKeyPrefix + std::to_string(cmhs->cmhGetKeyId(h)));
    }
    EXPECT_EQ(ofHandles.size(), 8u);
    EXPECT_EQ(written, ofHandles);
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
        {
            // nothing written, not even a key or record taken back again
            WriteLog log;
            EXPECT_FALSE(m.loadPseudonymCertificate(i, 0));
            EXPECT_EQ(log.events(), std::vector<std::string>{});
        }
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

// A batch load is one synced write. Cut off at any of its writes, by a failing device or by a
// power cut, it leaves the key database as it was, also after a restart: no handle, key or
// certificate record, the week not loaded. The batch then loads whole.
TEST_F(EeTest, ABatchLoadCutOffAtAnyWriteLeavesNothing)
{
    const std::uint16_t i = testWeek();
    const Batch batch = storeBatch(make(), i, 3, pseudonymOf(i));
    // the chain kept over restarts, verified
    for (const CertPtr& ca : {chain().ica, chain().pca})
        ASSERT_NE(ssme->addCertificate(oerOf(ca), false, true), 0u);
    ASSERT_EQ(ssme->verifyCertificate(oerOf(chain().pca), 8, {}), kovra::VerifyCertificate::ResultCode::Verified);
    ssme->syncStore();
    const auto before = keyDb()->getPrefix("");
    const auto asBefore = [&] {
        restart();
        const auto db = keyDb();
        for (const auto& [key, value] : db->getPrefix(""))
            if (before.count(key) == 0)
                db->del(key);
        for (const auto& [key, value] : before)
            db->put(key, value);
        restart();
    };
    std::vector<std::string> writes;
    {
        WriteLog log;
        ASSERT_TRUE(ee->loadPseudonymCertificate(i, 0));
        writes = log.events();
    }
    ASSERT_GE(writes.size(), 2u);
    EXPECT_EQ(writes.back(), "sync");
    EXPECT_EQ(std::count(writes.begin(), writes.end(), "sync"), 1);
    writes.pop_back();
    EXPECT_EQ(std::count(writes.begin(), writes.end(), IValueHandler::kLoadedKey), 1);
    EXPECT_EQ(std::count_if(writes.begin(), writes.end(), [](const std::string& w) { return w.starts_with("cmh:"); }),
              3);
    asBefore();

    for (std::size_t k = 0; k < writes.size(); ++k) {
        for (const kovra::KeyDB::Fate fate : {kovra::KeyDB::Fate::Fail, kovra::KeyDB::Fate::Lose}) {
            SCOPED_TRACE(testing::Message() << (fate == kovra::KeyDB::Fate::Fail ? "failing" : "cut before")
                                            << " write " << k << " (" << writes[k] << ")");
            kovra::KeyDB::setSeam(quern_test::cutOffAt(k, fate));
            const bool answer = ee->loadPseudonymCertificate(i, 0);
            if (fate == kovra::KeyDB::Fate::Fail) {
                EXPECT_FALSE(answer);
                EXPECT_FALSE(loaded(i));
                EXPECT_THROW(ee->getCmh(kPsidA, 0), kovra::SysException);
            }
            // Nothing from the cut on reaches the disk, the stop included.
            ee.reset();
            cmhs.reset();
            ssme.reset();
            kovra::KeyDB::setSeam({});
            restart();
            EXPECT_EQ(keyDb()->getPrefix(""), before);
            EXPECT_FALSE(loaded(i));
        }
    }
    ASSERT_TRUE(ee->loadPseudonymCertificate(i, 0));
    restart().loadCmhFromDb(0);
    EXPECT_TRUE(loaded(i));
    for (std::size_t j = 0; j < 3; ++j)
        EXPECT_EQ(ee->getSignCmhFromHashedId8(oct(batch.entries[j].cert->hashedId8())).size(), 1u);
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
    const ApplicationDownload download = applicationDownload(m, i);
    Bytes wrong = download.app->keyOffset;
    wrong[0] ^= 0x10;
    download.store(i, wrong);
    const std::size_t handles = handleRecords();
    {
        quern_test::CapturedLog log;
        EXPECT_FALSE(m.loadApplicationCertificate(i, 0));
        EXPECT_NE(log.text().find("key pair not matched"), std::string::npos);
    }
    EXPECT_EQ(handleRecords(), handles);
    EXPECT_FALSE(loaded(i));

    download.store(i, download.app->keyOffset);
    ASSERT_TRUE(m.loadApplicationCertificate(i, 0));
    EXPECT_TRUE(loaded(i));
    const std::uint32_t h = m.getCmh(kPsidA, 0);
    EXPECT_EQ(cmhs->cmhGetCertificate(h), oct(download.app->oer));
    expectSignsFor(h, download.app, *cmhs);
}

// The application archive is read within the module's bounds: the size of one member, their
// number and their total size (members of zeros: the archive itself stays small), and the size of
// the archive.
TEST_F(EeTest, ApplicationArchivesAreReadWithinTheirBounds)
{
    auto& m = make(2);
    const std::uint16_t i = testWeek();
    const ApplicationDownload download = applicationDownload(m, i);
    using Members = std::vector<std::pair<std::string, Bytes>>;
    const auto members = [](std::size_t count, std::size_t size) {
        Members out;
        for (std::size_t k = 0; k < count; ++k)
            out.push_back({"m" + std::to_string(k), Bytes(size, 0)});
        return out;
    };
    // others of `total` bytes: whole members of the largest size, then the rest
    const auto totalling = [](std::size_t total) {
        Members out;
        for (std::size_t k = 0; total > 0; ++k) {
            const std::size_t n = std::min(total, BkeModule::kMaxRecordSize);
            out.push_back({"t" + std::to_string(k), Bytes(n, 0)});
            total -= n;
        }
        return out;
    };
    const std::size_t response = download.response(download.app->keyOffset).size();
    struct Case {
        const char* name;
        Members others;
        bool loads;
    };
    const std::vector<Case> cases = {
        {"a member of the largest size", members(1, BkeModule::kMaxRecordSize), true},
        {"a member a byte larger", members(1, BkeModule::kMaxRecordSize + 1), false},
        {"as many members as allowed", members(BkeModule::kMaxArchiveMembers - 1, 1), true},
        {"one member more", members(BkeModule::kMaxArchiveMembers, 1), false},
        {"members of the largest total", totalling(BkeModule::kMaxBatchSize - response), true},
        {"a byte more in total", totalling(BkeModule::kMaxBatchSize - response + 1), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IValueHandler::instance(*keyDb()).clearIList(IValueType::LOADED);
        download.store(i, download.app->keyOffset, c.others);
        EXPECT_EQ(m.loadApplicationCertificate(i, 0), c.loads);
        EXPECT_EQ(loaded(i), c.loads);
    }
    // the archive's own size, with members of incompressible bytes within the other bounds
    const std::vector<std::pair<std::string, OctStr>> answer{
        {kovra::to_lower(oct(download.enrolment->hash).hexlify()), oct(download.response(download.app->keyOffset))}};
    for (const std::size_t size : {BkeModule::kMaxBatchSize, BkeModule::kMaxBatchSize + 1}) {
        SCOPED_TRACE(size);
        IValueHandler::instance(*keyDb()).clearIList(IValueType::LOADED);
        const OctStr archive = quern_test::zipOfSize(answer, size, BkeModule::kMaxRecordSize);
        ASSERT_EQ(archive.size(), size);
        kovra::lcm::LcmRepository(ssme_test::dbPath()).setAcZipOer(i, archive);
        const bool fits = size == BkeModule::kMaxBatchSize;
        EXPECT_EQ(m.loadApplicationCertificate(i, 0), fits);
        EXPECT_EQ(loaded(i), fits);
    }
}

// The stored pseudonym batch is read within its bounds: its size and each record's length. Records
// of zeros fail to decode anyway: what shows the bound is its refusal in the log.
TEST_F(EeTest, StoredBatchesAreReadWithinTheirBounds)
{
    auto& m = make();
    const std::uint16_t i = testWeek();
    const auto withRecord = [](std::size_t length) {
        Bytes stored;
        appendBatchRecord(stored, Bytes(length, 0));
        return stored;
    };
    struct Case {
        const char* name;
        Bytes stored;
        const char* refusal;  // the bound's log line, or nothing when the bound lets it through
    };
    const std::string refused = "The pseudonym batch of I: " + std::to_string(i) + " does not decode: ";
    const std::string tooLarge = refused + "The batch is larger than";
    const std::string tooLong = refused + "Record 0 is truncated or too large";
    const std::vector<Case> cases = {
        {"a batch of the largest size", Bytes(BkeModule::kMaxBatchSize, 0), nullptr},
        {"a byte larger", Bytes(BkeModule::kMaxBatchSize + 1, 0), tooLarge.c_str()},
        {"a record of the largest length", withRecord(BkeModule::kMaxRecordSize), nullptr},
        {"a record a byte longer", withRecord(BkeModule::kMaxRecordSize + 1), tooLong.c_str()},
    };
    const std::size_t handles = handleRecords();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kovra::lcm::LcmRepository(ssme_test::dbPath()).setPcZipOer(i, oct(c.stored));
        quern_test::CapturedLog log;
        EXPECT_FALSE(m.loadPseudonymCertificate(i, 0));
        const std::string text = log.text();
        for (const std::string& line : {tooLarge, tooLong})
            EXPECT_EQ(text.find(line) != std::string::npos, c.refusal != nullptr && line == c.refusal) << line;
        EXPECT_EQ(handleRecords(), handles);
    }
    keyDb()->del(kovra::cert_util::getPcZipOerKey(i));
}

// A stored batch holds at most 256 records: 256 load, a 257th refuses the batch whole.
TEST_F(EeTest, StoredBatchesHoldAtMost256Records)
{
    auto& m = make();
    const std::uint16_t i = testWeek();
    const Batch batch = storeBatch(m, i, BkeModule::kMaxBatchRecords + 1, pseudonymOf(i));
    const std::size_t handles = handleRecords();
    {
        quern_test::CapturedLog log;
        EXPECT_FALSE(m.loadPseudonymCertificate(i, 0));
        EXPECT_NE(log.text().find("The pseudonym batch of I: " + std::to_string(i) +
                                  " does not decode: Record 256 is truncated or too large"),
                  std::string::npos);
    }
    EXPECT_EQ(handleRecords(), handles);
    EXPECT_FALSE(loaded(i));

    Bytes largest;
    for (std::size_t j = 0; j < BkeModule::kMaxBatchRecords; ++j)
        appendBatchRecord(largest, batch.plaintexts[j]);
    kovra::lcm::LcmRepository(ssme_test::dbPath()).setPcZipOer(i, oct(largest));
    EXPECT_TRUE(m.loadPseudonymCertificate(i, 0));
    EXPECT_EQ(handleRecords(), handles + BkeModule::kMaxBatchRecords);
}

// A key record that cannot be read raises: it is never taken for a missing one and replaced by a
// fresh key, which would leave the batches made for the stored keys unreadable.
// Each call that makes butterfly key material stores it in one synced write: cut or failed at any
// of its records it leaves nothing (no handle or key that no record names) and a failure raises;
// once it answers, the records are on the device. A refused one leaves no new handle in memory.
TEST_F(EeTest, ButterflyKeyMaterialIsStoredWhollyOrNotAtAll)
{
    auto& m = make();
    const Key sign = Key::fromSeed(Curve::Sm2, "ee/whole-sign");
    const Key enc = Key::fromSeed(Curve::Sm2, "ee/whole-enc");
    kovra::config::LcmConfig::BootstrapTest::Keys bundle;
    bundle.caterpillar.forSign = testpki::hex(sign.privateKey());
    bundle.caterpillar.forEcies = testpki::hex(enc.privateKey());
    bundle.expansion.forSign = "00112233445566778899AABBCCDDEEFF";
    bundle.expansion.forEcies = "FFEEDDCCBBAA99887766554433221100";
    struct Call {
        const char* name;
        std::function<void()> run;
        std::vector<std::string> records;  // what it writes besides handles and keys
        std::size_t handles;
    };
    const Call calls[] = {
        {"new sign caterpillar", [&] { m.getCaterpillarCmhFromDb(KeyType::SIGN, true); }, {"sign_caterpillar_cmh"}, 1},
        {"new ecies caterpillar", [&] { m.getCaterpillarCmhFromDb(KeyType::ECIES, false); }, {"ecies_caterpillar_cmh"},
         1},
        {"new expansion key", [&] { m.getExpansionKeyFromDb(KeyType::SIGN); }, {"sign_expansion_key"}, 0},
        {"imported caterpillar",
         [&] { m.bkeModule().importCaterpillarkey(KeyType::ECIES, oct(enc.privateKey())); },
         {"ecies_caterpillar_cmh"}, 1},
        {"bundle keys", [&] { m.loadBundleKeys(bundle); },
         {"sign_caterpillar_cmh", "ecies_caterpillar_cmh", "sign_expansion_key", "ecies_expansion_key"}, 2},
    };
    for (const Call& call : calls) {
        for (const kovra::KeyDB::Fate fate : {kovra::KeyDB::Fate::Fail, kovra::KeyDB::Fate::Lose}) {
            for (std::size_t k = 0; k < 6; ++k) {
                SCOPED_TRACE(std::string(call.name) + (fate == kovra::KeyDB::Fate::Fail ? " fail at " : " cut at ") +
                             std::to_string(k));
                clearEeRecords();
                const std::size_t handlesBefore = handleRecords();
                const std::size_t keysBefore = storedKeys();
                // handle numbers only grow: those of the call lie between two probes
                const std::uint32_t probeBefore = cmhs->cmhNewInMemory();
                cmhs->cmhDelete(probeBefore);
                kovra::KeyDB::setSeam(quern_test::cutOffAt(k, fate));
                bool raised = false;
                try {
                    call.run();
                } catch (const std::exception&) {
                    raised = true;
                }
                kovra::KeyDB::setSeam({});
                const std::uint32_t probeAfter = cmhs->cmhNewInMemory();
                cmhs->cmhDelete(probeAfter);
                std::size_t inMemory = 0;
                for (std::uint32_t h = probeBefore + 1; h < probeAfter; ++h)
                    inMemory += handleExists(*cmhs, h) ? 1 : 0;
                // a refused write leaves no new handle in memory either
                if (raised && fate == kovra::KeyDB::Fate::Fail)
                    EXPECT_EQ(inMemory, 0u);
                std::size_t present = 0;
                for (const std::string& record : call.records) {
                    bool found = false;
                    const std::string value = ssme_test::rawRecord(record, &found);
                    present += found ? 1 : 0;
                    if (found && record.find("_cmh") != std::string::npos) {
                        bool named = false;
                        ssme_test::rawRecord("cmh:" + value, &named);
                        EXPECT_TRUE(named) << record << " names " << value;
                    }
                }
                if (present == 0) {
                    EXPECT_EQ(handleRecords(), handlesBefore);
                    EXPECT_EQ(storedKeys(), keysBefore);
                } else {
                    EXPECT_FALSE(raised);
                    EXPECT_EQ(present, call.records.size());
                    EXPECT_EQ(handleRecords(), handlesBefore + call.handles);
                    EXPECT_EQ(storedKeys(), keysBefore + call.handles);
                }
                if (fate == kovra::KeyDB::Fate::Fail)
                    EXPECT_EQ(raised, present == 0);
            }
        }
        // answered: on the device
        clearEeRecords();
        std::vector<std::string> events;
        {
            WriteLog log;
            call.run();
            events = log.events();
        }
        const auto last = std::find(events.rbegin(), events.rend(), call.records.back());
        ASSERT_NE(last, events.rend()) << call.name;
        EXPECT_NE(std::find(events.rbegin(), last, std::string("sync")), last) << call.name;
    }
}

TEST_F(EeTest, UnreadableKeyRecordsRaiseAndAreKept)
{
    // A database of this test's own, so that its newest table file is the one written here; the
    // program's database is opened again at the end. Nothing of the fixture may write meanwhile
    // (the certificate store writes from a thread of its own): its stores go first.
    cmhs.reset();
    ssme.reset();
    v2x_test::TempDir dir("ee_key_records");
    const std::string path = dir / "keys";
    struct Reopen {
        std::string path;
        ~Reopen()
        {
            kovra::KeyDB::reset();
            kovra::KeyDB::inst(path);
        }
    } back{ssme_test::dbPath()};
    kovra::KeyDB::reset();
    const auto db = kovra::KeyDB::inst(path);
    kovra::StationSecurityManagementEntity store(path);
    kovra::StandardCmhManager handles(store, path);
    BkeModule bke(handles, store, db, 3);
    struct Kind {
        KeyType type;
        OctStr expansion;
        std::uint32_t caterpillar;
    };
    std::vector<Kind> kinds;
    for (KeyType type : {KeyType::SIGN, KeyType::ECIES})
        kinds.push_back({type, bke.getExpansionKeyFromDb(type), bke.getCaterpillarCmhFromDb(type, true).first});
    const std::string records[] = {BkeModule::kSignCaterpillarKey, BkeModule::kSignExpansionKey,
                                   BkeModule::kEciesCaterpillarKey, BkeModule::kEciesExpansionKey};

    // The four records again, alone in a table behind a block of their own: the scan of the key ids
    // at the opening stops in that first block.
    quern_test::flushToTable(path);
    std::string filler(8192, '\0');
    std::mt19937 random(11);
    for (char& c : filler)
        c = static_cast<char>(random());
    db->put("cg-filler", filler);  // after the key ids ("cf:..."), before the records
    for (const std::string& key : records)
        db->put(key, db->get(key));
    quern_test::flushToTable(path);
    kovra::KeyDB::reset();
    const auto table = quern_test::tableFiles(path).back();
    const Bytes intact = testpki::readFile(table);
    quern_test::spoilBlockAfter(table, filler);
    kovra::KeyDB::inst(path);
    for (const std::string& key : records) {
        int status = 0;
        db->get(key, status);
        ASSERT_EQ(status, -1) << key;
    }
    for (const Kind& k : kinds) {
        SCOPED_TRACE(static_cast<int>(k.type));
        EXPECT_THROW(bke.getExpansionKeyFromDb(k.type), std::runtime_error);
        EXPECT_THROW(bke.getCaterpillarCmhFromDb(k.type, true), std::runtime_error);
    }

    // readable again: the same keys
    kovra::KeyDB::reset();
    testpki::writeFile(table, intact);
    kovra::KeyDB::inst(path);
    for (const Kind& k : kinds) {
        SCOPED_TRACE(static_cast<int>(k.type));
        EXPECT_EQ(bke.getExpansionKeyFromDb(k.type), k.expansion);
        EXPECT_EQ(bke.getCaterpillarCmhFromDb(k.type, true).first, k.caterpillar);
    }
}

}  // namespace
}  // namespace ee_test
