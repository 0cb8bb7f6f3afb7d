#pragma once
// The hand-off job: a periodic scheduler job that changes the station's identity to the next
// i-value's certificates "handOffOverlap" minutes before the current ones expire, then sleeps until
// the next hand-off time. A station of application certificates has no hand-off: there, as on a
// CAICT bundle station in bundle state, the job ends at its first run.
//
// The job reaches this object through a gate that stop() closes: a run in progress is waited for,
// a run that the scheduler still starts afterwards does nothing, so no run outlives the object.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "kovrav2x/facade_lifecycle.h"
#include "quern/octstr.h"
#include "system_service/scheduler.h"
#include "zel_config/config.h"

namespace kovra {

class StationSecurityManagementEntity;

class HandOffJob {
public:
    static constexpr std::uint64_t kRetryMs = 60000;

    HandOffJob(Scheduler& scheduler, std::mutex& idChangeMutex, const config::SecurityServicesConfig& config,
               std::function<bool()> triggerIdChange);
    ~HandOffJob();
    HandOffJob(const HandOffJob&) = delete;
    HandOffJob& operator=(const HandOffJob&) = delete;

    // Until both are given, the job finds no certificates and retries.
    void attach(StationSecurityManagementEntity* ssme, FacadeLifecycle* lifecycle);

    // Registers the job with the first period of 60000 ms; false when the scheduler refused it.
    bool start();
    // Removes the job and waits for a run in progress. Must not be called from the job.
    void stop();
    std::uint32_t jobId() const { return m_jobId.load(); }

    // True when now lies strictly inside ("handOffOverlap" minutes before expiry, expiry).
    bool isNextHandOffTime(const OctStr& certificate);
    void onHandOff(std::uint32_t jobId);

private:
    struct Gate {
        std::mutex mutex;
        HandOffJob* owner = nullptr;
    };

    // Milliseconds until the window of certificate opens; the retry period when it is open already
    // or the certificate is unknown (false).
    bool periodUntilWindow(const OctStr& certificate, std::uint32_t now, std::uint64_t& periodMs) const;
    std::uint32_t expiryOf(const OctStr& certificate, bool& found) const;
    // The week's certificates, also out of a downloaded batch.
    std::vector<OctStr> certificatesOf(std::uint16_t iValue) const;

    Scheduler& m_scheduler;
    std::mutex& m_idChangeMutex;
    const config::SecurityServicesConfig& m_config;
    std::function<bool()> m_trigger;
    StationSecurityManagementEntity* m_ssme = nullptr;
    FacadeLifecycle* m_lifecycle = nullptr;
    std::shared_ptr<Gate> m_gate;
    std::atomic<std::uint32_t> m_jobId{Scheduler::kInvalidId};
};

}  // namespace kovra
