#pragma once
// kovra::SecurityServicesPimpl: start-up, shutdown and the operations of one facade object.
//
// Start-up order: configuration ("zel.conf": defaults written only when the file is missing; a
// file that is there but does not load is kept and start-up fails), crypto facade, logging,
// scheduler, codec pool, leap seconds, database directory, "Given config" (secrets redacted),
// profiles, then the station's services: station security management entity, secure data service,
// CRL entity, end-entity material and local certificate manager. Those services are the process's
// (StationServices): the first object builds them, later objects use them, the last one deletes
// them. A later object's start is taken only on a file in the same folder (as the checked walk
// finds it) with the same station settings as the start that built them
// (config::firstStationDifference); its verification checks and signature options stay its own.
// A start changes nothing of the process (its record, clock offset, pools, scheduler) before
// every check has passed, and publishes its record only once it has come through. The station's identity goes with them: the identity lock, the identity-change subscribers
// and the hand-off job are one for all objects, so a lock taken through one object holds for every
// object and a change made through one is told to the subscribers of all. Each object attaches its
// own two listeners to the manager; unlocking clears only the object's own lock, and a destroyed
// object takes only its own lock and subscribers along.
// attach... below replaces a service with a test's own.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kovrav2x/facade_lifecycle.h"
#include "kovrav2x/facade_types.h"
#include "kovrav2x/hand_off.h"
#include "kovrav2x/identity_change.h"
#include "kovrav2x/secure_message.h"
#include "lcm/lcm_types.h"
#include "profile/profile_cache.h"
#include "quern/claims.h"
#include "system_service/event.h"
#include "zel_config/config.h"

namespace kovra {

class StationSecurityManagementEntity;
enum class CertIdType : std::uint32_t;
class SecureDataService;
class Crlve;
class EeCmhManager;
class StartLeftovers;
class CountryTable;

namespace lcm {
class LocalCertificateManager;
}

// This object's share of the process-wide services. The last share to go stops the scheduler and
// shuts down the crypto facade, the key database and the logger, and drops the polygon file read.
class ProcessShare {
public:
    // Start-up and shutdown of facade objects are serialised on this mutex.
    static std::mutex& mutex();
    static std::uint32_t count();

    ProcessShare() = default;
    ~ProcessShare();
    ProcessShare(const ProcessShare&) = delete;
    ProcessShare& operator=(const ProcessShare&) = delete;

    // Both with mutex() held. release returns true when no share is left.
    void acquire();
    bool release();

    static void stopScheduler();
    static void shutDownShared();

private:
    bool m_held = false;
};

// The station's services, one set per process, shared by every facade object. Members go in
// reverse order: the hand-off job first (it changes the identity), the identity before the
// services it works on, the lifecycle manager (it works on all the others), the CRL entity before
// the secure data service and the station entity it holds references to.
struct StationServices {
    StationServices();
    ~StationServices();
    StationServices(const StationServices&) = delete;
    StationServices& operator=(const StationServices&) = delete;

    // The record of the start that built the services, theirs for as long as they live: a later
    // start or load does not change what they read. Only the lifecycle manager's bootstrap
    // selection changes it (the update policies' atomic "activate" switches).
    config::SecurityServicesConfig settings;
    // That record as the start read it, unchanged by the bootstrap selection: what a later start
    // must ask for to share the services.
    std::shared_ptr<const config::SecurityServicesConfig> record;
    // The folder of that start's file as its checked walk found it (device, inode): a later start
    // must name the same folder, by whatever link of the user's.
    std::pair<dev_t, ino_t> configFolder{};
    ProfileCache profiles;  // the services' own, loaded when they are built
    // The log outputs the record names, set up by the start that built the services (setLogLevel
    // changes their levels); the logger closes them when the station ends.
    std::mutex logMutex;
    std::vector<LogConfig> logSinks;
    // The country table the record names, held open while the station runs (none when it does not
    // open: each lookup then tries it again).
    std::shared_ptr<const CountryTable> countryTable;
    std::mutex idChangeMutex;
    std::unique_ptr<StationSecurityManagementEntity> ssme;
    std::unique_ptr<SecureDataService> sds;
    std::unique_ptr<Crlve> crlve;
    std::unique_ptr<EeCmhManager> eeCmhManager;
    std::unique_ptr<lcm::LocalCertificateManager> lcm;
    std::unique_ptr<IdentityMaterial> material;  // over eeCmhManager and sds
    std::unique_ptr<FacadeLifecycle> lifecycle;  // over lcm, as the hand-off job sees it
    std::unique_ptr<IdentityChange> identity;
    std::unique_ptr<HandOffJob> handOff;
    // A hard reset answered as pending: the station is out of service until a start, a bootstrap
    // or a reset settles it (the reset's mark may not be readable meanwhile).
    std::atomic<bool> resetPending{false};
};

// One object's two listeners on the shared lifecycle manager. Detaching waits for a delivery in
// progress, so once this is gone (also after a failed start-up) the manager no longer calls in.
class ManagerListeners {
public:
    ManagerListeners() = default;
    ~ManagerListeners() { detach(); }
    ManagerListeners(const ManagerListeners&) = delete;
    ManagerListeners& operator=(const ManagerListeners&) = delete;

