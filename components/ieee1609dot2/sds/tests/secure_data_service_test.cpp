// The secure data service as its callers use it: a message signed through it verifies through it
// (decoded, encoded and asynchronous forms), data encrypted through it opens with its decrypter and
// with the test PKI (OpenSSL), the station position reaches both signer and verifier, and key
// transformations are refused before the handle store is asked.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "sds/secure_data_service.h"
#include "sds_test_support.h"
#include "verify_road_support.h"

namespace sds_test {
namespace {

using kovra::DataType;
using kovra::SignerIdentifierType;
using ResultCode = road_test::ResultCode;
using Decoded = testpki::Decoded<v2xasn::ASN1T_Ieee1609Dot2Data>;

// Atomic because the callback may run on another thread than the test that polls these values.
std::atomic<int> g_calls{0};
std::atomic<int> g_code{-1};

void record(ResultCode code, void*)
{
    // The code is stored before the counter goes up. The test waits on the counter, so once it
    // sees a call the matching code is already there; in the other order it could still read -1.
    g_code.store(static_cast<int>(code));
    g_calls.fetch_add(1);
}

// The engine's verification workers keep OpenSSL's per-thread state until they stop: stop them
// once every test has run, so the leak check sees that state released.
class StopCrypto : public ::testing::Environment {
public:
    void TearDown() override { kovra::cryptoDeinit(); }
};
// Registered during static initialisation, since environments must be known before RUN_ALL_TESTS
// and no main is defined here. GoogleTest takes ownership of the object and deletes it.
const auto* const g_stopCrypto = ::testing::AddGlobalTestEnvironment(new StopCrypto);

// The service issues the handles itself from the key database path, so this fixture builds on
// TrustTest and creates no handle manager of its own.
class ServiceTest : public ssme_test::TrustTest {
protected:
    void SetUp() override
    {
        road_test::resetOptions();
        TrustTest::SetUp();
        // Runs before the service is constructed, so that it starts without handle records or
        // high-water marks left by an earlier test.
        clearHandleRecords();
        sds = std::make_unique<kovra::SecureDataService>(*ssme, ssme_test::dbPath());
    }
    void TearDown() override
    {
        // The service was built on *ssme, so it is destroyed before the base fixture is torn down.
        sds.reset();
        TrustTest::TearDown();
    }

    // root (trust anchor) -> ca -> ee; a handle of the service holding ee's key and certificate.
    std::uint32_t stationOn(testpki::Curve curve, testpki::CertPtr& ee)
    {
        const auto root = testpki::CertBuilder::root(curve).build();
        const auto ca = testpki::CertBuilder::ca(root).build();
        ee = testpki::CertBuilder::endEntity(ca).build();
        // EXPECT and not ASSERT, because ASSERT macros return without a value and cannot be used
        // in a function that returns the handle. A failed set-up step therefore shows as a failure
        // here and again in the test that uses the handle.
        EXPECT_EQ(ssme->addTrustAnchor(oerOf(root)), kovra::AddTrustAnchorResult::Stored);
        add({ca});
        const std::uint32_t h = sds->cmhNew();
        // The key goes in before the certificate, which takes the handle from KEY_PAIR_ONLY to
        // KEY_AND_CERTIFICATE. The transformation has to be NONE, as the others are refused.
        EXPECT_TRUE(sds->cmhStoreKeyPair(h, signingAlgorithmOf(curve), oct(ee->key.privateKey()), {}));
        EXPECT_TRUE(sds->cmhStoreCertificate(h, oerOf(ee), kovra::PrivateKeyTransformation::NONE));
        return h;
    }

    OctStr sign(std::uint32_t handle, const OctStr& payload, const kovra::Profile& profile = {})
    {
        // The expiry time is in microseconds, so the message expires 30 seconds from now. The
        // signer is sent as a certificate, and the position comes from the service and not from an
        // argument.
        const auto confirm = sds->signData(handle, payload, DataType::RAW_DATA, {}, road_test::kPsid,
                                           testpki::time64Now() + 30000000, SignerIdentifierType::CERTIFICATE, false,
                                           0, profile, "", kovra::SignData::CountryInspectionType::POLYGONAL_REGION,
                                           false);
        EXPECT_EQ(confirm.resultCode, kovra::SignData::ResultCode::SUCCESS);
        return confirm.signedData;
    }

