#pragma once
// kovra::lcm::LcmImpl: the lifecycle core. It owns the lifecycle repository and the stage handler,
// builds the management interface (over the secure data service, the end-entity material and the
// CRL entity, with the four-layer bundle loader and the canonical key; the bootstrap interface in
// bootstrap test mode), registers one service per policy of its policy set in the process's service
// controller, and turns each policy's finish event into the stored lifecycle state, a result event
// and a network event. In bundle mode it loads a local certificate bundle instead of running
// services.
//
// Events published while an event has no listener are kept (up to kMaxUndelivered each) and handed
// to the first listener that attaches, so nothing the services report during start-up is lost.
// The finish handler, publishing and attaching a listener are serialised by the core's mutex;
// listeners run on the publishing thread and must not attach or detach listeners.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cmi/cmi.h"
#include "cmi/cmi_ports.h"
#include "cmi/cmi_stage_handler.h"
#include "cmi/station_context.h"
#include "lcm/lcm_types.h"
#include "lcm_service/service_policy.h"
#include "quern/octstr.h"
#include "repository/lcm_repository.h"
#include "system_service/event.h"
#include "zel_config/config.h"

namespace kovra {
class Crlve;
class EeCmhManager;
class ProfileCache;
class SecureDataService;
class StationSecurityManagementEntity;
}  // namespace kovra

namespace kovra::lcm {

class CanonicalKeyMaterial;
class PolicyProvider;
class ServiceController;

// Last updated times (Time32) of configuration retrieval, CRL retrieval and certificate download.
struct UpdatedTimeInfo {
    std::uint32_t configUpdatedTime = 0;
    std::uint32_t crlUpdatedTime = 0;
    std::uint32_t certsUpdatedTime = 0;
};

using BootstrapData = std::vector<std::basic_string<unsigned char>>;
using NetworkStatusList = std::vector<NetworkConnectionStatus>;
using NetworkEventListener = std::function<void(const NetworkStatusList&)>;
using LcmEventListener = std::function<void(const LcmResultCode&)>;
using DownloadedCertIdMap = std::map<DownloadedCertType, std::vector<std::uint64_t>>;

class LcmImpl {
public:
    static constexpr std::size_t kMaxUndelivered = 64;

    // Builds the management interface (CmiImpl with the SCMS connector over the service proxy) on
    // the services. config is the caller's and outlives the manager: its policies and workers hold
    // references into it, so it is never assigned to while the manager lives; only the bootstrap
    // selection changes it (the update policies' atomic "activate" switches). Exceptions of the
    // repository, the interface and the services' start leave the constructor with no service left
    // registered.
    LcmImpl(ProfileCache& profiles, config::LcmConfig& config, SecureDataService& sds,
            StationSecurityManagementEntity& ssme, EeCmhManager& eeCmhManager, Crlve& crlve,
            const std::string& repositoryPath, const StationContext& station);
    // The same over a repository of the caller's (a subclass that observes or delays the writes).
    LcmImpl(ProfileCache& profiles, config::LcmConfig& config, SecureDataService& sds,
            StationSecurityManagementEntity& ssme, EeCmhManager& eeCmhManager, Crlve& crlve,
            std::unique_ptr<LcmRepository> store, const StationContext& station);
    ~LcmImpl();
    LcmImpl(const LcmImpl&) = delete;
    LcmImpl& operator=(const LcmImpl&) = delete;

    // Registers the missing services of the policy set (and the auto-update service when
    // configured) and starts them; in bundle mode loads the bundle instead.
    bool startLcmServices();
    bool stopLcmServices(bool dropResponse);
    LcmState getLcmState() const { return state; }

    bool setBootstrapData(BootstrapType type, const BootstrapData& data);
    UpdatedTimeInfo getUpdatedTimeInfo();
    std::uint32_t getNextDlTime();

    std::uint64_t attachNetworkEventListener(const NetworkEventListener& listener);
    void detachNetworkEventListener(std::uint64_t id);
    std::uint64_t attachLcmEventListener(const LcmEventListener& listener);
    void detachLcmEventListener(std::uint64_t id);

