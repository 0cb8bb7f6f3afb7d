// With the logger at trace level, no primitive writes a private key, a symmetric
// key or a plaintext to the log.
#include "cryptofunction/crypto_util.h"
#include "quern/logger.h"
#include "swcrypto/butterfly.h"
#include "swcrypto/ec_keys.h"
#include "swcrypto/ecdsa.h"
#include "swcrypto/ecies.h"
#include "swcrypto/linkage.h"
#include "swcrypto/symm_cipher.h"
#include "test_support.h"
#include "test_util.h"

namespace kovra {
namespace {

TEST(SecretLogging, NothingSecretReachesATraceLog) {
    quern_test::CapturedLog capture;
    // Proves that trace messages reach the capture. Without it, an empty log would pass every
    // search below.
    KOVRA_LOG_TRACE("capture works");
    const OctStr priv = newPrivKey(EccCurve::NISTP256);
    const OctStr symmKey = randomOctStr(16);
    const OctStr plain = test::ascii("secret plaintext 0123456789abcdef");
    BnPtr d = OctStr2BN(priv);
    const auto pub = getPublicFromOctStr(priv, EccCurve::NISTP256, SignType::UNCOMPRESSED);

    ecdsaSign(d.get(), EccCurve::NISTP256, generalHash(HashName::SHA256, plain), SignType::COMPRESSED);
    const auto wrapped = eciesEnc(HashName::SHA256, pub, symmKey, newPrivKey(EccCurve::NISTP256), true,
                                  generalHash(HashName::SHA256, OctStr()), 16);
    eciesDec(HashName::SHA256, wrapped.V, wrapped.C, wrapped.T, priv, generalHash(HashName::SHA256, OctStr()), 16);
    const OctStr iv = randomOctStr(12);
    // The 16-byte key and 12-byte nonce suit both modes. Feeding the encryption result straight
    // into decryption takes the plaintext through both directions.
    for (SymmMode mode : {SymmMode::AES_128_CCM, SymmMode::SM4_CCM}) {
        symmDecrypt(mode, symmEncrypt(mode, plain, symmKey, iv, OctStr()), symmKey, iv, OctStr());
    }
    // The same symmetric key now serves as HMAC key, KDF input, expansion key and linkage input,
    // so one search for its bytes covers all of these calls.
    hmacVerify(HashName::SHA256, plain, hmacSign(HashName::SHA256, plain, symmKey, 16), symmKey, 16);
    kdf2(HashName::SHA256, symmKey, OctStr(), 16, 16);
    getPrivateCocoon(priv, expansionFunction(symmKey, 1, 2, true, EccCurve::NISTP256), EccCurve::NISTP256);
    genplv(test::hex("0102"), symmKey, 3, SymmMode::AES_128_ECB);
    crypto_util::convertPubKeytoCanonicalPubKey(crypto_util::PubkeyAlgorithmType::ECDSA_NISTP256_WITH_SHA256, pub,
                                                false);

    // Read only after the last primitive has run, so that the text includes whatever each of them
    // logged.
    const std::string log = capture.text();
    EXPECT_NE(log.find("capture works"), std::string::npos);
    // Each secret is looked for both as hex and as raw bytes, since a log line could carry either
    // form. The explicit length matters for the raw search: a random key may contain a zero byte,
    // which would otherwise cut the search string short.
    for (const OctStr& secret : {priv, symmKey, plain}) {
        EXPECT_EQ(log.find(secret.hexlify()), std::string::npos);
        EXPECT_EQ(log.find(std::string(reinterpret_cast<const char*>(secret.data()), secret.size())),
                  std::string::npos);
    }
}

}  // namespace
}  // namespace kovra
