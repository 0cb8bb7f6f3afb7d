// Certificate digests against what the library did not make: the real trust-list-manager
// certificate (its HashedId8 is its file name), the issuer digests of an independently made chain,
// and digests of hand-edited encodings computed with raw OpenSSL.

#include "v2xbase_test_support.h"

#include "v2xbase/hash_certificate.h"
#include "v2xbase/region_na/asn_convert_na.h"
#include "v2xbase/v2xbase.h"

namespace {

using namespace v2xbase_test;
using kovra::EccCurvePoint;
using kovra::EccCurvePointForm;
using kovra::EccSignature;
using kovra::HashName;
using kovra::SignType;
namespace vb = kovra::v2x_base;
namespace na = kovra::v2x_base::region_na;

const OctStr kTlm = kovra::unhexlify("E7A4B2B045E7ACF9");

OctStr last8(const OctStr& digest)
{
    return digest.substr(digest.size() - 8);
}

// The octets with `from` (found exactly once) replaced by `to`.
OctStr replaced(const OctStr& octets, const OctStr& from, const OctStr& to)
{
    const auto& bytes = octets.bytes();
    const auto at = bytes.find(from.bytes());
    if (at == std::string::npos || bytes.find(from.bytes(), at + 1) != std::string::npos)
        throw std::runtime_error("pattern not found exactly once");
    return OctStr(bytes.substr(0, at) + to.bytes() + bytes.substr(at + from.size()));
}

OctStr realTlm()
{
    return dataFile("vectors/real/E7A4B2B045E7ACF9.oer");
}

// The TLM certificate sent with its key uncompressed and its signature's R uncompressed (R lifted
// from r with an even y). Both are extension alternatives, so their open-type lengths change too.
OctStr uncompressedTlm()
{
    const OctStr file = realTlm();
    CertHolder holder(file);
    const auto& cert = holder.data();
    const OctStr x = kovra::v2x_base::convert::octetsOf(
        *cert.toBeSigned.verifyKeyIndicator.u.verificationKey->u.ecdsaBrainpoolP384r1->u.compressed_y_0);
    const OctStr r =
        kovra::v2x_base::convert::octetsOf(*cert.signature.u.ecdsaBrainpoolP384r1Signature->rSig.u.x_only);
    const OctStr keyXY = uncompressedXY(EccCurve::BRAINPOOLP384R1, OctStr{0x02} + x);
    const OctStr rXY = uncompressedXY(EccCurve::BRAINPOOLP384R1, OctStr{0x02} + r);
    OctStr out = replaced(file, OctStr{0x82, 0x31, 0x82} + x, OctStr{0x82, 0x61, 0x84} + keyXY);
    return replaced(out, OctStr{0x82, 0x61, 0x80} + r, OctStr{0x82, 0x81, 0x91, 0x84} + rXY);
}

class HashCertificateTest : public CryptoTest {};

TEST_F(HashCertificateTest, RealTlmCertificateHashesToItsName)
{
    const OctStr file = realTlm();
    const OctStr digest = vb::hashCertificate(file, false);
    EXPECT_EQ(digest.size(), 48u);
    EXPECT_EQ(last8(digest), kTlm);
    EXPECT_EQ(digest, sha384(file));

    // Sent with uncompressed points: the same certificate, the same digest.
    const OctStr uncompressed = uncompressedTlm();
    ASSERT_NE(uncompressed, file);
    EXPECT_EQ(vb::hashCertificate(uncompressed, false), digest);
    // Hashed as it stands it is another encoding.
    EXPECT_EQ(vb::hashCertificate(uncompressed, true), sha384(uncompressed));

    // The caller's value holds the canonical points afterwards: it encodes to the original file.
    CertHolder holder(uncompressed);
    EXPECT_EQ(last8(vb::hashCertificate(holder.getAllocator(), holder.data(), false)), kTlm);
    EXPECT_EQ(encodeCert(holder), file);
}

TEST_F(HashCertificateTest, RealTlmSelfSignatureVerifies)
{
    const OctStr file = realTlm();
    // The to-be-signed part lies between the issuer (self, 5 octets in) and the signature, which
    // takes the last 98 octets (open-type tag and length, x-only R, s).
    const OctStr tbsOer = file.substr(5, file.size() - 5 - 99);
    const OctStr expectedDigest = sha384(sha384(tbsOer) + sha384(OctStr()));

    CertHolder holder(file);
    auto& cert = holder.data();
    const OctStr tbsHash = vb::hashToBeSignedCert(holder.getAllocator(), cert.toBeSigned, HashName::SHA384, false);
    EXPECT_EQ(tbsHash, sha384(tbsOer));
    const OctStr digest = sha384(tbsHash + vb::getNullHash(HashName::SHA384));
    EXPECT_EQ(digest, expectedDigest);

    const EccSignature signature = na::getSignature(cert.signature);
    const EccCurvePoint key = na::getEccCurvePoint(*cert.toBeSigned.verifyKeyIndicator.u.verificationKey);
    ASSERT_EQ(key.curve, EccCurve::BRAINPOOLP384R1);
    ASSERT_EQ(signature.r.curve, EccCurve::BRAINPOOLP384R1);
    const OctStr xy = uncompressedXY(EccCurve::BRAINPOOLP384R1, OctStr{0x02} + key.point);
    EXPECT_TRUE(ecdsaVerify(EccCurve::BRAINPOOLP384R1, xy, digest, signature.r.point, signature.s));
    EXPECT_EQ(kovra::getCrypto()->verify(signature, digest, key, OctStr()), kovra::VerifyResult::SUCCESS);

    // One bit of the to-be-signed part changed (inside the name "EU-TLM_L2").
    OctStr tampered = file;
    tampered[12] ^= 0x01;
    CertHolder changed(tampered);
    const OctStr changedHash =
        vb::hashToBeSignedCert(changed.getAllocator(), changed.data().toBeSigned, HashName::SHA384, false);
    const OctStr changedDigest = sha384(changedHash + vb::getNullHash(HashName::SHA384));
    EXPECT_FALSE(ecdsaVerify(EccCurve::BRAINPOOLP384R1, xy, changedDigest, signature.r.point, signature.s));
    EXPECT_NE(kovra::getCrypto()->verify(signature, changedDigest, key, OctStr()), kovra::VerifyResult::SUCCESS);
}

// An independently made chain carries its issuers' real digests.
TEST_F(HashCertificateTest, IssuerDigestsOfAnIndependentChain)
{
    kovra::asn::AsnHolder<v2xasn::ASN1C_Ieee1609Dot2Data, v2xasn::ASN1T_Ieee1609Dot2Data> data(
        vector("ieee1609dot2/data_signed_cert3_chain_implicit_ee"));
    auto& chain = *data.data().content.u.signedData->signer.u.certificate;
    ASSERT_EQ(chain.n, 3u);
    auto& allocator = data.getAllocator();
    for (std::uint32_t i = 0; i + 1 < chain.n; ++i) {
        const OctStr issuerDigest = na::getIssuerDigest(chain.elem[i].issuer);
        EXPECT_EQ(last8(vb::hashCertificate(allocator, chain.elem[i + 1], false)), issuerDigest) << i;
    }
    // The implicit end-entity certificate hashes with its issuer's SHA-256.
    EXPECT_EQ(vb::hashCertificate(allocator, chain.elem[0], false).size(), 32u);
}

TEST_F(HashCertificateTest, UncompressedKeyIsHashedCompressed)
{
    const OctStr file = vector("ieee1609dot2/cert_explicit_uncompressed_key");
    CertHolder holder(file);
    const auto* xy = holder.data().toBeSigned.verifyKeyIndicator.u.verificationKey->u.ecdsaNistP256->u.uncompressedP256;
    const OctStr x = kovra::v2x_base::convert::octetsOf(xy->x);
    const OctStr y = kovra::v2x_base::convert::octetsOf(xy->y);
    // Compressed by hand: tag 0x82 (y even) or 0x83 (y odd) and x.
    const unsigned char tag = (y.back() & 1U) != 0 ? 0x83 : 0x82;
    const OctStr compressed = replaced(file, OctStr{0x84} + x + y, OctStr{tag} + x);

    EXPECT_EQ(vb::hashCertificate(file, false), sha256(compressed));
    EXPECT_EQ(vb::hashCertificate(file, true), sha256(file));
    EXPECT_EQ(vb::hashCertificate(holder.getAllocator(), holder.data(), false), sha256(compressed));
    const auto& key = *holder.data().toBeSigned.verifyKeyIndicator.u.verificationKey->u.ecdsaNistP256;
    EXPECT_EQ(key.t, (y.back() & 1U) != 0 ? v2xasn::T_EccP256CurvePoint_compressed_y_1
                                          : v2xasn::T_EccP256CurvePoint_compressed_y_0);
}

// A certificate whose encoding is longer than the codec's 1024-octet buffer.
TEST_F(HashCertificateTest, LargeCertificateHashes)
{
    const OctStr file = vector("ieee1609dot2/cert_region_polygonal_200");
    ASSERT_GT(file.size(), 1024u);
    CertHolder holder(file);
    const HashName hashName = na::getHashName(holder.data().issuer);
    const OctStr expected = hashName == HashName::SHA384 ? sha384(file) : sha256(file);
    EXPECT_EQ(vb::hashCertificate(file, false), expected);
}

// Every point of a certificate in every form, built from real key pairs, against the same
// certificate built directly in canonical form.
struct Forms {
    EccCurve curve;
    bool encryptionKey;
};

class CanonicalFormTest : public CryptoTest, public ::testing::WithParamInterface<Forms> {};

EccCurvePoint pointIn(EccCurve curve, const OctStr& xy, SignType form)
{
    const std::uint32_t w = kovra::curveWidth(curve);
    if (form == SignType::UNCOMPRESSED)
        return {curve, EccCurvePointForm::UNCOMPRESSED, xy};
    if (form == SignType::X_ONLY)
        return {curve, EccCurvePointForm::X_ONLY, xy.substr(0, w)};
    const auto parity = (xy.back() & 1U) != 0 ? EccCurvePointForm::COMPRESSED_Y_1 : EccCurvePointForm::COMPRESSED_Y_0;
    return {curve, parity, xy.substr(0, w)};
}

// A self-signed explicit certificate of `curve` with the given point forms.
void build(CertHolder& holder, EccCurve curve, const KeyPair& key, const KeyPair& r, const OctStr& s,
           const KeyPair* encryption, SignType keyForm, SignType rForm)
{
    auto& a = holder.getAllocator();
    auto& cert = holder.data();
    cert.issuer.t = v2xasn::T_IssuerIdentifier_self;
    cert.issuer.u.self = static_cast<OSUINT32>(vb::getHashNameFromEccCurve(curve));
    na::setEccCurvePointToPublicVerificationKey(a, *cert.toBeSigned.verifyKeyIndicator.u.verificationKey,
                                                pointIn(curve, key.xy, keyForm));
    cert.toBeSigned.m.encryptionKeyPresent = encryption != nullptr;
    if (encryption != nullptr)
        na::setPublicEncryptionKey(a, cert.toBeSigned.encryptionKey, pointIn(encryption->curve, encryption->xy, keyForm));
    na::setSignature(a, cert.signature, {pointIn(curve, r.xy, rForm), s});
}

TEST_P(CanonicalFormTest, AnyFormHashesAsTheCanonicalOne)
{
    const auto [curve, withEncryption] = GetParam();
    const KeyPair key = newKeyPair(curve);
    const KeyPair r = newKeyPair(curve);
    const KeyPair enc = newKeyPair(curve);
    OctStr s;
    s.assign(kovra::curveWidth(curve), 0x5A);
    const KeyPair* encryption = withEncryption ? &enc : nullptr;
    const bool sm2 = curve == EccCurve::SM2;

    CertHolder canonical(vector("ieee1609dot2/cert_root_selfsigned_p256"));
    build(canonical, curve, key, r, s, encryption, SignType::COMPRESSED, SignType::X_ONLY);
    const OctStr canonicalOer = encodeCert(canonical);
    const OctStr expected = curve == EccCurve::SM2           ? sm3(canonicalOer)
                            : kovra::curveWidth(curve) == 48 ? sha384(canonicalOer)
                                                             : sha256(canonicalOer);
    EXPECT_EQ(vb::hashCertificate(canonical.getAllocator(), canonical.data(), true), expected);

    // An SM2 R is written as its 32 octets: it cannot come uncompressed.
    const auto rForms = sm2 ? std::vector<SignType>{SignType::COMPRESSED, SignType::X_ONLY}
                            : std::vector<SignType>{SignType::UNCOMPRESSED, SignType::COMPRESSED, SignType::X_ONLY};
    for (SignType rForm : rForms) {
        CertHolder sent(vector("ieee1609dot2/cert_root_selfsigned_p256"));
        build(sent, curve, key, r, s, encryption, SignType::UNCOMPRESSED, rForm);
        const OctStr sentOer = encodeCert(sent);
        // An SM2 signature holds r only: its form is not part of the encoding.
        if (!sm2 || withEncryption) {
            ASSERT_NE(sentOer, canonicalOer);
        }
        EXPECT_EQ(vb::hashCertificate(sentOer, false), expected) << static_cast<int>(rForm);
        EXPECT_EQ(vb::hashCertificate(sent.getAllocator(), sent.data(), false), expected);
        EXPECT_EQ(encodeCert(sent), canonicalOer);
    }
}

INSTANTIATE_TEST_SUITE_P(Curves, CanonicalFormTest,
                         ::testing::Values(Forms{EccCurve::NISTP256, true}, Forms{EccCurve::BRAINPOOLP256R1, true},
                                           Forms{EccCurve::SM2, true}, Forms{EccCurve::SM2, false},
                                           Forms{EccCurve::NISTP384, false},
                                           Forms{EccCurve::BRAINPOOLP384R1, false}));

// A point that cannot be put in canonical form leaves the whole certificate as it was.
TEST_F(HashCertificateTest, RefusedPointLeavesTheCertificateUnchanged)
{
    const KeyPair key = newKeyPair(EccCurve::NISTP256);
    const KeyPair r = newKeyPair(EccCurve::NISTP256);
    CertHolder holder(vector("ieee1609dot2/cert_root_selfsigned_p256"));
    build(holder, EccCurve::NISTP256, key, r, OctStr(kovra::OctStr::bytes_type(32, 7)), &key, SignType::UNCOMPRESSED,
          SignType::UNCOMPRESSED);
    holder.data().toBeSigned.encryptionKey.publicKey.u.eciesNistP256->t = v2xasn::T_EccP256CurvePoint_fill;
    const OctStr before = encodeCert(holder);
    EXPECT_EQ(messageOf<kovra::SysException>(
                  [&] { vb::hashCertificate(holder.getAllocator(), holder.data(), false); }),
              "NOT Supported EccP256CurvePoint format(2)");
    EXPECT_EQ(encodeCert(holder), before);
}

TEST_F(HashCertificateTest, ReconstructionValueIsCompressedAsNistP256)
{
    // The implicit end-entity certificate of the chain vector, its reconstruction value sent
    // uncompressed; its issuer is a NIST P-256 CA but the rule does not look at it.
    kovra::asn::AsnHolder<v2xasn::ASN1C_Ieee1609Dot2Data, v2xasn::ASN1T_Ieee1609Dot2Data> data(
        vector("ieee1609dot2/data_signed_cert3_chain_implicit_ee"));
    auto& allocator = data.getAllocator();
    auto& ee = data.data().content.u.signedData->signer.u.certificate->elem[0];
    auto& recon = *ee.toBeSigned.verifyKeyIndicator.u.reconstructionValue;
    const EccCurvePoint compressed = na::getEccCurvePoint(recon, EccCurve::NISTP256);
    const OctStr digest = vb::hashCertificate(allocator, ee, false);

    // Any y with an even last octet: the conversion reads the parity only.
    const OctStr xy = compressed.point + OctStr(kovra::OctStr::bytes_type(32, 0x42));
    na::setEccCurvePoint(allocator, recon, {EccCurve::BRAINPOOLP384R1, EccCurvePointForm::UNCOMPRESSED, xy});
    ee.issuer.t = v2xasn::T_IssuerIdentifier_sha384AndDigest;  // issuer's curve would be a 384-bit one
    const OctStr uncompressedDigest = vb::hashCertificate(allocator, ee, false);
    EXPECT_EQ(recon.t, v2xasn::T_EccP256CurvePoint_compressed_y_0);
    ee.issuer.t = v2xasn::T_IssuerIdentifier_sha256AndDigest;
    EXPECT_EQ(vb::hashCertificate(allocator, ee, true), digest);
    EXPECT_EQ(uncompressedDigest.size(), 48u);
}

// The whole-certificate hash algorithm: an explicit certificate goes by its own key's curve
// whatever its issuer identifier names; an implicit one by its issuer identifier.
TEST_F(HashCertificateTest, HashAlgorithmOfTheCertificate)
{
    // The issuer identifier rewritten to name `t`, the digest it carries kept.
    const auto naming = [](CertHolder& holder, std::uint32_t t) {
        auto& issuer = holder.data().issuer;
        const OctStr digest = na::getIssuerDigest(issuer);
        auto& id = holder.getAllocator().allocate<v2xasn::ASN1T_HashedId8>();
        id = kovra::asn::convertOctStrToOsOctet<v2xasn::ASN1T_HashedId8>(digest);
        issuer.t = t;
        (t == v2xasn::T_IssuerIdentifier_sha384AndDigest ? issuer.u.sha384AndDigest : issuer.u.sha256AndDigest) = &id;
    };
    struct Row {
        const char* name;
        std::string file;
        std::uint32_t issuer;  // 0: as the file has it
        bool implicit;
        HashName hash;
    };
    const std::vector<Row> rows = {
        {"self-signed SM2 root", "ieee1609dot2/cert_root_sm2_selfsigned_sm3", 0, false, HashName::SM3},
        {"P-256 key, SHA-256 issuer", "ieee1609dot2/cert_pca_with_encryption_key", 0, false, HashName::SHA256},
        {"P-256 key, SHA-384 issuer", "ieee1609dot2/cert_pca_with_encryption_key",
         v2xasn::T_IssuerIdentifier_sha384AndDigest, false, HashName::SHA256},
        {"brainpoolP384r1 key, SHA-256 issuer", "ieee1609dot2/cert_ee_bp384_key_sha384_issuer",
         v2xasn::T_IssuerIdentifier_sha256AndDigest, false, HashName::SHA384},
        {"implicit, SHA-384 issuer", "ieee1609dot2/cert_pca_with_encryption_key",
         v2xasn::T_IssuerIdentifier_sha384AndDigest, true, HashName::SHA384},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        CertHolder holder(vector(row.file));
        if (row.issuer != 0)
            naming(holder, row.issuer);
        if (row.implicit)
            holder.data().type = v2xasn::CertificateType::implicit;
        EXPECT_EQ(vb::getCertificateHashName(holder.data()), row.hash);
        const OctStr oer = encodeCert(holder);
        const OctStr expected =
            row.hash == HashName::SHA384 ? sha384(oer) : row.hash == HashName::SM3 ? sm3(oer) : sha256(oer);
        EXPECT_EQ(vb::hashCertificate(holder.getAllocator(), holder.data(), true), expected);
    }

    // An explicit certificate without a key of its own cannot say, whoever issued it.
    for (const bool self : {true, false}) {
        CertHolder holder(vector("ieee1609dot2/cert_pca_with_encryption_key"));
        auto& cert = holder.data();
        if (self) {
            cert.issuer.t = v2xasn::T_IssuerIdentifier_self;
            cert.issuer.u.self = 0;
        }
        cert.toBeSigned.verifyKeyIndicator.t = v2xasn::T_VerificationKeyIndicator_reconstructionValue;
        EXPECT_EQ(messageOf<std::invalid_argument>([&] { vb::getCertificateHashName(cert); }),
                  "Invalid verifyKeyIndicator type.")
            << self;
    }
}

TEST_F(HashCertificateTest, OctetsThatAreNoCertificate)
{
    const OctStr garbage{0x80, 0x03, 0x00, 0x81};
    const std::string message = messageOf<std::invalid_argument>([&] { vb::hashCertificate(garbage, false); });
    EXPECT_EQ(message.rfind("Decode error : ", 0), 0u) << message;
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { vb::hashToBeSignedCert(garbage, HashName::SHA256, false); })
                  .rfind("Decode error : ", 0),
              0u);
}

}  // namespace
