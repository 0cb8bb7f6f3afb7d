/*
 * Signs to-be-signed data with a private key, given either as the id of a key the crypto module
 * holds or as raw key bytes. The raw-key overload imports the key, calls the key-id overload and
 * deletes the key again. For curves other than SM2 the signed value is the hash of the data's hash
 * followed by the signer's hash; for SM2 the unhashed data goes to the crypto module.
 */
#include "v2xbase/v2xbase_sign.h"

#include "cryptofunction/crypto_function.h"
#include "quern/logger.h"
#include "v2xbase/v2xbase.h"

namespace kovra::v2x_base {

EccSignature signToBeSignedData(const unsigned int& keyId, const EccCurve& curve, const OctStr& toBeSignedData,
                                const OctStr& signerHash, SignType signType)
{
    KOVRA_LOG_DEBUG("signer_key_id({}), curve({}), input_tbs_data({}), signer_hash({}), sign_type({})", keyId,
                    static_cast<int>(curve), toBeSignedData, signerHash, static_cast<int>(signType));
    auto crypto = getCrypto();
    // Here signerHash is passed on as it is, even when empty, and the caller's signType gives way
    // to X_ONLY.
    if (curve == EccCurve::SM2) {
        // SM2 derives its digest from the identity, the public key and the message itself.
        EccSignature signature = crypto->sign(keyId, curve, toBeSignedData, SignType::X_ONLY, signerHash);
        KOVRA_LOG_DEBUG("signer_hash:{}", signerHash);
        KOVRA_LOG_DEBUG("message(tbs_data_oer):{}", toBeSignedData);
        KOVRA_LOG_DEBUG("r:{}", signature.r.point);
        KOVRA_LOG_DEBUG("s:{}", signature.s);
        return signature;
    }
    const HashName hashName = getHashNameFromEccCurve(curve);
    const OctStr dataHash = crypto->hash(hashName, toBeSignedData);
    // An empty signer hash is replaced by the curve's null hash, so the outer hash still covers
    // two parts.
    const OctStr signerPart = signerHash.empty() ? getNullHash(curve) : signerHash;
    const OctStr digest = crypto->hash(hashName, dataHash + signerPart);
    EccSignature signature = crypto->sign(keyId, curve, digest, signType, OctStr());
    KOVRA_LOG_DEBUG("tbs_data_hash:{}", dataHash);
    KOVRA_LOG_DEBUG("signer_hash:{}", signerHash);
    KOVRA_LOG_DEBUG("message:{}", digest);
    KOVRA_LOG_DEBUG("r:{}", signature.r.point);
    KOVRA_LOG_DEBUG("s:{}", signature.s);
    return signature;
}

EccSignature signToBeSignedData(const OctStr& privateKey, const EccCurve& curve, const OctStr& toBeSignedData,
                                const OctStr& signerHash, SignType signType)
{
    // Fails before a key is imported for a curve that cannot sign.
    getHashNameFromEccCurve(curve);
    auto crypto = getCrypto();
    const std::uint32_t keyId = crypto->importPrivateKey(privateKey, curve, PrivateKeyType::SIGNING);
    // The imported key lives only for this signature.
    struct Imported {
        // Shared ownership keeps the crypto object alive until the destructor has used it.
        std::shared_ptr<CryptoFunction> crypto;
        std::uint32_t id;
        ~Imported()
        {
            // An exception leaving a destructor would end the program, so a failed deletion is
            // only logged.
            try {
                crypto->deletePrivateKey(id);
            } catch (const std::exception& e) {
                KOVRA_LOG_ERROR("Failed to delete the imported signing key: {}", e.what());
            }
        }
    } imported{crypto, keyId};
    // The guard is destroyed after the signature is made, and also when signing throws.
    return signToBeSignedData(keyId, curve, toBeSignedData, signerHash, signType);
}

}  // namespace kovra::v2x_base
