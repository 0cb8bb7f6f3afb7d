#include "kovrav2x/security_services_pimpl.h"

#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "crlve/crlve.h"
#include "cryptofunction/crypto_function.h"
#include "ee_cmh_manager/ee_cmh_manager.h"
#include "kovrav2x/profile_loading.h"
#include "kovrav2x/station_files.h"
#include "lcm/local_certificate_manager.h"
#include "quern/exception.h"
#include "quern/file_util.h"
#include "quern/geography.h"
#include "quern/keydb.h"
#include "quern/logger.h"
#include "quern/logging.h"
#include "quern/time_util.h"
#include "sds/secure_data_service.h"
#include "ssme/station_security_management_entity.h"
#include "system_service/scheduler.h"
#include "v2xbase/asn/asn_memory_queue.h"
#include "v2xbase/v2xbase_region_validity.h"
#include "zel_config/config_holder.h"

namespace kovra {

namespace {

constexpr std::uint32_t kSchedulerWorkers = 2;
constexpr std::uint32_t kSchedulerStopTimeout = 250;

// Shares of the process-wide services and the station's services of the process; both guarded by
// ProcessShare::mutex().
// Process lifetime: the count goes to 0 and the weak reference expires with the station's last
// handle, so a later start builds its station anew.
std::uint32_t g_shares = 0;
std::weak_ptr<StationServices> g_station;

// A configuration path names a regular file, or a missing one in an existing folder (it is written
// with the built-in configuration). Anything else is refused before anything starts: the crypto
// layer would otherwise come up on the held configuration's relative paths in the caller's working
// directory, for a file that can never be read or written.
void checkConfigurationPath(const std::string& path)
{
    const auto refuse = [&path](const std::string& why) {
        throw SysException("SecurityServicesPimpl", __LINE__, true,
                           fmt::format("Configuration path '{}' {}", path, why));
    };
    if (path.empty())
        refuse("is empty");
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISREG(st.st_mode))
            return;
        refuse(S_ISDIR(st.st_mode) ? "is a directory" : "is no regular file (a device, a pipe or a socket)");
    }
    if (errno != ENOENT)
        refuse("cannot be reached: " + std::error_code(errno, std::generic_category()).message());
    if (::lstat(path.c_str(), &st) == 0)
        refuse("is a link to nothing");
    const std::string folder = std::filesystem::path(path).parent_path().string();
    if (!isDirExist(folder.empty() ? "." : folder))
        refuse("lies in a folder that does not exist");
}

// The crypto facade on the key database folder; an engine that does not start is named with the
// setting that chose it.
void startCrypto(const CryptoFunctionConfig& crypto)
{
    try {
        cryptoInit(crypto);
    } catch (const std::exception& e) {
        if (crypto.signHSM.activate)
            throw SysException("SecurityServicesPimpl", __LINE__, false,
                               fmt::format("the hardware security module it selects (crypto.signHSM.activate) did "
                                           "not start: {}",
                                           e.what()));
        if (crypto.verifyHWAccelerator.activate)
            throw SysException("SecurityServicesPimpl", __LINE__, false,
                               fmt::format("the verification accelerator it selects "
                                           "(crypto.verifyHWAccelerator.activate) did not start: {}",
                                           e.what()));
        throw;
    }
}

std::function<void(SecurityServicesPimpl::StartPoint)>& startHook()
{
    // Process lifetime: a test seam; the library never sets it.
    static std::function<void(SecurityServicesPimpl::StartPoint)> hook;
    return hook;
}

void atStartPoint(SecurityServicesPimpl::StartPoint point)
{
    if (startHook())
        startHook()(point);
}

// Runs one start-up step; any exception becomes a SysException with the step's fixed message.
template <typename Step>
void guarded(int line, const char* message, Step&& step)
{
    try {
        step();
    } catch (...) {
        throw SysException("SecurityServicesPimpl", line, true, message);
    }
}

