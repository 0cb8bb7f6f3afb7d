#pragma once
// kovra::CryptoEngineSW: every operation in software over OpenSSL. Keys are read through the
// engine's own exportPrivateKey/exportSymmKey, so an engine that keeps keys elsewhere replaces
// only those. Verification keeps decoded public keys (the affine coordinates, held in the entry)
// in an LRU cache; signing keeps, per key
// id, the key objects made from the scalar (read again once the key database changed any key).

#include <memory>
#include <string>

#include <openssl/ec.h>

#include "cryptofunction/crypto_engine.h"
#include "cryptofunction/lru_cache.h"
#include "swcrypto/ec_keys.h"

namespace kovra {

class CryptoEngineSW : public CryptoEngine {
public:
    static constexpr std::uint32_t kDefaultPointCacheSize = 1000;
    // A decoded public key: x || y at the curve's width, checked on the curve. In the entry itself,
    // so that a new key takes no more from the heap than its entry; a verification sets it into a
    // point of its thread.
    struct DecodedPoint {
        std::array<unsigned char, 2 * 48> xy{};
        std::uint8_t width = 0;
    };
    using PointCache = LruCache<PointKey, DecodedPoint, PointKeyHash>;
    static constexpr std::uint32_t kSigningKeyCacheSize = 64;

    CryptoEngineSW();
    ~CryptoEngineSW() override;

    KeyIdAndOctets newPrivateKey(const EccCurve& curve, const PrivateKeyType& type) override;
    KeyIdAndOctets importPrivateKey(const OctStr& key, const EccCurve& curve, const PrivateKeyType& type) override;
    OctStr exportPrivateKey(const std::uint32_t& keyId) override;
    void deletePrivateKey(const std::uint32_t& keyId) override;
    void keyDropped(std::uint32_t keyId) override;
    EccCurvePoint exportPublicKey(const std::uint32_t& keyId, const EccCurve& curve, const bool& compressed) override;
    KeyIdAndOctets newSymmKey(const SymmName& name) override;
    KeyIdAndOctets importSymmKey(const OctStr& key, const SymmName& name) override;
    OctStr exportSymmKey(const std::uint32_t& keyId, const SymmName& name) override;
    void deleteSymmKey(const std::uint32_t& keyId, const SymmName& name) override;

    EccSignature sign(const std::uint32_t& keyId, const EccCurve& curve, const OctStr& message, const SignType& type,
                      const OctStr& signerId) override;
    VerifyResult verify(const EccSignature& signature, const OctStr& message, const EccCurvePoint& publicKey,
                      const OctStr& signerId) override;
    bool subscribeVerifyAsync(const VerifyCallback& callback) override;
    bool verifyAsync(VerifyRequest&& request) override;
    VerifyResult verifyHWAccel(const EccSignature& signature, const OctStr& message, const EccCurvePoint& publicKey,
                             const OctStr& signerId) override;

    OctStr hmacSign(const HashName& hashName, const OctStr& message, const std::uint32_t& keyId,
                    const std::uint32_t& tagLen) override;
    bool hmacVerify(const HashName& hashName, const OctStr& message, const OctStr& tag, const std::uint32_t& keyId,
                    const std::uint32_t& tagLen) override;
    OctStr hmacSignRawKey(const HashName& hashName, const OctStr& message, const OctStr& key,
                          const std::uint32_t& tagLen) override;
    bool hmacVerifyRawKey(const HashName& hashName, const OctStr& message, const OctStr& tag, const OctStr& key,
                          const std::uint32_t& tagLen) override;

    KeyIdAndOctets genCocoonPrivateKey(const std::uint32_t& caterPrivId, const EccCurve& curve, const OctStr& ek,
                                       const std::uint32_t& i, const std::uint32_t& j, const bool& forCert) override;
    EccCurvePoint genCocoonPublicKey(const EccCurvePoint& caterPub, const OctStr& ek, const std::uint32_t& i,
                                     const std::uint32_t& j, const bool& forCert) override;
    EccCurvePoint genImplicitPublicKeyReconVal(const EccCurvePoint& publicCocoon, const OctStr& r) override;
    OctStr genImplicitCertUReconVal(const OctStr& tbsCert, const OctStr& issuerCert, const HashName& hashName) override;
    OctStr genImplicitPrivateKeyReconVal(const OctStr& r, const std::uint32_t& pcaPrivId, const OctStr& certU,
                                         const EccCurve& curve, const HashName& hashName) override;
    KeyIdAndOctets genExplicitButterflyPrivateKey(const std::uint32_t& caterPrivId, const OctStr& ek,
                                                  const std::uint32_t& i, const std::uint32_t& j, const bool& forCert,
                                                  const OctStr& r, const EccCurve& curve) override;
    KeyIdAndOctets genImplicitButterflyPrivateKey(const std::uint32_t& caterPrivId, const OctStr& ek,
                                                  const std::uint32_t& i, const std::uint32_t& j, const bool& forCert,
                                                  const OctStr& reconSk, const OctStr& certU, const EccCurve& curve,
                                                  const HashName& hashName) override;
    EccCurvePoint genExplicitButterflyPublicKey(const EccCurvePoint& publicCocoon, const OctStr& r) override;
    EccCurvePoint genImplicitButterflyPublicKey(const EccCurvePoint& reconPk, const EccCurvePoint& pcaPub,
                                                const OctStr& certU, const HashName& hashName) override;
    KeyIdAndOctets genImplicitPrivateKey(const OctStr& reconSk, const std::uint32_t& privId, const OctStr& certU,
                                         const EccCurve& curve, const HashName& hashName) override;
    KeyIdAndOctets genExplicitPrivateKey(const OctStr& reconSk, const std::uint32_t& privId,
                                         const EccCurve& curve) override;

