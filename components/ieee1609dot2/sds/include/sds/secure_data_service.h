#pragma once
// kovra::SecureDataService: the one entry point of the secure data service. Signing, preprocessing,
// verification (synchronous or by callback), encryption, decryption and the crypto material
// handles each go to one part of the implementation object, unchanged. The facade adds three
// things: the verification forms taking OER decode it first (with a codec of the call's own), a
// certificate is attached to a handle only without key transformation, and a new station position
// reaches both the signer and the verifier.
//
// No lock of its own: the parts keep their own rules (see their headers).

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cryptofunction/crypto_function_config.h"
#include "cryptofunction/crypto_types.h"
#include "cryptofunction/verification_result_code.h"
#include "profile/profile.h"
#include "quern/octstr.h"
#include "sds/cmh.h"
#include "sds/standard_decrypter.h"
#include "sds/standard_encrypter.h"
#include "sds/standard_preprocessor.h"
#include "sds/standard_signer.h"
#include "sds/three_d_location.h"
#include "ssme/station_security_management_entity.h"
#include "zel_config/config.h"

namespace kovra {

class SdsPimpl;
class StandardCmhManager;

class SecureDataService {
public:
    using VerifyResult = sec_params::SignedDataVerification::Confirm::ResultCode;
    using VerifyCallback = std::function<void(VerifyResult, void*)>;

    using VerificationOptions = config::SecurityServicesConfig::VerificationOptions;
    // `options`: the verification checks of the station the service belongs to; a call may bring
    // its own. `affinity`: where the verifier's callback thread runs.
    SecureDataService(StationSecurityManagementEntity& ssme, const std::string& dbPath,
                      const VerificationOptions& options = {}, const CryptoFunctionConfig::Affinity& affinity = {});
    ~SecureDataService();
    SecureDataService(const SecureDataService&) = delete;
    SecureDataService& operator=(const SecureDataService&) = delete;

    void setLocation(const ThreeDLocation& location);

    SignData::Confirm signData(std::uint32_t cmh, const OctStr& payload, DataType dataType,
                               const OctStr& externalDataHash, std::uint32_t psid, std::uint64_t expiryTime,
                               SignerIdentifierType signerType, bool p2pcd, std::uint64_t unused,
                               const Profile& profile, const std::string& regionSource,
                               const SignData::CountryInspectionType& inspectionType, bool locationValidity);

    sec_params::EncryptedData::Confirm encryptData(const OctStr& payload, DataType dataType,
                                                   DataEncryptionKeyType keyType, std::uint32_t symmetricCmh,
                                                   bool usePreSharedKey,
                                                   const std::vector<std::uint32_t>& symmetricKeyRecipients,
                                                   const std::vector<OctStr>& recipientCertificates,
                                                   const std::pair<EccCurvePoint, OctStr>& signedDataRecipient,
                                                   const EccCurvePoint& responseEncryptionKey,
                                                   EcPointFormatType ecPointFormat, const Profile& profile);

    sec_params::EncryptedDataDecryption::Confirm decryptEncryptedData(const OctStr& message, std::uint32_t cmh,
                                                                      const OctStr& signedDataHash,
                                                                      RecoveredKey recovered = RecoveredKey::KEEP);

    // `data` holds an ASN1T_Ieee1609Dot2Data pointer; the 64-bit value and the flag are not read.
    Preprocessing::Result secureDataPreprocessing(const std::any& data, std::uint64_t unused, std::uint32_t psid,
                                                  bool unusedFlag);

