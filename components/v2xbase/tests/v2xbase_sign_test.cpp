// Signatures of to-be-signed data verified with raw OpenSSL: ECDSA over H(H(tbs) || signer hash)
// on the four ECDSA curves, SM2 over the data with the signer hash as the signer's identity.

#include "v2xbase_test_support.h"

#include "quern/keydb.h"
#include "v2xbase/v2xbase_sign.h"

namespace {

using namespace v2xbase_test;
using kovra::EccCurvePointForm;
using kovra::EccSignature;
using kovra::SignType;
namespace vb = kovra::v2x_base;

const OctStr kTbs = kovra::unhexlify("0381004003801C2004005E0102030405060708090A0B0C0D0E0F101112131415");

// The curve width picks the digest: 48 octets gives SHA-384, any other width SHA-256. SM2 would
// land on SHA-256 too, so the SM2 test has to call sm3 itself.
OctStr hashOf(EccCurve curve, const OctStr& data)
{
    return kovra::curveWidth(curve) == 48 ? sha384(data) : sha256(data);
}

// Verifies with OpenSSL alone: the IEEE 1609.2 digest, R's x as r.
bool verifiesEcdsa(EccCurve curve, const OctStr& xy, const OctStr& tbs, const OctStr& signerHash,
                   const EccSignature& signature)
{
    // An empty signer hash stands for the digest of the empty string, not for nothing: on NISTP256
    // the outer hash still runs over 32 + 32 octets.
    const OctStr signer = signerHash.empty() ? hashOf(curve, OctStr()) : signerHash;
    const OctStr digest = hashOf(curve, hashOf(curve, tbs) + signer);
    // An uncompressed R carries x || y, so its first curve-width octets are r: 32 of 64 on a
    // 256-bit curve. In the other forms the point is x alone and the cut changes nothing.
    const OctStr r = signature.r.point.substr(0, kovra::curveWidth(curve));
    return ecdsaVerify(curve, xy, digest, r, signature.s);
}

// Counts the entries under the key prefix. The tests compare two counts instead of expecting a
// fixed number, since the store may already hold other keys.
std::size_t storedKeys()
{
    return kovra::KeyDB::inst(kovra::test::keyDbDir())->getPrefix(kovra::KeyDB::kKeyPrefix).size();
}

class SignTest : public CryptoTest, public ::testing::WithParamInterface<EccCurve> {};

TEST_P(SignTest, EcdsaVerifiesWithOpenSsl)
{
    const EccCurve curve = GetParam();
    auto crypto = kovra::getCrypto();
    const std::uint32_t keyId = crypto->newPrivateKey(curve, kovra::PrivateKeyType::SIGNING);
    const OctStr xy = crypto->exportPublicKey(keyId, curve, false).point;
    const OctStr signerHash = hashOf(curve, kovra::unhexlify("5369676E6572"));

    for (const SignType type : {SignType::COMPRESSED, SignType::UNCOMPRESSED, SignType::X_ONLY}) {
        for (const OctStr& signer : {signerHash, OctStr()}) {
            const EccSignature sig = vb::signToBeSignedData(keyId, curve, kTbs, signer, type);
            EXPECT_EQ(sig.r.curve, curve);
            // Comparing two booleans checks both directions: UNCOMPRESSED must give that form and
            // the other two types must not. Which compressed form comes back depends on y, so it
            // is left open.
            EXPECT_EQ(sig.r.form == EccCurvePointForm::UNCOMPRESSED, type == SignType::UNCOMPRESSED);
            EXPECT_TRUE(verifiesEcdsa(curve, xy, kTbs, signer, sig)) << static_cast<int>(type);
            // The signer hash takes part: the other one does not verify.
            EXPECT_FALSE(verifiesEcdsa(curve, xy, kTbs, signer.empty() ? signerHash : OctStr(), sig));
        }
    }
    crypto->deletePrivateKey(keyId);
}

TEST_P(SignTest, RawKeyIsImportedUnderItsCurveAndDeleted)
{
    const EccCurve curve = GetParam();
    const KeyPair key = newKeyPair(curve);
    // newKeyPair works in OpenSSL alone and leaves the store untouched, so this is the state just
    // before the call. Equality afterwards shows that signing left no extra key behind.
    const std::size_t before = storedKeys();
    const OctStr signerHash = hashOf(curve, OctStr{1, 2, 3});
    const EccSignature sig = vb::signToBeSignedData(key.d, curve, kTbs, signerHash, SignType::X_ONLY);
    EXPECT_TRUE(verifiesEcdsa(curve, key.xy, kTbs, signerHash, sig));
    EXPECT_EQ(storedKeys(), before);
}

INSTANTIATE_TEST_SUITE_P(Curves, SignTest,
                         ::testing::Values(EccCurve::NISTP256, EccCurve::NISTP384, EccCurve::BRAINPOOLP256R1,
                                           EccCurve::BRAINPOOLP384R1));

TEST_F(CryptoTest, Sm2SignsTheDataWithTheSignerHashAsIdentity)
{
    auto crypto = kovra::getCrypto();
    const std::uint32_t keyId = crypto->newPrivateKey(EccCurve::SM2, kovra::PrivateKeyType::SIGNING);
    const OctStr xy = crypto->exportPublicKey(keyId, EccCurve::SM2, false).point;
    const OctStr signerHash = sm3(OctStr{9, 9, 9});

    // Asked for a compressed R, SM2 still gives r alone.
    const EccSignature sig = vb::signToBeSignedData(keyId, EccCurve::SM2, kTbs, signerHash, SignType::COMPRESSED);
    EXPECT_EQ(sig.r.form, EccCurvePointForm::X_ONLY);
    EXPECT_EQ(sig.r.curve, EccCurve::SM2);
    EXPECT_TRUE(sm2Verify(xy, kTbs, signerHash, sig.r.point, sig.s));
    // SM2 hashes the identity, with the public key, ahead of the data, so a signature bound to one
    // signer hash has to fail under another.
    EXPECT_FALSE(sm2Verify(xy, kTbs, sm3(OctStr{9}), sig.r.point, sig.s));

    // Without a signer hash: the default identity of GM/T 0009.
    const EccSignature plain = vb::signToBeSignedData(keyId, EccCurve::SM2, kTbs, OctStr(), SignType::X_ONLY);
    EXPECT_TRUE(sm2Verify(xy, kTbs, kovra::test::ascii("1234567812345678"), plain.r.point, plain.s));
    crypto->deletePrivateKey(keyId);

    // The raw-key form on SM2 too.
    const KeyPair key = newKeyPair(EccCurve::SM2);
    // Taken after the stored key above was deleted, so the comparison covers the raw-key call
    // alone.
    const std::size_t before = storedKeys();
    const EccSignature raw = vb::signToBeSignedData(key.d, EccCurve::SM2, kTbs, signerHash, SignType::X_ONLY);
    EXPECT_TRUE(sm2Verify(key.xy, kTbs, signerHash, raw.r.point, raw.s));
    EXPECT_EQ(storedKeys(), before);
}

TEST_F(CryptoTest, UnknownCurveSignsNothing)
{
    const std::size_t before = storedKeys();
    // The expected message names the curve and not the key id, so the curve has to be refused
    // before any complaint about an id that this test never created.
    EXPECT_EQ(messageOf<kovra::SysException>(
                  [] { vb::signToBeSignedData(0x80000001u, EccCurve(7), kTbs, OctStr(), SignType::X_ONLY); }),
              "Unknown eccCurve(7)");
    // The scalar is a good NISTP256 key, which leaves the curve argument as the thing to refuse.
    const KeyPair key = newKeyPair(EccCurve::NISTP256);
    EXPECT_EQ(messageOf<kovra::SysException>(
                  [&] { vb::signToBeSignedData(key.d, EccCurve(7), kTbs, OctStr(), SignType::X_ONLY); }),
              "Unknown eccCurve(7)");
    EXPECT_EQ(storedKeys(), before);
}

}  // namespace
