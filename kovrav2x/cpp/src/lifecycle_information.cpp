// Steering the certificate lifecycle and reading what it has achieved.
#include <algorithm>
#include <exception>
#include <stdexcept>

#include "cert_util/cert_util.h"
#include "ee_cmh_manager/bke_module.h"
#include "ee_cmh_manager/ee_cmh_manager.h"
#include "kovrav2x/security_services_pimpl.h"
#include "lcm/local_certificate_manager.h"
#include "quern/logger.h"
#include "quern/time_util.h"
#include "sds/secure_data_service.h"
#include "ssme/station_security_management_entity.h"

namespace kovra {

// Feeds the certificate lifecycle manager its bootstrap data, starts and stops it, and reports
// state, times, keys and certificates to the caller. Calls that may change the key store run
// openStoreForChange first and only then reach m_lcm. Bootstrapping has a fixed order: a pending
// hard reset must be finished before the lifecycle services start. The reading side combines three
// sources: m_lcm for state and downloads, m_eeCmhManager for the handles in use, and m_ssme or
// m_sds for the certificates behind them. Most failures there turn into a status, a zero or an
// empty result.
bool SecurityServicesPimpl::setBootstrapData(BootstrapType type, const std::vector<OctStr>& data)
{
    openStoreForChange();
    const auto kind =
        type == BootstrapType::POLICY_SELECTION ? lcm::BootstrapType::POLICY_SELECTION : lcm::BootstrapType::ALL_POLICIES;
    lcm::BootstrapData list;
    list.reserve(data.size());
    for (const OctStr& element : data)
        list.emplace_back(element.data(), element.size());
    return m_lcm->setBootstrapData(kind, list);
}

bool SecurityServicesPimpl::startBootstrap()
{
    // Stands outside the try, so whatever it throws reaches the caller instead of becoming false.
    openStoreForChange();
    try {
        // The lifecycle never starts over what a reset stopped part-way left: the next start would
        // finish that reset and take the new enrolment with it.
        if (m_station->resetPending.load() || m_lcm->hardResetUnderWay()) {
            KOVRA_LOG_WARN("A hard reset that stopped part-way is pending: it is finished before the bootstrap");
            if (!hardReset()) {
                KOVRA_LOG_ERROR("Bootstrap refused: a hard reset that stopped part-way is pending and could not be "
                                "finished. Make the hard reset again.");
                return false;
            }
        }
        // Reached only with no reset pending or after hardReset has succeeded. A refusal gets its
        // own log line only when bundle certificates are configured; otherwise it shows in the
        // return value alone.
        if (m_lcm->startLcmServices())
            return true;
        if (m_station->settings.lcm.certBundle.enableBundle)
            KOVRA_LOG_ERROR("Failed to start bootstrap with bundle certificate. Please check the configuration.");
        return false;
    } catch (const std::exception&) {
        KOVRA_LOG_ERROR("Failed to start bootstrap. Please check the configuration.");
        return false;
    }
}

bool SecurityServicesPimpl::stopBootstrap()
{
    openStoreForChange();
    try {
        m_lcm->stopLcmServices(false);
        return true;
    } catch (...) {
        return false;
    }
}

// Reports the manager's state, but holds back the two ready states until inService() agrees. With
// the manager at AUTHORISED_FOR_SERVICE and inService() still false, the caller reads
// WAITING_FOR_AUTHORISATION, so it does not start signing calls that would be refused.
lcm::LcmState SecurityServicesPimpl::getSecurityState() const
{
    KOVRA_LOG_TRACE("");
    const lcm::LcmState state = m_lcm->getCurrentState();
    if (inService())
        return state;
    // Until readiness has followed the manager, the caller sees a state that is not ready.
    if (state == lcm::LcmState::AUTHORISED_FOR_SERVICE)
        return lcm::LcmState::WAITING_FOR_AUTHORISATION;
    if (state == lcm::LcmState::BUNDLE_CERTIFICATE)
        return lcm::LcmState::BEFORE_INITIALIZATION;
    return state;
}

// Status is 1 when a handle is available, 2 when one is available but the station is revoked, and
// 0 when the lookup throws. The update times are read after the try, so they are filled in for
// status 0 as well.
AuthorizationInfo SecurityServicesPimpl::getAuthorizationInfo() const
{
    KOVRA_LOG_TRACE("");
    AuthorizationInfo info;
    try {
        const std::vector<std::uint32_t> psids = m_eeCmhManager->getAllPsid();
        // Called only to see whether it throws; the handle is dropped. at(0) throws on an empty
        // PSID list, which leads to status 0 by the same path.
        m_eeCmhManager->getCmh(psids.at(0), 0);
        info.status = m_eeCmhManager->isEeRevoked() ? 2 : 1;
        KOVRA_LOG_INFO("Certificate is ready and available.");
    } catch (...) {
        info.status = 0;
        KOVRA_LOG_INFO("Certificate is ready but not currently available.");
    }
    const lcm::UpdatedTimeInfo times = m_lcm->getUpdatedTimeInfo();
    info.configUpdatedTime = times.configUpdatedTime;
    info.crlUpdatedTime = times.crlUpdatedTime;
    info.certsUpdatedTime = times.certsUpdatedTime;
    return info;
}

std::uint32_t SecurityServicesPimpl::getNextDlTime()
{
    KOVRA_LOG_TRACE("");
    return m_lcm ? m_lcm->getNextDlTime() : 0;
}

// Opens the store for change because a key is generated, even though the method is const. Without
// a manager the result is an empty string.
OctStr SecurityServicesPimpl::genCanonicalKey() const
{
    KOVRA_LOG_TRACE("");
    openStoreForChange();
    return m_lcm ? m_lcm->genCanonicalKey() : OctStr();
}

std::pair<std::string, OctStr> SecurityServicesPimpl::getCanonicalInfo() const
{
    KOVRA_LOG_TRACE("");
    return m_lcm ? m_lcm->getCanonicalInfo() : std::pair<std::string, OctStr>{};
}

// Returns one element per certificate, so callers can take size() as the certificate count.
// Without unpacking, a single pseudonym batch of 20 certificates would count as 1.
std::vector<OctStr> certificatesOfIvalue(const std::vector<OctStr>& entries, const config::LcmConfig& lcmConfig,
                                         std::uint32_t iValue)
{
    // A bundle gives its certificates one by one; a download keeps a pseudonym batch as one stored
    // text of records.
    if (lcmConfig.certBundle.enableBundle || cert_util::toEeCertType(lcmConfig.certType) != lcm::EeCertType::PSEUDONYM)
        return entries;
    std::vector<OctStr> certificates;
    for (const OctStr& batch : entries) {
        try {
            // The batch is decoded in full before the first push_back, so one that fails adds
            // nothing and the remaining batches are still read. Only invalid_argument is handled;
            // other exceptions go up to the caller.
            for (OctStr& certificate : BkeModule::batchCertificates(cert_util::OctToStr(batch)))
                certificates.push_back(std::move(certificate));
        } catch (const std::invalid_argument& e) {
            KOVRA_LOG_WARN("The downloaded pseudonym batch of I: {} does not decode and is not counted: {}", iValue,
                           e.what());
        }
    }
    return certificates;
}

std::vector<OctStr> SecurityServicesPimpl::downloadedCertificates(std::uint32_t iValue)
{
    return certificatesOfIvalue(m_lcm->findDownloadedCertsWithIvalue(iValue), m_station->settings.lcm, iValue);
}

// Describes the certificates of the current i-value and how many i-values in a row are covered
// from now on. With nothing stored for the current one, the later ones are not looked at and the
// counts, times and type keep their initial values, apart from certCount, which is 0.
LcmInfo SecurityServicesPimpl::getLcmInfo()
{
    KOVRA_LOG_TRACE("");
    LcmInfo info;
    const std::uint32_t current = time32ToIvalue(getTime32());
    const std::vector<OctStr> certs = downloadedCertificates(current);
    info.certCount = static_cast<std::uint32_t>(certs.size());
    if (certs.empty()) {
        KOVRA_LOG_WARN("No certificate downloaded. Please check if the certficate downloaded on the right path.");
    } else {
        for (const OctStr& certificate : certs) {
            const auto found = m_ssme->getCertificateInfo(CertIdType::CERTIFICATE, certificate);
            if (found.certificateInfos.empty())
                continue;
            // Each certificate with known information overwrites the one before, so the times come
            // from the last such certificate and are not the widest span of the batch.
            info.startTime = found.certificateInfos.back().startTime;
            info.expiryTime = found.certificateInfos.back().expiryTime;
            info.certType =
                lcm::convertEeCertTypeToString(static_cast<lcm::EeCertType>(m_station->settings.lcm.certType));
        }
        // i-values are 16 bits wide: the count ends there at the latest.
        info.ivalueCount = 1;
        // Stops at the first gap. With current 300 and downloads for 301, 302 and 304, the count
        // is 3. The 32-bit index can reach 0x10000 and end the loop, where a 16-bit one would wrap
        // to 0.
        for (std::uint32_t i = current + 1; i <= 0xFFFFu && !downloadedCertificates(i).empty(); ++i)
            ++info.ivalueCount;
    }
    // The manager's own state, without the hold-back that getSecurityState applies, so the two can
    // differ for a while.
    info.lcmState = lcm::convertLcmStateToString(m_lcm->getCurrentState());
    return info;
}

// Looks at the handles of the first PSID only and returns the certificates of those usable for
// signing. No PSID, or any exception, gives an empty list.
std::vector<OctStr> SecurityServicesPimpl::getActiveEECertificates() const
{
    KOVRA_LOG_TRACE("");
    std::vector<OctStr> out;
    try {
        const std::vector<std::uint32_t> psids = m_eeCmhManager->getAllPsid();
        if (psids.empty())
            return out;
        // Returns the set by value, so the lock covers just the copy and is released before the
        // reload and the store reads that follow.
        const auto current = [&] {
            auto lock = m_eeCmhManager->getCmhLock();
            return m_eeCmhManager->getEeCmhs(psids.front());
        };
        EeCmhManager::CmhSet cmhs = current();
        if (cmhs.empty()) {
            // The cached handles have all expired: the reload brings the handles valid now, never
            // the excluded ones (canonical, caterpillar).
            m_eeCmhManager->loadCmhFromDb(0);
            cmhs = current();
        }
        const EeCmhManager::CmhSet excluded = m_eeCmhManager->getExcludedCmhs();
        for (std::uint32_t cmh : cmhs)
            if (excluded.count(cmh) == 0 && m_sds->cmhGetStatus(cmh) == CmhStatus::KEY_AND_CERTIFICATE)
                out.push_back(m_sds->cmhGetCertificate(cmh));
    } catch (...) {
        // Drops what was collected before the exception, so the caller never takes a partial list
        // for a complete one.
        out.clear();
    }
    return out;
}

}  // namespace kovra
