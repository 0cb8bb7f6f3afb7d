/*
 * Provides hashing, HMAC, a counter-based key derivation, elliptic-curve key agreement and, built
 * on them, ECIES encryption and decryption of a key. The curve of the peer point selects one of
 * two schemes: on SM2 the derived bytes only mask the key and the tag is a plain hash over the
 * shared point and the key, while on other curves they also supply an HMAC key and the tag covers
 * the ciphertext. Encryption and decryption mirror each other, so both must encode the shared
 * point and split the derived bytes identically. Process-wide digest objects and one hash context
 * per thread are reused between calls.
 */
#include "swcrypto/ecies.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <vector>

#include "swcrypto/crypto_error.h"
#include "swcrypto/ec_keys.h"
#include "swcrypto/ossl_ptr.h"

namespace kovra {
namespace {

// Serves the HMAC functions directly and backs up fetchedMdOf. A hash outside the three cases
// yields nullptr, which callers must check before use.
const EVP_MD* mdOf(HashName hash) {
    switch (hash) {
        case HashName::SHA256:
            return EVP_sha256();
        case HashName::SHA384:
            return EVP_sha384();
        case HashName::SM3:
            return EVP_sm3();
    }
    return nullptr;
}

// The digest fetched from the default provider once: a legacy EVP_MD fetches its implementation
// again at every initialisation, which costs as much as hashing a short message.
const EVP_MD* fetchedMdOf(HashName hash) {
    // Process lifetime: implementations fetched from OpenSSL.
    static const EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    static const EVP_MD* const sha384 = EVP_MD_fetch(nullptr, "SHA384", nullptr);
    static const EVP_MD* const sm3 = EVP_MD_fetch(nullptr, "SM3", nullptr);
    const EVP_MD* md = nullptr;
    switch (hash) {
        case HashName::SHA256:
            md = sha256;
            break;
        case HashName::SHA384:
            md = sha384;
            break;
        case HashName::SM3:
            md = sm3;
            break;
    }
    // The fallback covers a failed fetch. For an unsupported hash it returns nullptr as well, so
    // generalHash still rejects it.
    return md != nullptr ? md : mdOf(hash);
}

// Wraps the raw key bytes in the key object that the EVP_DigestSign calls take. The result may be
// null, so callers test it.
EvpPkeyPtr macKey(const OctStr& key) {
    return EvpPkeyPtr(EVP_PKEY_new_mac_key(EVP_PKEY_HMAC, nullptr, key.data(), static_cast<int>(key.size())));
}

// HMAC into `out`; false on any failure.
bool computeHmac(const EVP_MD* md, const OctStr& message, EVP_PKEY* mac, std::vector<unsigned char>& out) {
    EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx) return false;
    size_t len = 0;
    // The final call with a null buffer only reports how much room the MAC needs; the one after it
    // writes the bytes.
    if (EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, mac) != 1 ||
        EVP_DigestSignUpdate(ctx.get(), message.data(), message.size()) != 1 ||
        EVP_DigestSignFinal(ctx.get(), nullptr, &len) != 1) {
        return false;
    }
    out.assign(len, 0);
    if (EVP_DigestSignFinal(ctx.get(), out.data(), &len) != 1) return false;
    // The first length is an upper bound, so the buffer is cut to what was actually written.
    out.resize(len);
    return true;
}

// ORs the bytes together without an early exit, so the running time does not reveal where the
// first non-zero byte of a key stream lies. Empty input counts as all zero.
bool allZero(const OctStr& s) {
    unsigned char acc = 0;
    for (uint32_t i = 0; i < s.size(); ++i) acc |= s.data()[i];
    return acc == 0;
}

// The size test must come first: it keeps the constant-time comparison within both buffers.
bool sameTag(const OctStr& a, const OctStr& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

OctStr bytes(const std::vector<unsigned char>& v) { return OctStr(v.data(), static_cast<uint32_t>(v.size())); }

}  // namespace

