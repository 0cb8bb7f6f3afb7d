/*
 * Decrypts an encoded Ieee1609Dot2Data message of the encrypted kind with the key that a
 * cryptomaterial handle (cmh) refers to. decryptEncryptedData decodes and checks the message,
 * looks for the first recipient entry that belongs to the handle, gets the data key by way of that
 * entry and then decrypts the payload. The decoded message stays in m_message, in memory owned by
 * m_allocator, and the later steps read it from there, so prepareDecrypted must run first and the
 * mutex is held for the whole call. The free functions map the choices found in the message to
 * cipher modes, curves and hashes, and report an unknown choice as an empty result. The plaintext
 * is returned only if it decodes as Ieee1609Dot2Data itself.
 */
#include "sds/standard_decrypter.h"

#include <vector>
#include <stdexcept>

#include "cryptofunction/crypto_function.h"
#include "quern/logger.h"
#include "sds/sds_verifier_utils.h"
#include "sds/standard_encrypter.h"
#include "v2xbase/asn/asn_util.h"
#include "v2xbase/region_na/asn_convert_na.h"

namespace kovra {

namespace {

using RC = sec_params::EncryptedDataDecryption::Confirm::ResultCode;

// Takes numocts octets from the start of the buffer, so unused room in a generated fixed-size
// array does not get into comparisons or crypto input.
template <class Fixed>
OctStr octetsOf(const Fixed& value)
{
    return OctStr(value.data, static_cast<OctStr::size_type>(value.numocts));
}

OctStr dynOctetsOf(const asn1rt::ASN1TDynOctStr& value)
{
    return OctStr(value.data, static_cast<OctStr::size_type>(value.numocts));
}

// The handle's record of the asymmetric store, or nothing when that store does not hold it.
std::optional<Cmh> asymmetricHandle(const StandardCmhManager& cmhs, std::uint32_t handle)
{
    try {
        return cmhs.cmhGet(handle);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Turns the manager's exception into an empty result, so that during the recipient search a handle
// without a symmetric entry counts as "no match" and does not abort the call.
std::optional<OctStr> symmetricHashedId8(const StandardCmhManager& cmhs, std::uint32_t handle)
{
    try {
        return cmhs.symmetricCmhHashedId8(handle);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Common form for the fields of the three encrypted-key alternatives, so that getSymmetricKey
// needs a single decryption call.
struct WrappedKey {
    EccCurvePoint v;
    OctStr c;
    OctStr t;
};

std::optional<WrappedKey> wrappedKeyOf(const v2xasn::ASN1T_EncryptedDataEncryptionKey& key, EccCurve curve)
{
    // Generic because each alternative has its own generated type with the same member names. A
    // null alternative gives an empty result, which getSymmetricKey reports as code 1.
    auto read = [curve](const auto* k) -> std::optional<WrappedKey> {
        if (k == nullptr)
            return std::nullopt;
        return WrappedKey{v2x_base::region_na::getEccCurvePoint(k->v, curve), octetsOf(k->c), octetsOf(k->t)};
    };
    switch (key.t) {
    case v2xasn::T_EncryptedDataEncryptionKey_eciesNistP256:
        return read(key.u.eciesNistP256);
    case v2xasn::T_EncryptedDataEncryptionKey_eciesBrainpoolP256r1:
        return read(key.u.eciesBrainpoolP256r1);
    case v2xasn::T_EncryptedDataEncryptionKey_ecencSm2256:
        return read(key.u.ecencSm2256);
    default:
        return std::nullopt;
    }
}

}  // namespace

// ---- choice tables -----------------------------------------------------------------------------

std::optional<SymmMode> getSymmMode(const v2xasn::ASN1T_SymmetricCiphertext& ciphertext)
{
    switch (ciphertext.t) {
    case v2xasn::T_SymmetricCiphertext_aes128ccm:
        return SymmMode::AES_128_CCM;
    case v2xasn::T_SymmetricCiphertext_sm4Ccm:
        return SymmMode::SM4_CCM;
    default:
        KOVRA_LOG_DEBUG("Invalid Input");
        return std::nullopt;
    }
}

std::optional<SymmKeyAlgorithmType> getSymmKeyAlgorithmType(SymmMode mode)
{
    switch (mode) {
    case SymmMode::AES_128_CCM:
        return SymmKeyAlgorithmType::aes128Ccm;
    case SymmMode::SM4_CCM:
        return SymmKeyAlgorithmType::sm4Ccm;
    default:
        KOVRA_LOG_DEBUG("Invalid Input");
        return std::nullopt;
    }
}

std::optional<EccCurve> getEccCurve(const v2xasn::ASN1T_EncryptedDataEncryptionKey& key)
{
    switch (key.t) {
    case v2xasn::T_EncryptedDataEncryptionKey_eciesNistP256:
        return EccCurve::NISTP256;
    case v2xasn::T_EncryptedDataEncryptionKey_eciesBrainpoolP256r1:
        return EccCurve::BRAINPOOLP256R1;
    case v2xasn::T_EncryptedDataEncryptionKey_ecencSm2256:
        return EccCurve::SM2;
    default:
        KOVRA_LOG_DEBUG("Invalid Input");
        return std::nullopt;
    }
}

std::optional<HashName> getHashName(EccCurve curve)
{
    switch (curve) {
    case EccCurve::NISTP256:
    case EccCurve::BRAINPOOLP256R1:
        return HashName::SHA256;
    case EccCurve::SM2:
        return HashName::SM3;
    default:
        KOVRA_LOG_DEBUG("Invalid Input");
        return std::nullopt;
    }
}

// Goes through the curve, so both SHA-256 curves share one rule: an eciesBrainpoolP256r1 key gives
// BRAINPOOLP256R1 and then SHA256, while ecencSm2256 gives SM2 and then SM3.
std::optional<HashName> getHashName(const v2xasn::ASN1T_EncryptedDataEncryptionKey& key)
{
    const auto curve = getEccCurve(key);
    return curve ? getHashName(*curve) : std::nullopt;
}

// Points into the decoded message and owns nothing, so the result is valid only as long as that
// message's memory. It can be null for a known choice too, when the decoded pointer is null, which
// is why callers test it as well as the mode.
const v2xasn::ASN1T_One28BitCcmCiphertext* getCcmCiphertext(const v2xasn::ASN1T_SymmetricCiphertext& ciphertext)
{
    switch (ciphertext.t) {
    case v2xasn::T_SymmetricCiphertext_aes128ccm:
        return ciphertext.u.aes128ccm;
    case v2xasn::T_SymmetricCiphertext_sm4Ccm:
        return ciphertext.u.sm4Ccm;
    default:
        KOVRA_LOG_DEBUG("Invalid Input");
        return nullptr;
    }
}

// Returns a code and the unwrapped data key; the key is empty unless the code is 0.
// decryptRecipient casts a nonzero code straight to ResultCode, so 1 and 4 must stay in step with
// that enumeration.
std::pair<std::uint32_t, OctStr> getSymmetricKey(const v2xasn::ASN1T_PKRecipientInfo& info, std::uint32_t keyId,
                                                 const OctStr& p1)
{
    const auto curve = getEccCurve(info.encKey);
    const auto hash = getHashName(info.encKey);
    if (!curve || !hash)
        return {1, {}};
    const bool sm2 = *curve == EccCurve::SM2;
    try {
        const auto wrapped = wrappedKeyOf(info.encKey, *curve);
        if (!wrapped)
            return {1, {}};
        // For SM2 the caller's p1 is ignored: the call passes 32 and an empty octet string where
        // the other curves pass 16 and p1.
        return {0, getCrypto()->eciesDecrypt(*hash, keyId, wrapped->v, wrapped->c, wrapped->t, sm2 ? 32 : 16,
                                             sm2 ? OctStr() : p1)};
    } catch (const std::exception& e) {
        KOVRA_LOG_DEBUG("The data encryption key does not decrypt: {}", e.what());
        return {4, {}};
    }
}

// ---- StandardDecrypter -------------------------------------------------------------------------

StandardDecrypter::StandardDecrypter(StationSecurityManagementEntity& ssme, StandardCmhManager& cmhManager)
    : m_ssme(ssme), m_cmhManager(cmhManager), m_codec(m_allocator, asn::Codec::OER)
{
}

// The returned Confirm holds the result code, the plaintext and a handle for the data key; the
// handle is 0 when no key was kept or on failure.
StandardDecrypter::Confirm StandardDecrypter::decryptEncryptedData(const OctStr& message, std::uint32_t cmh,
                                                                   const OctStr& signedDataHash, RecoveredKey recovered)
{
    // Held until return because m_message, m_allocator and m_codec are shared by all calls, and a
    // second decode would free the message this one is still reading.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (const RC rc = prepareDecrypted(message); rc != RC::SUCCESS)
        return {rc, {}, 0};
    KOVRA_LOG_DEBUG("Input data VaildCheck Success");
    const auto& recipients = m_message->content.u.encryptedData->recipients;
    for (OSUINT32 i = 0; i < recipients.n; ++i) {
        if (findRecipientInfo(recipients.elem[i], signedDataHash, cmh)) {
            KOVRA_LOG_DEBUG("Finded Correct RecipientInfo");
            // The first match decides the result. If its decryption fails, that failure is
            // returned and later entries are not tried.
            return decryptRecipient(recipients.elem[i], cmh, signedDataHash, recovered);
        }
    }
    return {RC::NO_DECRYPTION_KEY_AVAILABLE, {}, 0};
}

StandardDecrypter::Confirm::ResultCode StandardDecrypter::prepareDecrypted(const OctStr& message)
{
    // The pointer is cleared before the memory behind it is released, so a decode that fails below
    // leaves null and not a dangling pointer.
    m_message = nullptr;
    m_allocator.freeAll();
    try {
        m_message = &m_codec.decode<v2xasn::ASN1C_Ieee1609Dot2Data, v2xasn::ASN1T_Ieee1609Dot2Data>(message);
    } catch (const std::exception& e) {
        KOVRA_LOG_DEBUG("Encrypted data does not decode: {}", e.what());
        return RC::FAILURE;
    }
    if (m_message->content.t != v2xasn::T_Ieee1609Dot2Content_encryptedData ||
        m_message->content.u.encryptedData == nullptr)
        return RC::FAILURE;
    const auto& recipients = m_message->content.u.encryptedData->recipients;
    // The count is checked before any entry is looked at, which bounds the search and the hashing
    // done per entry. Exactly kMaxRecipients entries are still accepted.
    if (recipients.n > kMaxRecipients)
        return RC::UNSUPPORTED_CRITICAL_INFORMATION_FIELD;
    if (recipients.n == 0 || recipients.elem == nullptr)
        return RC::NO_DECRYPTION_KEY_AVAILABLE;
    return RC::SUCCESS;
}

// Tells whether the handle can open this entry. The kind of entry fixes which store is asked and
// which status the handle needs: a key with certificate for certRecipInfo, a bare key pair for
// signedDataRecipInfo and rekRecipInfo. A true result also guarantees that the entry's pointer is
// not null, which decryptRecipient relies on.
bool StandardDecrypter::findRecipientInfo(const v2xasn::ASN1T_RecipientInfo& info, const OctStr& signedDataHash,
                                          std::uint32_t cmh)
{
    switch (info.t) {
    case v2xasn::T_RecipientInfo_pskRecipInfo: {
        const auto id = symmetricHashedId8(m_cmhManager, cmh);
        return info.u.pskRecipInfo != nullptr && id && *id == octetsOf(*info.u.pskRecipInfo);
    }
    case v2xasn::T_RecipientInfo_symmRecipInfo: {
        const auto id = symmetricHashedId8(m_cmhManager, cmh);
        return info.u.symmRecipInfo != nullptr && id && *id == octetsOf(info.u.symmRecipInfo->recipientId);
    }
    case v2xasn::T_RecipientInfo_certRecipInfo: {
        const auto handle = asymmetricHandle(m_cmhManager, cmh);
        if (info.u.certRecipInfo == nullptr || !handle || handle->status != CmhStatus::KEY_AND_CERTIFICATE ||
            handle->certificate.empty())
            return false;
        return m_ssme.getCertificateId(CertIdType::HASHED_ID_8, handle->certificate) ==
               octetsOf(info.u.certRecipInfo->recipientId);
    }
    case v2xasn::T_RecipientInfo_signedDataRecipInfo: {
        const auto handle = asymmetricHandle(m_cmhManager, cmh);
        // The length test comes before hashedId8Of, so an empty or short signedDataHash is simply
        // no match.
        return info.u.signedDataRecipInfo != nullptr && handle && handle->status == CmhStatus::KEY_PAIR_ONLY &&
               signedDataHash.size() >= 8 &&
               hashedId8Of(signedDataHash) == octetsOf(info.u.signedDataRecipInfo->recipientId);
    }
    case v2xasn::T_RecipientInfo_rekRecipInfo:
        return info.u.rekRecipInfo != nullptr && checkRekConsistency(*info.u.rekRecipInfo, cmh);
    default:
        return false;
    }
}

// Recomputes the identifier from the handle's own public key and compares it with the one in the
// entry. The point form and hash the sender used are not known here, so up to four candidates are
// tried: two point forms times one or two hashes.
bool StandardDecrypter::checkRekConsistency(const v2xasn::ASN1T_PKRecipientInfo& info, std::uint32_t cmh)
{
    const auto curve = getEccCurve(info.encKey);
    const auto handle = asymmetricHandle(m_cmhManager, cmh);
    if (!curve || !handle || handle->status != CmhStatus::KEY_PAIR_ONLY ||
        algTypeToCFTypes(handle->algorithmType).first != *curve)
        return false;
    // The identifier hashes the key with the curve's hash; a sender may have used the hash of the
    // data algorithm instead (an SM2 key for an AES-128-CCM payload): both are accepted.
    std::vector<HashName> hashes{*getHashName(*curve)};
    // An unknown ciphertext choice only leaves out the second hash; decryptRecipient rejects such
    // a message later.
    if (const auto mode = getSymmMode(m_message->content.u.encryptedData->ciphertext)) {
        const HashName dataHash = getHashName(*getSymmKeyAlgorithmType(*mode));
        if (dataHash != hashes.front())
            hashes.push_back(dataHash);
    }
    const OctStr id = octetsOf(info.recipientId);
    for (const bool compressed : {false, true}) {
        const EccCurvePoint key = getCrypto()->exportPublicKey(handle->keyId, *curve, compressed);
        // Comes from the allocator that also holds m_message, so it must not be released here; the
        // next prepareDecrypted call frees both.
        auto& publicKey = m_allocator.allocate<v2xasn::ASN1T_PublicEncryptionKey>();
        v2x_base::region_na::setPublicEncryptionKey(m_allocator, publicKey, key);
        const OctStr oer = m_codec.encode<v2xasn::ASN1C_PublicEncryptionKey>(publicKey);
        for (const HashName hash : hashes)
            if (hashedId8Of(getCrypto()->hash(hash, oer)) == id)
                return true;
    }
    return false;
}

// Expects an entry that findRecipientInfo has accepted for the same cmh, since entry pointers are
// used here without a null check. The first switch deals with symmetric entries and returns; the
// others fall through to the public-key path.
StandardDecrypter::Confirm StandardDecrypter::decryptRecipient(const v2xasn::ASN1T_RecipientInfo& info,
                                                               std::uint32_t cmh, const OctStr& signedDataHash,
                                                               RecoveredKey recovered)
{
    const auto& ciphertext = m_message->content.u.encryptedData->ciphertext;
    const auto* body = getCcmCiphertext(ciphertext);
    const auto mode = getSymmMode(ciphertext);
    if (body == nullptr || !mode)
        return {RC::FAILURE, {}, 0};

    switch (info.t) {
    case v2xasn::T_RecipientInfo_pskRecipInfo:
        // The handle's key is itself the data key here, so cmh is passed on as the existing handle
        // and comes back in the Confirm whatever the value of recovered.
        return decryptData(m_cmhManager.symmetricCmhKey(cmh).key, *mode, *body, cmh, recovered);
    case v2xasn::T_RecipientInfo_symmRecipInfo: {
        const auto& encKey = info.u.symmRecipInfo->encKey;
        const auto* wrapped = getCcmCiphertext(encKey);
        // The wrapped key has its own cipher choice, read separately from the payload's, so the
        // two modes may differ.
        const auto wrapMode = getSymmMode(encKey);
        if (wrapped == nullptr || !wrapMode)
            return {RC::FAILURE, {}, 0};
        OctStr dataKey;
        try {
            dataKey = getCrypto()->symmDecryptRawKey(*wrapMode, dynOctetsOf(wrapped->ccmCiphertext),
                                                     m_cmhManager.symmetricCmhKey(cmh).key, octetsOf(wrapped->nonce),
                                                     OctStr());
        } catch (const std::exception& e) {
            KOVRA_LOG_DEBUG("The wrapped data encryption key does not decrypt: {}", e.what());
            return {RC::COULD_NOT_DECRYPT_KEY, {}, 0};
        }
        return decryptData(dataKey, *mode, *body, std::nullopt, recovered);
    }
    default:
        break;
    }

    // Not guarded by a try block, because findRecipientInfo has already obtained this handle from
    // the same store.
    const Cmh handle = m_cmhManager.cmhGet(cmh);
    // The three kinds share one structure and differ in p1, which goes into the key decryption:
    // the hash of the handle's certificate, the caller's signedDataHash, or a hash of empty input
    // made with the curve's hash function.
    const v2xasn::ASN1T_PKRecipientInfo* pk = nullptr;
    OctStr p1;
    switch (info.t) {
    case v2xasn::T_RecipientInfo_certRecipInfo:
        pk = info.u.certRecipInfo;
        p1 = m_ssme.hashCertificate(handle.certificate);
        break;
    case v2xasn::T_RecipientInfo_signedDataRecipInfo:
        pk = info.u.signedDataRecipInfo;
        p1 = signedDataHash;
        break;
    case v2xasn::T_RecipientInfo_rekRecipInfo: {
        pk = info.u.rekRecipInfo;
        const auto hash = getHashName(pk->encKey);
        if (!hash)
            return {RC::FAILURE, {}, 0};
        p1 = getCrypto()->hash(*hash, OctStr());
        break;
    }
    default:
        return {RC::FAILURE, {}, 0};
    }
    auto [code, dataKey] = getSymmetricKey(*pk, handle.keyId, p1);
    if (code != 0)
        return {static_cast<RC>(code), {}, 0};
    return decryptData(dataKey, *mode, *body, std::nullopt, recovered);
}

// Last step of every path. existingHandle is set only when the data key already belongs to a
// stored handle.
StandardDecrypter::Confirm StandardDecrypter::decryptData(const OctStr& dataKey, SymmMode mode,
                                                          const v2xasn::ASN1T_One28BitCcmCiphertext& ciphertext,
                                                          std::optional<std::uint32_t> existingHandle,
                                                          RecoveredKey recovered)
{
    OctStr plaintext;
    try {
        plaintext = getCrypto()->symmDecryptRawKey(mode, dynOctetsOf(ciphertext.ccmCiphertext), dataKey,
                                                   octetsOf(ciphertext.nonce), OctStr());
    } catch (const std::exception& e) {
        KOVRA_LOG_DEBUG("The ciphertext does not decrypt: {}", e.what());
        return {RC::COULD_NOT_DECRYPT_DATA, {}, 0};
    }
    if (!isIeee1609Dot2Data(plaintext))
        return {RC::INVALID_FORM_FOR_PLAINTEXT, {}, 0};
    // The key is stored only after decryption and the format check have succeeded, so a failed
    // message leaves no new entry in the manager. An existing handle takes priority over KEEP,
    // which avoids storing the same key twice.
    std::uint32_t handle = 0;
    if (existingHandle)
        handle = *existingHandle;
    else if (recovered == RecoveredKey::KEEP)
        handle = m_cmhManager.symmetricCmhKeepInMemory(*getSymmKeyAlgorithmType(mode), dataKey);
    return {RC::SUCCESS, std::move(plaintext), handle};
}

// Only whether the decode succeeds matters; the decoded structure is dropped.
bool StandardDecrypter::isIeee1609Dot2Data(const OctStr& plaintext)
{
    try {
        // A local allocator keeps this trial decode away from m_allocator, whose memory still
        // holds the ciphertext message, and frees the result on return.
        asn::AsnAllocator allocator;
        asn::decodeOer<v2xasn::ASN1C_Ieee1609Dot2Data, v2xasn::ASN1T_Ieee1609Dot2Data>(allocator, plaintext);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace kovra
