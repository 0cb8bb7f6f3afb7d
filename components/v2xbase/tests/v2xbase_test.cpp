// Hashed identifiers, empty-message digests, curve and profile tables, and the verification key of
// a certificate; the implicit key against d*G computed here with raw OpenSSL.

#include "v2xbase_test_support.h"

#include "v2xbase/hash_certificate.h"
#include "v2xbase/region_na/asn_convert_na.h"
#include "v2xbase/v2xbase.h"

namespace {

using namespace v2xbase_test;
using kovra::EccCurvePoint;
using kovra::EccCurvePointForm;
using kovra::HashName;
namespace vb = kovra::v2x_base;
namespace na = kovra::v2x_base::region_na;

// The identifiers are read big-endian: the first octet is the most significant, so 01 02 .. 08
// becomes 0x0102030405060708. Zero and all-ones pin the ends of the range, where a lost leading
// octet or a sign extension would show.
TEST(HashedIds, BothWays)
{
    const OctStr id8{1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(vb::convertHashedId8ToInt(id8), 0x0102030405060708ULL);
    EXPECT_EQ(vb::convertIntToHashedId8(0x0102030405060708ULL), id8);
    EXPECT_EQ(vb::convertIntToHashedId8(0), OctStr(OctStr::bytes_type(8, 0)));
    EXPECT_EQ(vb::convertHashedId8ToInt(OctStr(OctStr::bytes_type(8, 0xFF))), ~0ULL);
    const OctStr id3{0xAB, 0xCD, 0xEF};
    EXPECT_EQ(vb::convertHashedId3ToInt(id3), 0xABCDEFu);
    EXPECT_EQ(vb::convertIntToHashedId3(0xABCDEFu), id3);
    // Bits above bit 23 are dropped.
    EXPECT_EQ(vb::convertHashedId3ToInt(vb::convertIntToHashedId3(0x12ABCDEFu)), 0xABCDEFu);

    // Lengths on both sides of 8 and the empty string must throw: a short input is not padded and
    // a long one is not cut.
    for (std::uint32_t n : {7u, 9u, 0u})
        EXPECT_EQ(messageOf<std::invalid_argument>(
                      [&] { vb::convertHashedId8ToInt(OctStr(OctStr::bytes_type(n, 1))); }),
                  "The length of given hashed_id8 OER is not 8.");
    for (std::uint32_t n : {2u, 4u})
        EXPECT_EQ(messageOf<std::invalid_argument>(
                      [&] { vb::convertHashedId3ToInt(OctStr(OctStr::bytes_type(n, 1))); }),
                  "The length of given hashed_id3 OER is not 3.");
}

TEST(CurveTables, NullHashesAndHashOfCurves)
{
    EXPECT_EQ(vb::getNullHash(HashName::SHA256), sha256(OctStr()));
    EXPECT_EQ(vb::getNullHash(HashName::SHA384), sha384(OctStr()));
    EXPECT_EQ(vb::getNullHash(HashName::SM3), sm3(OctStr()));
    EXPECT_EQ(messageOf<std::invalid_argument>([] { vb::getNullHash(HashName(3)); }), "Unknown HashName");

    const std::pair<EccCurve, HashName> rows[] = {{EccCurve::NISTP256, HashName::SHA256},
                                                  {EccCurve::NISTP384, HashName::SHA384},
                                                  {EccCurve::BRAINPOOLP256R1, HashName::SHA256},
                                                  {EccCurve::BRAINPOOLP384R1, HashName::SHA384},
                                                  {EccCurve::SM2, HashName::SM3}};
    for (const auto& [curve, hash] : rows) {
        EXPECT_EQ(vb::getHashNameFromEccCurve(curve), hash);
        EXPECT_EQ(vb::getNullHash(curve), vb::getNullHash(hash));
    }
    // Written as try and catch because function() is checked besides the message. ADD_FAILURE
    // makes the test fail if the call returns normally.
    try {
        vb::getHashNameFromEccCurve(EccCurve(5));
        ADD_FAILURE() << "no exception";
    } catch (const kovra::SysException& e) {
        EXPECT_STREQ(e.what(), "Unknown eccCurve(5)");
        EXPECT_STREQ(e.function(), "getHashNameFromEccCurve");
    }
    EXPECT_STREQ(kovra::eccCurveToStr(EccCurve::BRAINPOOLP384R1), "BrainpoolP384r1");
    // Unlike getHashNameFromEccCurve, the name lookup does not throw on an unknown value: 9 comes
    // back as NISTP256, so the string cannot serve to validate a curve.
    EXPECT_STREQ(kovra::eccCurveToStr(EccCurve(9)), "NISTP256");
}

TEST(CurveTables, SigningCurveOfAProfile)
{
    using kovra::PubkeyAlgorithmType;
    // The last three rows are encryption algorithms, which name no signing curve. They fall back
    // to NISTP256, even where the algorithm itself is on Brainpool or SM2.
    const std::pair<PubkeyAlgorithmType, EccCurve> rows[] = {
        {PubkeyAlgorithmType::ecdsaNistP256withSha256, EccCurve::NISTP256},
        {PubkeyAlgorithmType::ecdsaNistP384r1withSha384, EccCurve::NISTP384},
        {PubkeyAlgorithmType::ecdsaBrainpoolP256r1withSha256, EccCurve::BRAINPOOLP256R1},
        {PubkeyAlgorithmType::ecdsaBrainpoolP384r1withSha384, EccCurve::BRAINPOOLP384R1},
        {PubkeyAlgorithmType::ecsigSm2256withSm3, EccCurve::SM2},
        {PubkeyAlgorithmType::eciesNistP256, EccCurve::NISTP256},
        {PubkeyAlgorithmType::eciesBrainpoolP256r1, EccCurve::NISTP256},
        {PubkeyAlgorithmType::ecencSm2256, EccCurve::NISTP256}};
    for (const auto& [algorithm, curve] : rows) {
        kovra::Profile profile;
        profile.securityManagement.signingKeyAlgorithm = algorithm;
        EXPECT_EQ(vb::getEccCurve(profile), curve);
    }
}

// Puts the SEC 1 prefix in front so that OpenSSL can decode the point: 0x02 for an even y, 0x03
// for an odd y. Any other form gets 0x04, so the point must then hold x || y; x alone would not
// decode.
OctStr sec1(const EccCurvePoint& p)
{
    const unsigned char prefix = p.form == EccCurvePointForm::COMPRESSED_Y_0   ? 0x02
                                 : p.form == EccCurvePointForm::COMPRESSED_Y_1 ? 0x03
                                                                               : 0x04;
    return OctStr{prefix} + p.point;
}

// y is the second half of xy, so the lowest bit of the last octet is its parity: a last octet of
// 0xA7 gives COMPRESSED_Y_1, 0xA6 gives COMPRESSED_Y_0. Of the coordinates, x alone is kept.
EccCurvePoint compressedOf(EccCurve curve, const OctStr& xy)
{
    const std::uint32_t w = kovra::curveWidth(curve);
    return {curve, (xy.back() & 1U) != 0 ? EccCurvePointForm::COMPRESSED_Y_1 : EccCurvePointForm::COMPRESSED_Y_0,
            xy.substr(0, w)};
}

class PublicKeyTest : public CryptoTest {
protected:
    using DataHolder = kovra::asn::AsnHolder<v2xasn::ASN1C_Ieee1609Dot2Data, v2xasn::ASN1T_Ieee1609Dot2Data>;

    // The chain of the independent vector: implicit end entity, explicit PCA.
    DataHolder chain{vector("ieee1609dot2/data_signed_cert3_chain_implicit_ee")};
    // Both accessors return references into the decoded tree, so the tests edit the certificates
    // in place. GoogleTest builds a new fixture object for each test, and with it a newly decoded
    // chain, so edits do not carry over.
    v2xasn::ASN1T_CertificateBase& ee() { return chain.data().content.u.signedData->signer.u.certificate->elem[0]; }
    v2xasn::ASN1T_CertificateBase& pca() { return chain.data().content.u.signedData->signer.u.certificate->elem[1]; }
};

// Implicit certificate (SEC 4): the CA made the reconstruction value P = s*G and the private-key
// contribution r = e*k + dCA; the holder's key is dU = e*kU + r, so dU = e*s + dCA with
// e = leftmost 255 bits of SHA-256(certU). getPublicKey must give dU*G.
TEST_F(PublicKeyTest, ImplicitKeyIsReconstructed)
{
    // The setters and the codec work with the chain's own allocator, so that what is put into the
    // tree belongs with the tree.
    auto& a = chain.getAllocator();
    const KeyPair ca = newKeyPair(EccCurve::NISTP256);
    const KeyPair s = newKeyPair(EccCurve::NISTP256);  // s = kU + k
    na::setEccCurvePointToPublicVerificationKey(a, *pca().toBeSigned.verifyKeyIndicator.u.verificationKey,
                                                compressedOf(EccCurve::NISTP256, ca.xy));
    na::setEccCurvePoint(a, *ee().toBeSigned.verifyKeyIndicator.u.reconstructionValue,
                         compressedOf(EccCurve::NISTP256, s.xy));

    // Encoding has to follow the two replacements, because the hashed octets cover the
    // reconstruction value of the end entity and the key of the issuer. The end entity enters with
    // its toBeSigned part alone, the issuer as a whole certificate.
    const OctStr tbsOer = kovra::asn::encodeOer<v2xasn::ASN1C_ToBeSignedCertificate,
                                                v2xasn::ASN1T_ToBeSignedCertificate>(a, ee().toBeSigned);
    kovra::asn::AsnCodec codec(a, kovra::asn::Codec::OER);
    const OctStr issuerOer = codec.encodeGrowing<v2xasn::ASN1C_Certificate, v2xasn::ASN1T_CertificateBase>(pca());
    const OctStr certU = sha256(tbsOer) + sha256(issuerOer);

    auto g = group(EccCurve::NISTP256);
    Bn e = bn(sha256(certU));
    // Dropping the lowest of the 256 bits leaves the leftmost 255: a hash of FF .. FF would become
    // 7F FF .. FF.
    BN_rshift1(e.get(), e.get());
    Bn dU(BN_new());
    BN_CTX* ctx = BN_CTX_new();
    // Both steps reduce modulo the group order, so dU fits the 32 octets it is written to below.
    BN_mod_mul(dU.get(), e.get(), bn(s.d).get(), EC_GROUP_get0_order(g.get()), ctx);
    BN_mod_add(dU.get(), dU.get(), bn(ca.d).get(), EC_GROUP_get0_order(g.get()), ctx);
    BN_CTX_free(ctx);
    const OctStr expected = mulG(EccCurve::NISTP256, octets(dU.get(), 32));

    const EccCurvePoint key = vb::getPublicKey(ee(), pca(), certU);
    EXPECT_EQ(key.curve, EccCurve::NISTP256);
    // The key may come back compressed, so it is expanded to x || y before the comparison. That
    // way y is checked as well as x.
    EXPECT_EQ(uncompressedXY(EccCurve::NISTP256, sec1(key)), expected);
    // Another certU gives another key.
    OctStr other = certU;
    other[0] ^= 1;
    EXPECT_NE(uncompressedXY(EccCurve::NISTP256, sec1(vb::getPublicKey(ee(), pca(), other))), expected);
}

TEST_F(PublicKeyTest, ExplicitKeyAndWrongIndicators)
{
    // An explicit certificate gives its own key, whatever issuer is passed.
    const EccCurvePoint own = na::getEccCurvePoint(*pca().toBeSigned.verifyKeyIndicator.u.verificationKey);
    // The end entity as issuer and an empty certU give nothing to reconstruct this key from, so a
    // match shows that the key comes from the certificate itself.
    EXPECT_EQ(vb::getPublicKey(pca(), ee(), OctStr()).point, own.point);

    // An implicit certificate under an implicit issuer.
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { vb::getPublicKey(ee(), ee(), OctStr()); }),
              "Invalid verifyKeyIndicator type.");
    // An implicit certificate that carries a key instead of a reconstruction value.
    auto& eeIndicator = ee().toBeSigned.verifyKeyIndicator;
    // Tag and union member change together, since the tag tells which pointer is valid. The key is
    // shared with the PCA, not copied; both certificates sit in the same tree.
    eeIndicator.t = v2xasn::T_VerificationKeyIndicator_verificationKey;
    eeIndicator.u.verificationKey = pca().toBeSigned.verifyKeyIndicator.u.verificationKey;
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { vb::getPublicKey(ee(), pca(), OctStr()); }),
              "Invalid verifyKeyIndicator type.");
    // An explicit certificate without a key of its own.
    pca().toBeSigned.verifyKeyIndicator.t = v2xasn::T_VerificationKeyIndicator_reconstructionValue;
    // The edit just above changes the tag alone and has to come after the earlier cases, which
    // need an issuer that still carries a key.
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { vb::getPublicKey(pca(), ee(), OctStr()); }),
              "Invalid verifyKeyIndicator type.");
}

}  // namespace
