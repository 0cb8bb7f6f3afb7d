// Certificates by hand: insertion (crypto material for signing and decryption, or a trust anchor),
// deletion with the crypto material built on it, and look-ups.
#include <algorithm>
#include <exception>
#include <set>
#include <tuple>

#include "ee_cmh_manager/ee_cmh_manager.h"
#include "kovrav2x/secure_message.h"
#include "kovrav2x/security_services_pimpl.h"
#include "quern/logger.h"
#include "sds/secure_data_service.h"
#include "ssme/station_security_management_entity.h"
#include "v2xbase/v2xbase.h"

namespace kovra {

namespace {

CertIdType idTypeOfLength(std::size_t length)
{
    switch (length) {
    case 3:
        return CertIdType::HASHED_ID_3;
    case 8:
        return CertIdType::HASHED_ID_8;
    case 10:
        return CertIdType::HASHED_ID_10;
    default:
        return CertIdType::CERTIFICATE;
    }
}

}  // namespace

std::set<std::uint64_t> SecurityServicesPimpl::certificatesNamed(CertIdType type, const OctStr& id)
{
    std::set<std::uint64_t> named;
    for (const auto& info : m_ssme->getCertificateInfo(type, id, IdSource::Caller).certificateInfos)
        named.insert(info.id);
    // One not stored yet, as an insertion names it.
    try {
        if (type == CertIdType::CERTIFICATE)
            named.insert(GetCertificateInfo::buildCertificateInfo(id, false).id);
        else if (id.size() >= 8)
            named.insert(v2x_base::convertHashedId8ToInt(id.substr(id.size() - 8)));
    } catch (const std::exception&) {
        // No certificate: nothing an insertion could store.
    }
    return named;
}

bool SecurityServicesPimpl::insertCertificate(const OctStr& certificate, const OctStr& signKey, const OctStr& encKey)
{
    KOVRA_LOG_ENTRY();
    openStoreForChange();
    const auto claim = m_certificateClaims.claim(certificatesNamed(CertIdType::CERTIFICATE, certificate));
    // A certificate may be stored already as an ordinary one (any message can carry it): the
    // insertion is done only once the record is what was asked for.
    const auto stored = m_ssme->getCertificateInfo(CertIdType::CERTIFICATE, certificate).certificateInfos;
    const auto record = std::find_if(stored.begin(), stored.end(),
                                     [&](const auto& info) { return info.certificate == certificate; });
    const bool known = record != stored.end();
    if (signKey.empty() && encKey.empty()) {
        if (known && record->isTrustAnchor && record->status == GetCertificateInfo::ResultCode::Verified) {
            KOVRA_LOG_WARN("Same certificate is already inserted.");
            return true;
        }
        // The anchor's record is on the device when it is taken: one synced write.
        if (m_ssme->addTrustAnchor(certificate) == AddTrustAnchorResult::Stored)
            return true;
        KOVRA_LOG_ERROR("Adding certificate as trust anchor has failed. Check your input.");
        return false;
    }
    // Every handle of the certificate, valid now or not, as a start finds them: none made twice.
    const auto held = known ? m_eeCmhManager->handlesOf(record->hashedId8)
                            : std::pair<EeCmhManager::CmhSet, EeCmhManager::CmhSet>{};
    const bool hasSign = !held.first.empty();
    const bool hasDecrypt = !held.second.empty();
    if ((signKey.empty() || hasSign) && (encKey.empty() || hasDecrypt)) {
        KOVRA_LOG_WARN("Same certificate is already inserted.");
        // Its material is kept, so the certificate is too, also when a message brought it first
        // (in one synced write).
        return m_ssme->addCertificate(certificate, false, true) != 0;
    }
    // Either key that cannot be stored, by a refusal or an exception, undoes the whole insertion:
    // nothing half-made stays, and a certificate stored before keeps its record. The call holds the
    // certificate in the store, and the handles and their keys stay in memory, until both keys are
    // in place: a refusal writes nothing, and one write then stores certificate, keys and handles.
    if (m_ssme->holdCertificate(certificate) == 0) {
        KOVRA_LOG_ERROR("Invalid Encoding. Check your input.");
        return false;
    }
    std::vector<std::uint32_t> made;
    const auto finish = [&](bool kept) {
        if (!kept)
            discardCallMaterial(made);
        m_ssme->releaseCertificate(certificate);
        return kept;
    };
    try {
        for (const auto& [key, signing, attached] :
             {std::tuple<const OctStr&, bool, bool>{signKey, true, hasSign}, {encKey, false, hasDecrypt}}) {
            if (key.empty() || attached)
                continue;
            made.push_back(m_sds->cmhNewInMemory());
            if (!m_sds->cmhStoreCertificateAndKey(made.back(), certificate, key, signing)) {
                KOVRA_LOG_ERROR("The {} key cannot be stored with the certificate. Check your input.",
                                signing ? "signing" : "encryption");
                return finish(false);
            }
        }
        m_sds->cmhPersist(made);
    } catch (...) {
        finish(false);
        throw;
    }
    finish(true);
    // Stored: a table that cannot be filled now is filled by the next load.
    try {
        m_eeCmhManager->takeCmhs({made.begin(), made.end()}, 0);
    } catch (const std::exception& e) {
        KOVRA_LOG_ERROR("The inserted crypto material is stored; the signing tables could not be filled: {}", e.what());
    }
    return true;
}

void SecurityServicesPimpl::discardCallMaterial(const std::vector<std::uint32_t>& cmhs) noexcept
{
    for (const std::uint32_t cmh : cmhs) {
        try {
            m_sds->cmhDelete(cmh);
        } catch (const std::exception& e) {
            KOVRA_LOG_ERROR("Removing the crypto material of a call failed: {}", e.what());
        }
    }
}

bool SecurityServicesPimpl::deleteCertificate(const OctStr& id)
{
    KOVRA_LOG_ENTRY();
    openStoreForChange();
    const CertIdType type = idTypeOfLength(id.size());
    std::vector<std::uint32_t> handles;
    bool deleted = false;
    try {
        // The certificates named, claimed before their handles are looked up: an insertion of one
        // of them is whole before, or begins after.
        const auto claim = m_certificateClaims.claim(certificatesNamed(type, id));
        // Every handle of the certificates, valid now or not: a deletion leaves none of them.
        EeCmhManager::CmhSet signing;
        EeCmhManager::CmhSet decryption;
        for (const auto& info : m_ssme->getCertificateInfo(type, id, IdSource::Caller).certificateInfos) {
            auto [sign, decrypt] = m_eeCmhManager->handlesOf(info.hashedId8);
            signing.merge(sign);
            decryption.merge(decrypt);
        }
        handles.assign(signing.begin(), signing.end());
        for (const std::uint32_t cmh : decryption)
            if (signing.count(cmh) == 0)
                handles.push_back(cmh);
        // The handles, their keys and the certificate's records go in one synced write, and
        // memory changes only after it: a failure leaves the certificate whole.
        deleted = m_sds->cmhDeleteWith(handles, [&](const KeyDB::Batch& records) {
            return m_ssme->deleteCertificateWith(type, id, IdSource::Caller, records);
        });
    } catch (const std::exception& e) {
        KOVRA_LOG_ERROR("Deleting the certificate failed: {}", e.what());
        return false;
    }
    if (!deleted)
        KOVRA_LOG_ERROR("No certificate found with {}. Check your input.", id);
    if (!handles.empty()) {
        // Deleted: a table that cannot be filled now is filled by the next load.
        try {
            m_eeCmhManager->dropDeletedCmhs({handles.begin(), handles.end()}, 0);
        } catch (const std::exception& e) {
            KOVRA_LOG_ERROR("The deletion is stored; the signing tables could not be filled: {}", e.what());
        }
    }
    return deleted;
}

std::vector<OctStr> SecurityServicesPimpl::getCertificateFromId(const OctStr& hashedId8)
{
    KOVRA_LOG_ENTRY();
    std::vector<OctStr> out;
    for (const auto& info :
         m_ssme->getCertificateInfo(CertIdType::HASHED_ID_8, hashedId8, IdSource::Caller).certificateInfos)
        out.push_back(info.certificate);
    if (out.empty())
        KOVRA_LOG_ERROR("No certificate found with hashed id8: {}", hashedId8);
    return out;
}

OctStr SecurityServicesPimpl::getCertificateId(CertificateIdType type, const OctStr& certificate) const
{
    KOVRA_LOG_ENTRY();
    if (static_cast<std::uint32_t>(type) >= 4) {
        KOVRA_LOG_ERROR("Unsupported certificate ID type: {}", static_cast<std::uint32_t>(type));
        return OctStr();
    }
    try {
        return m_ssme->getCertificateId(static_cast<CertIdType>(type), certificate);
    } catch (...) {
        KOVRA_LOG_ERROR("Failed to get certificate ID");
        return OctStr();
    }
}

}  // namespace kovra
