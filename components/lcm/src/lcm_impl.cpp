/*
 * Runs the lifecycle core of a station. The constructor builds the CMI with its adapters, settles
 * the lifecycle state from the stored records and, with autoUpdate on, starts the services.
 * startLcmServices either loads a certificate bundle or registers policies as services; each
 * finished policy comes back through onPolicyFinished, which stores its time, moves the state and
 * publishes to listeners. Results and network events that find no listener wait in bounded queues
 * for the next one to attach. The mutex guards publishing, attaching and clearing, while the state
 * is atomic and read without it. Replacing the CMI drops the services, so they must be started
 * again afterwards.
 */
#include "lcm/lcm_impl.h"

#include <exception>

#include "cert_util/cert_util.h"
#include "cert_util/ivalue_handler.h"
#include "cmi/bootstrap_cmi.h"
#include "cmi/canonical_key.h"
#include "cmi/cmi_impl.h"
#include "cmi/cmi_service_ports.h"
#include "cmi/ee_canonical_key_material.h"
#include "cmi/new4layer_bundle_loader.h"
#include "cmi/scms_connector.h"
#include "ee_cmh_manager/ee_cmh_manager.h"
#include "lcm/lcm_state_rules.h"
#include "lcm_service/lcm_service.h"
#include "lcm_service/policy_ids.h"
#include "lcm_service/service_controller.h"
#include "network/http_client_base.h"
#include "policy/autoupdate_policy.h"
#include "policy/policy_provider.h"
#include "quern/exception.h"
#include "quern/keydb.h"
#include "quern/logger.h"
#include "quern/time_util.h"
#include "sds/secure_data_service.h"

