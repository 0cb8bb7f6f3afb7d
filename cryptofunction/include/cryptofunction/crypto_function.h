#pragma once
// kovra::CryptoFunction: the process-wide crypto facade over one engine. cryptoInit builds it,
// getCrypto hands it out, cryptoDeinit lets it go. Every operation forwards to the engine
// unchanged; keys made by the engine are stored through saveKey and only their ids are returned.
// With "enableTraceLog" set and the logger at trace level the operations write trace lines; key
// material, plaintext and other secrets appear in them only as their length.

#include <cstdint>
#include <memory>
#include <string>

#include "cryptofunction/crypto_engine.h"
#include "cryptofunction/crypto_function_config.h"

namespace kovra {

// Where a key the engine derives goes: to the key database at once, or held in memory as
// holdPrivateKey holds a key, until keepPrivateKeyIn writes it with the records that name it.
enum class KeyPlace { Stored, Held };

class CryptoFunction {
public:
    using EnginePtr = std::unique_ptr<CryptoEngine, CryptoEngineDeleter>;

    CryptoFunction() = default;
    // A facade over a given engine (tools and tests); setConfig then configures that engine.
    explicit CryptoFunction(EnginePtr engine) : engine(std::move(engine)) {}
    CryptoFunction(const CryptoFunction&) = delete;
    CryptoFunction& operator=(const CryptoFunction&) = delete;
    ~CryptoFunction();

    bool setConfig(const CryptoFunctionConfig& config);
    std::string typeName();
    const CryptoFunctionConfig& getConfig() const { return config; }

    // Keys.
    std::uint32_t newPrivateKey(const EccCurve& curve, const PrivateKeyType& type, KeyPlace place = KeyPlace::Stored);
    std::uint32_t importPrivateKey(const OctStr& key, const EccCurve& curve, const PrivateKeyType& type);
    // A key lent for one call: usable under its id as an imported one, but held in memory only,
    // never in the key database, until keepPrivateKey writes it; deletePrivateKey forgets it.
    std::uint32_t holdPrivateKey(const OctStr& key, const EccCurve& curve, const PrivateKeyType& type);
    // Writes a held key to the key database (nothing for a key that is not held).
    void keepPrivateKey(const std::uint32_t& keyId);
    // The same in two steps, for a key written with other records in one batch: the held key's
    // octets added to the batch (false for a key that is not held), then, once the batch is
    // written, the held copy let go.
    bool keepPrivateKeyIn(const std::uint32_t& keyId, KeyDB::Batch& batch);
    void privateKeyKept(const std::uint32_t& keyId);
    OctStr exportPrivateKey(const std::uint32_t& keyId);
    void deletePrivateKey(const std::uint32_t& keyId);
    // The same in two steps, for a deletion written with other records in one batch: the removal
    // added to the batch, then, once the batch is written, the key forgotten.
    void deletePrivateKeyIn(const std::uint32_t& keyId, KeyDB::Batch& batch);
    void privateKeyDeleted(const std::uint32_t& keyId);
    // Whether the key is in the key store (false once deleted); a failed read raises.
    bool hasPrivateKey(const std::uint32_t& keyId);
    EccCurvePoint exportPublicKey(const std::uint32_t& keyId, const EccCurve& curve, const bool& compressed);
    std::uint32_t newSymmKey(const SymmName& name);
    std::uint32_t importSymmKey(const OctStr& key, const SymmName& name);
    OctStr exportSymmKey(const std::uint32_t& keyId, const SymmName& name);
    void deleteSymmKey(const std::uint32_t& keyId, const SymmName& name);

    // Signatures.
    EccSignature sign(const std::uint32_t& keyId, const EccCurve& curve, const OctStr& message, const SignType& signType,
                      const OctStr& ida);
    VerifyResult verify(const EccSignature& signature, const OctStr& message, const EccCurvePoint& publicKey,
                        const OctStr& ida);
    bool verifyAsync(const EccSignature& signature, const OctStr& message, const EccCurvePoint& publicKey,
                     void* userData, const OctStr& ida);
    void subscribeVerifyAsync(const VerifyCallback& callback);
    // Answers an asynchronous request that its caller refuses before queueing: the callback gets
    // NOT_VERIFIED with the user data at once, on the calling thread (as for a full queue).
    void refuseVerifyAsync(void* userData);

    // HMAC, digests and the rest.
    OctStr hmacSign(const HashName& hashName, const OctStr& message, const std::uint32_t& keyId,
                    const std::uint32_t& tagLen);
    bool hmacVerify(const HashName& hashName, const OctStr& message, const OctStr& tag, const std::uint32_t& keyId,
                    const std::uint32_t& tagLen);
    OctStr hmacSignRawKey(const HashName& hashName, const OctStr& message, const OctStr& key,
                          const std::uint32_t& tagLen);
    bool hmacVerifyRawKey(const HashName& hashName, const OctStr& message, const OctStr& tag, const OctStr& key,
                          const std::uint32_t& tagLen);
    OctStr hash(const HashName& hashName, const OctStr& data);
    OctStr random(const std::uint32_t& size);
    EccCurvePoint convEccCurvePointForm(const EccCurvePoint& point, const SignType& type);
    bool verifyX509(const std::string& certificate, const std::string& issuer);
    bool verifyJwtSignature(const OctStr& data, const std::string& signer, const OctStr& signature);
    OctStr getHedHsmIvd(IvdType type);