    // Decoded form: `data` holds an ASN1T_Ieee1609Dot2Data pointer.
    VerifyResult verifySignedData(std::uint64_t replayContextId, std::uint32_t psid, const std::any& data,
                                  const OctStr& externalData, std::uint64_t generationTime,
                                  std::uint32_t validityPeriod, std::uint32_t spareA, std::uint64_t expiryTime,
                                  std::uint32_t spareB, const OctStr& generationLocation, std::uint32_t spareC,
                                  const EccCurvePoint& signerPublicKey, const Profile& profile,
                                  const VerificationOptions* options = nullptr);
    // Encoded form: `data` is the OER of an Ieee1609Dot2Data; bytes that do not decode raise the
    // codec's std::invalid_argument ("Decode error : ...") and verify nothing.
    VerifyResult verifySignedData(std::uint64_t replayContextId, std::uint32_t psid, const OctStr& data,
                                  const OctStr& externalData, std::uint64_t generationTime,
                                  std::uint32_t validityPeriod, std::uint32_t spareA, std::uint64_t expiryTime,
                                  std::uint32_t spareB, const OctStr& generationLocation, std::uint32_t spareC,
                                  const EccCurvePoint& signerPublicKey, const Profile& profile,
                                  const VerificationOptions* options = nullptr);
    // The code of the part of the run done on this thread; the subscriber hears the final one.
    VerifyResult verifySignedDataAsync(std::uint64_t replayContextId, std::uint32_t psid, const std::any& data,
                                       const OctStr& externalData, std::uint64_t generationTime,
                                       std::uint32_t validityPeriod, std::uint32_t spareA, std::uint64_t expiryTime,
                                       std::uint32_t spareB, const OctStr& generationLocation, std::uint32_t spareC,
                                       const EccCurvePoint& signerPublicKey, const Profile& profile, void* userData,
                                       const VerificationOptions* options = nullptr);
    VerifyResult verifySignedDataAsync(std::uint64_t replayContextId, std::uint32_t psid, const OctStr& data,
                                       const OctStr& externalData, std::uint64_t generationTime,
                                       std::uint32_t validityPeriod, std::uint32_t spareA, std::uint64_t expiryTime,
                                       std::uint32_t spareB, const OctStr& generationLocation, std::uint32_t spareC,
                                       const EccCurvePoint& signerPublicKey, const Profile& profile, void* userData,
                                       const VerificationOptions* options = nullptr);
    bool subscribeVerifyAsync(const VerifyCallback& callback);

    std::uint32_t cmhNew();
    EccCurvePoint cmhGenerateKeyPair(std::uint32_t cmh, PubkeyAlgorithmType algorithm, bool compressed);
    EccCurvePoint cmhStorePrivateKeyId(std::uint32_t cmh, PubkeyAlgorithmType algorithm, std::uint32_t keyId,
                                       bool compressed);
    bool cmhStoreKeyPair(std::uint32_t cmh, PubkeyAlgorithmType algorithm, const OctStr& privateKey,
                         const EccCurvePoint& publicKey);
    // False at once, touching nothing, for a transformation other than NONE.
    bool cmhStoreCertificate(std::uint32_t cmh, const OctStr& certificateOer, PrivateKeyTransformation transformation);
    bool cmhStoreCertificateAndKey(std::uint32_t cmh, const OctStr& certificateOer, const OctStr& privateKey,
                                   bool signingKey);
    OctStr cmhGetCertificate(std::uint32_t cmh) const;
    std::uint32_t cmhGetKeyId(std::uint32_t cmh) const;
    CmhStatus cmhGetStatus(std::uint32_t cmh) const;
    PubkeyAlgorithmType cmhGetAlgorithmType(std::uint32_t cmh) const;
    void cmhDelete(std::uint32_t cmh);
    // See StandardCmhManager::cmhDeleteWith.
    bool cmhDeleteWith(const std::vector<std::uint32_t>& cmhs, const std::function<bool(const KeyDB::Batch&)>& write);
    // A handle that reaches the key database only through cmhPersist (see StandardCmhManager).
    std::uint32_t cmhNewInMemory();
    void cmhPersist(const std::vector<std::uint32_t>& cmhs);
    void cmhClear();

    std::uint32_t symmetricCmhNew(SymmKeyAlgorithmType algorithm, bool generate, const OctStr& key);
    OctStr symmetricCmhHashedId8(std::uint32_t cmh) const;
    std::uint32_t symmetricCmhGetKeyId(std::uint32_t cmh) const;
    SymmKeyAlgorithmType symmetricCmhGetAlgorithmType(std::uint32_t cmh) const;
    void symmetricCmhDelete(std::uint32_t cmh);
    bool clearCacheAndKey();

    // The handle store itself, for the parts of the library that read handles as copies.
    StandardCmhManager& cmhManager();

private:
    std::unique_ptr<SdsPimpl, void (*)(SdsPimpl*)> m_impl;
};

}  // namespace kovra