// The local certificate manager as the hand-off job and the readiness checks see it.
class ManagerLifecycle : public FacadeLifecycle {
public:
    explicit ManagerLifecycle(lcm::LocalCertificateManager& manager) : manager(manager) {}
    lcm::LcmState getCurrentState() override { return manager.getCurrentState(); }
    std::vector<OctStr> findDownloadedCertsWithIvalue(std::uint16_t iValue) override
    {
        return manager.findDownloadedCertsWithIvalue(iValue);
    }
    std::uint32_t lastCertificateRetrievalTime() override { return manager.getUpdatedTimeInfo().certsUpdatedTime; }

private:
    lcm::LocalCertificateManager& manager;
};

// The station's own crypto material as identity change sees it.
class ServicesIdentityMaterial : public IdentityMaterial {
public:
    ServicesIdentityMaterial(EeCmhManager& ee, SecureDataService& sds) : m_ee(ee), m_sds(sds) {}
    std::vector<std::uint32_t> getAllPsid() override { return m_ee.getAllPsid(); }
    std::uint32_t getCmh(std::uint32_t psid, std::uint32_t spduLifetime) override
    {
        return m_ee.getCmh(psid, spduLifetime);
    }
    OctStr cmhGetCertificate(std::uint32_t cmh) override { return m_sds.cmhGetCertificate(cmh); }
    void loadCmhFromDb(std::uint32_t spduLifetime) override { m_ee.loadCmhFromDb(spduLifetime); }
    bool shuffle() override { return m_ee.shuffle(); }

private:
    EeCmhManager& m_ee;
    SecureDataService& m_sds;
};

// The station's services of the process: those in use, or new ones built on a copy of `record` in
// the order each needs the ones before it. A step that fails leaves nothing built. With
// ProcessShare::mutex().
std::shared_ptr<StationServices> shareStation(const std::shared_ptr<const config::SecurityServicesConfig>& record,
                                              const struct stat& configFolder,
                                              const std::vector<LogConfig>& logSinks)
{
    if (std::shared_ptr<StationServices> inUse = g_station.lock())
        return inUse;
    auto station = std::make_shared<StationServices>();
    station->record = record;
    station->configFolder = {configFolder.st_dev, configFolder.st_ino};
    station->settings = *record;
    station->logSinks = logSinks;
    config::SecurityServicesConfig& config = station->settings;
    if (config.countryInspectionType == config::CountryInspectionType::countryDb && !config.countryTable().empty()) {
        try {
            station->countryTable = openCountryTable(config.countryTable());
        } catch (const std::exception& e) {
            KOVRA_LOG_WARN("The {}", e.what());
        }
        if (!station->countryTable)
            KOVRA_LOG_INFO("No country table opens at {} (countryDb): each region check tries it again",
                           config.countryTable());
    }
    loadProfiles(station->profiles, config);
    const std::string keyDb = config.keyDbFolder();
    guarded(__LINE__, "Key manager init failed. Check your configuration.", [&] {
        station->ssme = std::make_unique<StationSecurityManagementEntity>(keyDb);
        station->sds = std::make_unique<SecureDataService>(*station->ssme, keyDb, config.verificationOptions,
                                                           config.crypto.affinity);
        station->crlve = std::make_unique<Crlve>(*station->sds, *station->ssme, station->profiles, keyDb,
                                                 config.lcm.disableDeltaCrl);
        // A key whose handle record a cut-off write never wrote is of no use: it goes before
        // anything makes keys.
        station->sds->cmhManager().removeUnnamedKeys();
    });
    guarded(__LINE__, "Cryptomaterial load failed. Check your configuration.", [&] {
        const auto& lcm = config.lcm;
        station->eeCmhManager = std::make_unique<EeCmhManager>(
            keyDb, station->sds->cmhManager(), *station->ssme, lcm.certType,
            static_cast<std::uint16_t>(lcm.weeksToLoad & 0xFFFFu), lcm.certBundle.enableBundle);
        if (lcm.bootstrapTest.loadBundleKey)
            station->eeCmhManager->loadBundleKeys(lcm.bootstrapTest.keys);
    });
    guarded(__LINE__,
            "Local certificate manager setup failed. Check your configuration (probably you are trying to use SW "
            "bundle with HSM keys).",
            [&] {
                station->lcm = std::make_unique<lcm::LocalCertificateManager>(
                    station->profiles, config.lcm, *station->sds, *station->ssme, *station->eeCmhManager,
                    *station->crlve, keyDb, lcm::StationContext::of(config));
            });
    station->material = std::make_unique<ServicesIdentityMaterial>(*station->eeCmhManager, *station->sds);
    station->lifecycle = std::make_unique<ManagerLifecycle>(*station->lcm);
    station->identity = std::make_unique<IdentityChange>(station->idChangeMutex, station->profiles);
    station->identity->attach(station->ssme.get(), station->material.get());
    IdentityChange* identity = station->identity.get();
    station->handOff = std::make_unique<HandOffJob>(Scheduler::getInstance(), station->idChangeMutex, config,
                                                    [identity] { return identity->triggerIdChange(); });
    station->handOff->attach(station->ssme.get(), station->lifecycle.get());
    if (config.autoHandOff && station->handOff->start())
        KOVRA_LOG_INFO("Hand-off registered on the scheduler");
    g_station = station;
    return station;
}

}  // namespace

