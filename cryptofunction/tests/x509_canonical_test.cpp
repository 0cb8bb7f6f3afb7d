// X.509 and JWT signature checks, and the canonical public-key encoding.
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "cryptofunction/crypto_util.h"
#include "swcrypto/ec_keys.h"
#include "swcrypto/ecies.h"
#include "swcrypto/ossl_ptr.h"
#include "swcrypto/x509_check.h"
#include "test_util.h"

namespace kovra {
namespace {

using test::hex;

// EXPECT_TRUE marks the test failed but does not stop it, so a failed generation still hands the
// null pointer to the caller.
EvpPkeyPtr ecKey() {
    EvpPkeyPtr key(EVP_EC_gen("P-256"));
    EXPECT_TRUE(key);
    return key;
}

EvpPkeyPtr rsaKey() {
    EvpPkeyPtr key(EVP_RSA_gen(2048));
    EXPECT_TRUE(key);
    return key;
}

// A certificate for `subjectKey`, signed by `issuerKey`.
std::string makeCert(EVP_PKEY* subjectKey, EVP_PKEY* issuerKey, const char* cn) {
    X509Ptr cert(X509_new());
    // The version field counts from zero, so 2 stands for X.509 v3.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // Both times are offsets in seconds from now, which makes the certificate valid for one hour.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_NAME* name = X509_get_subject_name(cert.get());
    // A length of -1 makes OpenSSL measure cn itself, so it must be NUL-terminated.
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    // The issuer name repeats the subject name even when issuerKey belongs to another certificate:
    // the leaf names itself as issuer, not "ca". Only the signature ties a certificate to its
    // signer.
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), subjectKey);
    // Signing comes after every field is set, because the signature covers them. X509_sign returns
    // the signature length, or 0 on failure.
    EXPECT_GT(X509_sign(cert.get(), issuerKey, EVP_sha256()), 0);
    BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), cert.get());
    char* data = nullptr;
    // The data stays owned by the BIO and has no terminating NUL, so it is copied by length before
    // the BIO is freed.
    const long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(len));
}

TEST(X509, SignatureOnlyChecks) {
    EvpPkeyPtr caKey = ecKey(), otherCaKey = ecKey(), leafKey = ecKey();
    const std::string ca = makeCert(caKey.get(), caKey.get(), "ca");
    const std::string otherCa = makeCert(otherCaKey.get(), otherCaKey.get(), "other");
    const std::string leaf = makeCert(leafKey.get(), caKey.get(), "leaf");
    EXPECT_TRUE(verifyX509(leaf, ca));
    EXPECT_TRUE(verifyX509(ca, ca));
    // A well-formed CA with the wrong key must fail, which shows that the signature itself is
    // checked.
    EXPECT_FALSE(verifyX509(leaf, otherCa));
    EXPECT_FALSE(verifyX509(leaf, "no certificate here"));
    EXPECT_FALSE(verifyX509("", ca));
    // Only the first certificate of a text counts.
    EXPECT_TRUE(verifyX509(leaf + otherCa, ca + otherCa));
    // The right CA is present but second, so it must not be tried after the first one fails.
    EXPECT_FALSE(verifyX509(leaf, otherCa + ca));
}

TEST(Jwt, Es256SignatureOverDigest) {
    EvpPkeyPtr signer = ecKey();
    const std::string cert = makeCert(signer.get(), signer.get(), "jwt");
    const OctStr digest = generalHash(HashName::SHA256, test::ascii("eyJhbGciOiJFUzI1NiJ9.eyJzdWIiOiJ4In0"));
    // get1 takes a reference of its own, which EcKeyPtr releases independently of signer.
    EcKeyPtr ec(EVP_PKEY_get1_EC_KEY(signer.get()));
    EcdsaSigPtr sig(ECDSA_do_sign(digest.data(), static_cast<int>(digest.size()), ec.get()));
    // ES256 in a JWT uses r followed by s at fixed width, 32 octets each, rather than the DER
    // form. The fixed width keeps leading zeros, so the total is 64 octets.
    const OctStr raw = BN2OctStr(ECDSA_SIG_get0_r(sig.get()), 256) + BN2OctStr(ECDSA_SIG_get0_s(sig.get()), 256);
    EXPECT_TRUE(verifyJwtSignature(digest, cert, raw));
    OctStr other = digest;
    // One flipped bit in the digest is enough to break the signature.
    other[0] ^= 1;
    EXPECT_FALSE(verifyJwtSignature(other, cert, raw));
    // Lengths of 63 and 65 octets are both refused, so neither a cut nor a padded signature
    // passes.
    EXPECT_FALSE(verifyJwtSignature(digest, cert, raw.substr(0, 63)));
    EXPECT_FALSE(verifyJwtSignature(digest, cert, raw + hex("00")));
    EXPECT_FALSE(verifyJwtSignature(OctStr(), cert, raw));
    EXPECT_FALSE(verifyJwtSignature(digest, "", raw));
    EvpPkeyPtr rsa = rsaKey();
    // The certificate parses, but its RSA key cannot check an ECDSA signature, and the result must
    // be a plain false.
    EXPECT_FALSE(verifyJwtSignature(digest, makeCert(rsa.get(), rsa.get(), "rsa"), raw));
}