    void attach(lcm::LocalCertificateManager& manager,
                const std::function<void(const std::vector<lcm::NetworkConnectionStatus>&)>& network,
                const std::function<void(const lcm::LcmResultCode&)>& result);
    void detach();

private:
    lcm::LocalCertificateManager* m_manager = nullptr;
    std::uint64_t m_networkId = 0;
    std::uint64_t m_resultId = 0;
    bool m_network = false;
    bool m_result = false;
};

class SecurityServicesPimpl {
public:
    SecurityServicesPimpl(const std::string& confPath, bool disableAutoUpdate);
    ~SecurityServicesPimpl();
    SecurityServicesPimpl(const SecurityServicesPimpl&) = delete;
    SecurityServicesPimpl& operator=(const SecurityServicesPimpl&) = delete;

    // Identity change (the crypto material comes with attachIdentityMaterial).
    std::uint64_t subscribeIdChange(std::function<bool(IdChangeEvent)> callback,
                                    const std::basic_string<std::uint8_t>& subscriberId, void* userData);
    void unsubscribeIdChange(std::uint64_t id);
    bool triggerIdChange();
    void lockId(std::uint8_t seconds);
    void unlockId();
    std::string getCurrentCertificateId(std::uint32_t psid) const;

    // Lifecycle and network events.
    std::uint64_t subscribeNetworkConnectionStatus(const std::function<void(const NetworkConnectionEvent&)>& callback);
    void unsubscribeNetworkConnectionStatus(std::uint64_t id);
    std::uint64_t subscribeExtraLcmEvent(const std::function<void(const LcmResultCode&)>& callback);
    void unsubscribeExtraLcmEvent(std::uint64_t id);
    // The two listeners the local certificate manager calls.
    void onLcmResult(const lcm::LcmResultCode& code);
    void onNetworkStatus(const std::vector<lcm::NetworkConnectionStatus>& states);

    // Messages: parse, sign, verify, encrypt and decrypt (public result codes; see secure_message.h).
    ParseResult parse(const OctStr& message);
    SignResult sign(std::uint32_t psid, const OctStr& payload, SenderType sender, const TakeSigned& take = {});
    SignResult sign(std::uint32_t psid, const OctStr& payload, const OctStr& certificate, const OctStr& privateKey,
                    SenderType sender, const TakeSigned& take = {});
    std::uint32_t verify(const PreprocessedMessage& message, std::uint32_t psid);
    std::uint32_t verifyAsync(const PreprocessedMessage& message, void* userData, std::uint32_t psid);
    int subscribeVerifyAsync(const VerifyAsyncSubscriber& subscriber);
    // Raises SecurityServiceException 9 while the device is not ready; other exceptions pass.
    CryptResult encrypt(const std::vector<OctStr>& recipients, const OctStr& payload);
    CryptResult decrypt(const PreprocessedMessage& message);

    // Certificates by hand.
    bool insertCertificate(const OctStr& certificate, const OctStr& signKey, const OctStr& encKey);
    bool deleteCertificate(const OctStr& id);
    std::vector<OctStr> getCertificateFromId(const OctStr& hashedId8);
    OctStr getCertificateId(CertificateIdType type, const OctStr& certificate) const;

    // Lifecycle control and information. startBootstrap first finishes a hard reset that stopped
    // part-way (false, and an error line, while it cannot be finished).
    bool setBootstrapData(BootstrapType type, const std::vector<OctStr>& data);
    bool startBootstrap();
    bool stopBootstrap();
    lcm::LcmState getSecurityState() const;
    AuthorizationInfo getAuthorizationInfo() const;
    std::uint32_t getNextDlTime();
    LcmInfo getLcmInfo();
    std::vector<OctStr> getActiveEECertificates() const;
    // Back to a station without lifecycle history: jobs, lifecycle services, caches and the
    // lifecycle records go; the services, listeners and subscribers stay. Refused at its first
    // write (the reset's mark) with the key database telling that the mark is not stored, it
    // changes nothing. After the mark a failed step makes the steps run once more. False and
    // pending (the station out of service) when they fail again, or when whether the mark is
    // stored cannot be told: a reset or a bootstrap finishes it, a start finishes it or finds it
    // never began.
    bool hardReset();
    OctStr genCanonicalKey() const;
    std::pair<std::string, OctStr> getCanonicalInfo() const;