OctStr generalHash(HashName hash, const OctStr& data) {
    const EVP_MD* md = fetchedMdOf(hash);
    if (md == nullptr) KOVRA_CRYPTO_FAIL("generalHash", INVALID_INPUT, "Unsupported hash name");
    // Per thread: the context object, reset after each use (OpenSSL clears and frees the digest
    // state then), so that nothing of the data hashed is kept from one call to the next.
    thread_local const EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    struct Reset {
        EVP_MD_CTX* ctx;
        ~Reset() { EVP_MD_CTX_reset(ctx); }
    };
    if (!ctx) KOVRA_CRYPTO_FAIL("generalHash", FAILURE, "Hash failed");
    // Declared after the null check and before the first digest call, so the context is reset on
    // success and failure alike.
    const Reset reset{ctx.get()};
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 || EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), out, &len) != 1) {
        KOVRA_CRYPTO_FAIL("generalHash", FAILURE, "Hash failed");
    }
    return OctStr(out, len);
}

OctStr hmacSign(HashName hash, const OctStr& message, const OctStr& key, uint32_t tagLen) {
    const EVP_MD* md = mdOf(hash);
    if (md == nullptr) KOVRA_CRYPTO_FAIL("hmacSign", INVALID_INPUT, "Unsupported hash name");
    EvpPkeyPtr pkey = macKey(key);
    if (message.empty() || !pkey) KOVRA_CRYPTO_FAIL("hmacSign", INVALID_INPUT, "HMAC ENC invalid parameters");
    std::vector<unsigned char> mac;
    if (!computeHmac(md, message, pkey.get(), mac)) KOVRA_CRYPTO_FAIL("hmacSign", FAILURE, "HMAC failed");
    std::vector<unsigned char> tag;
    // Shorter tags keep the leftmost MAC bytes and longer ones are padded with zeros on the left.
    // With a 32-byte MAC, tagLen 16 keeps bytes 0 to 15, and tagLen 40 gives 8 zero bytes followed
    // by the whole MAC. hmacVerify refuses lengths beyond the MAC.
    if (mac.size() >= tagLen) {
        tag.assign(mac.begin(), mac.begin() + tagLen);
    } else {
        tag.assign(tagLen - mac.size(), 0);
        tag.insert(tag.end(), mac.begin(), mac.end());
    }
    OPENSSL_cleanse(mac.data(), mac.size());
    return bytes(tag);
}

bool hmacVerify(HashName hash, const OctStr& message, const OctStr& tag, const OctStr& key, uint32_t tagLen) {
    const EVP_MD* md = mdOf(hash);
    // An empty or short tag, or a zero tag length, authenticates nothing.
    if (md == nullptr || message.empty() || tagLen == 0 || tag.size() < tagLen) return false;
    EvpPkeyPtr pkey = macKey(key);
    std::vector<unsigned char> mac;
    // Together with the earlier check on the tag size, the MAC size check keeps the comparison of
    // tagLen bytes inside both buffers.
    if (!pkey || !computeHmac(md, message, pkey.get(), mac) || mac.size() < tagLen) return false;
    return CRYPTO_memcmp(tag.data(), mac.data(), tagLen) == 0;
}

// Concatenates hash(ss, counter, kdp) for counters from 1 until enough bytes exist, then cuts the
// encryption key off the front and the MAC key right after it. With SHA-256 and lengths 16 and 32,
// two blocks give 64 bytes: 0 to 15 encrypt, 16 to 47 authenticate, and the rest is dropped.
KDFResult kdf2(HashName hash, const OctStr& ss, const OctStr& kdp, int encKeyLen, int macKeyLen) {
    if (encKeyLen < 0 || macKeyLen < 0 || encKeyLen + macKeyLen < 1) {
        KOVRA_CRYPTO_FAIL("kdf2", FAILURE, "ECIES failed - KDF2 failed");
    }
    const auto total = static_cast<uint32_t>(encKeyLen) + static_cast<uint32_t>(macKeyLen);
    OctStr out;
    for (uint32_t block = 1; out.size() < total; ++block) {
        // 32-bit big-endian block counter.
        out = out + generalHash(hash, ss + OctStr(block) + kdp);
    }
    KDFResult result;
    result.symmKey = out.substr(0, static_cast<uint32_t>(encKeyLen));
    result.macKey = out.substr(static_cast<uint32_t>(encKeyLen), static_cast<uint32_t>(macKeyLen));
    return result;
}