StationServices::StationServices() = default;
StationServices::~StationServices() = default;

void ManagerListeners::attach(lcm::LocalCertificateManager& manager,
                              const std::function<void(const std::vector<lcm::NetworkConnectionStatus>&)>& network,
                              const std::function<void(const lcm::LcmResultCode&)>& result)
{
    m_manager = &manager;
    m_networkId = manager.attachNetworkEventListener(network);
    m_network = true;
    m_resultId = manager.attachLcmEventListener(result);
    m_result = true;
}

void ManagerListeners::detach()
{
    if (m_manager == nullptr)
        return;
    if (m_network)
        m_manager->detachNetworkEventListener(m_networkId);
    if (m_result)
        m_manager->detachLcmEventListener(m_resultId);
    m_network = m_result = false;
    m_manager = nullptr;
}

std::mutex& ProcessShare::mutex()
{
    // Process lifetime: a lock, no station data.
    static std::mutex m;
    return m;
}

std::uint32_t ProcessShare::count()
{
    std::lock_guard<std::mutex> lock(mutex());
    return g_shares;
}

void ProcessShare::acquire()
{
    if (!m_held) {
        ++g_shares;
        m_held = true;
    }
}

bool ProcessShare::release()
{
    if (!m_held)
        return false;
    m_held = false;
    return --g_shares == 0;
}

ProcessShare::~ProcessShare()
{
    // Reached with the share still held only when a start-up failed.
    std::lock_guard<std::mutex> lock(mutex());
    if (release()) {
        stopScheduler();
        shutDownShared();
    }
}

void ProcessShare::stopScheduler()
{
    Scheduler& scheduler = Scheduler::getInstance();
    scheduler.stop(kSchedulerStopTimeout);
    scheduler.deregisterAllJobs();
}

void ProcessShare::shutDownShared()
{
    cryptoDeinit();
    KeyDB::reset();
    // The station's polygon file as read: a later station reads its own as it is then.
    v2x_base::forgetPolygonFile();
    KOVRA_LOG_ENTRY();
    logger::logDeinit();
}

SecurityServicesPimpl::SecurityServicesPimpl(const std::string& confPath, bool disableAutoUpdate)
    : m_config(std::make_shared<const config::SecurityServicesConfig>())
{
    KOVRA_LOG_ENTRY();
    KOVRA_LOG_DEBUG("confPath({})", confPath);
    std::lock_guard<std::mutex> lock(ProcessShare::mutex());
    const unsigned leapBefore = getLeapSec();
    StartLeftovers made;
    std::string reason;
    try {
        startUp(confPath, disableAutoUpdate, made);
        return;
    } catch (const std::exception& e) {
        reason = e.what();
    } catch (...) {
    }
    // The caller's one line on why (a C caller sees only 9999), then nothing of this start stays:
    // the database folder it made goes once the key database has let go of it.
    logger::reportError(fmt::format("The security services did not start from the configuration at {}: {}", confPath,
                                    reason.empty() ? "a failure without a description" : reason));
    if (letGo()) {
        made.removeKeyDbFolder([] { atStartPoint(StartPoint::keyDbLockRemoved); },
                               [] { atStartPoint(StartPoint::keyDbFolderToRename); });
        // Nothing runs: the clock offset goes back to what it was before this start.
        setLeapSec(leapBefore);
    }
    made.removeConfigFile();
    if (reason.empty())
        throw std::runtime_error("Security service initialization failed");
    throw std::runtime_error(fmt::format("Security service initialization failed - Reason: {}", reason));
}