    // Preprocessed and verified in the decoded form.
    ResultCode receive(const OctStr& oer, const kovra::Profile& profile)
    {
        Decoded message(bytesOf(oer));
        // The any holds only a pointer into message, so message has to stay alive until
        // verification has returned.
        const std::any data(&*message);
        // Preprocessing comes first and works on the same decoded message that is verified next.
        EXPECT_EQ(sds->secureDataPreprocessing(data, 0, road_test::kPsid, false).resultCode,
                  kovra::Preprocessing::ResultCode::SUCCESS);
        return sds->verifySignedData(1, road_test::kPsid, data, {}, 0, profile.receiving.validityPeriod, 0, 0, 0, {},
                                     0, {}, profile);
    }
    ResultCode receiveEncoded(const OctStr& oer, const kovra::Profile& profile)
    {
        // Passing the octets selects the overload that decodes by itself, so no preprocessing call
        // is made here. The remaining arguments match those of receive, which makes the two forms
        // comparable.
        return sds->verifySignedData(1, road_test::kPsid, oer, {}, 0, profile.receiving.validityPeriod, 0, 0, 0, {},
                                     0, {}, profile);
    }

    std::unique_ptr<kovra::SecureDataService> sds;
};

TEST_F(ServiceTest, SignedThroughTheServiceVerifiesThroughIt)
{
    for (const auto curve : {testpki::Curve::NistP256, testpki::Curve::Sm2}) {
        SCOPED_TRACE(testpki::curveName(curve));
        testpki::CertPtr ee;
        const std::uint32_t h = stationOn(curve, ee);
        const auto profile = road_test::strictProfile();

        // The strict profile detects replays, so the messages in this test carry different
        // payloads. Only the deliberate second delivery of the first one is meant to count as a
        // replay.
        const OctStr first = sign(h, {1, 2, 3});
        EXPECT_EQ(receive(first, profile), ResultCode::SUCCESS);
        // The encoded form decodes and answers as the decoded one: the same message is a replay.
        EXPECT_EQ(receiveEncoded(first, profile), ResultCode::SPDU_RELEVANCE_REPLAYED_SPDU);
        const OctStr second = sign(h, {4, 5, 6});
        EXPECT_EQ(receiveEncoded(second, profile), ResultCode::SUCCESS);

        // A changed payload octet: the signature no longer holds.
        OctStr forged = sign(h, {7, 8, 9});
        // Copied to a string only to search for the payload octets. In the encoding the payload
        // stands before the signer and the signature, so the first match is the payload.
        const std::string text(forged.data(), forged.data() + forged.size());
        const auto at = text.find("\x07\x08\x09");
        // ASSERT, because the position is used as an index just below.
        ASSERT_NE(at, std::string::npos);
        // One octet is exchanged and the length stays the same, so the message still decodes and
        // the failure comes from the signature.
        forged[static_cast<OctStr::size_type>(at)] = 0x17;
        EXPECT_EQ(receiveEncoded(forged, profile), ResultCode::SPDU_CRYPTO_VERIFICATION_FAILURE);
    }
    // Two octets are not a complete message. Input that cannot be decoded raises an exception
    // instead of giving a result code.
    EXPECT_THROW(receiveEncoded(OctStr{0x03, 0x81}, {}), std::invalid_argument);
}

TEST_F(ServiceTest, EncodedAsynchronousFormAnswersOnce)
{
    testpki::CertPtr ee;
    const std::uint32_t h = stationOn(testpki::Curve::NistP256, ee);
    ASSERT_TRUE(sds->subscribeVerifyAsync(&record));
    const auto profile = road_test::strictProfile();
    for (const bool genuine : {true, false}) {
        // The payload differs between the two rounds, so the second message cannot be answered as
        // a replay of the first.
        OctStr oer = sign(h, {genuine ? std::uint8_t{1} : std::uint8_t{2}});
        if (!genuine)
            oer[oer.size() - 1] ^= 0x01;  // the signature's last octet
        // Reset before the call, because the callback may arrive before verifySignedDataAsync has
        // returned and its count would otherwise be wiped.
        g_calls = 0;
        g_code = -1;
        const auto now = sds->verifySignedDataAsync(2, road_test::kPsid, oer, {}, 0, 60, 0, 0, 0, {}, 0, {}, profile,
                                                    nullptr);
        // The immediate SUCCESS says only that the request was accepted: it is also returned for
        // the damaged message. The verdict arrives through the callback.
        EXPECT_EQ(now, ResultCode::SUCCESS);
        // Polls for at most 3000 times 10 ms, about 30 seconds, and stops at the first answer.
        for (int i = 0; i < 3000 && g_calls.load() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Waits a little longer after the first answer, so that a second callback for the same
        // request would show in the count.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(g_calls.load(), 1);
        EXPECT_EQ(g_code.load(), static_cast<int>(genuine ? ResultCode::SUCCESS
                                                          : ResultCode::SPDU_CRYPTO_VERIFICATION_FAILURE));
    }
}

TEST_F(ServiceTest, EncryptedThroughTheServiceOpensWithItsDecrypterAndTheTestPki)
{
    struct Suite {
        testpki::Curve curve;
        kovra::PubkeyAlgorithmType encryption;
        testpki::SymmAlg data;
    };
    // The suites differ in curve, key algorithm and symmetric cipher together, so both the NIST
    // and the SM families are covered from end to end.
    for (const Suite s : {Suite{testpki::Curve::NistP256, kovra::PubkeyAlgorithmType::eciesNistP256,
                                testpki::SymmAlg::Aes128Ccm},
                          Suite{testpki::Curve::Sm2, kovra::PubkeyAlgorithmType::ecencSm2256,
                                testpki::SymmAlg::Sm4Ccm}}) {
        SCOPED_TRACE(testpki::curveName(s.curve));
        // The encryption key is separate from the signing key of the certificate. It is the one
        // embedded by encryptionKey and later stored in the handle.
        const auto key = testpki::Key::generate(s.curve);
        const auto root = testpki::CertBuilder::root(s.curve).build();
        const auto ca = testpki::CertBuilder::ca(root).build();
        const auto ee = testpki::CertBuilder::endEntity(ca).encryptionKey(key, s.data).build();
        ASSERT_EQ(ssme->addTrustAnchor(oerOf(root)), kovra::AddTrustAnchorResult::Stored);
        add({ca, ee});
        ASSERT_EQ(verify(ee), ssme_test::Verify::Verified);
        const std::uint32_t station = sds->cmhNew();
        // The private key handed over is the decryption key, not ee->key. With the signing key the
        // handle could not open data encrypted to this certificate.
        ASSERT_TRUE(sds->cmhStoreCertificateAndKey(station, oerOf(ee), oct(key.privateKey()), false));

        const OctStr payload{'s', 'e', 'c', 'r', 'e', 't'};
        const auto sent = sds->encryptData(payload, DataType::RAW_DATA, kovra::DataEncryptionKeyType::NEW_SYMMETRIC_CMH,
                                           0, false, {}, {oerOf(ee)}, {}, {}, kovra::EcPointFormatType::uncompressed,
                                           {});
        ASSERT_EQ(sent.resultCode, kovra::sec_params::EncryptedData::Confirm::ResultCode::SUCCESS);

        const auto opened = sds->decryptEncryptedData(sent.encryptedData, station, {});
        ASSERT_EQ(opened.resultCode, kovra::sec_params::EncryptedDataDecryption::Confirm::ResultCode::SUCCESS);
        // The decrypted octets are themselves a message that wraps the payload as unsecured data,
        // so they are decoded before the payload is compared.
        Decoded inner(bytesOf(opened.plaintext));
        ASSERT_EQ(inner->content.t, v2xasn::T_Ieee1609Dot2Content_unsecuredData);
        EXPECT_EQ(OctStr(inner->content.u.unsecuredData->data, inner->content.u.unsecuredData->numocts), payload);

        // A second implementation opens the same ciphertext. A mistake made alike in the service's
        // encryption and decryption would pass the round trip above but fail here. The comparison
        // is with the wrapped plaintext, not the bare payload.
        const auto byPki = testpki::decrypt(bytesOf(sent.encryptedData), testpki::Standard::Ieee,
                                            testpki::Recipient::certificate(ee), key);
        EXPECT_EQ(oct(byPki), opened.plaintext);
    }
}

TEST_F(ServiceTest, StationPositionReachesSignerAndVerifier)
{
    testpki::CertPtr ee;
    const std::uint32_t h = stationOn(testpki::Curve::NistP256, ee);
    kovra::Profile sending;
    sending.sending.setGenerationLocationInSecurityHeaders = true;
    const kovra::ThreeDLocation here{374000000, 1270000000, 10};
    // Set before signing, because the signer takes the generation location from the service at
    // that point. The values are 37.4 degrees north and 127 degrees east.
    sds->setLocation(here);
    const OctStr oer = sign(h, {1}, sending);
    Decoded message(bytesOf(oer));
    const auto& header = message->content.u.signedData->tbsData.headerInfo;
    // The location is an optional header field, so its presence is asserted before the values are
    // read.
    ASSERT_TRUE(header.m.generationLocationPresent);
    EXPECT_EQ(header.generationLocation.latitude, here.latitude);
    EXPECT_EQ(header.generationLocation.longitude, here.longitude);

    auto receiving = road_test::strictProfile();
    // The same message is verified twice below. With replay detection on, the second answer would
    // be a replay and not the distance.
    receiving.receiving.relevance.replayDetect = false;
    receiving.receiving.relevance.generationLocationDistance = true;
    receiving.receiving.validityDistance = 1000;
    EXPECT_EQ(receiveEncoded(oer, receiving), ResultCode::SUCCESS);
    // 0.1 degree further north: about 11 km from where the message was signed.
    sds->setLocation({here.latitude + 1000000, here.longitude, here.elevation});
    EXPECT_EQ(receiveEncoded(oer, receiving), ResultCode::SPDU_RELEVANCE_LOCATION_TOO_DISTANT);
}

TEST_F(ServiceTest, KeyTransformationsAreRefusedBeforeTheStore)
{
    testpki::CertPtr ee;
    const std::uint32_t h = stationOn(testpki::Curve::NistP256, ee);
    // This handle will hold a key but no certificate, the state in which a certificate could be
    // attached.
    const std::uint32_t bare = sds->cmhNew();
    // The key belongs to ee, so the certificate would fit this handle. The refusal below can then
    // only be due to the transformation.
    ASSERT_TRUE(sds->cmhStoreKeyPair(bare, kovra::PubkeyAlgorithmType::ecdsaNistP256withSha256,
                                     oct(ee->key.privateKey()), {}));
    for (const auto t : {kovra::PrivateKeyTransformation{1}, kovra::PrivateKeyTransformation{2}}) {
        // A handle without record would raise in the store: the refusal comes first.
        EXPECT_FALSE(sds->cmhStoreCertificate(0xFFFFFFF0u, oerOf(ee), t));
        EXPECT_FALSE(sds->cmhStoreCertificate(bare, oerOf(ee), t));
        // A refused call leaves the handle as it was, with its key and without a certificate.
        EXPECT_EQ(sds->cmhGetStatus(bare), kovra::CmhStatus::KEY_PAIR_ONLY);
    }
    EXPECT_EQ(sds->cmhGetStatus(h), kovra::CmhStatus::KEY_AND_CERTIFICATE);
}

}  // namespace
}  // namespace sds_test