    KDFResult kdf(const HashName& hashName, const OctStr& ss, const OctStr& kdp, const std::int32_t& encKeyLen,
                  const std::int32_t& macKeyLen) override;
    OctStr symmEncrypt(const SymmMode& mode, const OctStr& message, const std::uint32_t& keyId, const OctStr& iv,
                       const OctStr& aad) override;
    OctStr symmDecrypt(const SymmMode& mode, const OctStr& cipher, const std::uint32_t& keyId, const OctStr& iv,
                       const OctStr& aad) override;
    OctStr symmEncryptRawKey(const SymmMode& mode, const OctStr& message, const OctStr& key, const OctStr& iv,
                             const OctStr& aad) override;
    OctStr symmDecryptRawKey(const SymmMode& mode, const OctStr& cipher, const OctStr& key, const OctStr& iv,
                             const OctStr& aad) override;
    EciesRtn eciesEncrypt(const HashName& hashName, const EccCurvePoint& R, const OctStr& k, const bool& doCompress,
                          const std::uint32_t& tagLen, const OctStr& P1, const OctStr& v) override;
    OctStr eciesDecrypt(const HashName& hashName, const std::uint32_t& rId, const EccCurvePoint& V, const OctStr& C,
                        const OctStr& T, const std::uint32_t& tagLen, const OctStr& P1) override;

    OctStr genLinkageSeed(const OctStr& la_id, const OctStr& ls_prev, const HashName& hashName) override;
    OctStr genPreLinkageValue(const OctStr& la_id, const OctStr& ls_i, const std::uint8_t& j,
                              const SymmMode& mode) override;
    OctStr genLinkageValue(const OctStr& plv1_i_j, const OctStr& plv2_i_j) override;

    OctStr random(const std::uint32_t& size) override;
    OctStr hash(const HashName& hashName, const OctStr& in) override;
    EccCurvePoint convEccCurvePointForm(const EccCurvePoint& point, const SignType& type) override;
    bool verifyX509(const std::string& certificate, const std::string& issuer) override;
    bool verifyJwtSignature(const OctStr& data, const std::string& signer, const OctStr& signature) override;
    OctStr getHedHsmIvd(IvdType type) override;
    OctStr expansionFunction(const OctStr& ek, const std::uint32_t& i, const std::uint32_t& j, const bool& forCert,
                             const EccCurve& curve) override;
    OctStr scalarAddition(const OctStr& a, const OctStr& b, const EccCurve& curve) override;

    void init() override;
    std::string name() override;

    // Number of public points decoded so far (cache misses included, cache hits not).
    std::uint64_t pointDecodeCount() const { return m_pointDecodes.load(std::memory_order_relaxed); }
    std::uint64_t pointCacheEntries() const;
    // Number of signing keys built from their scalar so far (a held key's use not counted).
    std::uint64_t signingKeyBuildCount() const { return m_signingKeyBuilds.load(std::memory_order_relaxed); }

protected:
    std::uint32_t newKeyId() { return keyDB().getNewKeyIdRandom(); }

private:
    struct SigningKey;
    using SigningKeyCache = LruCache<std::uint32_t, std::shared_ptr<SigningKey>>;

    // Decodes the key (checked on the curve) into `out`, a point of the curve's group.
    void decodePoint(const EccCurvePoint& publicKey, EccCurve curve, EC_POINT* out);
    // The key of keyId on the curve, built once and held until the key database changes a key.
    std::shared_ptr<const SigningKey> signingKey(std::uint32_t keyId, EccCurve curve);

    std::unique_ptr<PointCache> m_pointCache;
    std::atomic<std::uint64_t> m_pointDecodes{0};
    std::unique_ptr<SigningKeyCache> m_signingKeys;
    std::atomic<std::uint64_t> m_signingKeyBuilds{0};
};

}  // namespace kovra
