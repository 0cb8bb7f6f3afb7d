/*
 * Downloads certificates week by week, up to a limited number of weeks ahead, and keeps the
 * service suspended between batches. Registration and start work out from the week counters
 * whether the current week is already covered; an execution then requests either the missing batch
 * or, once the stored time has come, the next one. The finish handler plans the following
 * download, retries, or sends the chain back to the request or configuration stage. Stage
 * statuses, the next download time and the request flag are shared with those policies, so they
 * must be reset before an earlier stage is started again.
 */
#include "policy/morvel_cn/ret_certs_policy.h"

#include "cert_util/cert_util.h"
#include "cmi/cmi.h"
#include "cmi/cmi_stage_handler.h"
#include "lcm_service/policy_ids.h"
#include "lcm_service/service_controller.h"
#include "policy/start_later.h"
#include "quern/logger.h"
#include "quern/time_util.h"
#include "repository/lcm_repository.h"

namespace kovra::lcm {

namespace {

const ScmsStageTexts kTexts{CmiStage::DOWNLOAD_CERTIFICATE,
                            config::PolicyType::retrieveCerts,
                            "Ret_certs_policy",
                            "Ret_certs_policy is cancelled.",
                            "Ret_certs_policy is already installed. Skipping cancellation.",
                            nullptr};

}  // namespace

// Only the address of the caller's handler is kept, so the handler has to outlive the policy.
RetrieveCertsPolicy::RetrieveCertsPolicy(PolicyGenParams& params, IValueHandler& iValueHandler)
    : ScmsStagePolicy(params, kTexts), iValueHandler(&iValueHandler)
{
}

// Counts the weeks still open in a window of maxWeeksToDownload weeks that begins with the current
// one. With current week 100, a maximum of 3 and weeks 100 and 101 downloaded, the window ends
// before 103 and the next week is 102, which leaves 1. Only the highest downloaded week counts:
// with 100 and 102 stored the result is 0, although 101 is missing.
std::uint16_t RetrieveCertsPolicy::getRemainDownloadableCount()
{
    const std::uint32_t maximum = config.maxWeeksToDownload;
    const std::uint32_t current = iValueHandler->getCurrentIValue();
    const IValueHandler::IList downloaded = iValueHandler->readIList(IValueType::DOWNLOADED);
    // Without the current week the whole window counts as open, whatever later weeks are stored.
    // The test also ensures that the list is not empty when rbegin is read below.
    if (downloaded.count(static_cast<std::uint16_t>(current)) == 0)
        return static_cast<std::uint16_t>(maximum);
    // Counted without 16-bit wrapping: a highest week at or past the window's end (the maximum was
    // lowered, or the clock set back) leaves nothing to download rather than a huge count.
    const std::uint64_t windowEnd = std::uint64_t{current} + maximum;  // one past the window's last week
    const std::uint64_t next = std::uint64_t{*downloaded.rbegin()} + 1;
    return next >= windowEnd ? 0 : static_cast<std::uint16_t>(windowEnd - next);
}

// Derives the stage status from the week counters instead of relying on the stored one. In week
// 100, a next week to download of 101 means the current week is covered and the stage is
// INSTALLED; with 100 it is still needed and the stage stays cancelled.
void RetrieveCertsPolicy::markCurrentWeekInstalled()
{
    cancelStage(CmiStage::DOWNLOAD_CERTIFICATE);
    if (time32ToIvalue(getTime32()) < iValueHandler->getToBeDownloadedIValue())
        stageHandler.setStatus(CmiStage::DOWNLOAD_CERTIFICATE, CmiInstallStatus::INSTALLED);
}

void RetrieveCertsPolicy::onRegistered(const LcmServiceInfo& info)
{
    traceTag();
    const config::UpdatePolicy& policy = updatePolicy();
    service.setRetryInfo(policy.retryInfo);
    // Must run before cutAfterBatch is worked out, which reads the status set here.
    markCurrentWeekInstalled();
    const std::uint32_t next = repository.getNextDlTime();
    // A download cut after it stored its batch (and with it the time of the batch after) but before
    // its week was marked downloaded: that time is not this week's, and waiting for it would leave
    // the station without certificates until then. The download is made again at once.
    const std::uint16_t week = iValueHandler->getToBeDownloadedIValue();
    // All three signs are needed: the week is not marked as covered, no acknowledged request is
    // pending, and certificates of that very week are in the repository.
    const bool cutAfterBatch = statusOf(CmiStage::DOWNLOAD_CERTIFICATE) != CmiInstallStatus::INSTALLED &&
                               !repository.isCertRequested() &&
                               !repository.findDownloadedCertsWithIvalue(week).empty();
    // When the lock defers the service, neither the stored time nor the configured interval
    // replaces that delay.
    if (!deferForLock(info, "ret_certs")) {
        if (next != 0 && !cutAfterBatch) {
            KOVRA_LOG_DEBUG("Request interval is set based on saved next_dl_time: {}.", time32ToHuman(next));
            service.setRequestInterval({config::IntervalType::fromScms, next});
        } else {
            if (cutAfterBatch)
                KOVRA_LOG_WARN("The batch of I: {} is stored but its download did not finish: it is made again "
                               "now instead of at {}.",
                               week, time32ToHuman(next));
            KOVRA_LOG_DEBUG("Request interval is set from policy configuration");
            service.setRequestInterval(policy.requestInterval);
        }
    }
}

// The week may have changed since registration, so the status is worked out again.
void RetrieveCertsPolicy::onStarted(const LcmServiceInfo&) { markCurrentWeekInstalled(); }

void RetrieveCertsPolicy::onStopped(const LcmServiceInfo& info)
{
    traceTag();
    handleStop(info);
}

bool RetrieveCertsPolicy::onExecuted(const LcmServiceInfo&, std::uint32_t)
{
    traceTag();
    if (!updatePolicy().activate)
        return false;
    if (isRevoked()) {
        KOVRA_LOG_INFO("The vehicle is revoked. stop retrieve certificate.");
        return false;
    }
    // RetrieveConfigPolicy clears this flag when its CTL download succeeds and then starts this
    // service, so the download is only put off.
    if (repository.isDuringCtlUpdate()) {
        KOVRA_LOG_DEBUG("During CTL Update.. stop retrieve certificate.");
        return false;
    }
    const CmiInstallStatus status = statusOf(CmiStage::DOWNLOAD_CERTIFICATE);
    // The first download of a week, or its repetition after a cancelled one. A stage at
    // DOWNLOAD_REQUESTED matches neither this branch nor the next, so a job under way is not
    // doubled.
    if (status == CmiInstallStatus::NOT_DOWNLOADED &&
        statusOf(CmiStage::REQUEST_CERTIFICATE) == CmiInstallStatus::INSTALLED) {
        KOVRA_LOG_INFO("Starting retrieve certificate.");
        stageHandler.setStatus(CmiStage::DOWNLOAD_CERTIFICATE, CmiInstallStatus::DOWNLOAD_REQUESTED);
        cmi->requestCmiJob(serviceId, CmiStage::DOWNLOAD_CERTIFICATE);
        return true;
    }
    // Later batches are fetched with the stage left at INSTALLED, since the current week is
    // already covered.
    if (status == CmiInstallStatus::INSTALLED) {
        KOVRA_LOG_INFO("Starting retrieve certificate.");
        const std::uint32_t next = repository.getNextDlTime();
        // Zero stands for no stored time and starts nothing; a time equal to now counts as due.
        if (next != 0 && next <= getTime32()) {
            KOVRA_LOG_INFO("next download time: {}", time32ToHuman(next));
            if (getRemainDownloadableCount() != 0) {
                cmi->requestCmiJob(serviceId, CmiStage::DOWNLOAD_CERTIFICATE);
                return true;
            }
            KOVRA_LOG_INFO("Reached to maxWeeksToDownload({}). Skipping", config.maxWeeksToDownload);
            return false;
        }
    }
    KOVRA_LOG_TRACE("Skipping ret_cert_policy");
    return false;
}

NextServiceStatus RetrieveCertsPolicy::revertToConfiguration(const LcmServiceInfo& info, const CmiResponse& response)
{
    KOVRA_LOG_WARN("Invalid response received({}), revert the stage from RetCerts to ReqCertGen stage.",
                   static_cast<unsigned>(response.responseCode));
    // Enrolment is reverted as well, so the restarted configuration service requests it anew and
    // the chain runs through all its stages again.
    revertStages({CmiStage::ENROLL, CmiStage::REQUEST_CERTIFICATE, response.stage});
    auto configuration = serviceOf(policy::kRetrieveConfigPolicyId);
    if (!configuration) {
        KOVRA_LOG_WARN("The service was not registered. Failed to revert the stage to ReqCertGen.");
        invokeEvent(info, response, NextServiceStatus::STOPPED);
        return NextServiceStatus::STOPPED;
    }
    // RequestCertGenPolicy sets its own interval to zero when it finishes, so the configured one
    // is put back before the chain reaches it. If that service is absent, the configuration is
    // still restarted.
    if (auto request = serviceOf(policy::kRequestCertGenPolicyId))
        request->setRequestInterval(getPolicyConfig(config::PolicyType::requestCertGen).requestInterval);
    else
        KOVRA_LOG_ERROR("Failed to restart request certificate generate. The service is not registered.");
    startLater(service.getScheduler(), policy::kRetrieveConfigPolicyId, StartMode::Restart);
    invokeEvent(info, response, NextServiceStatus::STOPPED);
    return NextServiceStatus::STOPPED;
}

// Goes back one stage only: enrolment stays valid and a new certificate request is made.
NextServiceStatus RetrieveCertsPolicy::revertToRequest(const LcmServiceInfo& info, const CmiResponse& response)
{
    KOVRA_LOG_WARN("[{}/{}]Failed to load certificate. Restart request certificate generation",
                   std::uint64_t{info.currentRetryCount} + 1, info.retryInfo.retryCount);
    revertStages({CmiStage::REQUEST_CERTIFICATE, response.stage});
    repository.setNextDlTime(0);
    // With the flag still set, RequestCertGenPolicy would take the old acknowledgement as standing
    // and go straight to the download without sending a request.
    repository.setCertRequested(false);
    // The core hears of the failure before the request starts again.
    invokeEvent(info, response, NextServiceStatus::STOPPED);
    auto request = serviceOf(policy::kRequestCertGenPolicyId);
    if (!request) {
        KOVRA_LOG_WARN("The service was not registered. Failed to revert the stage to ReqCertGen.");
        return NextServiceStatus::STOPPED;
    }
    request->setRequestInterval(getPolicyConfig(config::PolicyType::requestCertGen).requestInterval);
    startLater(service.getScheduler(), policy::kRequestCertGenPolicyId, StartMode::Start, [](std::uint16_t, LcmService*) {
        KOVRA_LOG_ERROR("Failed to start ReqCertGen stage. The service was not registered.");
    });
    return NextServiceStatus::STOPPED;
}

NextServiceStatus RetrieveCertsPolicy::onFinish(const LcmServiceInfo& info, const CmiResponse& response)
{
    traceTag();
    if (response.responseCode == NetworkOperationResponseCode::LOCKED)
        return answerLocked(info, response, "The LcmState is REVOKED. Stop retrieve certificates.");
    // Any answer other than LOCKED ends the lock, also one that leads to a retry or a revert
    // below.
    clearLock();
    if (response.responseCode == NetworkOperationResponseCode::INCORRECT_REQUEST_HASH ||
        response.responseCode == NetworkOperationResponseCode::PSEUDO_VIN_NOT_EXISTS)
        return revertToConfiguration(info, response);

    const config::UpdatePolicy& policy = updatePolicy();
    const auto tries = std::uint64_t{info.currentRetryCount} + 1;
    // Covers failed responses only; a SUCCESS response whose certificates could not be loaded is
    // sorted by its result code further down.
    if (response.responseCode != NetworkOperationResponseCode::SUCCESS) {
        KOVRA_LOG_WARN("[{}/{}] Failed to retrieve certificate. LcmResult({}) HttpResponse({})", tries,
                       info.retryInfo.retryCount, static_cast<unsigned>(response.resultCode),
                       static_cast<unsigned>(response.responseCode));
        return retryAfterFailure(info, response);
    }

    service.setRetryInfo(policy.retryInfo);
    const std::uint16_t current = iValueHandler->getCurrentIValue();
    if (response.resultCode == LcmResultCode::SUCCESS) {
        KOVRA_LOG_INFO("Loading certificate success. Ret_certs_policy is installed");
        stageHandler.setStatus(response.stage, CmiInstallStatus::INSTALLED);
        // True when loading has reached exactly the current week: in week 100 the next week to
        // load is then 101. A batch for a later week gives a higher number and does not start the
        // CRL retrieval.
        const bool currentWeekLoaded = std::uint32_t{current} + 1 == iValueHandler->getToBeLoadedIValue();
        if (currentWeekLoaded && statusOf(CmiStage::UPDATE_CRL) == CmiInstallStatus::NOT_DOWNLOADED)
            startLater(service.getScheduler(), policy::kRetrieveCrlPolicyId, StartMode::Start,
                       [](std::uint16_t, LcmService* crl) {
                           if (crl)
                               KOVRA_LOG_DEBUG("Failed to start RetrieveCrl stage. The service state is {}.",
                                               convertToString(crl->getStatus()));
                           else
                               KOVRA_LOG_ERROR("Failed to start RetrieveCrl stage. The service was not registered.");
                       });
        // With a full window the stored time is of no use, so the service waits for the next week,
        // when the window moves on. With a maximum of 3 and weeks 100 to 102 stored, it waits for
        // week 101, in which one week is open again.
        const std::uint32_t next = getRemainDownloadableCount() != 0
                                       ? repository.getNextDlTime()
                                       : iValueToTime32(static_cast<std::uint16_t>(current + 1));
        KOVRA_LOG_INFO("Next DL time: {}", time32ToHuman(next));
        service.setRequestInterval({config::IntervalType::fromScms, next});
        // Suspended rather than stopped, because the service has to run again at the time just
        // set.
        invokeEvent(info, response, NextServiceStatus::SUSPENDED);
        return NextServiceStatus::SUSPENDED;
    }
    // A new request is made only when the station lacks the current week itself and the last try
    // is used up: with a retry count of 3, at a stored count of 2. Earlier tries, and failures for
    // a later week, go on to the plain retry below.
    if (response.resultCode == LcmResultCode::FAILED_TO_LOAD_CERTIFICATE &&
        current == iValueHandler->getToBeDownloadedIValue() && tries == info.retryInfo.retryCount)
        return revertToRequest(info, response);

    KOVRA_LOG_WARN("[{}/{}] Failed to retrieve certificate. LcmResult({}) HttpResponse({})", tries,
                   info.retryInfo.retryCount, static_cast<unsigned>(response.resultCode),
                   static_cast<unsigned>(response.responseCode));
    // Takes the stage out of DOWNLOAD_REQUESTED, without which the retry would send nothing.
    cancelStage(response.stage);
    invokeEvent(info, response, NextServiceStatus::RETRYING);
    return NextServiceStatus::RETRYING;
}

}  // namespace kovra::lcm
