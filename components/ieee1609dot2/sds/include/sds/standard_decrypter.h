#pragma once
// kovra::StandardDecrypter: the plaintext of an IEEE 1609.2 encrypted message for one crypto
// material handle of the station. Decodes the message, allows at most 8 recipient infos, takes
// the first one that addresses the handle, recovers the data-encryption key along its kind
// (pre-shared key, symmetric key unwrap, ECIES / SM2 key transport), decrypts the payload with
// the mode the ciphertext names and accepts the plaintext only when it is an Ieee1609Dot2Data.
//
// A recovered data key is kept in memory only, under a new handle of the handle store that the
// result names (so a reply can use it), unless the caller forgets it; a failed decryption keeps
// nothing. Plaintext is never logged. decryptEncryptedData runs under the decrypter's mutex.

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "quern/octstr.h"
#include "sds/cmh.h"
#include "sds/standard_cmh_manager.h"
#include "ssme/station_security_management_entity.h"
#include "v2xasn/ieee1609dot2.h"
#include "v2xbase/asn/asn_allocator.h"
#include "v2xbase/asn/asn_codec.h"

namespace kovra {

// What becomes of a data key unwrapped from a recipient info (a pre-shared key stays its handle's):
// KEEP names it by a new handle for a reply; FORGET drops it with the call (no handle, nothing
// written anywhere).
enum class RecoveredKey : std::uint32_t { KEEP = 0, FORGET = 1 };

namespace sec_params::EncryptedDataDecryption {

struct Confirm {
    enum class ResultCode : std::uint32_t {
        SUCCESS = 0,
        FAILURE = 1,
        UNSUPPORTED_CRITICAL_INFORMATION_FIELD = 2,
        NO_DECRYPTION_KEY_AVAILABLE = 3,
        COULD_NOT_DECRYPT_KEY = 4,
        COULD_NOT_DECRYPT_DATA = 5,
        INVALID_FORM_FOR_PLAINTEXT = 6,
    };
    ResultCode resultCode = ResultCode::SUCCESS;
    OctStr plaintext;                // OER of the inner Ieee1609Dot2Data; empty unless SUCCESS
    std::uint32_t symmetricCmh = 0;  // handle of the data key; 0 unless SUCCESS, or forgotten
};

}  // namespace sec_params::EncryptedDataDecryption

// Choice tables of encrypted data.
std::optional<SymmMode> getSymmMode(const v2xasn::ASN1T_SymmetricCiphertext& ciphertext);
std::optional<SymmKeyAlgorithmType> getSymmKeyAlgorithmType(SymmMode mode);
std::optional<EccCurve> getEccCurve(const v2xasn::ASN1T_EncryptedDataEncryptionKey& key);
std::optional<HashName> getHashName(const v2xasn::ASN1T_EncryptedDataEncryptionKey& key);
std::optional<HashName> getHashName(EccCurve curve);
const v2xasn::ASN1T_One28BitCcmCiphertext* getCcmCiphertext(const v2xasn::ASN1T_SymmetricCiphertext& ciphertext);

// The data-encryption key wrapped in a public-key recipient info, unwrapped with the private key
// `keyId`: (0, key), (1, empty) for an unknown choice, (4, empty) when the unwrap fails (tag).
std::pair<std::uint32_t, OctStr> getSymmetricKey(const v2xasn::ASN1T_PKRecipientInfo& info, std::uint32_t keyId,
                                                 const OctStr& p1);

class StandardDecrypter {
public:
    using Confirm = sec_params::EncryptedDataDecryption::Confirm;
    static constexpr std::uint32_t kMaxRecipients = 8;

    StandardDecrypter(StationSecurityManagementEntity& ssme, StandardCmhManager& cmhManager);
    StandardDecrypter(const StandardDecrypter&) = delete;
    StandardDecrypter& operator=(const StandardDecrypter&) = delete;

    // `signedDataHash`: hash of the signed data that carried the station's key (signedDataRecipInfo
    // only), empty without one. A handle held by neither store addresses no recipient info.
    Confirm decryptEncryptedData(const OctStr& message, std::uint32_t cmh, const OctStr& signedDataHash,
                                 RecoveredKey recovered = RecoveredKey::KEEP);

private:
    Confirm::ResultCode prepareDecrypted(const OctStr& message);
    bool findRecipientInfo(const v2xasn::ASN1T_RecipientInfo& info, const OctStr& signedDataHash, std::uint32_t cmh);
    bool checkRekConsistency(const v2xasn::ASN1T_PKRecipientInfo& info, std::uint32_t cmh);
    Confirm decryptRecipient(const v2xasn::ASN1T_RecipientInfo& info, std::uint32_t cmh, const OctStr& signedDataHash,
                             RecoveredKey recovered);
    // Payload under the data key: the handle's (existingHandle), or a recovered one, kept in memory
    // or forgotten.
    Confirm decryptData(const OctStr& dataKey, SymmMode mode, const v2xasn::ASN1T_One28BitCcmCiphertext& ciphertext,
                        std::optional<std::uint32_t> existingHandle, RecoveredKey recovered);
    bool isIeee1609Dot2Data(const OctStr& plaintext);

    StationSecurityManagementEntity& m_ssme;
    StandardCmhManager& m_cmhManager;
    asn::AsnAllocator m_allocator;
    asn::AsnCodec m_codec;
    v2xasn::ASN1T_Ieee1609Dot2Data* m_message = nullptr;
    std::mutex m_mutex;
};

}  // namespace kovra