    // The station's canonical key, through the management interface.
    OctStr genCanonicalKey();
    std::pair<std::string, OctStr> getCanonicalInfo();

    // Forgets the lifecycle records and the install status (hard reset; stop the services first).
    // False, with the state and the install status as they were, when a record could not be deleted.
    bool clearRepository();
    // Drops the canonical key's records (the hard reset, before it deletes the keys they name).
    bool forgetCanonicalKey();
    // The mark of a hard reset under way (written before the reset destroys anything, removed when
    // it is done); false when it could not be written or removed. A core built while the mark is
    // there derives nothing from the records: its state is BEFORE_INITIALIZATION until the reset
    // is finished.
    bool markHardReset(bool underWay);
    bool hardResetUnderWay();
    // The stored certificates of an i-value, or those of the bundle in bundle mode.
    std::vector<OctStr> findDownloadedCertsWithIvalue(std::uint32_t iValue);
    DownloadedCertIdMap& getDownloadedCertIdMap();

    std::shared_ptr<Cmi> getCmi() const;
    // Empties the service controller first: the services' policies hold the previous interface.
    void setCmi(std::shared_ptr<Cmi> next);
    PolicyType getPolicyType() const { return policyType; }
    void setPolicyType(PolicyType type);
    // The state in one synced write, then in memory; false when the write failed: then the state
    // stays as it was, unless the new one takes the station out of service.
    bool setLcmState(LcmState next);
    LcmState detectChangableLcmState();
    void onPolicyFinished(PolicyEventArg& finish);
    // Bundle mode: true when the station has bundle certificates to sign with, loading the bundle
    // when it has none (also in BUNDLE_CERTIFICATE, after a loss). A revoked station loads nothing;
    // a station that lost its certificates and cannot load them again leaves BUNDLE_CERTIFICATE.
    bool startLoadBundleCertificate();

    LcmRepository& getRepository() { return repository; }
    CmiStageHandler& getStageHandler() { return stageHandler; }

private:
    using PolicyMaker = std::function<std::unique_ptr<ServicePolicy>(PolicyGenParams&)>;

    void registerPolicy(std::uint32_t policyId, const PolicyMaker& make);
    // Whether the end-entity material, reloaded from the database, has a certificate to sign with.
    bool hasSigningCertificate();
    // Whether the station holds a key that serves an authorised station (true when that cannot be
    // read: nothing is forgotten on a guess).
    bool holdsServingKey();
    // Back to a station without lifecycle history: the caterpillar records, the i-value lists and
    // the lifecycle records go.
    void forgetProgress();
    // Under `mutex`: to every listener, or kept for the first one when there is none.
    void publishLocked(LcmResultCode code);
    void publishLocked(const NetworkStatusList& list);

    std::mutex mutex;
    Event<const LcmResultCode> resultEvent;
    Event<const NetworkStatusList> networkEvent;
    std::deque<LcmResultCode> undeliveredResults;
    std::deque<NetworkStatusList> undeliveredNetwork;
    config::LcmConfig& config;
    EeCmhManager& eeCmhManager;  // also the auto-update policy's
    PolicyProvider& provider;
    std::unique_ptr<LcmRepository> ownRepository;
    LcmRepository& repository;
    CmiStageHandler stageHandler;
    ServiceController& controller;
    PolicyType policyType = PolicyType::NONE;
    // The views of the built interface over the services; they outlive it.
    std::unique_ptr<CmiSecureData> secureDataPort;
    std::unique_ptr<CmiEndEntity> endEntityPort;
    std::unique_ptr<CmiCrlStore> crlPort;
    std::unique_ptr<CanonicalKeyMaterial> canonicalMaterial;
    std::shared_ptr<Cmi> cmi;
    DownloadedCertIdMap downloadedCertIds;
    std::atomic<LcmState> state{LcmState::BEFORE_INITIALIZATION};
};

}  // namespace kovra::lcm
