// Certificate records against what the store did not make: the real trust-list-manager
// certificate hashed with OpenSSL here, and chains of the test PKI on every curve (explicit and
// implicit, sent with canonical and with uncompressed points), whose digests, canonical
// to-be-signed encodings and keys the test PKI computed with OpenSSL.

#include "ssme_test_support.h"

#include "ssme/certificate_info.h"
#include "testpki/testpki.hpp"

namespace {

using namespace ssme_test;
using kovra::EccCurve;
using kovra::EccCurvePoint;
using kovra::EccCurvePointForm;
using kovra::GetCertificateInfo::buildCertificateInfo;
using kovra::GetCertificateInfo::CertificateInfo;
using kovra::GetCertificateInfo::ResultCode;
using testpki::CertBuilder;
using testpki::Curve;
using testpki::PointForm;

EccCurve eccCurve(Curve c)
{
    switch (c) {
    case Curve::NistP384:
        return EccCurve::NISTP384;
    case Curve::BrainpoolP256r1:
        return EccCurve::BRAINPOOLP256R1;
    case Curve::BrainpoolP384r1:
        return EccCurve::BRAINPOOLP384R1;
    case Curve::Sm2:
        return EccCurve::SM2;
    default:
        return EccCurve::NISTP256;
    }
}

// x || y of a key the store reports, whatever its form.
OctStr xy(const EccCurvePoint& key)
{
    if (key.form == EccCurvePointForm::UNCOMPRESSED)
        return key.point;
    return v2xbase_test::uncompressedXY(key.curve, OctStr{static_cast<unsigned char>(key.form)} + key.point);
}

std::uint64_t asInt(const testpki::Bytes& hashedId8)
{
    std::uint64_t v = 0;
    for (auto b : hashedId8)
        v = (v << 8) | b;
    return v;
}

class CertificateInfoTest : public ::testing::Test {
protected:
    void SetUp() override { startCrypto(); }
};

TEST_F(CertificateInfoTest, RealCertificate)
{
    const OctStr file = realCertificate();
    const CertificateInfo info = buildCertificateInfo(file, true);

    const OctStr digest = sha384(file);  // the file is canonical
    EXPECT_EQ(info.hashedCertificate, digest);
    EXPECT_EQ(info.hashedId10, digest.substr(38));
    EXPECT_EQ(info.hashedId8, kovra::unhexlify("E7A4B2B045E7ACF9"));
    EXPECT_EQ(info.hashedId3, digest.substr(45));
    EXPECT_EQ(info.id, kRealId);
    EXPECT_TRUE(info.hashedIssuerId8.empty());
    EXPECT_EQ(info.issuerId, 0u);
    EXPECT_TRUE(info.isTrustAnchor);
    EXPECT_EQ(info.status, ResultCode::Verified);
    EXPECT_EQ(info.certificate, file);

    // The to-be-signed part is the file's own octets between issuer and signature; self-signed
    // with sha384 named in the issuer.
    testpki::Decoded<v2xasn::ASN1T_CertificateBase> independent(testpki::Bytes(file.begin(), file.end()));
    const OctStr tbs = oct(testpki::encode(independent->toBeSigned));
    EXPECT_EQ(info.toBeSignedCertificate, tbs);
    EXPECT_NE(file.bytes().find(tbs.bytes()), std::string::npos);
    EXPECT_EQ(info.hashedToBeSignedCertificate, sha384(tbs));
    EXPECT_EQ(info.startTime, independent->toBeSigned.validityPeriod.start);
    ASSERT_EQ(independent->toBeSigned.validityPeriod.duration.t, 7u);  // years
    EXPECT_EQ(info.expiryTime, info.startTime + independent->toBeSigned.validityPeriod.duration.u.years * 31556952u);

    EXPECT_EQ(info.verificationPublicKey.curve, EccCurve::BRAINPOOLP384R1);
    const auto* key = independent->toBeSigned.verifyKeyIndicator.u.verificationKey->u.ecdsaBrainpoolP384r1;
    EXPECT_EQ(info.verificationPublicKey.point, oct(testpki::octets(*key->u.compressed_y_0)));

    ASSERT_TRUE(info.decodedCertificate);
    EXPECT_EQ(info.decodedCertificate->toBeSigned.validityPeriod.start, info.startTime);
}

// Each chain of the test PKI, as sent with canonical points and as sent with every point
// uncompressed: the record carries the canonical to-be-signed encoding and the digests, ids and
// keys of the canonical certificate.
TEST_F(CertificateInfoTest, TestPkiChainsOnEveryCurve)
{
    struct Case {
        Curve curve;
        testpki::Standard standard;
        bool implicit;
    };
    const std::vector<Case> cases = {
        {Curve::NistP256, testpki::Standard::Ieee, false},       {Curve::NistP256, testpki::Standard::Ieee, true},
        {Curve::BrainpoolP256r1, testpki::Standard::Ieee, true}, {Curve::NistP384, testpki::Standard::Ieee, false},
        {Curve::BrainpoolP384r1, testpki::Standard::Ieee, false}, {Curve::Sm2, testpki::Standard::Ieee, false},
        {Curve::Sm2, testpki::Standard::Ydt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(testpki::curveName(c.curve)) + (c.implicit ? " implicit" : " explicit") +
                     (c.standard == testpki::Standard::Ydt ? " YD/T" : ""));
        const auto root = CertBuilder::root(c.curve, c.standard).build();
        const auto ca = CertBuilder::ca(root).build();
        for (const PointForm form : {PointForm::Compressed, PointForm::Uncompressed}) {
            auto eeBuilder = CertBuilder::endEntity(ca).keyForm(form);
            if (c.implicit)
                eeBuilder.implicit();
            else if (c.curve != Curve::Sm2)
                eeBuilder.signatureForm(form == PointForm::Compressed ? PointForm::XOnly : PointForm::Uncompressed);
            const auto ee = eeBuilder.build();

            const CertificateInfo rootInfo = buildCertificateInfo(oct(root->oer), true);
            const CertificateInfo caInfo = buildCertificateInfo(oct(ca->oer), false);
            CertificateInfo info = buildCertificateInfo(oct(ee->oer), false);

            const std::vector<std::pair<const CertificateInfo*, testpki::CertPtr>> links = {
                {&rootInfo, root}, {&caInfo, ca}, {&info, ee}};
            for (const auto& [mine, cert] : links) {
                EXPECT_EQ(mine->hashedCertificate, oct(cert->hash));
                EXPECT_EQ(mine->hashedId10, oct(cert->hashedId10()));
                EXPECT_EQ(mine->hashedId8, oct(cert->hashedId8()));
                EXPECT_EQ(mine->hashedId3, oct(cert->hashedId3()));
                EXPECT_EQ(mine->id, asInt(cert->hashedId8()));
                EXPECT_EQ(mine->toBeSignedCertificate, oct(cert->canonicalTbsOer));
                EXPECT_EQ(mine->certificate, oct(cert->oer));
                EXPECT_EQ(mine->startTime, cert->start);
                EXPECT_EQ(mine->expiryTime, cert->end);
            }
            // Only the uncompressed case differs from the canonical certificate on the wire.
            EXPECT_EQ(ee->oer == ee->canonicalOer, form == PointForm::Compressed);

            // Issuer identifiers and the to-be-signed digest under the issuer's algorithm.
            EXPECT_TRUE(rootInfo.hashedIssuerId8.empty());
            EXPECT_EQ(rootInfo.issuerId, 0u);
            EXPECT_EQ(caInfo.hashedIssuerId8, oct(root->hashedId8()));
            EXPECT_EQ(info.issuerId, asInt(ca->hashedId8()));
            const testpki::Hash issuerHash = ca->hashAlg;
            EXPECT_EQ(info.hashedToBeSignedCertificate, oct(testpki::digest(issuerHash, ee->canonicalTbsOer)));

            // Keys: explicit ones as carried; the implicit one reconstructed from the issuer.
            EXPECT_EQ(xy(rootInfo.verificationPublicKey), oct(root->key.publicKey()).substr(1));
            EXPECT_EQ(xy(caInfo.verificationPublicKey), oct(ca->key.publicKey()).substr(1));
            EXPECT_EQ(caInfo.verificationPublicKey.curve, eccCurve(c.curve));
            EXPECT_EQ(kovra::GetCertificateInfo::needsImplicitKey(info), c.implicit);
            if (c.implicit) {
                EXPECT_TRUE(info.verificationPublicKey.point.empty());
                info.verificationPublicKey = kovra::GetCertificateInfo::reconstructImplicitKey(info, caInfo);
            }
            EXPECT_EQ(xy(info.verificationPublicKey), oct(ee->key.publicKey()).substr(1));
        }
    }
}

TEST_F(CertificateInfoTest, RefusesWhatDoesNotDecode)
{
    const OctStr file = realCertificate();
    EXPECT_THROW(buildCertificateInfo(file.substr(0, file.size() - 1), false), std::exception);
    EXPECT_THROW(buildCertificateInfo(file + OctStr{0x00}, false), std::exception);
    EXPECT_THROW(buildCertificateInfo(OctStr(), false), std::exception);
    EXPECT_EQ(kovra::certIdTypeToString(kovra::CertIdType::HASHED_ID_10), "HASHED_ID_10");
    EXPECT_EQ(kovra::certIdTypeToString(static_cast<kovra::CertIdType>(4)), "Unknown CertIdType");
}

}  // namespace
