/*
 * Builds encrypted IEEE 1609.2 messages: one symmetric data key encrypts the payload, and that key
 * is either wrapped for the recipients or, when pre-shared, only named by an identifier.
 * encryptData checks the request, settles which key handle applies and calls encrypt, which
 * collects recipient entries in a list, copies them into the message and then encrypts and
 * encodes. Mapping functions pick the wrap generator by curve or algorithm. The message tree lives
 * in m_allocator and is dropped by newMessage at the start of a request, so a mutex keeps requests
 * apart. Certificate recipients may fail one by one, whereas a failure of another recipient kind
 * ends the request.
 */
#include "sds/standard_encrypter.h"

#include <stdexcept>

#include "cryptofunction/crypto_function.h"
#include "quern/logger.h"
#include "quern/time_util.h"
#include "v2xbase/asn/asn_util.h"
#include "v2xbase/region_na/asn_convert_na.h"
#include "v2xbase/v2xbase_validity.h"

namespace kovra {

namespace {

using RC = sec_params::EncryptedData::Confirm::ResultCode;

// A message has a single nonce: its payload and its symmetric key wraps share these 12 random
// bytes, which is why their keys must differ.
constexpr std::uint32_t kNonceSize = 12;
// Sizes only the random message key that encrypt draws itself; a key behind a cmh handle comes
// from the manager as it is.
constexpr std::uint32_t kDataKeySize = 16;  // AES-128 and SM4

// SM4-CCM for an SM2 profile, AES-128-CCM otherwise.
SymmKeyAlgorithmType dataKeyAlgorithm(const Profile& profile)
{
    return profile.securityManagement.encryptionAlgorithm == PubkeyAlgorithmType::ecencSm2256
               ? SymmKeyAlgorithmType::sm4Ccm
               : SymmKeyAlgorithmType::aes128Ccm;
}

// The body belongs to the allocator, so the returned reference is good only until newMessage frees
// the tree.
v2xasn::ASN1T_One28BitCcmCiphertext& newCcmCiphertext(asn::AsnAllocator& allocator, const OctStr& nonce,
                                                      const OctStr& ciphertext)
{
    auto& body = allocator.allocate<v2xasn::ASN1T_One28BitCcmCiphertext>();
    body.nonce = asn::convertOctStrToOsOctet<v2xasn::ASN1T_One28BitCcmCiphertext_nonce>(nonce);
    body.ccmCiphertext = asn::convertOctStrToDynOctStr(allocator, ciphertext);
    return body;
}

// The tag t and the union pointer in u must be set as a pair, because the encoder picks the union
// member by the tag. Both the payload and the wrapped keys go through here. Any algorithm other
// than sm4Ccm is labelled AES-128-CCM, the same split as in getSymmMode, so the label agrees with
// the cipher that was used.
void setSymmetricCiphertext(v2xasn::ASN1T_SymmetricCiphertext& target, SymmKeyAlgorithmType algorithm,
                            const OctStr& ciphertext, const OctStr& nonce, asn::AsnAllocator& allocator)
{
    auto& body = newCcmCiphertext(allocator, nonce, ciphertext);
    if (algorithm == SymmKeyAlgorithmType::sm4Ccm) {
        target.t = v2xasn::T_SymmetricCiphertext_sm4Ccm;
        target.u.sm4Ccm = &body;
    } else {
        target.t = v2xasn::T_SymmetricCiphertext_aes128ccm;
        target.u.aes128ccm = &body;
    }
}

// One generator per key-wrap table row: hash, tag length, whether P1 is used and the choice.
template <class Key>
bool wrapToPublicKey(v2xasn::ASN1T_PKRecipientInfo& info, const PublicKeyRecipientInfoParam& param,
                     asn::AsnAllocator& allocator, HashName hash, std::uint32_t tagLength, bool useP1,
                     std::uint32_t choice, Key*& slot)
{
    EciesRtn wrapped;
    try {
        // With useP1 false an empty P1 goes in even if the caller filled param.p1, so callers can
        // set it for any curve and leave the choice to the table row.
        wrapped = getCrypto()->eciesEncrypt(hash, param.publicKey, param.dataKey, param.compress, tagLength,
                                            useP1 ? param.p1 : OctStr(), param.ephemeralKey);
    } catch (const std::exception& e) {
        // A failed wrap becomes a false return before info has been touched. This lets the
        // certificate loop count one bad recipient as failed and go on with the next.
        KOVRA_LOG_WARN("Fail | key wrap to the recipient's public key: {}", e.what());
        return false;
    }
    info.recipientId = asn::convertOctStrToOsOctet<v2xasn::ASN1T_HashedId8>(param.recipientId);
    auto& key = allocator.allocate<Key>();
    v2x_base::region_na::setEccCurvePoint(allocator, key.v, wrapped.V);
    key.c = asn::convertOctStrToOsOctet<decltype(key.c)>(wrapped.C);
    key.t = asn::convertOctStrToOsOctet<decltype(key.t)>(wrapped.T);
    // The choice tag and slot must name the same alternative. Slot is a reference to a union
    // pointer inside this same info, and Key is deduced from it, so a new table row has to pass a
    // matching pair.
    info.encKey.t = choice;
    slot = &key;
    return true;
}

// Stands in for a missing generator. The mapping functions return it instead of a null pointer, so
// their callers can invoke the result unchecked and see an ordinary failure.
bool unsupportedCurveGenerator(v2xasn::ASN1T_PKRecipientInfo&, const PublicKeyRecipientInfoParam&,
                               asn::AsnAllocator&)
{
    KOVRA_LOG_WARN("Fail | Unsupported Curve Type");
    return false;
}

// Same role as unsupportedCurveGenerator, for the symmetric key wraps.
bool unsupportedAlgorithmGenerator(v2xasn::ASN1T_SymmRecipientInfo&, const OctStr&, const OctStr&, const OctStr&,
                                   asn::AsnAllocator&)
{
    KOVRA_LOG_WARN("Fail | Unsupported Algorithm Type");
    return false;
}

// Encrypts the data key under the recipient's key-encryption key. The recipient id is derived from
// the key-encryption key, not from the data key, so that the holder can tell which of its keys
// opens the entry. Both calls sit in one try block, and info is written only after both have
// succeeded.
bool wrapToSymmetricKey(v2xasn::ASN1T_SymmRecipientInfo& info, const OctStr& dataKey,
                        const OctStr& keyEncryptionKey, const OctStr& nonce, asn::AsnAllocator& allocator,
                        SymmKeyAlgorithmType algorithm)
{
    OctStr wrapped;
    OctStr recipientId;
    try {
        wrapped = getCrypto()->symmEncryptRawKey(getSymmMode(algorithm), dataKey, keyEncryptionKey, nonce, OctStr());
        recipientId = symmetricKeyHashedId8(algorithm, keyEncryptionKey);
    } catch (const std::exception& e) {
        KOVRA_LOG_WARN("Fail | key wrap to the recipient's symmetric key: {}", e.what());
        return false;
    }
    info.recipientId = asn::convertOctStrToOsOctet<v2xasn::ASN1T_HashedId8>(recipientId);
    setSymmetricCiphertext(info.encKey, algorithm, wrapped, nonce, allocator);
    return true;
}

// An empty point is how a caller says that it has no such recipient.
bool emptyPoint(const EccCurvePoint& point)
{
    return point.point.empty();
}

}  // namespace

// ---- generators and mappings -------------------------------------------------------------------

bool nistP256_publickey_recipientInfo_generator(v2xasn::ASN1T_PKRecipientInfo& info,
                                                const PublicKeyRecipientInfoParam& param,
                                                asn::AsnAllocator& allocator)
{
    // P-256 row: SHA-256, tag length 16, and P1 bound into the wrap. Passing the union member
    // itself both fixes the Key type and tells wrapToPublicKey where to store the result.
    return wrapToPublicKey(info, param, allocator, HashName::SHA256, 16, true,
                           v2xasn::T_EncryptedDataEncryptionKey_eciesNistP256, info.encKey.u.eciesNistP256);
}

bool brainpool256_publickey_recipientInfo_generator(v2xasn::ASN1T_PKRecipientInfo& info,
                                                    const PublicKeyRecipientInfoParam& param,
                                                    asn::AsnAllocator& allocator)
{
    // Same parameters as the P-256 row; only the tag and the union member differ.
    return wrapToPublicKey(info, param, allocator, HashName::SHA256, 16, true,
                           v2xasn::T_EncryptedDataEncryptionKey_eciesBrainpoolP256r1,
                           info.encKey.u.eciesBrainpoolP256r1);
}

bool sm2_publickey_recipientInfo_generator(v2xasn::ASN1T_PKRecipientInfo& info,
                                           const PublicKeyRecipientInfoParam& param, asn::AsnAllocator& allocator)
{
    // SM2 row: SM3 with tag length 32, the size of a full SM3 digest, and no P1, so whatever
    // param.p1 holds has no effect on this wrap.
    return wrapToPublicKey(info, param, allocator, HashName::SM3, 32, false,
                           v2xasn::T_EncryptedDataEncryptionKey_ecencSm2256, info.encKey.u.ecencSm2256);
}

bool aes128Ccm_symmkey_recipientInfo_generator(v2xasn::ASN1T_SymmRecipientInfo& info, const OctStr& dataKey,
                                               const OctStr& keyEncryptionKey, const OctStr& nonce,
                                               asn::AsnAllocator& allocator)
{
    return wrapToSymmetricKey(info, dataKey, keyEncryptionKey, nonce, allocator, SymmKeyAlgorithmType::aes128Ccm);
}

bool sm4Ccm_symmkey_recipientInfo_generator(v2xasn::ASN1T_SymmRecipientInfo& info, const OctStr& dataKey,
                                            const OctStr& keyEncryptionKey, const OctStr& nonce,
                                            asn::AsnAllocator& allocator)
{
    return wrapToSymmetricKey(info, dataKey, keyEncryptionKey, nonce, allocator, SymmKeyAlgorithmType::sm4Ccm);
}

PublicKeyRecipientInfoGenerator getPublicKeyRecipientInfoGenerator(EccCurve curve)
{
    KOVRA_LOG_ENTRY();
    switch (curve) {
    case EccCurve::NISTP256:
        return nistP256_publickey_recipientInfo_generator;
    case EccCurve::BRAINPOOLP256R1:
        return brainpool256_publickey_recipientInfo_generator;
    case EccCurve::SM2:
        return sm2_publickey_recipientInfo_generator;
    default:
        // The returned pointer is never null; an unlisted curve fails when the generator is
        // called, not here.
        return unsupportedCurveGenerator;
    }
}

// Same table keyed by algorithm instead of curve. The two overloads must stay in step when a curve
// is added.
PublicKeyRecipientInfoGenerator getPublicKeyRecipientInfoGenerator(PubkeyAlgorithmType algorithm)
{
    KOVRA_LOG_ENTRY();
    switch (algorithm) {
    case PubkeyAlgorithmType::eciesNistP256:
        return nistP256_publickey_recipientInfo_generator;
    case PubkeyAlgorithmType::eciesBrainpoolP256r1:
        return brainpool256_publickey_recipientInfo_generator;
    case PubkeyAlgorithmType::ecencSm2256:
        return sm2_publickey_recipientInfo_generator;
    default:
        return unsupportedCurveGenerator;
    }
}

// Unlike getSymmMode, which treats any value but sm4Ccm as AES, this switch refuses unlisted
// algorithms, so a key-encryption key of an unknown kind is never used for a wrap.
SymmKeyRecipientInfoGenerator getSymmKeyRecipientInfoGenerator(SymmKeyAlgorithmType algorithm)
{
    switch (algorithm) {
    case SymmKeyAlgorithmType::aes128Ccm:
        return aes128Ccm_symmkey_recipientInfo_generator;
    case SymmKeyAlgorithmType::sm4Ccm:
        return sm4Ccm_symmkey_recipientInfo_generator;
    default:
        return unsupportedAlgorithmGenerator;
    }
}

EccCurve getEccCurveFromPubkeyAlgorithm(PubkeyAlgorithmType algorithm)
{
    KOVRA_LOG_ENTRY();
    switch (algorithm) {
    case PubkeyAlgorithmType::eciesBrainpoolP256r1:
        return EccCurve::BRAINPOOLP256R1;
    case PubkeyAlgorithmType::ecencSm2256:
        return EccCurve::SM2;
    default:
        // There is no error value here: an unlisted algorithm is taken as NIST P-256.
        // generateSignedDataRecipientInfo then refuses a key on any other curve.
        return EccCurve::NISTP256;
    }
}

SymmMode getSymmMode(SymmKeyAlgorithmType algorithm)
{
    KOVRA_LOG_ENTRY();
    // Everything that is not sm4Ccm maps to AES-128-CCM, in line with the labels that
    // setSymmetricCiphertext writes.
    return algorithm == SymmKeyAlgorithmType::sm4Ccm ? SymmMode::SM4_CCM : SymmMode::AES_128_CCM;
}

HashName getHashName(SymmKeyAlgorithmType algorithm)
{
    KOVRA_LOG_ENTRY();
    // Pairs SM3 with SM4 and SHA-256 with AES. encrypt uses this to derive the response key's
    // identifier with the hash that belongs to the data key's cipher.
    return algorithm == SymmKeyAlgorithmType::sm4Ccm ? HashName::SM3 : HashName::SHA256;
}

// Decides whether a looked-up certificate may receive the data key. The tests are ordered so that
// each read is covered by an earlier one: an entry exists, it is decoded, its status and time are
// good, and only then is the optional encryption key read. A true result also lets
// generateCertificateRecipientInfo use back() and decodedCertificate without testing them again.
bool checkValidationCert(const GetCertificateInfo::Confirm& confirm)
{
    if (confirm.resultCode == GetCertificateInfo::ResultCode::CertificateNotFound || confirm.certificateInfos.empty()) {
        KOVRA_LOG_WARN("Fail | This Ceritificate is not in SSME.");
        return false;
    }
    const auto& info = confirm.certificateInfos.back();
    // An entry without a decoded certificate breaks the store's own rule, so it is thrown rather
    // than returned as false. The exception passes through the certificate loop and ends the whole
    // request instead of marking one certificate as failed.
    if (!info.decodedCertificate)
        throw std::logic_error("Holding data is null!");
    // Only a certificate whose chain the store verified, and that no CRL revoked since, is trusted
    // with the data key.
    if (info.status != GetCertificateInfo::ResultCode::Verified) {
        KOVRA_LOG_WARN("Fail | This Ceritificate is not verified (status {}).", static_cast<int>(info.status));
        return false;
    }
    const auto& tbs = info.decodedCertificate->toBeSigned;
    // One clock reading serves both ends of the validity period, so the two tests cannot disagree
    // about the time.
    const unsigned long long now = getTime64();
    if (!v2x_base::checkStartTime(now, tbs.validityPeriod) || !v2x_base::checkEndTime(now, tbs.validityPeriod)) {
        KOVRA_LOG_WARN("Fail | This Ceritificate is not valid at the current time.");
        return false;
    }
    // The encryption key is an optional field; without its presence bit the reads below would look
    // at a value that was never set.
    if (!tbs.m.encryptionKeyPresent) {
        KOVRA_LOG_WARN("Fail | This Ceritificate does not have encryption key.");
        return false;
    }
    const auto choice = tbs.encryptionKey.publicKey.t;
    if (choice != v2xasn::T_BasePublicEncryptionKey_eciesNistP256 &&
        choice != v2xasn::T_BasePublicEncryptionKey_eciesBrainpoolP256r1 &&
        choice != v2xasn::T_BasePublicEncryptionKey_ecencSm2) {
        KOVRA_LOG_WARN("Fail | The public key algorithm of encryption key is not a known value.");
        return false;
    }
    // Values 0 and 1 pass; 2 and above are refused.
    if (tbs.encryptionKey.supportedSymmAlg > 1) {
        KOVRA_LOG_WARN("Fail | The symmetric key algorithm of encryption key is not supported.");
        return false;
    }
    return true;
}

// ---- StandardEncrypter -------------------------------------------------------------------------

StandardEncrypter::StandardEncrypter(StationSecurityManagementEntity& ssme, StandardCmhManager& cmhManager)
    : m_cmhManager(cmhManager), m_ssme(ssme), m_codec(m_allocator, asn::Codec::OER)
{
    // Gives m_message a root node from the start, since startEncryptedData writes through it
    // without a null test.
    newMessage();
}

void StandardEncrypter::newMessage()
{
    // The pointer is cleared before the memory goes. If the allocation below throws, m_message
    // stays null and encryptedData() reports it instead of following a dangling pointer.
    m_message = nullptr;
    m_allocator.freeAll();
    m_message = &m_allocator.allocate<v2xasn::ASN1T_Ieee1609Dot2Data>();
}

// Needs the root node from newMessage. It attaches a fresh, empty encrypted body, so recipients
// and ciphertext must be written after this call, not before.
void StandardEncrypter::startEncryptedData()
{
    m_message->protocolVersion = 3;
    m_message->content.t = v2xasn::T_Ieee1609Dot2Content_encryptedData;
    m_message->content.u.encryptedData = &m_allocator.allocate<v2xasn::ASN1T_EncryptedData>();
}

// Guarded access to the body for the steps that fill it. The test looks at the pointers only, not
// at the content tag, so it relies on startEncryptedData having set the two together.
v2xasn::ASN1T_EncryptedData& StandardEncrypter::encryptedData()
{
    if (m_message == nullptr || m_message->content.u.encryptedData == nullptr)
        throw std::runtime_error("Illegal access to use data via reference. This instance was released already.");
    return *m_message->content.u.encryptedData;
}

StandardEncrypter::Confirm StandardEncrypter::encryptData(
    const OctStr& payload, DataType dataType, DataEncryptionKeyType keyType, std::uint32_t symmetricCmh,
    bool usePreSharedKey, const std::vector<std::uint32_t>& symmetricKeyRecipients,
    const std::vector<OctStr>& recipientCertificates, const std::pair<EccCurvePoint, OctStr>& signedDataRecipient,
    const EccCurvePoint& responseEncryptionKey, EcPointFormatType ecPointFormat, const Profile& profile)
{
    KOVRA_LOG_ENTRY();
    // Held until the request ends, because m_message and m_allocator are shared by every call on
    // this instance.
    std::lock_guard<std::mutex> lock(m_mutex);
    newMessage();
    // A message key is nobody's pre-shared key.
    const bool messageKey = keyType == DataEncryptionKeyType::MESSAGE_KEY;
    // Zero means no handle. A caller passing handle 5 with MESSAGE_KEY and no recipients would
    // otherwise get past the check below; with the handle cleared, the request is refused.
    if (messageKey)
        symmetricCmh = 0;
    // Both halves of the pair are needed. A key without a hash, or a hash without a key, counts as
    // no recipient, and generateSignedDataRecipientInfo skips it by the same rule.
    const bool noSignedDataRecipient = emptyPoint(signedDataRecipient.first) || signedDataRecipient.second.empty();
    // Refused when nobody could open the message, or when a one-off message key is to be used as a
    // pre-shared one. This comes before symmetricCmhNew, so a refusal has no handle to clean up.
    if ((symmetricCmh == 0 && recipientCertificates.empty() && symmetricKeyRecipients.empty() &&
         noSignedDataRecipient && emptyPoint(responseEncryptionKey)) ||
        (messageKey && usePreSharedKey)) {
        Confirm refused;
        refused.resultCode = RC::INCORRECT_INPUTS;
        return refused;
    }
    const bool newKey = keyType == DataEncryptionKeyType::NEW_SYMMETRIC_CMH;
    // The new handle replaces the one the caller passed and is what the Confirm reports on
    // success.
    if (newKey)
        symmetricCmh = m_cmhManager.symmetricCmhNew(dataKeyAlgorithm(profile), true, OctStr());
    // A request that does not end in a message leaves no new handle.
    struct Undo {
        // Scope guard for the new handle. It is declared after the lock and so destroyed before
        // it, which means the delete still runs under the mutex. It also covers exceptions thrown
        // out of encrypt.
        StandardCmhManager& cmhs;
        std::uint32_t handle;
        // Starts as newKey, so a handle that the caller already owned is never deleted here.
        bool armed;
        ~Undo()
        {
            if (!armed)
                return;
            // The destructor may run while another exception is unwinding, and an exception
            // leaving it would end the process, so a failed delete is only logged.
            try {
                cmhs.symmetricCmhDelete(handle);
            } catch (const std::exception& e) {
                KOVRA_LOG_WARN("Failed to delete the new symmetric cmh {}: {}", handle, e.what());
            }
        }
    } undo{m_cmhManager, symmetricCmh, newKey};
    Confirm result = encrypt(payload, dataType, messageKey, symmetricCmh, usePreSharedKey, symmetricKeyRecipients,
                             recipientCertificates, signedDataRecipient, responseEncryptionKey,
                             ecPointFormat == EcPointFormatType::compressed, profile);
    // These two codes are the outcomes that carry an encoded message, so the caller gets to keep
    // the handle. With any other code the guard deletes it on return.
    if (result.resultCode == RC::SUCCESS || result.resultCode == RC::FAIL_ON_SOME_CERTIFICATES)
        undo.armed = false;
    return result;
}

StandardEncrypter::Confirm StandardEncrypter::encrypt(
    const OctStr& payload, DataType dataType, bool messageKey, std::uint32_t symmetricCmh, bool usePreSharedKey,
    const std::vector<std::uint32_t>& symmetricKeyRecipients, const std::vector<OctStr>& recipientCertificates,
    const std::pair<EccCurvePoint, OctStr>& signedDataRecipient, const EccCurvePoint& responseEncryptionKey,
    bool compress, const Profile& profile)
{
    // Nothing below assigns SUCCESS: it rests on the initial resultCode of Confirm, which stays
    // unless a step overwrites it.
    Confirm result;
    startEncryptedData();

    const OctStr nonce = getCrypto()->random(kNonceSize);
    // With a handle, key and algorithm both come from the manager and the profile has no say: an
    // SM2 profile used with an AES handle yields an AES-128-CCM payload. Only a message key takes
    // its algorithm from the profile.
    const StandardCmhManager::SymmetricKey dataKey =
        messageKey ? StandardCmhManager::SymmetricKey{dataKeyAlgorithm(profile), getCrypto()->random(kDataKeySize)}
                   : m_cmhManager.symmetricCmhKey(symmetricCmh);
    RecipientList recipients;
    // Common exit for a failed recipient step. It overwrites an earlier FAIL_ON_SOME_CERTIFICATES
    // with INCORRECT_INPUTS, but failedCertificates stays filled in the returned result.
    auto fail = [&](const char* message) {
        KOVRA_LOG_WARN("{}", message);
        applyRecipients(recipients);
        result.resultCode = RC::INCORRECT_INPUTS;
        return result;
    };

    // A pre-shared key message has a single entry naming the data key. The certificate, symmetric,
    // signed data and response key arguments are not read on this path.
    if (usePreSharedKey) {
        if (!generatePreSharedKeyRecipientInfo(dataKey.key, dataKey.algorithm, recipients))
            return fail("Fail | generatePreSharedKeyRecipientInfo");
    } else {
        result.failedCertificates =
            generateCertificateRecipientInfo(dataKey.key, recipientCertificates, compress, recipients);
        // The first test matters when no certificates were given: 0 failures equal 0 certificates,
        // which would otherwise count as a total failure. With 2 certificates, 2 failures end the
        // request even if other recipients were named, while 1 failure only sets
        // FAIL_ON_SOME_CERTIFICATES and goes on.
        if (!result.failedCertificates.empty() && result.failedCertificates.size() == recipientCertificates.size()) {
            KOVRA_LOG_WARN("Fail on all certificates");
            applyRecipients(recipients);
            result.resultCode = RC::FAIL_ON_ALL_CERTIFICATES;
            return result;
        }
        if (!result.failedCertificates.empty()) {
            KOVRA_LOG_WARN("Fail on some certificate");
            result.resultCode = RC::FAIL_ON_SOME_CERTIFICATES;
        }
        if (!generateSymmetricKeyRecipientInfo(dataKey.key, symmetricKeyRecipients, nonce, recipients))
            return fail("Fail | generateSymmetricKeyRecipientInfo");
        if (!generateSignedDataRecipientInfo(dataKey.key, signedDataRecipient, compress, recipients,
                                             profile.securityManagement.encryptionAlgorithm))
            return fail("Fail | generateSignedDataRecipientInfo");
        if (!generateResponseEncryptionKeyRecipientInfo(responseEncryptionKey, dataKey.key, compress, recipients,
                                                        getHashName(dataKey.algorithm)))
            return fail("Fail | generateResponseEncryptionKeyRecipientInfo");
    }

    // Must come before generateEncryptedData, which encodes the whole message; entries still
    // waiting in the list would be missing from the output.
    applyRecipients(recipients);
    result.encryptedData = generateEncryptedData(dataKey.algorithm, dataType, dataKey.key, nonce, payload);
    // Empty output is the failure signal of generateEncryptedData. It replaces a partial-failure
    // code too, so the new handle, if there is one, gets deleted.
    if (result.encryptedData.empty()) {
        result.resultCode = RC::INCORRECT_INPUTS;
        return result;
    }
    // Set only on the way to a finished message; for a message key the value is 0.
    result.symmetricCmh = symmetricCmh;
    return result;
}

// Turns the list of pointers into the contiguous array that the ASN.1 sequence needs. The copies
// are shallow: their inner pointers still lead to nodes in m_allocator, which live as long as the
// array does. An empty list gives n = 0 with a null elem.
void StandardEncrypter::applyRecipients(const RecipientList& recipients)
{
    auto& sequence = encryptedData().recipients;
    sequence.n = static_cast<OSUINT32>(recipients.size());
    sequence.elem = nullptr;
    if (recipients.empty())
        return;
    auto* elements = static_cast<v2xasn::ASN1T_RecipientInfo*>(
        m_allocator.allocateBytes(static_cast<std::uint32_t>(sizeof(v2xasn::ASN1T_RecipientInfo) * recipients.size())));
    for (std::size_t i = 0; i < recipients.size(); ++i)
        elements[i] = *recipients[i];
    sequence.elem = elements;
}

OctStr StandardEncrypter::generateEncryptedData(SymmKeyAlgorithmType algorithm, DataType dataType,
                                                const OctStr& dataKey, const OctStr& nonce, const OctStr& payload)
{
    KOVRA_LOG_ENTRY();
    // Creates the body if the message has none yet, so that there is a place for the ciphertext.
    if (m_message->content.u.encryptedData == nullptr)
        startEncryptedData();
    OctStr plaintext = payload;
    // Raw bytes are first wrapped as unsecuredData in an inner Ieee1609Dot2Data, so the decrypted
    // result is itself a complete message. For any other data type the payload is encrypted
    // unchanged and must already be in the encoded form the receiver expects.
    if (dataType == DataType::RAW_DATA) {
        try {
            auto& inner = m_allocator.allocate<v2xasn::ASN1T_Ieee1609Dot2Data>();
            inner.protocolVersion = 3;
            inner.content.t = v2xasn::T_Ieee1609Dot2Content_unsecuredData;
            auto& octets = m_allocator.allocate<v2xasn::ASN1T_Opaque>();
            octets = asn::convertOctStrToDynOctStr(m_allocator, payload);
            inner.content.u.unsecuredData = &octets;
            plaintext = m_codec.encodeGrowing<v2xasn::ASN1C_Ieee1609Dot2Data>(inner);
        } catch (const std::exception&) {
            KOVRA_LOG_WARN("to_be_encrypted_data encoding Fail");
            return {};
        }
    }
    OctStr ciphertext;
    try {
        // The nonce used here is also stored next to the ciphertext below; the receiver needs the
        // same value to decrypt.
        ciphertext = getCrypto()->symmEncryptRawKey(getSymmMode(algorithm), plaintext, dataKey, nonce, OctStr());
    } catch (const std::exception&) {
        return {};
    }
    setSymmetricCiphertext(encryptedData().ciphertext, algorithm, ciphertext, nonce, m_allocator);
    return m_codec.encodeGrowing<v2xasn::ASN1C_Ieee1609Dot2Data>(*m_message);
}

bool StandardEncrypter::generatePreSharedKeyRecipientInfo(const OctStr& dataKey, SymmKeyAlgorithmType algorithm,
                                                          RecipientList& recipients)
{
    KOVRA_LOG_ENTRY();
    OctStr id;
    try {
        // Here the data key itself is what the recipient holds, so the identifier is derived from
        // it and no wrapped key goes into the message.
        id = symmetricKeyHashedId8(algorithm, dataKey);
    } catch (const std::exception& e) {
        KOVRA_LOG_WARN("Fail | pre-shared key identifier: {}", e.what());
        return false;
    }
    auto& info = m_allocator.allocate<v2xasn::ASN1T_RecipientInfo>();
    auto& psk = m_allocator.allocate<v2xasn::ASN1T_PreSharedKeyRecipientInfo>();
    psk = asn::convertOctStrToOsOctet<v2xasn::ASN1T_PreSharedKeyRecipientInfo>(id);
    info.t = v2xasn::T_RecipientInfo_pskRecipInfo;
    info.u.pskRecipInfo = &psk;
    recipients.push_back(&info);
    return true;
}

bool StandardEncrypter::generateSymmetricKeyRecipientInfo(const OctStr& dataKey,
                                                          const std::vector<std::uint32_t>& handles,
                                                          const OctStr& nonce, RecipientList& recipients)
{
    KOVRA_LOG_ENTRY();
    // Recipients are all or nothing here: the first handle that fails ends the request, unlike the
    // certificate loop, which carries on.
    for (std::uint32_t handle : handles) {
        const StandardCmhManager::SymmetricKey kek = m_cmhManager.symmetricCmhKey(handle);
        // The key wraps use the payload's nonce: a key-encryption key equal to the data key would
        // encrypt two messages under one key and nonce.
        if (kek.key == dataKey) {
            KOVRA_LOG_WARN("Fail | the key-encryption key of symmetric cmh {} is the data key", handle);
            return false;
        }
        auto& info = m_allocator.allocate<v2xasn::ASN1T_RecipientInfo>();
        auto& symm = m_allocator.allocate<v2xasn::ASN1T_SymmRecipientInfo>();
        info.t = v2xasn::T_RecipientInfo_symmRecipInfo;
        info.u.symmRecipInfo = &symm;
        if (!getSymmKeyRecipientInfoGenerator(kek.algorithm)(symm, dataKey, kek.key, nonce, m_allocator))
            return false;
        // The entry joins the list only after its wrap has succeeded. A node left over from a
        // failed wrap stays unused in the allocator until newMessage.
        recipients.push_back(&info);
    }
    return true;
}

// Returns the certificates that got no entry, exactly as they were passed in. A certificate listed
// twice is handled twice and, if bad, reported twice, which keeps the size comparison in encrypt
// correct.
std::vector<OctStr> StandardEncrypter::generateCertificateRecipientInfo(const OctStr& dataKey,
                                                                        const std::vector<OctStr>& certificates,
                                                                        bool compress, RecipientList& recipients)
{
    KOVRA_LOG_ENTRY();
    std::vector<OctStr> failed;
    for (const OctStr& certificate : certificates) {
        const GetCertificateInfo::Confirm confirm = m_ssme.getCertificateInfo(CertIdType::CERTIFICATE, certificate);
        if (!checkValidationCert(confirm)) {
            failed.push_back(certificate);
            continue;
        }
        // The last entry is the one checkValidationCert examined, so both must keep using back().
        const auto& entry = confirm.certificateInfos.back();
        const auto& encryptionKey = entry.decodedCertificate->toBeSigned.encryptionKey;
        auto& info = m_allocator.allocate<v2xasn::ASN1T_RecipientInfo>();
        auto& pk = m_allocator.allocate<v2xasn::ASN1T_PKRecipientInfo>();
        info.t = v2xasn::T_RecipientInfo_certRecipInfo;
        info.u.certRecipInfo = &pk;
        PublicKeyRecipientInfoParam param;
        param.dataKey = dataKey;
        // P1 ties the wrapped key to this certificate by its full hash, while the recipient id is
        // only the short form used to find the entry.
        param.p1 = entry.hashedCertificate;
        param.recipientId = entry.hashedId8;
        param.publicKey = v2x_base::region_na::getEccCurvePoint(encryptionKey);
        param.compress = compress;
        // The curve comes from the certificate's own key, not from the profile, so one message can
        // serve certificates on different curves.
        if (getPublicKeyRecipientInfoGenerator(v2x_base::region_na::getEccCurve(encryptionKey))(pk, param,
                                                                                                m_allocator))
            recipients.push_back(&info);
        else
            failed.push_back(certificate);
    }
    return failed;
}

bool StandardEncrypter::generateSignedDataRecipientInfo(const OctStr& dataKey,
                                                        const std::pair<EccCurvePoint, OctStr>& keyAndHash,
                                                        bool compress, RecipientList& recipients,
                                                        PubkeyAlgorithmType algorithm)
{
    KOVRA_LOG_ENTRY();
    const auto& [key, hash] = keyAndHash;
    // Reports success without adding an entry, because this recipient is optional.
    if (emptyPoint(key) || hash.empty())
        return true;
    // A HashedId8 takes eight bytes, so a hash of 7 is refused and one of 8 is the shortest
    // accepted.
    if (hash.size() < 8) {
        KOVRA_LOG_WARN("Invalid signed data hash");
        return false;
    }
    const bool compressedForm =
        key.form == EccCurvePointForm::COMPRESSED_Y_0 || key.form == EccCurvePointForm::COMPRESSED_Y_1;
    // The key's form must match the requested point format: with compress set, only the two
    // compressed forms pass; without it, only UNCOMPRESSED does. A form that is neither fails both
    // ways.
    if (compress ? !compressedForm : key.form != EccCurvePointForm::UNCOMPRESSED) {
        KOVRA_LOG_WARN("Invalid point form");
        return false;
    }
    // The expected curve follows from the profile's encryption algorithm, and the key must already
    // lie on it; nothing is converted.
    const EccCurve curve = getEccCurveFromPubkeyAlgorithm(algorithm);
    if (key.curve != curve) {
        KOVRA_LOG_WARN("Invalid curve");
        return false;
    }
    auto& info = m_allocator.allocate<v2xasn::ASN1T_RecipientInfo>();
    auto& pk = m_allocator.allocate<v2xasn::ASN1T_PKRecipientInfo>();
    info.t = v2xasn::T_RecipientInfo_signedDataRecipInfo;
    info.u.signedDataRecipInfo = &pk;
    PublicKeyRecipientInfoParam param;
    param.dataKey = dataKey;
    // The hash of the signed data plays the part that the certificate hash plays for certificate
    // recipients: in full as P1, shortened as the recipient id.
    param.p1 = hash;
    param.recipientId = hashedId8Of(hash);
    param.publicKey = key;
    param.compress = compress;
    if (!getPublicKeyRecipientInfoGenerator(curve)(pk, param, m_allocator))
        return false;
    recipients.push_back(&info);
    return true;
}

bool StandardEncrypter::generateResponseEncryptionKeyRecipientInfo(const EccCurvePoint& key, const OctStr& dataKey,
                                                                   bool compress, RecipientList& recipients,
                                                                   HashName hashName)
{
    KOVRA_LOG_ENTRY();
    // Optional like the signed data recipient: no key means success with no entry.
    if (emptyPoint(key))
        return true;
    OctStr recipientId;
    OctStr p1;
    try {
        // No certificate or signed data stands behind a bare key, so this P1 does not depend on
        // the key; only the recipient id does.
        p1 = getCrypto()->hash(hashName, OctStr());
        auto& publicKey = m_allocator.allocate<v2xasn::ASN1T_PublicEncryptionKey>();
        v2x_base::region_na::setPublicEncryptionKey(m_allocator, publicKey, key);
        // The id is taken from the hash of the encoded PublicEncryptionKey, so the structure must
        // be filled before this line, and sender and receiver must encode it identically to reach
        // the same id.
        recipientId = hashedId8Of(
            getCrypto()->hash(hashName, m_codec.encode<v2xasn::ASN1C_PublicEncryptionKey>(publicKey)));
    } catch (const std::exception& e) {
        KOVRA_LOG_WARN("Fail | response encryption key: {}", e.what());
        return false;
    }
    auto& info = m_allocator.allocate<v2xasn::ASN1T_RecipientInfo>();
    auto& pk = m_allocator.allocate<v2xasn::ASN1T_PKRecipientInfo>();
    info.t = v2xasn::T_RecipientInfo_rekRecipInfo;
    info.u.rekRecipInfo = &pk;
    PublicKeyRecipientInfoParam param;
    param.dataKey = dataKey;
    param.p1 = p1;
    param.recipientId = recipientId;
    param.publicKey = key;
    param.compress = compress;
    // The generator follows the curve of the key itself; the profile is not consulted.
    if (!getPublicKeyRecipientInfoGenerator(key.curve)(pk, param, m_allocator))
        return false;
    recipients.push_back(&info);
    return true;
}

}  // namespace kovra