    // Butterfly keys and implicit certificates.
    std::uint32_t genCocoonPrivateKey(const std::uint32_t& caterPrivId, const EccCurve& curve, const OctStr& ek,
                                      const std::uint32_t& i, const std::uint32_t& j, const bool& forCert,
                                      KeyPlace place = KeyPlace::Stored);
    EccCurvePoint genCocoonPublicKey(const EccCurvePoint& caterPub, const OctStr& ek, const std::uint32_t& i,
                                     const std::uint32_t& j, const bool& forCert);
    std::uint32_t genExplicitButterflyPrivateKey(const std::uint32_t& caterPrivId, const OctStr& ek,
                                                 const std::uint32_t& i, const std::uint32_t& j, const bool& forCert,
                                                 const OctStr& r, const EccCurve& curve,
                                                 KeyPlace place = KeyPlace::Stored);
    std::uint32_t genImplicitButterflyPrivateKey(const std::uint32_t& caterPrivId, const OctStr& ek,
                                                 const std::uint32_t& i, const std::uint32_t& j, const bool& forCert,
                                                 const OctStr& reconSk, const OctStr& certU, const EccCurve& curve,
                                                 const HashName& hashName);
    EccCurvePoint genExplicitButterflyPublicKey(const EccCurvePoint& publicCocoon, const OctStr& r);
    EccCurvePoint genImplicitButterflyPublicKey(const EccCurvePoint& reconPk, const EccCurvePoint& pcaPub,
                                                const OctStr& certU, const HashName& hashName);
    EccCurvePoint genImplicitPublicKeyReconVal(const EccCurvePoint& publicCocoon, const OctStr& r);
    OctStr genImplicitCertUReconVal(const OctStr& tbsCert, const OctStr& issuerCert, const HashName& hashName);
    OctStr genImplicitPrivateKeyReconVal(const OctStr& r, const std::uint32_t& pcaPrivId, const OctStr& certU,
                                         const EccCurve& curve, const HashName& hashName);
    std::uint32_t genExplicitPrivateKey(const OctStr& reconSk, const std::uint32_t& privId, const EccCurve& curve,
                                        KeyPlace place = KeyPlace::Stored);
    std::uint32_t genImplicitPrivateKey(const OctStr& reconSk, const std::uint32_t& privId, const OctStr& certU,
                                        const EccCurve& curve, const HashName& hashName,
                                        KeyPlace place = KeyPlace::Stored);

    // Key derivation, ciphers, ECIES.
    KDFResult kdf(const HashName& hashName, const OctStr& ss, const OctStr& kdp, const std::int32_t& encKeyLen,
                  const std::int32_t& macKeyLen);
    OctStr symmEncrypt(const SymmMode& mode, const OctStr& message, const std::uint32_t& keyId, const OctStr& iv,
                       const OctStr& aad);
    OctStr symmDecrypt(const SymmMode& mode, const OctStr& cipher, const std::uint32_t& keyId, const OctStr& iv,
                       const OctStr& aad);
    OctStr symmEncryptRawKey(const SymmMode& mode, const OctStr& message, const OctStr& key, const OctStr& iv,
                             const OctStr& aad);
    OctStr symmDecryptRawKey(const SymmMode& mode, const OctStr& cipher, const OctStr& key, const OctStr& iv,
                             const OctStr& aad);
    EciesRtn eciesEncrypt(const HashName& hashName, const EccCurvePoint& R, const OctStr& k, const bool& doCompress,
                          const std::uint32_t& tagLen, const OctStr& P1, const OctStr& v);
    OctStr eciesDecrypt(const HashName& hashName, const std::uint32_t& rId, const EccCurvePoint& V, const OctStr& C,
                        const OctStr& T, const std::uint32_t& tagLen, const OctStr& P1);

    // Linkage values.
    OctStr genLinkageSeed(const OctStr& laId, const OctStr& lsPrev, const HashName& hashName);
    OctStr genPreLinkageValue(const OctStr& laId, const OctStr& lsI, const std::uint8_t& j, const SymmMode& mode);
    OctStr genLinkageValue(const OctStr& plv1, const OctStr& plv2);

private:
    bool tracing() const;
    std::uint32_t store(const KeyIdAndOctets& idAndKey, KeyPlace place = KeyPlace::Stored);
    // Bytes of the public point of a new key, for its trace line only.
    std::string publicHex(std::uint32_t keyId, EccCurve curve);
    // P1 of an ECIES request after the SM2 checks; the digest of nothing when empty for ECIES.
    OctStr eciesP1(const HashName& hashName, const OctStr& P1, const std::uint32_t& tagLen);

    CryptoFunctionConfig config;
    EnginePtr engine;
};

void cryptoInit(const CryptoFunctionConfig& config);
// The same over a given engine (null: the one the configuration names), for tools and tests.
void cryptoInit(CryptoFunction::EnginePtr engine, const CryptoFunctionConfig& config);
std::shared_ptr<CryptoFunction> getCrypto();
void cryptoDeinit();

// Stand-alone facades for tools and tests, configured on the first call of each getter.
class CryptoFunctionAdapter {
public:
    static CryptoFunction* getCryptoFunctionSWInstance(CryptoFunctionConfig config);
    static CryptoFunction* getCryptoFunctionHWInstance(CryptoFunctionConfig config);
};

}  // namespace kovra