OctStr ecdh(const OctStr& priv, const EccCurvePoint& peer, bool compressed) {
    auto group = get_group(peer.curve);
    BnCtxPtr ctx(BN_CTX_new());
    BnPtr d = OctStr2BN(priv);
    EcPointPtr P = EccCurvePoint2EC_POINT(peer, group.get(), ctx.get());
    EcPointPtr S(EC_POINT_new(group.get()));
    // Computes d times P; the null scalar leaves out the generator term. A result at infinity has
    // no affine coordinates to derive a key from, so it is refused.
    if (!S || EC_POINT_mul(group.get(), S.get(), nullptr, P.get(), d.get(), ctx.get()) != 1 ||
        EC_POINT_is_at_infinity(group.get(), S.get())) {
        KOVRA_CRYPTO_FAIL("ecdh", FAILURE, "ECDH failed");
    }
    return EC_POINT2OctStr(S.get(), group.get(), ctx.get(), compressed);
}

EciesRtn eciesEnc(HashName hash, const EccCurvePoint& R, const OctStr& k, const OctStr& v, bool doCompress,
                  const OctStr& P1, uint32_t tagLen) {
    {
        // The ephemeral private key is the caller's: a scalar 1 .. n-1 of the recipient's curve.
        auto group = get_group(R.curve);
        BnPtr d = OctStr2BN(v);
        if (v.empty() || BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group.get())) >= 0)
            KOVRA_CRYPTO_FAIL("eciesEnc", INVALID_INPUT, "eciesEnc: ephemeral private key out of range");
    }
    EciesRtn out;
    // doCompress affects only how V is encoded. The shared point is encoded the same way for
    // either choice, so eciesDec needs no such flag.
    out.V = getPublicFromOctStr(v, R.curve, doCompress ? SignType::COMPRESSED : SignType::UNCOMPRESSED);
    if (R.curve == EccCurve::SM2) {
        const OctStr Z = ecdh(v, R, false);
        const uint32_t half = Z.size() / 2;
        const OctStr t = kdf2(hash, Z, OctStr(), static_cast<int>(k.size()), 0).symmKey;
        // GB/T 32918.4: an all-zero key stream must not be used.
        if (allZero(t)) KOVRA_CRYPTO_FAIL("eciesEnc", FAILURE, "ECIES failed - KDF output is zero");
        out.C = k ^ t;
        // The tag hashes x, the plaintext key and y, taking Z as two coordinates of equal length.
        // It is a full digest: P1 and tagLen play no part on this curve.
        out.T = generalHash(hash, Z.substr(0, half) + k + Z.substr(half, half));
        return out;
    }
    const OctStr Z = ecdh(v, R, true);
    // P1 enters the derivation and its size also sets the MAC key length, so a 32-byte P1 yields a
    // 32-byte MAC key.
    const KDFResult keys = kdf2(hash, Z, P1, static_cast<int>(k.size()), static_cast<int>(P1.size()));
    out.C = k ^ keys.symmKey;
    out.T = hmacSign(hash, out.C, keys.macKey, tagLen);
    return out;
}

OctStr eciesDec(HashName hash, const EccCurvePoint& V, const OctStr& C, const OctStr& T, const OctStr& priv,
                const OctStr& P1, uint32_t tagLen) {
    if (V.curve == EccCurve::SM2) {
        const OctStr Z = ecdh(priv, V, false);
        const uint32_t half = Z.size() / 2;
        const OctStr t = kdf2(hash, Z, OctStr(), static_cast<int>(C.size()), 0).symmKey;
        if (allZero(t)) KOVRA_CRYPTO_FAIL("eciesDec", FAILURE, "ECIES failed - KDF output is zero");
        // The SM2 tag covers the plaintext, so k has to be recovered before it can be checked; it
        // is returned only once the tags match.
        OctStr k = C ^ t;
        const OctStr u = generalHash(hash, Z.substr(0, half) + k + Z.substr(half, half));
        if (!sameTag(u, T)) KOVRA_CRYPTO_FAIL("eciesDec", FAILURE, "ECIES failed - Tag mismatch");
        return k;
    }
    const OctStr Z = ecdh(priv, V, true);
    const KDFResult keys = kdf2(hash, Z, P1, static_cast<int>(C.size()), static_cast<int>(P1.size()));
    const OctStr expected = hmacSign(hash, C, keys.macKey, tagLen);
    // The tag is compared over its whole length, so T must have exactly tagLen bytes. As it covers
    // the ciphertext, a mismatch stops the call before anything is decrypted.
    if (!sameTag(expected, T)) KOVRA_CRYPTO_FAIL("eciesDec", FAILURE, "ECIES failed - Tag mismatch");
    return C ^ keys.symmKey;
}

}  // namespace kovra
