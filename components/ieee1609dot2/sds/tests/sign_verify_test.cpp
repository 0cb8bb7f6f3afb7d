// Sign with the library's signer, preprocess and verify with the library's road: digest,
// certificate (chain lengths 1, 0 and -1) and self signers through a test-PKI chain to the trust
// anchor, on NIST P-256 and SM2.
#include <gtest/gtest.h>

#include "sds/standard_signer.h"
#include "sds_test_support.h"
#include "verify_road_support.h"

namespace {

using kovra::DataType;
using kovra::SignerIdentifierType;
using road_test::Message;
using ResultCode = road_test::ResultCode;

class SignVerifyTest : public sds_test::HandleTest {
protected:
    void SetUp() override
    {
        // Returns the verification options to their defaults before the objects under test are
        // built, so nothing set by another test carries over.
        road_test::resetOptions();
        HandleTest::SetUp();
        // Signer, verifier and preprocessor share one certificate store, and the signer also draws
        // on the handle manager of the base fixture.
        signer = std::make_unique<kovra::StandardSigner>(*ssme, *cmhs);
        verifier = std::make_unique<kovra::refactoring::StandardVerifier>(*ssme);
        preprocessor = std::make_unique<kovra::StandardPreprocessor>(*ssme);
    }
    void TearDown() override
    {
        // These objects were built on *ssme and *cmhs, so they are released before the base
        // fixture destroys both.
        verifier.reset();
        preprocessor.reset();
        signer.reset();
        HandleTest::TearDown();
    }
    testpki::Bytes sign(std::uint32_t handle, SignerIdentifierType type, const kovra::OctStr& payload)
    {
        const auto confirm = signer->signData(handle, payload, DataType::RAW_DATA, {}, road_test::kPsid,
                                              testpki::time64Now() + 30000000, type,
                                              false, 0, sending, "",
                                              kovra::SignData::CountryInspectionType::POLYGONAL_REGION, false);
        EXPECT_EQ(confirm.resultCode, kovra::SignData::ResultCode::SUCCESS);
        return sds_test::bytesOf(confirm.signedData);
    }
    ResultCode receive(const testpki::Bytes& oer, const kovra::EccCurvePoint& selfKey = {})
    {
        Message m(oer);
        // Has to be set before request() is called below. It matters for self-signed messages,
        // which carry no certificate from which to take a key; the default is an empty point.
        m.selfKey = selfKey;
        const auto pre = preprocessor->secureDataPreprocessing(m.data, 0, false, m.psid);
        EXPECT_EQ(pre.resultCode, kovra::Preprocessing::ResultCode::SUCCESS);
        return verifier->verifySignedData(m.request());
    }

    // The profile used by sign(). It is a member so that a test can change the signer policy
    // between two messages.
    kovra::Profile sending;
    std::unique_ptr<kovra::StandardSigner> signer;
    std::unique_ptr<kovra::refactoring::StandardVerifier> verifier;
    std::unique_ptr<kovra::StandardPreprocessor> preprocessor;
};

TEST_F(SignVerifyTest, EverySignerKindVerifiesOnBothCurves)
{
    for (const auto curve : {testpki::Curve::NistP256, testpki::Curve::Sm2}) {
        SCOPED_TRACE(testpki::curveName(curve));
        const auto p = pki(curve);
        const std::uint32_t h = certifiedHandle(p.ee);
        // Incremented for each new message, so that payloads differ and a replay result can only
        // come from an intended second delivery.
        std::uint8_t n = 0;
        for (std::int16_t length : {1, 0, -1}) {
            SCOPED_TRACE(length);
            // Takes effect in the sign() call below, which reads the member profile.
            sending.sending.simpleSignerIdentifierPolicy.signerIdentifierCertChainLength = length;
            EXPECT_EQ(receive(sign(h, SignerIdentifierType::CERTIFICATE, {++n})), ResultCode::SUCCESS);
        }
        // Back to the default policy, so that the last chain length tried does not carry over to
        // the digest and self signers.
        sending = {};
        const auto byDigest = sign(h, SignerIdentifierType::DIGEST, {++n});
        EXPECT_EQ(receive(byDigest), ResultCode::SUCCESS);
        EXPECT_EQ(receive(byDigest), ResultCode::SPDU_RELEVANCE_REPLAYED_SPDU);

        const auto key = testpki::Key::generate(curve);
        // A second handle with a key pair only: signing as SELF succeeds without any certificate
        // attached.
        const std::uint32_t self = cmhs->cmhNew();
        ASSERT_TRUE(cmhs->cmhStoreKeyPair(self, sds_test::signingAlgorithmOf(curve), ssme_test::oct(key.privateKey()), {}));
        const auto bySelf = sign(self, SignerIdentifierType::SELF, {++n});
        // The wrong key is tried first on purpose. The failure must not record the message as
        // seen, or the following check with the right key would be answered as a replay.
        EXPECT_EQ(receive(bySelf, road_test::keyOf(testpki::Key::generate(curve))),
                  ResultCode::SPDU_CRYPTO_VERIFICATION_FAILURE);
        EXPECT_EQ(receive(bySelf, road_test::keyOf(key)), ResultCode::SUCCESS);
    }
}

}  // namespace