using crypto_util::convertPubKeytoCanonicalPubKey;
using crypto_util::PubkeyAlgorithmType;

TEST(CanonicalKey, CompressedAndUncompressedGiveTheSameDer) {
    struct Case {
        PubkeyAlgorithmType algorithm;
        EccCurve curve;
    };
    for (const auto& c : {Case{PubkeyAlgorithmType::ECDSA_NISTP256_WITH_SHA256, EccCurve::NISTP256},
                          Case{PubkeyAlgorithmType::ECDSA_BRAINPOOLP256R1_WITH_SHA256, EccCurve::BRAINPOOLP256R1},
                          Case{PubkeyAlgorithmType::ECDSA_BRAINPOOLP384R1_WITH_SHA384, EccCurve::BRAINPOOLP384R1}}) {
        // Both forms come from one private key, so they describe the same point.
        const OctStr d = newPrivKey(c.curve);
        const auto compressed = getPublicFromOctStr(d, c.curve, SignType::COMPRESSED);
        const auto full = getPublicFromOctStr(d, c.curve, SignType::UNCOMPRESSED);
        const OctStr der = convertPubKeytoCanonicalPubKey(c.algorithm, compressed, true);
        ASSERT_FALSE(der.empty());
        EXPECT_EQ(convertPubKeytoCanonicalPubKey(c.algorithm, full, false), der);
        // The DER decodes back to the same point, on the named curve.
        const unsigned char* p = der.data();
        // d2i_PUBKEY advances the pointer it is given, hence the separate p.
        EvpPkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
        ASSERT_TRUE(key);
        EcKeyPtr ec(EVP_PKEY_get1_EC_KEY(key.get()));
        // Coordinates alone do not tell P-256 from brainpoolP256r1, as both use 32 octets each, so
        // the curve is compared as well.
        EXPECT_EQ(EC_GROUP_get_curve_name(EC_KEY_get0_group(ec.get())), curveNid(c.curve));
        const OctStr decoded = EC_POINT2OctStr(EC_KEY_get0_public_key(ec.get()), EC_KEY_get0_group(ec.get()), nullptr,
                                               false);
        // The DER came from the compressed form, so a match here also proves that y was recovered
        // correctly.
        EXPECT_EQ(decoded, full.point);
    }
}

TEST(CanonicalKey, RefusalsGiveEmpty) {
    const auto p256 = getPublicFromOctStr(newPrivKey(EccCurve::NISTP256), EccCurve::NISTP256, SignType::UNCOMPRESSED);
    // Two SM2 algorithms, then a P-384 algorithm paired with a P-256 point.
    for (auto algorithm : {PubkeyAlgorithmType::ECSIG_SM2256_WITH_SM3, PubkeyAlgorithmType::ECENC_SM2256,
                           PubkeyAlgorithmType::ECDSA_NISTP384R1_WITH_SHA384}) {
        EXPECT_TRUE(convertPubKeytoCanonicalPubKey(algorithm, p256, false).empty());
    }
    const auto alg = PubkeyAlgorithmType::ECDSA_NISTP256_WITH_SHA256;
    EccCurvePoint shortY = p256;
    // 48 of the 64 octets leave x whole and y cut in half.
    shortY.point = p256.point.substr(0, 48);
    EXPECT_TRUE(convertPubKeytoCanonicalPubKey(alg, shortY, false).empty());
    // A point off the curve, and a compressed call with a form that is not compressed.
    EccCurvePoint off = p256;
    // Octet 63 is the last of y. With x unchanged only y and p - y lie on the curve, so changing
    // the lowest bit moves the point off it.
    off.point[63] ^= 1;
    EXPECT_TRUE(convertPubKeytoCanonicalPubKey(alg, off, false).empty());
    EccCurvePoint xOnly{EccCurve::NISTP256, EccCurvePointForm::X_ONLY, p256.point.substr(0, 32)};
    EXPECT_TRUE(convertPubKeytoCanonicalPubKey(alg, xOnly, true).empty());
}

}  // namespace
}  // namespace kovra
