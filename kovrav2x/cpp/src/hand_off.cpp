/*
 * A scheduler job that swaps the station to its next week's certificates shortly before the
 * current ones expire. Each run looks up the downloaded certificates of the current and the next
 * i-value, compares the clock with the overlap window before the current expiry, fires the
 * identity change trigger inside that window, and sets its own next interval. The scheduler
 * reaches the object through a shared gate whose mutex and owner pointer decide whether a run may
 * still touch it. Both pointers must be attached before a run does any work; until then it just
 * retries.
 */
#include "kovrav2x/hand_off.h"

#include "cert_util/cert_util.h"
#include "quern/logger.h"
#include "quern/time_util.h"
#include "ssme/station_security_management_entity.h"

namespace kovra {

HandOffJob::HandOffJob(Scheduler& scheduler, std::mutex& idChangeMutex, const config::SecurityServicesConfig& config,
                       std::function<bool()> triggerIdChange)
    : m_scheduler(scheduler), m_idChangeMutex(idChangeMutex), m_config(config), m_trigger(std::move(triggerIdChange)),
      m_gate(std::make_shared<Gate>())
{
    m_gate->owner = this;
}

HandOffJob::~HandOffJob() { stop(); }

// Takes the gate's mutex because a run holds it from start to end, so the pointers cannot change
// under a running job.
void HandOffJob::attach(StationSecurityManagementEntity* ssme, FacadeLifecycle* lifecycle)
{
    std::lock_guard<std::mutex> lock(m_gate->mutex);
    m_ssme = ssme;
    m_lifecycle = lifecycle;
}

bool HandOffJob::start()
{
    std::weak_ptr<Gate> weak = m_gate;
    // The job captures a weak pointer, so a call that comes after this object is destroyed finds
    // no gate and returns. The id is passed in by the scheduler, as a first run may come before
    // m_jobId is stored below.
    const std::uint32_t id = m_scheduler.registerJob(
        [weak](std::uint32_t id) {
            const std::shared_ptr<Gate> gate = weak.lock();
            if (!gate)
                return;
            std::lock_guard<std::mutex> lock(gate->mutex);
            if (gate->owner != nullptr)
                gate->owner->onHandOff(id);
        },
        kRetryMs);
    m_jobId.store(id);
    return id != Scheduler::kInvalidId;
}

void HandOffJob::stop()
{
    {
        // Waits for a run in progress to finish, then cuts off later ones by clearing the owner.
        // The block ends before deregisterJob so that the gate is not held during the call into
        // the scheduler.
        std::lock_guard<std::mutex> lock(m_gate->mutex);
        m_gate->owner = nullptr;
    }
    // The exchange lets one call take the id, so a second stop, such as the destructor's after an
    // explicit one, deregisters nothing.
    const std::uint32_t id = m_jobId.exchange(Scheduler::kInvalidId);
    if (id != Scheduler::kInvalidId)
        m_scheduler.deregisterJob(id);
}

// Reports a missing entity or an empty lookup through found, since 0 alone could be read as a
// time. With several infos the last one counts.
std::uint32_t HandOffJob::expiryOf(const OctStr& certificate, bool& found) const
{
    found = false;
    if (m_ssme == nullptr)
        return 0;
    const auto info = m_ssme->getCertificateInfo(CertIdType::CERTIFICATE, certificate);
    if (info.certificateInfos.empty())
        return 0;
    found = true;
    return info.certificateInfos.back().expiryTime;
}

bool HandOffJob::isNextHandOffTime(const OctStr& certificate)
{
    KOVRA_LOG_ENTRY();
    // Held for this check and released on return, before onHandOff calls the trigger, which may
    // then lock the same mutex.
    std::lock_guard<std::mutex> lock(m_idChangeMutex);
    const std::uint32_t now = getTime32();
    bool found = false;
    const std::uint32_t expiry = expiryOf(certificate, found);
    if (!found) {
        KOVRA_LOG_ERROR("Failed to get certificate from Station Security Management Entity.");
        return false;
    }
    const std::uint32_t start = expiry - 60u * m_config.handOffOverlap;
    // Both ends are exclusive. With an expiry of 1000000 and an overlap of 60 minutes the window
    // starts at 996400: 996401 is inside, 996400 and 1000000 are not.
    const bool inWindow = start < now && now < expiry;
    if (inWindow)
        KOVRA_LOG_INFO("Current time is at the next hand-off time. Start to load the next Ivalue certificates");
    else
        KOVRA_LOG_INFO("The current time is before the next hand-off time. Setting shceduler to called at the next "
                       "hand-off time({})",
                       time32ToHuman(start));
    return inWindow;
}

bool HandOffJob::periodUntilWindow(const OctStr& certificate, std::uint32_t now, std::uint64_t& periodMs) const
{
    bool found = false;
    const std::uint32_t expiry = expiryOf(certificate, found);
    if (!found)
        return false;
    // Worked in signed 64 bits so that an overlap longer than the expiry value gives a negative
    // start, which counts as already open. For a start of 996400 and a now of 990000 the period is
    // 6400 s, or 6400000 ms.
    const std::int64_t start = static_cast<std::int64_t>(expiry) - 60 * static_cast<std::int64_t>(m_config.handOffOverlap);
    // A window that has opened (or passed) already is looked at again after the retry period;
    // the period never wraps into weeks.
    periodMs = start > static_cast<std::int64_t>(now) ? static_cast<std::uint64_t>(start - now) * 1000u : kRetryMs;
    return true;
}

std::vector<OctStr> HandOffJob::certificatesOf(std::uint16_t iValue) const
{
    return certificatesOfIvalue(m_lifecycle->findDownloadedCertsWithIvalue(iValue), m_config.lcm, iValue);
}

void HandOffJob::onHandOff(std::uint32_t id)
{
    KOVRA_LOG_ENTRY();
    if (m_lifecycle == nullptr || m_ssme == nullptr) {
        m_scheduler.setJobInterval(id, kRetryMs);
        return;
    }
    if (m_lifecycle->getCurrentState() == lcm::LcmState::BUNDLE_CERTIFICATE &&
        m_config.lcm.certBundle.bundleType == config::BundleType::new4Layer) {
        KOVRA_LOG_DEBUG("CAICT bundle certificates do not support the HandOff feature.");
        m_scheduler.deregisterJob(id);
        return;
    }
    // A station of application certificates has no identity to hand off: it signs with one
    // certificate, the week's batch load puts the next one in its place, and an identity change
    // keeps the single handle. Its stored batches are sealed archives, not certificates to look up.
    if (cert_util::toEeCertType(m_config.lcm.certType) == lcm::EeCertType::APPLICATION) {
        KOVRA_LOG_INFO("Application certificates have no identity hand-off; the hand-off job ends.");
        m_scheduler.deregisterJob(id);
        return;
    }
    const std::uint16_t i = time32ToIvalue(getTime32());
    const std::vector<OctStr> next = certificatesOf(static_cast<std::uint16_t>(i + 1));
    // The next week's certificates are checked first: without them there is nothing to change to,
    // so the window is not examined.
    if (next.empty()) {
        KOVRA_LOG_DEBUG("Certificates not found for the next Ivalue({}).", i + 1);
        m_scheduler.setJobInterval(id, kRetryMs);
        return;
    }
    KOVRA_LOG_INFO("Found certificates for the next Ivalue({}). Start to check if the current time at the next "
                   "hand-off time",
                   i + 1);
    const std::uint32_t now = getTime32();
    const std::vector<OctStr> current = certificatesOf(time32ToIvalue(now));
    if (current.empty()) {
        KOVRA_LOG_WARN("Failed to find downloaded certificates for the current time.");
        m_scheduler.setJobInterval(id, kRetryMs);
        return;
    }
    std::uint64_t periodMs = 0;
    if (isNextHandOffTime(current.front())) {
        if (!m_trigger()) {
            KOVRA_LOG_WARN("Failed to load next certificates from the memory.");
            m_scheduler.setJobInterval(id, kRetryMs);
            return;
        }
        KOVRA_LOG_INFO("Certificates loaded from the memory successfully.");
        // After a change the next certificate is the one in use, so the following run is timed by
        // its window. If its expiry cannot be looked up, the interval stays as it was.
        if (periodUntilWindow(next.front(), now, periodMs))
            m_scheduler.setJobInterval(id, periodMs);
        return;
    }
    // Outside the window the job sleeps until it opens. A run exactly at the start is still
    // outside, and gets the short retry period.
    if (periodUntilWindow(current.front(), now, periodMs))
        m_scheduler.setJobInterval(id, periodMs);
}

}  // namespace kovra