void SecurityServicesPimpl::setStartHook(std::function<void(StartPoint)> hook)
{
    std::lock_guard<std::mutex> lock(ProcessShare::mutex());
    startHook() = std::move(hook);
}

void SecurityServicesPimpl::startUp(const std::string& confPath, bool disableAutoUpdate, StartLeftovers& made)
{
    checkConfigurationPath(confPath);
    atStartPoint(StartPoint::configurationChecked);
    const struct stat configFolder = checkConfigurationFolder(config::configurationFolder(confPath));
    auto& holder = config::GlobalConfigHolder::getInstance();
    // One opening of the path: a file that is there but does not load stays untouched, and nothing
    // starts on a configuration that was neither read nor written here. The record is this start's
    // own: the process's record changes only once the start has come through.
    const config::ConfigFileResult file = holder.readOrCreateFile(confPath);
    if (file.origin == config::ConfigFileOrigin::refused)
        throw SysException("SecurityServicesPimpl", __LINE__, false,
                           fmt::format("Configuration file {} {}", confPath, file.reason));
    if (file.origin == config::ConfigFileOrigin::created)
        made.configFileWritten(confPath, file.made);
    {
        auto own = std::make_shared<config::SecurityServicesConfig>(*file.record);
        // As the station runs it: the crypto layer on the station's database path.
        own->crypto.dbPath = own->dbPath;
        if (disableAutoUpdate)
            own->lcm.autoUpdate = false;
        m_config = std::move(own);
    }
    // A second start uses the running station's services, the process's settings and its outputs:
    // only a record that asks for the same of them may; the verification checks and the signature
    // options are this object's own. Refused before anything of the process is touched.
    if (const std::shared_ptr<StationServices> running = g_station.lock()) {
        // The folder as the walk found it: the running station's folder reached through a link of
        // the user's is the same folder.
        const bool sameFolder = running->configFolder == std::make_pair(configFolder.st_dev, configFolder.st_ino);
        const std::string differs =
            sameFolder ? config::firstStationDifference(*running->record, *m_config) : "lcm.configDir";
        if (!differs.empty())
            throw SysException("SecurityServicesPimpl", __LINE__, false,
                               fmt::format("a station runs in this process on another configuration: its setting "
                                           "{} differs from the running station's",
                                           differs));
    }
    refuseWhatIsLeftInTheWorkingDirectory(*m_config);
    const StationFiles files = checkStationFiles(*m_config);
    atStartPoint(StartPoint::stationFilesChecked);
    m_countryTable = files.countryTable;
    m_share.acquire();
    // Made before the crypto facade opens the key database in it, and owner-only.
    if (!files.keyDbThere)
        made.makeKeyDbFolder(files.keyDb, [] { atStartPoint(StartPoint::keyDbFolderMade); });
    else
        made.lockKeyDbFolder(files.keyDb, files.keyDbStatus);
    made.removeCutRemovals();
    CryptoFunctionConfig crypto = m_config->crypto;
    crypto.dbPath = files.keyDb;
    crypto.signHSM.configPath = m_config->hsmAccessFolder();
    startCrypto(crypto);
    // The outputs this record names; a second object of a running station takes the station's
    // (their levels as setLogLevel left them).
    std::vector<LogConfig> logList = m_config->logOutputs();
    if (const std::shared_ptr<StationServices> running = g_station.lock()) {
        std::lock_guard<std::mutex> sinkLock(running->logMutex);
        logList = running->logSinks;
    }
    if (const std::string refused = logger::refusedLevel(logList); !refused.empty())
        throw SysException("SecurityServicesPimpl", __LINE__, false, refused);
    logger::logInit(logList, logger::createCustomLogger);
    Scheduler& scheduler = Scheduler::getInstance();
    scheduler.setThreadPoolSize(kSchedulerWorkers);
    scheduler.start();
    AsnMemoryQueue& pool = AsnMemoryQueue::getInstance();
    pool.setMemoryQueueMaxSize(m_config->verificationOptions.parserMemoryQueueMaxSize);
    pool.setElementSize(m_config->verificationOptions.parserMemoryQueueSize);
    setLeapSec(m_config->leapSec);
    config::logGivenConfig(*m_config);
    loadProfile();

    m_station = shareStation(m_config, configFolder, logList);
    m_ssme = m_station->ssme.get();
    m_sds = m_station->sds.get();
    m_crlve = m_station->crlve.get();
    m_eeCmhManager = m_station->eeCmhManager.get();
    m_lcm = m_station->lcm.get();
    m_identity = m_station->identity.get();
    attachLifecycle(m_station->lifecycle.get());
    // A hard reset cut off by a stop of the process is finished before anything uses the station.
    // The reset takes every job off the scheduler: the station's hand-off job comes back, as on any start.
    if (m_station->resetPending.load() || m_lcm->hardResetUnderWay()) {
        if (!hardReset())
            throw SysException("SecurityServicesPimpl", __LINE__, true, "A hard reset cut off before could not be finished");
        if (m_station->settings.autoHandOff && m_station->handOff->start())
            KOVRA_LOG_INFO("Hand-off registered on the scheduler");
    }

    guarded(__LINE__, "LCM(CMI) init failed. Check your configuration.", [&] {
        // What the manager published before anyone listened (its services may already run) reaches
        // these listeners during the attach.
        m_listeners.attach(
            *m_lcm, [this](const std::vector<lcm::NetworkConnectionStatus>& states) { onNetworkStatus(states); },
            [this](const lcm::LcmResultCode& code) { onLcmResult(code); });
        const bool ready = m_lifecycle != nullptr && (m_lifecycle->getCurrentState() == lcm::LcmState::AUTHORISED_FOR_SERVICE ||
                                                      m_lifecycle->getCurrentState() == lcm::LcmState::BUNDLE_CERTIFICATE);
        m_deviceReady.store(ready);
        if (ready)
            m_eeCmhManager->loadCmhFromDb(0);
    });
    if (m_lifecycle != nullptr && logger::shouldLog(spdlog::level::info))
        KOVRA_LOG_INFO("KovraV2X bootstrapping state: {}", lcm::convertLcmStateToString(m_lifecycle->getCurrentState()));
    // The start came through: its record becomes the process's (read by tools, never by a station).
    holder.install(m_config);
}