namespace kovra::lcm {

namespace {

// Process lifetime: one warning about the policy table per process.
std::once_flag noPolicyWarning;

// Hands over the kept events oldest first. Each call has its own try block, so a listener that
// throws on one event still gets the rest, and the exception does not reach the attach call that
// has already subscribed it.
template <typename Arg, typename Listener>
void deliverKept(std::deque<Arg>& kept, const Listener& listener)
{
    for (const Arg& arg : kept) {
        try {
            listener(arg);
        } catch (const std::exception& e) {
            KOVRA_LOG_WARN("A lifecycle listener failed: {}", e.what());
        } catch (...) {
            KOVRA_LOG_WARN("A lifecycle listener failed.");
        }
    }
    // Events a listener failed on are dropped too: each kept event is offered once, to one
    // listener.
    kept.clear();
}

template <typename Arg>
void keep(std::deque<Arg>& kept, const Arg& arg)
{
    // Testing for equality is enough because each call adds one element at most: a full queue
    // loses its front, gains a back and stays at kMaxUndelivered.
    if (kept.size() == LcmImpl::kMaxUndelivered) {
        KOVRA_LOG_WARN("No lifecycle listener attached; the oldest undelivered event is dropped.");
        kept.pop_front();
    }
    kept.push_back(arg);
}

// Passed to invokeEach as the failure handler, so a failing listener ends up in the log under its
// subscription id.
void logListenerFailure(std::uint64_t id, const std::string& what)
{
    KOVRA_LOG_WARN("Lifecycle listener {} failed: {}", id, what);
}

}  // namespace

// Opens the repository and delegates. A station without a key DB folder gets repositoryPath in its
// place, with its country table and inspection kept; a station that names a folder is passed on
// unchanged.
LcmImpl::LcmImpl(ProfileCache& profiles, config::LcmConfig& config, SecureDataService& sds,
                 StationSecurityManagementEntity& ssme, EeCmhManager& eeCmhManager, Crlve& crlve,
                 const std::string& repositoryPath, const StationContext& station)
    : LcmImpl(profiles, config, sds, ssme, eeCmhManager, crlve, std::make_unique<LcmRepository>(repositoryPath),
              station.keyDbFolder.empty() ? StationContext{repositoryPath, station.countryTable, station.countryInspection}
                                          : station)
{
}

// Members are initialised in the order the header declares them, whatever the order here:
// ownRepository must be declared before repository, and repository before stageHandler, as each is
// built from the one before.
LcmImpl::LcmImpl(ProfileCache& profiles, config::LcmConfig& config, SecureDataService& sds,
                 StationSecurityManagementEntity& ssme, EeCmhManager& eeCmhManager, Crlve& crlve,
                 std::unique_ptr<LcmRepository> store, const StationContext& station)
    : config(config),
      eeCmhManager(eeCmhManager),
      provider(PolicyProvider::getInstance()),
      ownRepository(std::move(store)),
      repository(*ownRepository),
      stageHandler(repository),
      controller(ServiceController::getInstance())
{
    KOVRA_LOG_TRACE("");
    provider.registerDefaultGenerators();
    // The configured type fills an empty record and does not replace one already stored, so a
    // later change of certType leaves the recorded type as it is.
    if (repository.getEeCertType() == EeCertType::NONE)
        repository.setEeCertType(cert_util::toEeCertType(config.certType));
    const std::set<PolicyType> types = provider.getRegisteredPolicyTypes();
    std::call_once(noPolicyWarning, [&] {
        if (types.empty())
            KOVRA_LOG_WARN("Default policy was not provided. Check if the standard type was given correctly.");
    });
    // Takes the first registered type, in the order of the set, that is not NONE. If there is
    // none, policyType keeps its initial value until setPolicyType is called.
    for (PolicyType type : types) {
        if (type != PolicyType::NONE) {
            policyType = type;
            break;
        }
    }

    // The CMI receives these three adapters by reference, so they are made before it and owned by
    // this object; the destructor releases the CMI before the members go.
    secureDataPort = std::make_unique<SdsCmiSecureData>(sds, profiles);
    endEntityPort = std::make_unique<EeCmhCmiEndEntity>(eeCmhManager, config);
    crlPort = std::make_unique<CrlveCmiCrlStore>(crlve);
    // In bootstrap test mode every job is answered from the bootstrap files instead.
    std::shared_ptr<CmiImpl> built =
        config.bootstrapTest.loadBundle
            ? std::make_shared<BootstrapCmi>(repository, config, profiles, *secureDataPort, ssme, *endEntityPort, *crlPort)
            : std::make_shared<CmiImpl>(repository, config, profiles, *secureDataPort, ssme, *endEntityPort, *crlPort);
    built->setScmsConnector(std::make_unique<ScmsConnector>(config.lcmFolder(), station.keyDbFolder));
    // A reset after 414/415 empties this core's stage cache as well.
    built->setStageHandler(&stageHandler);
    built->bundleLoader().setImpl(
        std::make_unique<New4LayerBundleLoader>(repository, sds, ssme, eeCmhManager, profiles, config, station));
    canonicalMaterial = std::make_unique<EeCanonicalKeyMaterial>(eeCmhManager, sds.cmhManager());
    built->setCanonicalKey(std::make_unique<CanonicalKey>(config.canonicalInfo, repository, *canonicalMaterial));
    // From here on the cmi member is set, which the steps below rely on: clearRepository empties
    // its bundle loader cache and startLcmServices passes it to the policies.
    setCmi(std::move(built));

    // The configured "activate" flags stand: the bootstrap (setBootstrapData) changes them, not a start.
    LcmState stored = repository.getLcmState();
    // Settles which state to start from. An interrupted reset wins over everything, then REVOKED
    // stands as stored; otherwise the derived state replaces a stored one that differs. A stored
    // BUNDLE_CERTIFICATE is exempt from that replacement: startLoadBundleCertificate checks it
    // against the certificates actually held.
    if (repository.isResetUnderWay()) {
        // The records are half gone: nothing is derived from them, the facade finishes the reset.
        KOVRA_LOG_WARN("A hard reset was cut off before it ended: the lifecycle starts from BEFORE_INITIALIZATION.");
        stored = LcmState::BEFORE_INITIALIZATION;
    } else if (stored == LcmState::REVOKED) {
        KOVRA_LOG_WARN("LCM state is REVOKED \u2014 lcm services will not be started. Hard reset is required to recover.");
    } else {
        const LcmState derived = detectChangableLcmState();
        if (stored != derived && stored != LcmState::BUNDLE_CERTIFICATE) {
            KOVRA_LOG_WARN("Current lcm state({}) is different from the lcm state stored in the data base({}). Update "
                           "the data base with the current lcm state.",
                           convertLcmStateToString(derived), convertLcmStateToString(stored));
            stored = derived;
        }
        // Tests the corrected value, so a station just derived as AUTHORISED_FOR_SERVICE is
        // checked as well. If forgetProgress throws, construction fails.
        if (stored == LcmState::AUTHORISED_FOR_SERVICE && !holdsServingKey()) {
            KOVRA_LOG_WARN("The station is AUTHORISED_FOR_SERVICE without a key to sign with or the caterpillar "
                           "keys to open a batch with: its lifecycle starts over from BEFORE_INITIALIZATION.");
            forgetProgress();
            // clearRepository has already set the member, but the assignment below overwrites it
            // with this local, so the local must change too.
            stored = LcmState::BEFORE_INITIALIZATION;
        }
    }
    // What the records say is what a restart derives again: the state is taken whether or not its
    // record can be written now.
    if (!repository.setLcmState(stored))
        KOVRA_LOG_ERROR("The lifecycle state {} could not be stored at the start.", convertLcmStateToString(stored));
    // Assigned directly because setLcmState would hold back AUTHORISED_FOR_SERVICE or
    // BUNDLE_CERTIFICATE after a refused write.
    state = stored;

    // In BEFORE_INITIALIZATION or REVOKED, or with autoUpdate off, construction ends without
    // services; starting them is then left to a call of startLcmServices.
    if (config.autoUpdate && stored != LcmState::BEFORE_INITIALIZATION && stored != LcmState::REVOKED) {
        try {
            startLcmServices();
        } catch (...) {
            // The services hold references to this half-built core.
            controller.clear();
            // The destructor does not run for an object whose constructor throws, so its
            // controller.clear() would not happen without the one above.
            throw;
        }
    }
}

// The order matters. Listeners go first so that services being torn down no longer reach them,
// then the services, whose policies call back into this object, and last this object's share of
// the CMI, while the adapters it was given still exist.
LcmImpl::~LcmImpl()
{
    KOVRA_LOG_TRACE("");
    networkEvent.unsubscribeAll();
    resultEvent.unsubscribeAll();
    controller.clear();
    downloadedCertIds.clear();
    cmi.reset();
}

// Builds one service around a policy. The last update time comes from the repository, so a restart
// carries on from the recorded time. The id is cut to 16 bits for that lookup and must fit: 65537
// would read the record of 1.
void LcmImpl::registerPolicy(std::uint32_t policyId, const PolicyMaker& make)
{
    LcmServiceInfo info;
    info.serviceId = policyId;
    info.lastUpdatedTime = repository.getLastUpdatedTime(static_cast<std::uint16_t>(policyId));
    auto service = std::make_unique<LcmService>(info);
    PolicyGenParams params{*service, repository, stageHandler, config, cmi};
    // The maker must return a policy, as it is dereferenced at once. The subscription captures
    // this object, so the service has to leave the controller before the object is destroyed; it
    // is made before registration so that no finish goes unheard.
    std::unique_ptr<ServicePolicy> policy = make(params);
    policy->event.subscribe([this](PolicyEventArg& finish) { onPolicyFinished(finish); });
    service->setPolicy(std::move(policy));
    controller.registerService(std::move(service));
}

// With bundles enabled the policy services are removed and the return value tells whether a bundle
// certificate is in place. Otherwise the missing services are registered, all are started and the
// result is true.
bool LcmImpl::startLcmServices()
{
    KOVRA_LOG_TRACE("");
    if (config.certBundle.enableBundle) {
        controller.clear();
        return startLoadBundleCertificate();
    }
    for (const GeneratorInfo& generator : provider.getGeneratorsBy(policyType)) {
        // Makes repeated starts harmless to registered services. It also means that after a change
        // of policyType a service whose id is already taken keeps its old policy until the
        // controller is cleared.
        if (controller.getService(generator.policyId))
            continue;
        registerPolicy(generator.policyId, generator.generator);
    }
    // Brings the auto-update service in line with the current flag on each start: switching the
    // flag off removes a service that an earlier start registered.
    if (!config.autoUpdate) {
        if (controller.getService(policy::kAutoUpdatePolicyId))
            controller.deregisterService(policy::kAutoUpdatePolicyId);
    } else if (!controller.getService(policy::kAutoUpdatePolicyId)) {
        // Built here and not by the provider's table because it needs this core's own eeCmhManager
        // and the i-value handler of this repository's key DB.
        registerPolicy(policy::kAutoUpdatePolicyId, [this](PolicyGenParams& params) {
            return std::make_unique<AutoUpdatePolicy>(
                params, std::make_unique<CertificateLoaderOf<EeCmhManager>>(eeCmhManager),
                IValueHandler::instance(*KeyDB::inst(repository.getRepositoryPath())));
        });
    }
    // Applied before the services start, so their first requests already use the configured
    // options. A CMI given through setCmi may have no connector or client, hence both null checks.
    if (cmi && cmi->getScmsConnector() != nullptr) {
        if (network::HttpClientBase* client = cmi->getScmsConnector()->getHttpClient())
            client->setHttpOptions(config.http);
    }
    controller.startAllServices();
    return true;
}

bool LcmImpl::stopLcmServices(bool dropResponse)
{
    KOVRA_LOG_TRACE("");
    controller.stopAllServices(dropResponse);
    return true;
}

// Each way through ends in one result code for the listeners. The code starts as a failure and
// changes just for REVOKED or success. For example, in state BUNDLE_CERTIFICATE with no signing
// certificate and a bundle that cannot be read, listeners get FAILED_TO_LOAD_CERTIFICATE and the
// state is derived anew.
bool LcmImpl::startLoadBundleCertificate()
{
    KOVRA_LOG_TRACE("");
    bool loaded = false;
    LcmResultCode code = LcmResultCode::FAILED_TO_LOAD_CERTIFICATE;
    // Null when there is no CMI or when setCmi supplied one that is not a CmiImpl; bundles can be
    // loaded through CmiImpl alone.
    auto bundleCmi = std::dynamic_pointer_cast<CmiImpl>(cmi);
    if (state == LcmState::REVOKED) {
        // Only the hard reset leaves REVOKED: a bundle on disk does not make the station trusted again.
        KOVRA_LOG_WARN("LCM state is REVOKED \u2014 the bundle is not loaded. Hard reset is required to recover.");
        code = LcmResultCode::CERTIFICATE_CHAIN_REVOKED;
    } else if (state == LcmState::BUNDLE_CERTIFICATE && hasSigningCertificate()) {
        KOVRA_LOG_INFO("Bundle certificate has already been loaded.");
        loaded = true;
    } else if (!bundleCmi) {
        KOVRA_LOG_WARN("Failed to load bundle data. CMI was not specified.");
    } else {
        // A state that says "loaded" while no certificate signs (records lost to a power cut, say):
        // the bundle is still on disk.
        if (state == LcmState::BUNDLE_CERTIFICATE)
            KOVRA_LOG_WARN("No bundle certificate is left to sign with: loading the bundle again.");
        if (!bundleCmi->loadBundleData(config.fromConfigDir(config.certBundle.bundlePath),
                                       config.certBundle.bundleType, cert_util::toEeCertType(config.certType))) {
            KOVRA_LOG_WARN("Failed to load bundle data. Please check if the bundle is located on the right path.");
        } else if (!hasSigningCertificate()) {
            KOVRA_LOG_WARN("The bundle gave no certificate to sign with.");
        } else {
            KOVRA_LOG_INFO("Bundle certificate loaded successfully. Skip services setting..");
            // A loaded bundle whose state could not be stored counts as a failure, since
            // setLcmState then leaves the station out of service.
            loaded = setLcmState(LcmState::BUNDLE_CERTIFICATE);
        }
    }
    if (loaded) {
        code = LcmResultCode::SUCCESS;
    } else if (state == LcmState::BUNDLE_CERTIFICATE) {
        // the station is not ready: its certificates are gone and could not be loaded again
        setLcmState(detectChangableLcmState());
    }
    // Checking for subscribers and keeping the code happen under the lock that attaching takes, so
    // a listener arriving now either is subscribed or finds the code in the queue. A load made by
    // the constructor always lands in the queue, as nobody can have attached yet.
    std::lock_guard<std::mutex> lock(mutex);
    if (resultEvent.subscriberCount() == 0)
        keep(undeliveredResults, code);
    else
        resultEvent.invokeAsync(std::make_unique<const LcmResultCode>(code));
    return loaded;
}

// A read error answers true on purpose: false makes the constructor wipe the station's progress,
// which a passing fault must not cause.
bool LcmImpl::holdsServingKey()
{
    try {
        return eeCmhManager.holdsServingKey();
    } catch (const std::exception& e) {
        // Nothing known: the progress stays.
        KOVRA_LOG_WARN("The station's keys could not be read: {}", e.what());
        return true;
    }
}

// Call it without holding the mutex, because clearRepository locks it and std::mutex is not
// recursive.
void LcmImpl::forgetProgress()
{
    // The caterpillar records first: they name keys that are gone, and a request must make new ones.
    eeCmhManager.bkeModule().deleteExpansionKeysAndCaterpillarKeys();
    // A week marked loaded would never be loaded from the next batch.
    IValueHandler& iValues = IValueHandler::instance(*KeyDB::inst(repository.getRepositoryPath()));
    iValues.clearIList(IValueType::LOADED);
    iValues.clearIList(IValueType::DOWNLOADED);
    // False stands for a refused deletion as well as for fresh records that could not be written.
    // Throwing keeps the constructor from going on as if the start were clean.
    if (!clearRepository())
        throw SysException(__func__, __LINE__, true, "The lifecycle records could not be deleted");
}

// Reloads the handles from the database first, so the answer reflects what is stored and not what
// memory still holds. Unlike in holdsServingKey, a read error answers false: here that leads to
// another load or a reported failure, and nothing is deleted.
bool LcmImpl::hasSigningCertificate()
{
    try {
        eeCmhManager.loadCmhFromDb(0);
        return !eeCmhManager.getAllPsid().empty();
    } catch (const std::exception& e) {
        KOVRA_LOG_WARN("The station's signing handles could not be read: {}", e.what());
        return false;
    }
}

// The qualified name is required: inside the class the bare name finds this member, which takes no
// arguments, and hides the free function.
LcmState LcmImpl::detectChangableLcmState()
{
    return kovra::lcm::detectChangableLcmState(state, stageHandler);
}

// The result says whether the record was written, not whether the state changed. With a refused
// write, AUTHORISED_FOR_SERVICE leaves the old state in place, while REVOKED takes effect in
// memory; both return false.
bool LcmImpl::setLcmState(LcmState next)
{
    KOVRA_LOG_DEBUG("Changing lcm state: {} -> {}", static_cast<unsigned>(state.load()), static_cast<unsigned>(next));
    // One synced write after what the step that reached the state stored (an enrolment, a
    // downloaded batch, a loaded bundle): all of it is on the device before anyone hears of the
    // state. A state whose record was refused never puts the station in service; one that takes
    // it out of service (revoked, not ready) is taken all the same, until a start settles it.
    const bool written = repository.setLcmState(next);
    if (!written)
        KOVRA_LOG_ERROR("The lifecycle state {} could not be stored.", convertLcmStateToString(next));
    if (written || (next != LcmState::AUTHORISED_FOR_SERVICE && next != LcmState::BUNDLE_CERTIFICATE))
        state = next;
    return written;
}

// Subscribed to each policy by registerPolicy. The mutex is held to the end, so finishes are
// handled one at a time and listeners hear of them in that order.
void LcmImpl::onPolicyFinished(PolicyEventArg& finish)
{
    std::lock_guard<std::mutex> lock(mutex);
    KOVRA_LOG_TRACE("CmiStage: {}", static_cast<unsigned>(finish.stage));
    // The next state is worked out from the current one before anything is stored, and the report
    // depends on both the finish and that next state.
    const LcmState after = lcmStateAfterFinish(finish, state, stageHandler);
    const PolicyFinishReport report = reportPolicyFinish(finish, after);
    // The time first: readers take the state and the times without the mutex, and a state that says
    // an operation completed must not come with that operation's time still unset.
    if (report.storeUpdatedTime)
        repository.setLastUpdatedTime(static_cast<std::uint16_t>(finish.serviceId), getTime32());
    // Set before publishing, so a listener that asks for the state sees the outcome of this
    // finish. The events go out even if the record was refused.
    setLcmState(after);
    if (report.network)
        publishLocked(NetworkStatusList{*report.network});
    if (report.result)
        publishLocked(*report.result);
}

// The caller must hold the mutex; otherwise a listener could attach between the count and the
// keep, and the code would stay queued behind it.
void LcmImpl::publishLocked(LcmResultCode code)
{
    if (resultEvent.subscriberCount() == 0) {
        keep(undeliveredResults, code);
        return;
    }
    const LcmResultCode arg = code;
    resultEvent.invokeEach(arg, logListenerFailure);
}

void LcmImpl::publishLocked(const NetworkStatusList& list)
{
    if (networkEvent.subscriberCount() == 0) {
        keep(undeliveredNetwork, list);
        return;
    }
    networkEvent.invokeEach(list, logListenerFailure);
}

// Subscribing and handing over the kept events happen under one lock, so no finish can slip in
// between and arrive ahead of older events. The listener runs with the mutex held and must not
// attach another listener or clear the repository from its callback.
std::uint64_t LcmImpl::attachNetworkEventListener(const NetworkEventListener& listener)
{
    std::lock_guard<std::mutex> lock(mutex);
    const std::uint64_t id = networkEvent.subscribe(listener);
    deliverKept(undeliveredNetwork, listener);
    return id;
}

void LcmImpl::detachNetworkEventListener(std::uint64_t id) { networkEvent.unsubscribe(id); }

// Works as for network events: with two results waiting, the first listener to attach gets both,
// oldest first, and a second one gets neither.
std::uint64_t LcmImpl::attachLcmEventListener(const LcmEventListener& listener)
{
    std::lock_guard<std::mutex> lock(mutex);
    const std::uint64_t id = resultEvent.subscribe(listener);
    deliverKept(undeliveredResults, listener);
    return id;
}

void LcmImpl::detachLcmEventListener(std::uint64_t id) { resultEvent.unsubscribe(id); }

// Changes just the activate flags of the configuration in memory; no service is started or
// stopped. A call that returns false has left the flags untouched.
bool LcmImpl::setBootstrapData(BootstrapType type, const BootstrapData& data)
{
    KOVRA_LOG_TRACE("");
    // The data argument is ignored for this type, whatever its shape.
    if (type == BootstrapType::ALL_POLICIES) {
        for (auto& entry : config.updatePolicies)
            entry.activate = true;
        return true;
    }
    if (type != BootstrapType::POLICY_SELECTION) {
        KOVRA_LOG_WARN("Unknown bootstrap type({}).", static_cast<std::uint32_t>(type));
        return false;
    }
    if (data.size() != 1) {
        KOVRA_LOG_WARN("Invalid usage of setBootstrapData. The outer argument list size must be 1, but size was {}.",
                       data.size());
        return false;
    }
    if (data.front().size() != 1) {
        KOVRA_LOG_WARN("Invalid usage of setBootstrapData. The inner argument size must be 1, but size was {}.",
                       data.front().size());
        return false;
    }
    // The selector is shifted by one because 0 means all policies. A value of 3 activates the
    // entries whose policyType has the numeric value 2 and switches the others off.
    const unsigned selected = data.front()[0];
    if (selected == 0) {
        for (auto& entry : config.updatePolicies)
            entry.activate = true;
        KOVRA_LOG_INFO("The bootstrapping will use all of policies.");
        return true;
    }
    for (auto& entry : config.updatePolicies)
        entry.activate = static_cast<unsigned>(entry.policyType) == selected - 1;
    return true;
}

UpdatedTimeInfo LcmImpl::getUpdatedTimeInfo()
{
    // Filled by position, so the order of configuration, CRL and certificates must match the
    // fields of UpdatedTimeInfo.
    return {repository.getLastUpdatedTime(policy::kRetrieveConfigPolicyId),
            repository.getLastUpdatedTime(policy::kRetrieveCrlPolicyId),
            repository.getLastUpdatedTime(policy::kRetrieveCertsPolicyId)};
}

std::uint32_t LcmImpl::getNextDlTime() { return repository.getNextDlTime(); }

// Puts records and memory back to a fresh start. If the deletion fails it returns early, with the
// stage cache, the state and the bundle cache untouched, though the services' update times are
// already reset. The caller must not hold the mutex.
bool LcmImpl::clearRepository()
{
    KOVRA_LOG_TRACE("");
    std::lock_guard<std::mutex> lock(mutex);
    controller.forEachService([](LcmService& service) { service.resetUpdatedTime(); });
    if (!repository.deleteAll()) {
        KOVRA_LOG_WARN("The lifecycle records could not all be deleted.");
        return false;
    }
    stageHandler.clearStatus();
    downloadedCertIds.clear();
    // The state in memory moves even if this write is refused: the old records are gone by now, so
    // the former state has nothing left to rest on.
    bool written = repository.setLcmState(LcmState::BEFORE_INITIALIZATION);
    state = LcmState::BEFORE_INITIALIZATION;
    // Writes the configured type again if the deletion removed it. The call stands left of the &&
    // so that it runs even when the state could not be written.
    if (repository.getEeCertType() == EeCertType::NONE)
        written = repository.setEeCertType(cert_util::toEeCertType(config.certType)) && written;
    if (auto bundleCmi = std::dynamic_pointer_cast<CmiImpl>(cmi))
        bundleCmi->clearBundleLoaderCache();
    if (!written)
        KOVRA_LOG_WARN("The lifecycle records of a fresh start could not be written.");
    return written;
}

bool LcmImpl::forgetCanonicalKey()
{
    KOVRA_LOG_TRACE("");
    return repository.deleteCanonicalKeyRecords();
}

// While this mark is set, a start ignores the stored state and begins at BEFORE_INITIALIZATION, so
// it has to be set before a reset deletes records and removed after the reset has finished.
bool LcmImpl::markHardReset(bool underWay) { return repository.setResetUnderWay(underWay); }

bool LcmImpl::hardResetUnderWay() { return repository.isResetUnderWay(); }

// With bundles enabled the certificates come from the configured bundle, and the list is empty if
// the CMI is not a CmiImpl. Otherwise the repository's downloaded certificates are searched.
std::vector<OctStr> LcmImpl::findDownloadedCertsWithIvalue(std::uint32_t iValue)
{
    if (config.certBundle.enableBundle) {
        std::vector<OctStr> certificates;
        if (auto bundleCmi = std::dynamic_pointer_cast<CmiImpl>(cmi)) {
            for (const std::string& certificate :
                 bundleCmi->findBundleCertWithIvalue(config.fromConfigDir(config.certBundle.bundlePath),
                                                     config.certBundle.bundleType, iValue))
                certificates.emplace_back(reinterpret_cast<const std::uint8_t*>(certificate.data()),
                                          static_cast<OctStr::size_type>(certificate.size()));
        }
        return certificates;
    }
    // The repository is asked with 16 bits, so the value must not exceed 65535; 65536 would look
    // up 0.
    return repository.findDownloadedCertsWithIvalue(static_cast<std::uint16_t>(iValue));
}

OctStr LcmImpl::genCanonicalKey() { return cmi ? cmi->genCanonicalKey() : OctStr(); }

std::pair<std::string, OctStr> LcmImpl::getCanonicalInfo()
{
    return cmi ? cmi->getCanonicalInfo() : std::pair<std::string, OctStr>{};
}

// Rebuilt from the repository on each call and holds the EE entry alone. The reference points to a
// member, so the next call or a clearRepository changes what the caller sees.
DownloadedCertIdMap& LcmImpl::getDownloadedCertIdMap()
{
    downloadedCertIds.clear();
    downloadedCertIds[DownloadedCertType::EE] = repository.getDownloadedCertIds(DownloadedCertType::EE);
    return downloadedCertIds;
}

std::shared_ptr<Cmi> LcmImpl::getCmi() const { return cmi; }

// The services go first because their policies were made with the previous CMI. Nothing is
// registered again here; call startLcmServices for that.
void LcmImpl::setCmi(std::shared_ptr<Cmi> next)
{
    controller.clear();
    cmi = std::move(next);
}

// Takes effect at the next startLcmServices, which picks its generators by this type. NONE is
// refused and the former type stays.
void LcmImpl::setPolicyType(PolicyType type)
{
    if (type == PolicyType::NONE) {
        KOVRA_LOG_WARN("Invalid policy type({}).", static_cast<std::uint32_t>(type));
        return;
    }
    policyType = type;
}

}  // namespace kovra::lcm