    void setCurrentLocation(const Location& location);
    void loadProfile();
    void setLogLevel(const std::string& level);

    // Seams for services built elsewhere; call before the object is used from other threads.
    void attachIdentityMaterial(IdentityMaterial* material);
    void attachLifecycle(FacadeLifecycle* lifecycle);
    // Seam for tests: runs in every start-up of the process at each of these points (an empty
    // function: nothing): the configuration path checked, not yet opened; the station's folders
    // and files checked, the lock of a key database folder that was there not yet taken; the key
    // database folder made, its lock not yet taken; and, in a failed start's removal of the folder
    // it made, its lock file gone.
    enum class StartPoint { configurationChecked, stationFilesChecked, keyDbFolderMade, keyDbFolderToRename, keyDbLockRemoved };
    static void setStartHook(std::function<void(StartPoint)> hook);

    bool deviceReady() const { return inService(); }
    std::uint32_t idLock() const { return m_station->identity->lockedUntil(); }
    std::uint32_t handOffJobId() const { return m_station->handOff->jobId(); }
    ProfileCache& profileCache() { return m_profileCache; }
    StationSecurityManagementEntity& ssme() { return *m_ssme; }
    SecureDataService& sds() { return *m_sds; }
    Crlve& crlve() { return *m_crlve; }
    EeCmhManager& eeCmhManager() { return *m_eeCmhManager; }
    lcm::LocalCertificateManager& lcmManager() { return *m_lcm; }
    HandOffJob& handOff() { return *m_station->handOff; }
    IdentityChange& identityChange() { return *m_station->identity; }

private:
    // Called first by every operation that may store or remove anything (insertCertificate,
    // deleteCertificate, setBootstrapData, startBootstrap, stopBootstrap, hardReset,
    // triggerIdChange, genCanonicalKey): the key database, closed after a failed write, is opened
    // again before the call reads it. Never by a sign, verify or look-up.
    static void openStoreForChange();
    // After a call failed: whether the key database is closed after a failed write (logged, naming
    // the call), which a call answers with kKeyDatabaseClosed rather than blaming its input.
    static bool keyDatabaseClosed(const char* call);
    void startUp(const std::string& confPath, bool disableAutoUpdate, StartLeftovers& made);
    // Lets go of this object's share of the process's services (ProcessShare::mutex() held); true
    // when it was the last share: everything is shut down then, the key database closed.
    bool letGo();
    std::string lifecycleStateName();
    // The certificates downloaded for the i-value, each its OER; a stored batch that does not
    // decode gives none (and a warning) and stays stored.
    std::vector<OctStr> downloadedCertificates(std::uint32_t iValue);
    bool hardResetSteps();
    // The first steps of a reset: out of service, no job and no lifecycle service running.
    bool stopForReset();
    // Signing, verification and encryption: the lifecycle made the station ready, and no reset
    // is pending.
    bool inService() const { return m_deviceReady.load() && !m_station->resetPending.load(); }
    // hardResetSteps with an exception of a step taken as its failure (logged).
    bool hardResetStepsGuarded();
    // After a failed write of the reset's mark: whether the mark may stand (the key database could
    // not tell, or holds it now).
    bool markMayStand();
    // Removes the handles one call made and does not keep, with their keys; their holds on the
    // certificate end with them. Failures are logged.
    void discardCallMaterial(const std::vector<std::uint32_t>& cmhs) noexcept;
    // The HashedId8 of every certificate the identifier names (m_certificateClaims' keys): those
    // stored, and the one it names when it is not stored yet.
    std::set<std::uint64_t> certificatesNamed(CertIdType type, const OctStr& id);

    Event<const NetworkConnectionEvent> m_networkEvent;
    Event<const LcmResultCode> m_lcmEvent;
    // The record this object's start loaded and made, held for the object's life; the station's
    // services read their own (StationServices::settings).
    std::shared_ptr<const config::SecurityServicesConfig> m_config;
    std::atomic<bool> m_deviceReady{false};
    ProcessShare m_share;
    std::shared_ptr<StationServices> m_station;
    // The services of m_station.
    StationSecurityManagementEntity* m_ssme = nullptr;
    SecureDataService* m_sds = nullptr;
    Crlve* m_crlve = nullptr;
    EeCmhManager* m_eeCmhManager = nullptr;
    lcm::LocalCertificateManager* m_lcm = nullptr;
    IdentityChange* m_identity = nullptr;
    ProfileCache m_profileCache;
    // The configuration's country table as the start checked it.
    std::string m_countryTable;
    ManagerListeners m_listeners;
    FacadeLifecycle* m_lifecycle = nullptr;
    // Insertions and deletions by certificate (HashedId8): one at a time per certificate, so that a
    // deletion removes every handle an insertion of the same certificate stored before it.
    Claims m_certificateClaims;
};

}  // namespace kovra
