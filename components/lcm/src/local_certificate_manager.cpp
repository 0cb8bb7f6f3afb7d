/*
 * Forwards the public lifecycle interface to one LcmImpl held in m_impl. The constructor builds
 * that core from the caller's collaborators, and each method passes its arguments on and returns
 * the core's answer unchanged. No locking, checking or caching happens at this level, so rules
 * about call order, threads and failures have to be kept by the core.
 */
#include "lcm/local_certificate_manager.h"

namespace kovra::lcm {

namespace {

// Handed to m_impl as its deleter, which keeps the delete expression in this source file, where
// LcmImpl must be a complete type.
void destroyCore(LcmImpl* core) { delete core; }

}  // namespace

// The core is created in the initialiser list, so m_impl is set before any method can forward to
// it. If the LcmImpl constructor throws, the exception reaches the caller and no manager exists.
LocalCertificateManager::LocalCertificateManager(ProfileCache& profiles, config::LcmConfig& config,
                                                 SecureDataService& sds, StationSecurityManagementEntity& ssme,
                                                 EeCmhManager& eeCmhManager, Crlve& crlve,
                                                 const std::string& repositoryPath, const StationContext& station)
    : m_impl(new LcmImpl(profiles, config, sds, ssme, eeCmhManager, crlve, repositoryPath, station), destroyCore)
{
}

// Needs no body: destroying m_impl runs destroyCore on the core.
LocalCertificateManager::~LocalCertificateManager() = default;

bool LocalCertificateManager::startLcmServices() { return m_impl->startLcmServices(); }

bool LocalCertificateManager::stopLcmServices(bool dropResponse) { return m_impl->stopLcmServices(dropResponse); }

LcmState LocalCertificateManager::getCurrentState() const { return m_impl->getLcmState(); }

bool LocalCertificateManager::setBootstrapData(BootstrapType type, const BootstrapData& data)
{
    return m_impl->setBootstrapData(type, data);
}

UpdatedTimeInfo LocalCertificateManager::getUpdatedTimeInfo() { return m_impl->getUpdatedTimeInfo(); }

std::uint32_t LocalCertificateManager::getNextDlTime() { return m_impl->getNextDlTime(); }

// The returned id is what detachNetworkEventListener takes, so a caller that wants to detach later
// must keep it.
std::uint64_t LocalCertificateManager::attachNetworkEventListener(const NetworkEventListener& listener)
{
    return m_impl->attachNetworkEventListener(listener);
}

void LocalCertificateManager::detachNetworkEventListener(std::uint64_t id) { m_impl->detachNetworkEventListener(id); }

std::uint64_t LocalCertificateManager::attachLcmEventListener(const LcmEventListener& listener)
{
    return m_impl->attachLcmEventListener(listener);
}

void LocalCertificateManager::detachLcmEventListener(std::uint64_t id) { m_impl->detachLcmEventListener(id); }

OctStr LocalCertificateManager::genCanonicalKey() { return m_impl->genCanonicalKey(); }

std::pair<std::string, OctStr> LocalCertificateManager::getCanonicalInfo() { return m_impl->getCanonicalInfo(); }

bool LocalCertificateManager::clearRepository() { return m_impl->clearRepository(); }

bool LocalCertificateManager::forgetCanonicalKey() { return m_impl->forgetCanonicalKey(); }

bool LocalCertificateManager::markHardReset(bool underWay) { return m_impl->markHardReset(underWay); }

bool LocalCertificateManager::hardResetUnderWay() { return m_impl->hardResetUnderWay(); }

std::vector<OctStr> LocalCertificateManager::findDownloadedCertsWithIvalue(std::uint32_t iValue)
{
    return m_impl->findDownloadedCertsWithIvalue(iValue);
}

// Returns a mutable reference and not a copy, so changes made by the caller act directly on the
// map the core hands out.
DownloadedCertIdMap& LocalCertificateManager::getDownloadedCertIdMap() { return m_impl->getDownloadedCertIdMap(); }

}  // namespace kovra::lcm
