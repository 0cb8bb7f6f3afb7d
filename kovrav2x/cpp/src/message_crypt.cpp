// Encryption to recipients the certificate store knows, and decryption of a parsed message with
// the station's own decryption crypto material.
#include <exception>

#include "ee_cmh_manager/ee_cmh_manager.h"
#include "kovrav2x/result_codes.h"
#include "kovrav2x/secure_message.h"
#include "kovrav2x/security_services_pimpl.h"
#include "quern/exception.h"
#include "quern/logger.h"
#include "sds/secure_data_service.h"
#include "ssme/station_security_management_entity.h"
#include "v2xbase/asn/asn_holder.h"

namespace kovra {

namespace {

constexpr int kInvalidInput = 5000;
constexpr int kNoDecryptionKey = 7000;
constexpr int kInvalidFormForPlaintext = 7004;

template <class Id>
OctStr idOf(const Id& id)
{
    return OctStr(id.data, static_cast<OctStr::size_type>(sizeof(id.data)));
}

// The recipient's HashedId8; empty for a pre-shared-key or signed-data recipient.
OctStr recipientIdOf(const v2xasn::ASN1T_RecipientInfo& info)
{
    switch (info.t) {
    case v2xasn::T_RecipientInfo_symmRecipInfo:
        return info.u.symmRecipInfo != nullptr ? idOf(info.u.symmRecipInfo->recipientId) : OctStr();
    case v2xasn::T_RecipientInfo_certRecipInfo:
        return info.u.certRecipInfo != nullptr ? idOf(info.u.certRecipInfo->recipientId) : OctStr();
    case v2xasn::T_RecipientInfo_rekRecipInfo:
        return info.u.rekRecipInfo != nullptr ? idOf(info.u.rekRecipInfo->recipientId) : OctStr();
    default:
        return OctStr();
    }
}

// Whether every recipient's certificate names an SM2 encryption key with SM4-CCM: their decrypters
// pair SM2 key transport with SM4-CCM data. Any other set of recipients gets AES-128-CCM data.
bool sm2WithSm4Only(const std::vector<GetCertificateInfo::CertificateInfo>& recipients)
{
    if (recipients.empty())
        return false;
    for (const auto& info : recipients) {
        if (!info.decodedCertificate || !info.decodedCertificate->toBeSigned.m.encryptionKeyPresent)
            return false;
        const auto& key = info.decodedCertificate->toBeSigned.encryptionKey;
        if (key.publicKey.t != v2xasn::T_BasePublicEncryptionKey_ecencSm2 ||
            key.supportedSymmAlg != v2xasn::SymmAlgorithm::sm4Ccm)
            return false;
    }
    return true;
}

}  // namespace

CryptResult SecurityServicesPimpl::encrypt(const std::vector<OctStr>& recipients, const OctStr& payload)
{
    KOVRA_LOG_ENTRY();
    if (!inService()) {
        KOVRA_LOG_CRITICAL("No certificate to encrypt. Make sure you have downloaded certificates to this device. "
                           "Current state: {}",
                           lifecycleStateName());
        throw SecurityServiceException(__func__, __LINE__, "NoCertificateProvided",
                                       SecurityServiceResultCode::NoCertificateProvided);
    }
    // The plaintext itself never goes to the log.
    KOVRA_LOG_DEBUG("Raw payload: {} bytes", payload.size());
    std::vector<GetCertificateInfo::CertificateInfo> infos;
    for (const OctStr& id : recipients)
        for (auto& info : m_ssme->getCertificateInfo(CertIdType::HASHED_ID_8, id, IdSource::Caller).certificateInfos)
            infos.push_back(std::move(info));
    std::vector<OctStr> certificates;
    for (const auto& info : infos)
        certificates.push_back(info.certificate);
    Profile profile;
    if (sm2WithSm4Only(infos))
        profile.securityManagement.encryptionAlgorithm = PubkeyAlgorithmType::ecencSm2256;
    // The data key serves this message alone: nobody can name it afterwards, so it is kept nowhere.
    const auto confirm = m_sds->encryptData(payload, DataType::RAW_DATA, DataEncryptionKeyType::MESSAGE_KEY, 0, false,
                                            {}, certificates, {}, EccCurvePoint{}, EcPointFormatType::compressed,
                                            profile);
    return {confirm.encryptedData, convertEncryptResultCode(confirm.resultCode)};
}

CryptResult SecurityServicesPimpl::decrypt(const PreprocessedMessage& message)
{
    KOVRA_LOG_ENTRY();
    const SecMsgSummary& summary = message.getSummary();
    if (summary.contentType != 3) {
        KOVRA_LOG_CRITICAL("The preprocessed message you are trying to decrypt is unencrypted message.");
        return {OctStr(), kInvalidInput};
    }
    try {
        const auto* data = message.getDataAddr();
        if (data == nullptr || data->content.u.encryptedData == nullptr)
            return {OctStr(), kInvalidInput};
        const auto& recipients = data->content.u.encryptedData->recipients;
        EeCmhManager::CmhSet cmhs;
        for (OSUINT32 i = 0; i < recipients.n && cmhs.empty(); ++i) {
            // Recipients without a HashedId8 (pre-shared key, signed data) are someone else's.
            const OctStr id = recipientIdOf(recipients.elem[i]);
            if (id.size() == 8)
                cmhs = m_eeCmhManager->getDecryptCmhFromHashedId8(id);
        }
        if (cmhs.empty())
            return {OctStr(), kNoDecryptionKey};
        const OctStr encrypted(summary.payload.data(), static_cast<OctStr::size_type>(summary.payload.size()));
        using DecryptCode = sec_params::EncryptedDataDecryption::Confirm::ResultCode;
        DecryptCode last = DecryptCode::FAILURE;
        OctStr plaintext;
        bool opened = false;
        for (const std::uint32_t cmh : cmhs) {
            // The caller gets the plaintext only: the data key goes with the call.
            auto confirm = m_sds->decryptEncryptedData(encrypted, cmh, OctStr(), RecoveredKey::FORGET);
            if (confirm.resultCode == DecryptCode::SUCCESS) {
                plaintext = std::move(confirm.plaintext);
                opened = true;
                break;
            }
            last = confirm.resultCode;
        }
        if (!opened)
            return {OctStr(), keyDatabaseClosed("Decrypt") ? kKeyDatabaseClosed : convertDecryptResultCode(last)};
        // A codec of the call's own: nothing is shared with signing.
        asn::AsnHolder<v2xasn::ASN1C_Ieee1609Dot2Data, v2xasn::ASN1T_Ieee1609Dot2Data> inner(plaintext);
        const auto& content = inner.data().content;
        if (content.t != v2xasn::T_Ieee1609Dot2Content_unsecuredData || content.u.unsecuredData == nullptr) {
            KOVRA_LOG_ERROR("The decrypted data is not unsecured data.");
            return {OctStr(), kInvalidFormForPlaintext};
        }
        OctStr out(content.u.unsecuredData->data, content.u.unsecuredData->numocts);
        KOVRA_LOG_DEBUG("decrypted payload: {} bytes", out.size());
        return {std::move(out), 0};
    } catch (...) {
        return {OctStr(), keyDatabaseClosed("Decrypt") ? kKeyDatabaseClosed : static_cast<int>(kVerifyResultFailure)};
    }
}

}  // namespace kovra
