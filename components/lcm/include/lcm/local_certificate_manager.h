/*
 * Gives callers one owning handle on the lifecycle core, with the same argument types and results
 * as the core's own methods. A hard reset spans several calls: markHardReset(true) first, then
 * stopLcmServices before clearRepository, forgetCanonicalKey before the keys it names are deleted,
 * and markHardReset(false) last.
 */
#pragma once
// kovra::lcm::LocalCertificateManager: the certificate lifecycle manager as the facade sees it. Every
// operation forwards to its core (lcm/lcm_impl.h).

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lcm/lcm_impl.h"

namespace kovra::lcm {

class LocalCertificateManager {
public:
    // The core keeps references to config and eeCmhManager, so both must outlive this object.
    LocalCertificateManager(ProfileCache& profiles, config::LcmConfig& config, SecureDataService& sds,
                            StationSecurityManagementEntity& ssme, EeCmhManager& eeCmhManager, Crlve& crlve,
                            const std::string& repositoryPath, const StationContext& station);
    ~LocalCertificateManager();
    LocalCertificateManager(const LocalCertificateManager&) = delete;
    LocalCertificateManager& operator=(const LocalCertificateManager&) = delete;

    bool startLcmServices();
    bool stopLcmServices(bool dropResponse);
    // Named getLcmState in the core, where the state is an atomic that is read without the mutex.
    LcmState getCurrentState() const;
    bool setBootstrapData(BootstrapType type, const BootstrapData& data);
    UpdatedTimeInfo getUpdatedTimeInfo();
    std::uint32_t getNextDlTime();
    std::uint64_t attachNetworkEventListener(const NetworkEventListener& listener);
    void detachNetworkEventListener(std::uint64_t id);
    std::uint64_t attachLcmEventListener(const LcmEventListener& listener);
    void detachLcmEventListener(std::uint64_t id);
    OctStr genCanonicalKey();
    std::pair<std::string, OctStr> getCanonicalInfo();
    bool clearRepository();
    bool forgetCanonicalKey();
    bool markHardReset(bool underWay);
    bool hardResetUnderWay();
    std::vector<OctStr> findDownloadedCertsWithIvalue(std::uint32_t iValue);
    // Returns a reference, not a copy, so changes made through it reach the shared map.
    DownloadedCertIdMap& getDownloadedCertIdMap();

    // The core itself (tests, tools).
    LcmImpl& impl() { return *m_impl; }

private:
    // The deleter is a function pointer, so it must be supplied together with the core at
    // construction.
    std::unique_ptr<LcmImpl, void (*)(LcmImpl*)> m_impl;
};

}  // namespace kovra::lcm
