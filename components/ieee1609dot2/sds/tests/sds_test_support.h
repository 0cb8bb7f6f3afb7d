#pragma once
// Shared by the secure data service tests: the certificate store fixture of the trust tests, a
// handle store on the same key database emptied of handle records, and test-PKI helpers.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../../ssme/tests/ssme_trust_support.h"
#include "cryptofunction/crypto_function.h"
#include "sds/standard_cmh_manager.h"
#include "testpki/testpki.hpp"

namespace sds_test {

using kovra::OctStr;
using ssme_test::keyDb;
using ssme_test::oct;
using ssme_test::oerOf;

inline testpki::Bytes bytesOf(const OctStr& o)
{
    return testpki::Bytes(o.data(), o.data() + o.size());
}

// SEC 1 octets of a crypto-layer point (x alone for x-only).
inline testpki::Bytes sec1(const kovra::EccCurvePoint& p)
{
    testpki::Bytes out = bytesOf(p.point);
    if (p.form != kovra::EccCurvePointForm::X_ONLY)
        out.insert(out.begin(), static_cast<std::uint8_t>(p.form));
    return out;
}

inline kovra::EccCurve curveOf(testpki::Curve c)
{
    switch (c) {
    case testpki::Curve::NistP384:
        return kovra::EccCurve::NISTP384;
    case testpki::Curve::BrainpoolP256r1:
        return kovra::EccCurve::BRAINPOOLP256R1;
    case testpki::Curve::BrainpoolP384r1:
        return kovra::EccCurve::BRAINPOOLP384R1;
    case testpki::Curve::Sm2:
        return kovra::EccCurve::SM2;
    default:
        return kovra::EccCurve::NISTP256;
    }
}

inline kovra::PubkeyAlgorithmType signingAlgorithmOf(testpki::Curve c)
{
    switch (c) {
    case testpki::Curve::NistP384:
        return kovra::PubkeyAlgorithmType::ecdsaNistP384r1withSha384;
    case testpki::Curve::BrainpoolP256r1:
        return kovra::PubkeyAlgorithmType::ecdsaBrainpoolP256r1withSha256;
    case testpki::Curve::BrainpoolP384r1:
        return kovra::PubkeyAlgorithmType::ecdsaBrainpoolP384r1withSha384;
    case testpki::Curve::Sm2:
        return kovra::PubkeyAlgorithmType::ecsigSm2256withSm3;
    default:
        return kovra::PubkeyAlgorithmType::ecdsaNistP256withSha256;
    }
}

// Removes every handle record (and the handle high-water marks) from the key database.
inline void clearHandleRecords()
{
    auto db = keyDb();
    for (const std::string prefix : {"cmh:", "scmh:"})
        for (const auto& [rest, value] : db->getPrefix(prefix))
            db->del(prefix + rest);
    db->del(kovra::StandardCmhManager::kLastCmhKey);
    db->del(kovra::StandardCmhManager::kLastScmhKey);
}

// Whether the crypto engine still holds a key under the id.
inline bool keyStored(std::uint32_t keyId)
{
    return keyDb()->containsKey(keyId);
}

// A trust anchor with a CA and end entities below it, the anchor installed in the store.
class HandleTest : public ssme_test::TrustTest {
protected:
    void SetUp() override
    {
        TrustTest::SetUp();
        clearHandleRecords();
        cmhs = std::make_unique<kovra::StandardCmhManager>(*ssme, ssme_test::dbPath());
    }
    void TearDown() override
    {
        cmhs.reset();
        TrustTest::TearDown();
    }

    struct Pki {
        testpki::CertPtr root, ca, ee;
    };
    // root -> ca -> ee on the curve, the root a trust anchor of the store.
    Pki pki(testpki::Curve curve = testpki::Curve::NistP256, bool implicitEe = false)
    {
        Pki p;
        p.root = testpki::CertBuilder::root(curve).build();
        p.ca = testpki::CertBuilder::ca(p.root).build();
        p.ee = testpki::CertBuilder::endEntity(p.ca).implicit(implicitEe).build();
        EXPECT_EQ(ssme->addTrustAnchor(oerOf(p.root)), kovra::AddTrustAnchorResult::Stored);
        EXPECT_NE(ssme->addCertificate(oerOf(p.ca), false, false), 0u);
        return p;
    }

    // A handle holding the certificate's private key (no certificate attached yet).
    std::uint32_t handleWithKeyOf(const testpki::CertPtr& cert)
    {
        const std::uint32_t h = cmhs->cmhNew();
        EXPECT_TRUE(cmhs->cmhStoreKeyPair(h, signingAlgorithmOf(cert->curve), oct(cert->key.privateKey()), {}));
        return h;
    }
    // A handle holding the certificate and its key.
    std::uint32_t certifiedHandle(const testpki::CertPtr& cert)
    {
        const std::uint32_t h = handleWithKeyOf(cert);
        EXPECT_TRUE(cmhs->cmhStoreCertificate(h, oerOf(cert), kovra::PrivateKeyTransformation::NONE));
        return h;
    }

    std::unique_ptr<kovra::StandardCmhManager> cmhs;
};

}  // namespace sds_test