SecurityServicesPimpl::~SecurityServicesPimpl()
{
    KOVRA_LOG_ENTRY();
    std::lock_guard<std::mutex> lock(ProcessShare::mutex());
    letGo();
}

bool SecurityServicesPimpl::letGo()
{
    // Nothing may call into this object while it goes; the station's hand-off job and the scheduler
    // as a whole stop only when no other facade object uses them. The station's identity stays
    // for the others, without this object's subscribers and lock.
    const bool last = m_share.release();
    if (last && m_station)
        m_station->handOff->stop();
    if (last)
        ProcessShare::stopScheduler();
    m_listeners.detach();
    if (m_identity != nullptr) {
        m_identity->removeSubscriptionsOf(this);
        m_identity->unlockId(this);
    }
    m_networkEvent.unsubscribeAll();
    m_lcmEvent.unsubscribeAll();
    m_identity = nullptr;
    m_lifecycle = nullptr;
    m_lcm = nullptr;
    m_eeCmhManager = nullptr;
    m_crlve = nullptr;
    m_sds = nullptr;
    m_ssme = nullptr;
    // The station's services go with the last object that uses them.
    m_station.reset();
    if (last)
        ProcessShare::shutDownShared();
    return last;
}

std::uint64_t SecurityServicesPimpl::subscribeIdChange(std::function<bool(IdChangeEvent)> callback,
                                                       const std::basic_string<std::uint8_t>& subscriberId,
                                                       void* userData)
{
    return m_identity->subscribeIdChange(std::move(callback), subscriberId, userData, this);
}

void SecurityServicesPimpl::unsubscribeIdChange(std::uint64_t id) { m_identity->unsubscribeIdChange(id); }
bool SecurityServicesPimpl::triggerIdChange()
{
    openStoreForChange();
    return m_identity->triggerIdChange();
}

