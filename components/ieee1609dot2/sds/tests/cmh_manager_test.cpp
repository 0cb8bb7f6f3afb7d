// Crypto material handles against test-PKI certificates and keys (made with OpenSSL outside the
// library): numbering, records, key/certificate binding, deletion, reset and symmetric handles.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "quern/exception.h"
#include "sds_test_support.h"

namespace sds_test {
namespace {

using kovra::CmhStatus;
using kovra::PrivateKeyTransformation;
using kovra::PubkeyAlgorithmType;
using kovra::StandardCmhManager;
using kovra::SymmKeyAlgorithmType;

std::string record(std::uint32_t handle, const std::string& prefix = "cmh:")
{
    return ssme_test::rawRecord(prefix + std::to_string(handle));
}

std::size_t storedKeyCount()
{
    return keyDb()->getPrefix("cf:").size();
}

class CmhTest : public HandleTest {
protected:
    // The handle store as a restarted program finds it: a new manager on the same database.
    std::unique_ptr<StandardCmhManager> restarted() const
    {
        return std::make_unique<StandardCmhManager>(*ssme, ssme_test::dbPath());
    }
};

TEST_F(CmhTest, HandlesOnlyGrowAndKindsCountApart)
{
    EXPECT_EQ(cmhs->cmhNew(), 1u);
    EXPECT_EQ(cmhs->cmhNew(), 2u);
    cmhs->cmhDelete(2);
    // A deleted highest number is not given out again: a stale handle never names a new key.
    EXPECT_EQ(cmhs->cmhNew(), 3u);
    EXPECT_EQ(restarted()->cmhNew(), 4u);
    // A number another writer stored counts through the stored highest number, on either path.
    EXPECT_EQ(cmhs->cmhNew(), 5u);
    const auto other = restarted();
    const std::uint32_t stored = other->cmhNewInMemory();
    EXPECT_EQ(stored, 6u);
    other->cmhPersist(stored);
    const std::uint32_t mine = cmhs->cmhNewInMemory();
    EXPECT_EQ(mine, 7u);
    cmhs->cmhPersist(mine);
    EXPECT_EQ(other->cmhNew(), 8u);
    EXPECT_EQ(cmhs->cmhNew(), 9u);
    EXPECT_EQ(cmhs->symmetricCmhNew(SymmKeyAlgorithmType::aes128Ccm, true, {}), 1u);

    // The records a start finds count as numbers, not text: records 9 and 10 give 11; "7x" reads
    // as 7. A record that names no number is refused at the first new number, and at each after.
    keyDb()->put("cmh:10", record(1));
    keyDb()->put("cmh:7x", record(1));
    EXPECT_EQ(restarted()->cmhNew(), 11u);
    keyDb()->put("cmh:x", record(1));
    const auto refusing = restarted();
    EXPECT_THROW(refusing->cmhNew(), std::invalid_argument);
    EXPECT_THROW(refusing->cmhNewInMemory(), std::invalid_argument);
    keyDb()->del("cmh:x");
    EXPECT_EQ(refusing->cmhNew(), 12u);
    keyDb()->put("cmh:4294967296", record(1));
    EXPECT_THROW(restarted()->cmhNew(), std::out_of_range);
}

TEST_F(CmhTest, RecordOfANewHandle)
{
    const std::uint32_t h = cmhs->cmhNew();
    EXPECT_EQ(record(h), "{\n"
                         "    \"asymm_alg_type\": \"ecdsa-nistp256-with-sha256\",\n"
                         "    \"certificate\": \"\",\n"
                         "    \"cmh\": 1,\n"
                         "    \"key_id\": 0,\n"
                         "    \"status\": 0\n"
                         "}");
    EXPECT_THROW(cmhs->cmhGetStatus(99), kovra::SysException);
}

TEST_F(CmhTest, KeyAndCertificateBindAndSurviveARestart)
{
    for (auto curve : {testpki::Curve::NistP256, testpki::Curve::Sm2, testpki::Curve::BrainpoolP384r1}) {
        SCOPED_TRACE(testpki::curveName(curve));
        const auto p = pki(curve);
        const std::uint32_t h = handleWithKeyOf(p.ee);
        EXPECT_EQ(cmhs->cmhGetStatus(h), CmhStatus::KEY_PAIR_ONLY);
        ASSERT_TRUE(cmhs->cmhStoreCertificate(h, oerOf(p.ee), PrivateKeyTransformation::NONE));

        auto again = restarted();
        EXPECT_EQ(again->cmhGetStatus(h), CmhStatus::KEY_AND_CERTIFICATE);
        EXPECT_EQ(again->cmhGetAlgorithmType(h), signingAlgorithmOf(curve));
        EXPECT_EQ(again->cmhGetCertificate(h).compare(oerOf(p.ee)), 0);
        EXPECT_EQ(sec1(again->cmhGet(h).getPublicKey(true)), p.ee->key.publicKey(testpki::PointForm::Compressed));
        const auto rec = nlohmann::json::parse(record(h));
        EXPECT_EQ(rec.at("certificate").get<std::string>(), oerOf(p.ee).hexlify());
        EXPECT_EQ(rec.at("status").get<int>(), 2);
        // The certificate is in the store, verified.
        EXPECT_EQ(statusOf(p.ee), ssme_test::Status::Verified);
    }
}

TEST_F(CmhTest, ImplicitCertificateBindsTheReconstructedKey)
{
    const auto p = pki(testpki::Curve::NistP256, true);
    const std::uint32_t h = handleWithKeyOf(p.ee);
    EXPECT_TRUE(cmhs->cmhStoreCertificate(h, oerOf(p.ee), PrivateKeyTransformation::NONE));
    EXPECT_EQ(cmhs->cmhGetStatus(h), CmhStatus::KEY_AND_CERTIFICATE);

    const auto other = testpki::CertBuilder::endEntity(p.ca).implicit().build();
    const std::uint32_t wrong = handleWithKeyOf(other);
    EXPECT_FALSE(cmhs->cmhStoreCertificate(wrong, oerOf(p.ee), PrivateKeyTransformation::NONE));
    EXPECT_EQ(cmhs->cmhGetStatus(wrong), CmhStatus::KEY_PAIR_ONLY);
}

// An implicit certificate given with its private key: the key is on the issuer's curve, and the
// key the store reconstructs is the one OpenSSL computes from the certificate and its issuer.
TEST_F(CmhTest, ImplicitCertificateAndItsKeyOnTheIssuersCurve)
{
    for (auto curve : {testpki::Curve::NistP256, testpki::Curve::BrainpoolP256r1, testpki::Curve::Sm2}) {
        SCOPED_TRACE(testpki::curveName(curve));
        const auto p = pki(curve, true);
        ASSERT_TRUE(p.ee->implicitData.has_value());
        // Q = e * P + Q(CA), e from H(to-be-signed) || H(CA) under the CA's hash.
        const testpki::Bytes e =
            testpki::implicitE(curve, testpki::digest(p.ca->hashAlg, p.ee->canonicalTbsOer), p.ca->hash);
        const testpki::Bytes q =
            testpki::implicitPublicKey(curve, e, p.ee->implicitData->reconstructionValue, p.ca->key.publicKey());
        ASSERT_EQ(q, p.ee->key.publicKey());

        const std::uint32_t h = cmhs->cmhNew();
        ASSERT_TRUE(cmhs->cmhStoreCertificateAndKey(h, oerOf(p.ee), oct(p.ee->key.privateKey()), true));
        EXPECT_EQ(cmhs->cmhGetAlgorithmType(h), signingAlgorithmOf(curve));
        EXPECT_EQ(sec1(cmhs->cmhGet(h).getPublicKey(true)), p.ee->key.publicKey(testpki::PointForm::Compressed));
        const auto stored = ssme->getCertificateInfo(kovra::CertIdType::CERTIFICATE, oerOf(p.ee));
        ASSERT_EQ(stored.certificateInfos.size(), 1u);
        EXPECT_EQ(testpki::Key::fromPublic(curve, sec1(stored.certificateInfos[0].verificationPublicKey)).publicKey(), q);
    }
}

// Every refused attach leaves the handle, its record and the certificate store as they were.
TEST_F(CmhTest, RefusedCertificatesLeaveEverythingAsItWas)
{
    const auto p = pki();
    const auto stranger = testpki::CertBuilder::endEntity(p.ca).build();
    const auto unknownRoot = testpki::CertBuilder::root().build();
    const auto orphan = testpki::CertBuilder::endEntity(testpki::CertBuilder::ca(unknownRoot).build()).build();
    const auto carried = testpki::CertBuilder::endEntity(testpki::CertBuilder::ca(unknownRoot).build()).build();
    const auto orphanKeyHandle = [&] { return handleWithKeyOf(orphan); };
    const auto eeKeyHandle = [&] { return handleWithKeyOf(p.ee); };

    struct Case {
        const char* name;
        std::function<std::uint32_t()> handle;
        testpki::CertPtr cert;
        PrivateKeyTransformation transformation;
        OctStr octets;  // used instead of the certificate when set
        bool storedBefore = false;  // a message carried the certificate first
    };
    const std::vector<Case> cases = {
        {"another key", [&] { return handleWithKeyOf(stranger); }, p.ee, PrivateKeyTransformation::NONE, {}},
        {"chain not verifiable", orphanKeyHandle, orphan, PrivateKeyTransformation::NONE, {}},
        {"no key yet", [&] { return cmhs->cmhNew(); }, p.ee, PrivateKeyTransformation::NONE, {}},
        {"butterfly transformation", eeKeyHandle, p.ee, PrivateKeyTransformation::BUTTERFLY_IMPLICIT, {}},
        {"not a certificate", eeKeyHandle, p.ee, PrivateKeyTransformation::NONE, OctStr{0x80, 0x01, 0x02}},
        {"chain not verifiable, stored before", [&] { return handleWithKeyOf(carried); }, carried,
         PrivateKeyTransformation::NONE, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.storedBefore) {
            ASSERT_NE(ssme->addCertificate(oerOf(c.cert), false, false), 0u);
        }
        const std::uint32_t h = c.handle();
        const std::string before = record(h);
        const OctStr oer = c.octets.empty() ? oerOf(c.cert) : c.octets;
        const bool known = statusOf(c.cert) != ssme_test::Status::CertificateNotFound;
        EXPECT_FALSE(cmhs->cmhStoreCertificate(h, oer, c.transformation));
        EXPECT_EQ(record(h), before);
        EXPECT_TRUE(cmhs->cmhGetCertificate(h).empty());
        EXPECT_EQ(restarted()->cmhGetCertificate(h).size(), 0u);
        EXPECT_EQ(statusOf(c.cert) != ssme_test::Status::CertificateNotFound, known);
    }

    // Already certified: refused, keeps its certificate.
    const std::uint32_t h = certifiedHandle(p.ee);
    EXPECT_FALSE(cmhs->cmhStoreCertificate(h, oerOf(p.ee), PrivateKeyTransformation::NONE));
    EXPECT_EQ(cmhs->cmhGetStatus(h), CmhStatus::KEY_AND_CERTIFICATE);
}

TEST_F(CmhTest, CertifiedHandleIsNeverReKeyed)
{
    const auto p = pki();
    const std::uint32_t h = certifiedHandle(p.ee);
    const std::uint32_t key = cmhs->cmhGetKeyId(h);
    const auto other = testpki::Key::generate(testpki::Curve::NistP256);
    EXPECT_THROW(cmhs->cmhGenerateKeyPair(h, PubkeyAlgorithmType::ecdsaNistP256withSha256, true), kovra::SysException);
    EXPECT_THROW(cmhs->cmhStorePrivateKeyId(h, PubkeyAlgorithmType::ecdsaNistP256withSha256, key, true),
                 kovra::SysException);
    EXPECT_FALSE(cmhs->cmhStoreKeyPair(h, PubkeyAlgorithmType::ecdsaNistP256withSha256, oct(other.privateKey()), {}));
    EXPECT_EQ(cmhs->cmhGetKeyId(h), key);
    EXPECT_TRUE(keyStored(key));
    EXPECT_EQ(cmhs->cmhGetStatus(h), CmhStatus::KEY_AND_CERTIFICATE);
}

// A key bound by its id stays the caller's: binding another key, or generating one, over it
// leaves it in the key store. Only importing a key pair replaces the handle's key.
TEST_F(CmhTest, OnlyStoringAKeyPairDeletesTheKeyBefore)
{
    const auto own = testpki::Key::generate(testpki::Curve::NistP256);
    const std::uint32_t owned = kovra::getCrypto()->importPrivateKey(oct(own.privateKey()), kovra::EccCurve::NISTP256,
                                                                     kovra::PrivateKeyType::SIGNING);
    const std::uint32_t h = cmhs->cmhNew();
    cmhs->cmhStorePrivateKeyId(h, PubkeyAlgorithmType::ecdsaNistP256withSha256, owned, false);
    cmhs->cmhGenerateKeyPair(h, PubkeyAlgorithmType::ecdsaNistP256withSha256, false);
    const std::uint32_t generated = cmhs->cmhGetKeyId(h);
    EXPECT_NE(generated, owned);
    EXPECT_TRUE(keyStored(owned));

    const auto second = testpki::Key::generate(testpki::Curve::NistP256);
    const std::uint32_t alsoOwned = kovra::getCrypto()->importPrivateKey(
        oct(second.privateKey()), kovra::EccCurve::NISTP256, kovra::PrivateKeyType::SIGNING);
    cmhs->cmhStorePrivateKeyId(h, PubkeyAlgorithmType::ecdsaNistP256withSha256, alsoOwned, false);
    EXPECT_TRUE(keyStored(generated));
    EXPECT_EQ(sec1(cmhs->cmhGet(h).getPublicKey(false)), second.publicKey());

    const auto imported = testpki::Key::generate(testpki::Curve::NistP256);
    EXPECT_TRUE(cmhs->cmhStoreKeyPair(h, PubkeyAlgorithmType::ecdsaNistP256withSha256, oct(imported.privateKey()), {}));
    EXPECT_FALSE(keyStored(alsoOwned));
    EXPECT_TRUE(keyStored(owned));
    EXPECT_TRUE(keyStored(generated));
    kovra::getCrypto()->deletePrivateKey(owned);
    kovra::getCrypto()->deletePrivateKey(generated);
}

TEST_F(CmhTest, KeysGoWithTheirHandles)
{
    // Replacing a key removes the old one from the engine.
    const std::uint32_t h = cmhs->cmhNew();
    const auto point = cmhs->cmhGenerateKeyPair(h, PubkeyAlgorithmType::ecsigSm2256withSm3, false);
    EXPECT_EQ(point.curve, kovra::EccCurve::SM2);
    EXPECT_EQ(point.form, kovra::EccCurvePointForm::UNCOMPRESSED);
    const std::uint32_t first = cmhs->cmhGetKeyId(h);
    const auto key = testpki::Key::generate(testpki::Curve::NistP256);
    EXPECT_TRUE(cmhs->cmhStoreKeyPair(h, PubkeyAlgorithmType::ecdsaNistP256withSha256, oct(key.privateKey()), {}));
    EXPECT_FALSE(keyStored(first));
    const std::uint32_t second = cmhs->cmhGetKeyId(h);
    EXPECT_TRUE(keyStored(second));
    EXPECT_EQ(sec1(cmhs->cmhGet(h).getPublicKey(false)), key.publicKey());

    // Delete: key, record and cache entry; NO_KEY handles delete no key.
    const std::uint32_t empty = cmhs->cmhNew();
    const std::size_t keys = storedKeyCount();
    cmhs->cmhDelete(empty);
    EXPECT_EQ(storedKeyCount(), keys);
    cmhs->cmhDelete(h);
    EXPECT_FALSE(keyStored(second));
    EXPECT_THROW(cmhs->cmhGetStatus(h), kovra::SysException);
    EXPECT_THROW(restarted()->cmhGetStatus(h), kovra::SysException);

    // Clear: every handle with a record.
    const std::uint32_t a = cmhs->cmhNew();
    const std::uint32_t b = cmhs->cmhNew();
    cmhs->cmhGenerateKeyPair(a, PubkeyAlgorithmType::ecdsaNistP256withSha256, true);
    cmhs->cmhGenerateKeyPair(b, PubkeyAlgorithmType::eciesNistP256, true);
    const std::uint32_t ka = cmhs->cmhGetKeyId(a);
    const std::uint32_t kb = cmhs->cmhGetKeyId(b);
    restarted()->cmhClear();
    EXPECT_FALSE(keyStored(ka));
    EXPECT_FALSE(keyStored(kb));
    EXPECT_TRUE(keyDb()->getPrefix("cmh:").empty());
}

// Handles deleted with the caller's records change memory only once that one write is done: when
// it raises, every handle is there with its key, in memory and in the database, and its key's id
// stays taken; once it is written, they are gone from both.
TEST_F(CmhTest, HandlesDeletedWithOtherRecordsGoOnlyOnceTheirWriteIsDone)
{
    std::vector<std::uint32_t> handles;
    std::vector<std::uint32_t> keys;
    for (const auto algorithm : {PubkeyAlgorithmType::ecdsaNistP256withSha256, PubkeyAlgorithmType::eciesNistP256}) {
        handles.push_back(cmhs->cmhNew());
        cmhs->cmhGenerateKeyPair(handles.back(), algorithm, true);
        keys.push_back(cmhs->cmhGetKeyId(handles.back()));
    }
    handles.push_back(cmhs->cmhNew());  // one without a key
    const auto whole = [&] {
        for (std::size_t i = 0; i < handles.size(); ++i) {
            EXPECT_NO_THROW(cmhs->cmhGetStatus(handles[i])) << handles[i];
            EXPECT_EQ(record(handles[i]).empty(), false) << handles[i];
        }
        for (const std::uint32_t key : keys) {
            EXPECT_TRUE(keyStored(key)) << key;
            EXPECT_NO_THROW(kovra::getCrypto()->exportPublicKey(key, kovra::EccCurve::NISTP256, true)) << key;
            // its id stays taken: no new key is given it
            EXPECT_THROW(keyDb()->getNewKeyIdSequential(1, key), kovra::SysException) << key;
        }
    };
    EXPECT_THROW(cmhs->cmhDeleteWith(handles, [](const kovra::KeyDB::Batch&) -> bool {
        throw kovra::SysException("write", __LINE__, true, "the device refused");
    }),
                 kovra::SysException);
    whole();
    kovra::KeyDB::setSeam([](kovra::KeyDB::Access access, const std::string& key) {
        return access == kovra::KeyDB::Access::Delete && key.rfind("cmh:", 0) == 0 ? kovra::KeyDB::Fate::Fail
                                                                                 : kovra::KeyDB::Fate::Go;
    });
    EXPECT_THROW(cmhs->cmhDeleteWith(handles, [](const kovra::KeyDB::Batch& batch) {
        keyDb()->write(batch, true);
        return true;
    }),
                 kovra::SysException);
    kovra::KeyDB::setSeam({});
    whole();

    EXPECT_TRUE(cmhs->cmhDeleteWith(handles, [](const kovra::KeyDB::Batch& batch) {
        keyDb()->write(batch, true);
        return true;
    }));
    for (const std::uint32_t h : handles) {
        EXPECT_THROW(cmhs->cmhGetStatus(h), kovra::SysException);
        EXPECT_THROW(restarted()->cmhGetStatus(h), kovra::SysException);
    }
    for (const std::uint32_t key : keys)
        EXPECT_FALSE(keyStored(key));
}

// A handle made in memory takes its key and certificate as any other, but the key database holds
// nothing of it (record, number, the key it was given or its certificate) until it is stored;
// deleted before, it leaves nothing. Numbers stay unique in the process, and a stored one is never
// given out again.
TEST_F(CmhTest, HandlesMadeInMemoryWriteNothingUntilStored)
{
    const auto p = pki();
    const auto handleRecords = [] { return keyDb()->getPrefix("cmh"); };  // "cmh:<n>" and the highest number
    const auto certificateKept = [&] {
        return ssme->certificateManager().cache().isPersistent(ssme_test::idOf(p.ee));
    };
    EXPECT_EQ(cmhs->cmhNew(), 1u);
    const auto before = handleRecords();
    const std::size_t keys = storedKeyCount();

    const std::uint32_t kept = cmhs->cmhNewInMemory();
    EXPECT_EQ(kept, 2u);
    ASSERT_TRUE(cmhs->cmhStoreCertificateAndKey(kept, oerOf(p.ee), oct(p.ee->key.privateKey()), true));
    EXPECT_EQ(cmhs->cmhGetStatus(kept), CmhStatus::KEY_AND_CERTIFICATE);
    EXPECT_TRUE(cmhs->cmhHasPrivateKey(kept));
    EXPECT_FALSE(keyStored(cmhs->cmhGetKeyId(kept)));
    EXPECT_FALSE(certificateKept());
    EXPECT_THROW(restarted()->cmhGetStatus(kept), kovra::SysException);
    const std::uint32_t dropped = cmhs->cmhNewInMemory();
    EXPECT_EQ(dropped, 3u);
    cmhs->cmhGenerateKeyPair(dropped, PubkeyAlgorithmType::ecdsaNistP256withSha256, true);
    const std::uint32_t droppedKey = cmhs->cmhGetKeyId(dropped);
    cmhs->cmhDelete(dropped);
    EXPECT_FALSE(keyStored(droppedKey));
    EXPECT_THROW(cmhs->cmhGetStatus(dropped), kovra::SysException);
    EXPECT_EQ(handleRecords(), before);
    EXPECT_EQ(storedKeyCount(), keys);

    // A stored handle takes a number above the ones in memory.
    EXPECT_EQ(cmhs->cmhNew(), 4u);

    // Stored: found after a restart; its number, the highest, never comes again.
    const std::uint32_t last = cmhs->cmhNewInMemory();
    EXPECT_EQ(last, 5u);
    cmhs->cmhPersist(kept);
    EXPECT_TRUE(keyStored(cmhs->cmhGetKeyId(kept)));
    EXPECT_TRUE(certificateKept());
    cmhs->cmhPersist(last);
    EXPECT_THROW(cmhs->cmhPersist(last), kovra::SysException);
    EXPECT_EQ(restarted()->cmhGetStatus(kept), CmhStatus::KEY_AND_CERTIFICATE);
    EXPECT_EQ(restarted()->cmhGetStatus(last), CmhStatus::NO_KEY);
    cmhs->cmhDelete(last);
    EXPECT_EQ(restarted()->cmhNew(), 6u);

    // A reset wipes the keys of handles in memory too.
    const std::uint32_t inFlight = cmhs->cmhNewInMemory();
    cmhs->cmhGenerateKeyPair(inFlight, PubkeyAlgorithmType::ecdsaNistP256withSha256, true);
    const std::uint32_t inFlightKey = cmhs->cmhGetKeyId(inFlight);
    EXPECT_TRUE(cmhs->clearCacheAndKey());
    EXPECT_FALSE(keyStored(inFlightKey));
    EXPECT_THROW(cmhs->cmhGetStatus(inFlight), kovra::SysException);
}

// The stored highest number decides whether the persist raises it: when it cannot be read, the
// persist is refused and writes nothing (a number stored above it could come again), and the handle
// stays in memory to be stored once it can be read.
TEST_F(CmhTest, APersistThatCannotReadTheHighestNumberIsRefused)
{
    const auto p = pki();
    const std::uint32_t h = cmhs->cmhNewInMemory();
    ASSERT_TRUE(cmhs->cmhStoreCertificateAndKey(h, oerOf(p.ee), oct(p.ee->key.privateKey()), true));
    const auto before = keyDb()->getPrefix("");
    kovra::KeyDB::setSeam([](kovra::KeyDB::Access access, const std::string& key) {
        return access == kovra::KeyDB::Access::Read && key == StandardCmhManager::kLastCmhKey ? kovra::KeyDB::Fate::Fail
                                                                                               : kovra::KeyDB::Fate::Go;
    });
    EXPECT_THROW(cmhs->cmhPersist(h), kovra::SysException);
    kovra::KeyDB::setSeam({});
    EXPECT_EQ(keyDb()->getPrefix(""), before);
    cmhs->cmhPersist(h);
    EXPECT_EQ(restarted()->cmhGetStatus(h), CmhStatus::KEY_AND_CERTIFICATE);
    EXPECT_EQ(keyDb()->get(StandardCmhManager::kLastCmhKey), std::to_string(h));
}

// A new number is read against the stored highest one: a read of it that fails gives no number
// (taken as absent, it would give out again the number of a deleted highest handle).
TEST_F(CmhTest, ANewNumberThatCannotReadTheHighestNumberIsRefused)
{
    EXPECT_EQ(cmhs->cmhNew(), 1u);
    EXPECT_EQ(cmhs->cmhNew(), 2u);
    cmhs->cmhDelete(2);
    const auto failing = restarted();
    kovra::KeyDB::setSeam([](kovra::KeyDB::Access access, const std::string& key) {
        return access == kovra::KeyDB::Access::Read && key == StandardCmhManager::kLastCmhKey ? kovra::KeyDB::Fate::Fail
                                                                                               : kovra::KeyDB::Fate::Go;
    });
    EXPECT_THROW(failing->cmhNewInMemory(), kovra::SysException);
    EXPECT_THROW(failing->cmhNew(), kovra::SysException);
    kovra::KeyDB::setSeam({});
    EXPECT_EQ(failing->cmhNewInMemory(), 3u);
}

TEST_F(CmhTest, ResetWipesTheKeysOfEveryRecord)
{
    const std::uint32_t a = cmhs->cmhNew();
    cmhs->cmhGenerateKeyPair(a, PubkeyAlgorithmType::ecdsaNistP256withSha256, true);
    const std::uint32_t s = cmhs->symmetricCmhNew(SymmKeyAlgorithmType::sm4Ccm, true, {});
    const std::uint32_t ka = cmhs->cmhGetKeyId(a);
    const std::uint32_t ks = cmhs->symmetricCmhGetKeyId(s);

    // A program that has not used the handles yet (empty caches) still wipes their keys, and the
    // records that named them go too; handle numbers are never given out again.
    auto fresh = restarted();
    EXPECT_TRUE(fresh->clearCacheAndKey());
    EXPECT_FALSE(keyStored(ka));
    EXPECT_FALSE(keyStored(ks));
    EXPECT_TRUE(keyDb()->getPrefix("cmh:").empty());
    EXPECT_TRUE(keyDb()->getPrefix("scmh:").empty());
    EXPECT_THROW(fresh->cmhGetStatus(a), kovra::SysException);
    EXPECT_THROW(fresh->symmetricCmhGetAlgorithmType(s), kovra::SysException);
    EXPECT_GT(fresh->cmhNew(), a);
    EXPECT_GT(fresh->symmetricCmhNew(SymmKeyAlgorithmType::sm4Ccm, true, {}), s);

    keyDb()->put("cmh:x", "{}");
    EXPECT_FALSE(fresh->clearCacheAndKey());
    keyDb()->del("cmh:x");
}

TEST_F(CmhTest, CertificateAndKeyTogether)
{
    const auto p = pki(testpki::Curve::Sm2);
    const std::size_t keys = storedKeyCount();

    // A key that is not the certificate's: refused, no key left behind, handle unchanged.
    const std::uint32_t h = cmhs->cmhNew();
    const auto wrong = testpki::Key::generate(testpki::Curve::Sm2);
    EXPECT_FALSE(cmhs->cmhStoreCertificateAndKey(h, oerOf(p.ee), oct(wrong.privateKey()), true));
    EXPECT_EQ(storedKeyCount(), keys);
    EXPECT_EQ(cmhs->cmhGetStatus(h), CmhStatus::NO_KEY);

    // An encryption key needs the certificate's encryption key.
    EXPECT_FALSE(cmhs->cmhStoreCertificateAndKey(h, oerOf(p.ee), oct(p.ee->key.privateKey()), false));
    EXPECT_EQ(storedKeyCount(), keys);

    EXPECT_TRUE(cmhs->cmhStoreCertificateAndKey(h, oerOf(p.ee), oct(p.ee->key.privateKey()), true));
    EXPECT_EQ(cmhs->cmhGetAlgorithmType(h), PubkeyAlgorithmType::ecsigSm2256withSm3);
    EXPECT_EQ(cmhs->cmhGetStatus(h), CmhStatus::KEY_AND_CERTIFICATE);
    EXPECT_FALSE(cmhs->cmhStoreCertificateAndKey(h, oerOf(p.ee), oct(p.ee->key.privateKey()), true));

    const auto enc = testpki::Key::generate(testpki::Curve::NistP256);
    const auto q = pki();
    const auto withEnc = testpki::CertBuilder::endEntity(q.ca).encryptionKey(enc).build();
    const std::uint32_t e = cmhs->cmhNew();
    EXPECT_TRUE(cmhs->cmhStoreCertificateAndKey(e, oerOf(withEnc), oct(enc.privateKey()), false));
    EXPECT_EQ(cmhs->cmhGetAlgorithmType(e), PubkeyAlgorithmType::eciesNistP256);
    EXPECT_THROW(cmhs->cmhStoreCertificateAndKey(cmhs->cmhNew(), OctStr{1, 2, 3}, oct(enc.privateKey()), true),
                 std::invalid_argument);
}

TEST_F(CmhTest, SymmetricHandles)
{
    const testpki::Bytes key = testpki::unhex("000102030405060708090a0b0c0d0e0f");
    struct Case {
        SymmKeyAlgorithmType algorithm;
        testpki::SymmAlg reference;
    };
    for (const Case c : {Case{SymmKeyAlgorithmType::aes128Ccm, testpki::SymmAlg::Aes128Ccm},
                         Case{SymmKeyAlgorithmType::sm4Ccm, testpki::SymmAlg::Sm4Ccm}}) {
        const std::uint32_t h = cmhs->symmetricCmhNew(c.algorithm, false, oct(key));
        // The HashedId8 by which IEEE 1609.2 names the key (pskRecipInfo), as the test PKI makes it.
        EXPECT_EQ(bytesOf(cmhs->symmetricCmhHashedId8(h)),
                  testpki::Recipient::preSharedKey(key).id(c.reference));
        EXPECT_EQ(restarted()->symmetricCmhGetAlgorithmType(h), c.algorithm);
        const std::uint32_t keyId = cmhs->symmetricCmhGetKeyId(h);
        cmhs->symmetricCmhDelete(h);
        EXPECT_FALSE(keyStored(keyId));
        EXPECT_THROW(cmhs->symmetricCmhGetKeyId(h), kovra::SysException);
    }
    // Generated keys ignore the key given.
    const std::uint32_t g = cmhs->symmetricCmhNew(SymmKeyAlgorithmType::aes128Ccm, true, oct(key));
    EXPECT_NE(bytesOf(kovra::getCrypto()->exportSymmKey(cmhs->symmetricCmhGetKeyId(g), kovra::SymmName::AES128_CCM_KEY)),
              key);
    EXPECT_EQ(record(g, "scmh:"), "{\n    \"key_id\": " + std::to_string(cmhs->symmetricCmhGetKeyId(g)) +
                                      ",\n    \"scmh\": " + std::to_string(g) + ",\n    \"symm_alg_type\": 0\n}");
}

// A start deletes the keys no handle record names (left by a write cut off before the record), and
// only when it could read every handle record: one it cannot read might name any of them.
TEST_F(CmhTest, AStartDeletesOnlyKeysNoHandleNames)
{
    restarted()->removeUnnamedKeys();  // what the tests before left
    const std::size_t keys = storedKeyCount();
    const std::uint32_t signing = cmhs->cmhNew();
    cmhs->cmhGenerateKeyPair(signing, PubkeyAlgorithmType::ecdsaNistP256withSha256, true);
    const std::uint32_t symmetric = cmhs->symmetricCmhNew(SymmKeyAlgorithmType::aes128Ccm, true, {});
    const std::uint32_t named[] = {cmhs->cmhGetKeyId(signing), cmhs->symmetricCmhGetKeyId(symmetric)};
    const std::uint32_t leftover = kovra::getCrypto()->newPrivateKey(kovra::EccCurve::NISTP256,
                                                                     kovra::PrivateKeyType::SIGNING);
    ASSERT_EQ(storedKeyCount(), keys + 3);

    keyDb()->put("cmh:99", "{\"cmh\": 99}");  // names no key that can be read
    EXPECT_EQ(restarted()->removeUnnamedKeys(), 0u);
    EXPECT_EQ(storedKeyCount(), keys + 3);

    keyDb()->del("cmh:99");
    EXPECT_EQ(restarted()->removeUnnamedKeys(), 1u);
    EXPECT_FALSE(kovra::getCrypto()->hasPrivateKey(leftover));
    for (const std::uint32_t key : named)
        EXPECT_TRUE(kovra::getCrypto()->hasPrivateKey(key));
    EXPECT_EQ(restarted()->removeUnnamedKeys(), 0u);
}

}  // namespace
}  // namespace sds_test
