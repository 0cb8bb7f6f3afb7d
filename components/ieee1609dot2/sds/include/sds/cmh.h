#pragma once
// Crypto material handles: a 32-bit number naming one of the station's keys in the crypto engine.
// An asymmetric handle (Cmh) binds a private key to its algorithm, a status and, once attached,
// the certificate of that key; a symmetric handle (SymmetricCmh) binds a symmetric key to its
// algorithm. The objects only change themselves; StandardCmhManager persists them.

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

#include "cryptofunction/crypto_types.h"
#include "profile/profile_types.h"
#include "quern/octstr.h"

namespace kovra {

enum class CmhStatus : std::int32_t {
    NO_KEY = 0,
    KEY_PAIR_ONLY = 1,
    KEY_AND_CERTIFICATE = 2,
};

// How the private key of an attached certificate follows from the handle's key; only NONE is
// supported (the butterfly kinds are derived outside the handle store).
enum class PrivateKeyTransformation : std::uint32_t {
    NONE = 0,
    BUTTERFLY_EXPLICIT = 1,
    BUTTERFLY_IMPLICIT = 2,
};

enum class SymmKeyAlgorithmType : std::int32_t {
    aes128Ccm = 0,
    sm4Ccm = 1,
};

// Label of a stored symmetric key of the algorithm: SM4-CCM for sm4Ccm, AES-128-CCM otherwise.
SymmName symmNameOf(SymmKeyAlgorithmType algorithm);

// The IEEE 1609.2 HashedId8 of a symmetric key: last 8 octets of H(OER SymmetricEncryptionKey), H
// SHA-256 for aes128Ccm and SM3 for sm4Ccm. Raises for a key that is not 16 octets.
OctStr symmetricKeyHashedId8(SymmKeyAlgorithmType algorithm, const OctStr& key);
// The HashedId8 of a digest: its last 8 octets (a digest is never shorter).
OctStr hashedId8Of(const OctStr& digest);

struct Cmh {
    std::uint32_t handle = 0;
    std::uint32_t keyId = 0;
    PubkeyAlgorithmType algorithmType = PubkeyAlgorithmType::ecdsaNistP256withSha256;
    CmhStatus status = CmhStatus::NO_KEY;
    OctStr certificate;  // OER, empty until attached

    // A new key of the algorithm; the public key in the form asked (compressed when true). A held
    // key stays in the engine's memory until its holder keeps it (CryptoFunction::holdPrivateKey).
    EccCurvePoint generateKeyPair(PubkeyAlgorithmType algorithm, bool compressed, bool held = false);
    // Binds an existing key id.
    EccCurvePoint storeKeyId(PubkeyAlgorithmType algorithm, std::uint32_t keyId, bool compressed);
    // Imports the private key; the public key is not used.
    bool storeKeyPair(PubkeyAlgorithmType algorithm, const OctStr& privateKey, const EccCurvePoint& publicKey);
    // Attaches the certificate (status KEY_PAIR_ONLY, transformation NONE); no checks of the key.
    bool storeCertificate(const OctStr& certificateOer, PrivateKeyTransformation transformation);
    EccCurvePoint getPublicKey(bool compressed) const;
};

// Whether two public keys are the same point of the same curve, whatever forms they are given in.
bool samePublicKey(const EccCurvePoint& a, const EccCurvePoint& b);

struct SymmetricCmh {
    std::uint32_t handle = 0;
    std::uint32_t keyId = 0;
    SymmKeyAlgorithmType algorithmType = SymmKeyAlgorithmType::aes128Ccm;

    // A new random key (generate) or the given one imported; the key id, also kept in keyId.
    std::uint32_t generateKey(SymmKeyAlgorithmType algorithm, bool generate, const OctStr& key);
    // The IEEE 1609.2 HashedId8 of the key: last 8 octets of H(OER SymmetricEncryptionKey), H
    // SHA-256 for aes128Ccm and SM3 for sm4Ccm.
    OctStr getHashedId8() const;
};

// Record forms: the JSON objects of "cmh:<n>" and "scmh:<n>".
namespace _cmh {
struct CmhData {
    std::uint32_t cmh = 0;
    std::uint32_t keyId = 0;
    PubkeyAlgorithmType algorithmType = PubkeyAlgorithmType::ecdsaNistP256withSha256;
    std::int32_t status = 0;
    OctStr certificate;
};
void to_json(nlohmann::json& j, const CmhData& data);
// Every member required; raises on a missing or mistyped one.
void from_json(const nlohmann::json& j, CmhData& data);
CmhData toData(const Cmh& cmh);
Cmh fromData(const CmhData& data);
}  // namespace _cmh

namespace _scmh {
struct ScmhData {
    std::uint32_t scmh = 0;
    std::uint32_t keyId = 0;
    std::int32_t algorithmType = 0;
};
void to_json(nlohmann::json& j, const ScmhData& data);
void from_json(const nlohmann::json& j, ScmhData& data);
ScmhData toData(const SymmetricCmh& cmh);
SymmetricCmh fromData(const ScmhData& data);
}  // namespace _scmh

}  // namespace kovra