void SecurityServicesPimpl::openStoreForChange()
{
    // A database that stays closed fails the call's own reads and writes.
    KeyDB::inst("")->reopenIfPending();
}

bool SecurityServicesPimpl::keyDatabaseClosed(const char* call)
{
    if (!KeyDB::inst("")->reopenPending())
        return false;
    KOVRA_LOG_ERROR("{}: the key database is closed after a failed write (it opens again once the device takes "
                    "writes): what only it holds cannot be read meanwhile",
                    call);
    return true;
}
void SecurityServicesPimpl::lockId(std::uint8_t seconds) { m_identity->lockId(seconds, this); }
void SecurityServicesPimpl::unlockId() { m_identity->unlockId(this); }

std::string SecurityServicesPimpl::getCurrentCertificateId(std::uint32_t psid) const
{
    return m_identity->getCurrentCertificateId(psid);
}

std::uint64_t SecurityServicesPimpl::subscribeNetworkConnectionStatus(
    const std::function<void(const NetworkConnectionEvent&)>& callback)
{
    KOVRA_LOG_ENTRY();
    return m_networkEvent.subscribe(callback);
}

void SecurityServicesPimpl::unsubscribeNetworkConnectionStatus(std::uint64_t id)
{
    KOVRA_LOG_ENTRY();
    m_networkEvent.unsubscribe(id);
}

std::uint64_t SecurityServicesPimpl::subscribeExtraLcmEvent(const std::function<void(const LcmResultCode&)>& callback)
{
    KOVRA_LOG_ENTRY();
    return m_lcmEvent.subscribe(callback);
}

void SecurityServicesPimpl::unsubscribeExtraLcmEvent(std::uint64_t id)
{
    KOVRA_LOG_ENTRY();
    m_lcmEvent.unsubscribe(id);
}

void SecurityServicesPimpl::onLcmResult(const lcm::LcmResultCode& code)
{
    KOVRA_LOG_ENTRY();
    if (m_lifecycle != nullptr) {
        const lcm::LcmState state = m_lifecycle->getCurrentState();
        m_deviceReady.store(state == lcm::LcmState::BUNDLE_CERTIFICATE || state == lcm::LcmState::AUTHORISED_FOR_SERVICE);
    }
    const LcmResultCode value = static_cast<std::uint16_t>(code);
    // One subscriber's failure does not keep the result from the others.
    m_lcmEvent.invokeEach(value, [](std::uint64_t id, const char* what) {
        KOVRA_LOG_WARN("Lifecycle event subscriber({}) failed: {}", id, what);
    });
}

void SecurityServicesPimpl::onNetworkStatus(const std::vector<lcm::NetworkConnectionStatus>& states)
{
    KOVRA_LOG_ENTRY();
    NetworkConnectionEvent event;
    event.reserve(states.size());
    for (const auto& state : states)
        event.push_back(NetworkConnectionRecord{static_cast<std::uint32_t>(state.operation), state.responseCode,
                                                state.connectionState});
    m_networkEvent.invokeEach(event, [](std::uint64_t id, const char* what) {
        KOVRA_LOG_WARN("Network status subscriber({}) failed: {}", id, what);
    });
}

void SecurityServicesPimpl::setCurrentLocation(const Location& location)
{
    KOVRA_LOG_ENTRY();
    KOVRA_LOG_DEBUG("lat({}), lon({}), elv({})", location.latitude, location.longitude, location.elevation);
    m_sds->setLocation(ThreeDLocation{location.latitude, location.longitude, location.elevation});
}

void SecurityServicesPimpl::loadProfile() { loadProfiles(m_profileCache, *m_config); }

void SecurityServicesPimpl::setLogLevel(const std::string& level)
{
    KOVRA_LOG_ENTRY();
    std::lock_guard<std::mutex> lock(m_station->logMutex);
    for (auto& sink : m_station->logSinks)
        sink.level = level;
    logger::logInit(m_station->logSinks, logger::createCustomLogger);
}

void SecurityServicesPimpl::attachIdentityMaterial(IdentityMaterial* material)
{
    m_identity->attach(m_ssme, material);
}

void SecurityServicesPimpl::attachLifecycle(FacadeLifecycle* lifecycle) { m_lifecycle = lifecycle; }

}  // namespace kovra
