// Hard reset: a running facade back to a station without lifecycle history.
#include <exception>

#include "ee_cmh_manager/ee_cmh_manager.h"
#include "kovrav2x/security_services_pimpl.h"
#include "lcm/local_certificate_manager.h"
#include "quern/keydb.h"
#include "quern/logger.h"
#include "sds/secure_data_service.h"
#include "ssme/station_security_management_entity.h"
#include "system_service/scheduler.h"

namespace kovra {

namespace {

constexpr std::uint32_t kSchedulerStopTimeout = 250;

// Whatever way a reset ends once it has begun, the scheduler runs again afterwards, without any job.
class SchedulerRestart {
public:
    explicit SchedulerRestart(Scheduler& scheduler) : m_scheduler(scheduler) {}
    ~SchedulerRestart()
    {
        KOVRA_LOG_DEBUG("Preparing Scheduler restart");
        m_scheduler.deregisterAllJobs();
        m_scheduler.start();
        KOVRA_LOG_DEBUG("Preparing Scheduler success");
    }
    SchedulerRestart(const SchedulerRestart&) = delete;
    SchedulerRestart& operator=(const SchedulerRestart&) = delete;

private:
    Scheduler& m_scheduler;
};

}  // namespace

bool SecurityServicesPimpl::hardReset()
{
    openStoreForChange();
    // The mark is one synced write before anything is stopped or destroyed. Refused while the key
    // database is open again, it is not stored: the running station goes on as it was, and from a
    // stored mark on the next bootstrap, start or reset finishes a reset cut off at any point.
    bool marked = false;
    try {
        marked = m_lcm->markHardReset(true);
    } catch (const std::exception& e) {
        KOVRA_LOG_WARN("Failed to HardReset. Reason: {}", e.what());
    }
    if (!marked && !m_station->resetPending.load() && !markMayStand()) {
        KOVRA_LOG_WARN("Hardreset terminate, reset mark write failed: the station runs on as it was");
        return false;
    }
    const SchedulerRestart restart(Scheduler::getInstance());
    if (marked) {
        // With its mark on the device the reset is under way for good: a step that failed (a write
        // the device refused, after which the key database is opened again) is not left to the
        // next start, or this call would answer a failure for a reset that the start then
        // finishes. The steps run once more from the first: each one finds what an earlier run
        // cleared already cleared.
        if (hardResetStepsGuarded()) {
            m_station->resetPending.store(false);
            return true;
        }
        KOVRA_LOG_WARN("Hard reset: a step failed after the reset's mark was stored; the steps run once more");
        if (hardResetStepsGuarded()) {
            m_station->resetPending.store(false);
            return true;
        }
        m_station->resetPending.store(true);
        KOVRA_LOG_ERROR("Hard reset pending: its steps could not be finished (the key database refuses its writes). The "
                        "station stays out of service; the next start, bootstrap or hard reset finishes the reset first.");
        return false;
    }
    // The mark may stand (the key database could not tell whether it is stored, and then stores it
    // when it opens again: a mark is never taken back), or an earlier reset is pending: the station
    // cannot run on as it was, as whatever finds the mark finishes the reset.
    m_station->resetPending.store(true);
    try {
        stopForReset();
    } catch (const std::exception& e) {
        KOVRA_LOG_WARN("Failed to HardReset. Reason: {}", e.what());
    }
    KOVRA_LOG_ERROR("Hard reset pending: its mark could not be stored now (the key database refuses its writes); it is "
                    "stored when the key database opens again. The station stays out of service; the next start, "
                    "bootstrap or hard reset finishes the reset, and a new process finds it finished, or never begun "
                    "when the mark never reached the device.");
    return false;
}

bool SecurityServicesPimpl::markMayStand()
{
    // A mark whose storing the key database cannot tell is stored by its opening: while it waits to
    // open, and when it opened since the failed write (the background retry) and holds the mark.
    const auto db = KeyDB::inst(m_station->settings.keyDbFolder());
    const std::uint64_t opened = db->generation();
    if (db->reopenPending())
        return true;
    bool found = true;
    try {
        found = m_lcm->hardResetUnderWay();
    } catch (const std::exception& e) {
        KOVRA_LOG_WARN("The hard reset's mark cannot be read: {}", e.what());
    }
    return found || db->reopenPending() || db->generation() != opened;
}

bool SecurityServicesPimpl::hardResetStepsGuarded()
{
    try {
        return hardResetSteps();
    } catch (const std::exception& e) {
        KOVRA_LOG_WARN("Failed to HardReset. Reason: {}", e.what());
        return false;
    }
}

bool SecurityServicesPimpl::stopForReset()
{
    // Signing, verification and encryption consult readiness: it goes first.
    m_deviceReady.store(false);
    KOVRA_LOG_DEBUG("device ready store false");
    KOVRA_LOG_DEBUG("Scheduler deregister all job start");
    // No job may run while the services are cleared.
    Scheduler& scheduler = Scheduler::getInstance();
    scheduler.stop(kSchedulerStopTimeout);
    scheduler.deregisterAllJobs();
    KOVRA_LOG_DEBUG("Scheduler deregister all job success");
    KOVRA_LOG_DEBUG("LCM service stop start");
    if (!m_lcm->stopLcmServices(false)) {
        KOVRA_LOG_WARN("Hardreset terminate, lcm services stop failed");
        return false;
    }
    KOVRA_LOG_DEBUG("LCM service stop success");
    return true;
}

bool SecurityServicesPimpl::hardResetSteps()
{
    if (!stopForReset())
        return false;
    // The canonical key's records go before the keys they name: a reset that stops part-way must
    // not leave a record naming a deleted key.
    if (!m_lcm->forgetCanonicalKey()) {
        KOVRA_LOG_WARN("Hardreset terminate, canonical key records clear failed");
        return false;
    }
    KOVRA_LOG_DEBUG("SDS cache and cmh key data clear start");
    if (!m_sds->clearCacheAndKey()) {
        KOVRA_LOG_WARN("Hardreset terminate, sds clear cache and cmh key failed");
        return false;
    }
    KOVRA_LOG_DEBUG("SDS cache and cmh key data clear success");
    KOVRA_LOG_DEBUG("SSME cache data clear start");
    if (!m_ssme->clearCache()) {
        KOVRA_LOG_WARN("Hardreset terminate, ssme clear cache failed");
        return false;
    }
    KOVRA_LOG_DEBUG("SSME cache data clear success");
    KOVRA_LOG_DEBUG("EeCmhManager cache data clear start");
    if (!m_eeCmhManager->clearCache()) {
        KOVRA_LOG_WARN("Hardreset terminate, EeCmhManager clear cache failed");
        return false;
    }
    // Every handle and key went with the secure data service's clearing: the records that name
    // them (caterpillar and expansion keys, enrolment handle, excluded set) go too, so the next
    // bootstrap makes new keys instead of asking for ones that are gone.
    m_eeCmhManager->bkeModule().deleteExpansionKeysAndCaterpillarKeys();
    if (!m_eeCmhManager->deleteEnrollCmh()) {
        KOVRA_LOG_WARN("Hardreset terminate, EeCmhManager enrolment record delete failed");
        return false;
    }
    m_eeCmhManager->saveExcludedCmhs();
    KOVRA_LOG_DEBUG("EeCmhManager cache data clear success");
    KOVRA_LOG_DEBUG("DB data clear start");
    if (!m_lcm->clearRepository()) {
        KOVRA_LOG_WARN("Hardreset terminate, db data clear failed");
        return false;
    }
    KOVRA_LOG_DEBUG("DB data clear success");
    const auto& bootstrapTest = m_config->lcm.bootstrapTest;
    if (bootstrapTest.loadBundleKey) {
        KOVRA_LOG_DEBUG("BundleKey load start");
        m_eeCmhManager->loadBundleKeys(bootstrapTest.keys);
        KOVRA_LOG_DEBUG("BundleKey load success");
    }
    if (!m_lcm->markHardReset(false)) {
        KOVRA_LOG_WARN("Hardreset terminate, reset mark delete failed");
        return false;
    }
    // This object's profiles go and come back together, after the last step that can fail: when
    // another object finishes a reset stopped here, this one still signs with its profiles.
    KOVRA_LOG_DEBUG("Profile cache data clear start");
    m_profileCache.removeAll();
    KOVRA_LOG_DEBUG("Profile cache data clear success");
    KOVRA_LOG_DEBUG("Profile load start");
    loadProfile();
    KOVRA_LOG_DEBUG("Profile load success");
    triggerIdChange();
    KOVRA_LOG_INFO("HardReset finished");
    return true;
}

}  // namespace kovra
