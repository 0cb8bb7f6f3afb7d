/*
 * Runs the configuration stage at the head of the chain, either as a full enrolment or, on a
 * station that restarts with certificates, as a refresh of the CTL alone. A flag in the repository
 * tells the two apart: it is set at registration, selects the job, and decides whether the
 * certificate request or the certificate download is started next. While the flag is set,
 * RetrieveCertsPolicy holds its downloads back, so it has to be cleared before that service is
 * started. Nothing is requested until the proxy stage has left NOT_DOWNLOADED.
 */
#include "policy/morvel_cn/ret_config_policy.h"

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

const ScmsStageTexts kTexts{CmiStage::ENROLL,
                            config::PolicyType::retrieveConfig,
                            "Ret_config_policy",
                            "Ret_config_policy is cancelled.",
                            "Ret_config_policy is already installed. Skipping cancellation.",
                            "Retrive config cancelled"};

}  // namespace

RetrieveConfigPolicy::RetrieveConfigPolicy(PolicyGenParams& params) : ScmsStagePolicy(params, kTexts) {}

void RetrieveConfigPolicy::onRegistered(const LcmServiceInfo&)
{
    traceTag();
    const config::UpdatePolicy& policy = updatePolicy();
    service.setRequestInterval(policy.requestInterval);
    service.setRetryInfo(policy.retryInfo);
    // Comes before the status check below, so that an enrolment still pending from an earlier run
    // does not count as finished.
    cancelStage(CmiStage::ENROLL);
    // A station that restarts enrolled and with certificates refreshes only its CTL.
    if (statusOf(CmiStage::ENROLL) != CmiInstallStatus::INSTALLED ||
        statusOf(CmiStage::DOWNLOAD_CERTIFICATE) != CmiInstallStatus::INSTALLED ||
        repository.getLcmState() == LcmState::BUNDLE_CERTIFICATE)
        return;
    KOVRA_LOG_DEBUG("Ctl Update need, ctl update flag on");
    const std::uint32_t next = repository.getNextDlTime();
    // The refresh is put off until the next certificate download is due, so the CTL is renewed
    // just ahead of it. Without a stored time the configured interval stays.
    if (next != 0) {
        KOVRA_LOG_DEBUG("Next download time, time32 : {}, human readable : {}", next, time32ToHuman(next));
        service.setRequestInterval({config::IntervalType::fromScms, next});
    }
    repository.setDuringCtlUpdate(true);
}

void RetrieveConfigPolicy::onStarted(const LcmServiceInfo&)
{
    // The five update stages begin a run as INSTALLED whatever they held before, UPDATE_CTL
    // included, although onExecuted may go on to request it.
    traceTag();
    for (CmiStage stage : {CmiStage::UPDATE_TRCL, CmiStage::UPDATE_TDCL, CmiStage::UPDATE_CTL, CmiStage::UPDATE_ECA,
                           CmiStage::UPDATE_RA})
        stageHandler.setStatus(stage, CmiInstallStatus::INSTALLED);
}

void RetrieveConfigPolicy::onStopped(const LcmServiceInfo& info)
{
    traceTag();
    handleStop(info);
}

bool RetrieveConfigPolicy::onExecuted(const LcmServiceInfo&, std::uint32_t)
{
    traceTag();
    if (!updatePolicy().activate)
        return false;
    if (isRevoked()) {
        KOVRA_LOG_INFO("The vehicle is revoked. stop retrieve config.");
        // No refresh will finish and clear the flag on this path; left set, it would go on
        // blocking the certificate downloads.
        if (repository.isDuringCtlUpdate()) {
            KOVRA_LOG_DEBUG("CTL Update flag cleared.");
            repository.setDuringCtlUpdate(false);
        }
        return false;
    }
    // ENROLL is left at NOT_DOWNLOADED here, which is how the proxy connector recognises a run
    // that declined for want of a connection and has to be started again.
    if (statusOf(CmiStage::CONNECT_PROXY) == CmiInstallStatus::NOT_DOWNLOADED)
        return false;
    // Enrolment takes precedence over the CTL refresh: a reverted ENROLL leads to the full job
    // even while the flag is set.
    if (statusOf(CmiStage::ENROLL) == CmiInstallStatus::NOT_DOWNLOADED) {
        KOVRA_LOG_INFO("Starting retrieve config.");
        // Set before the request, so that a quick answer's status is not overwritten and the
        // connector sees that a request is out.
        stageHandler.setStatus(CmiStage::ENROLL, CmiInstallStatus::DOWNLOAD_REQUESTED);
        cmi->requestCmiJob(serviceId, CmiStage::ENROLL);
        return true;
    }
    // ENROLL stays INSTALLED during the refresh; onFinish recognises this job by the flag.
    if (repository.isDuringCtlUpdate()) {
        KOVRA_LOG_INFO("Starting only CTL download request.");
        cmi->requestCmiJob(serviceId, CmiStage::UPDATE_CTL);
        return true;
    }
    KOVRA_LOG_TRACE("Skipping ret_config_policy.");
    return false;
}

NextServiceStatus RetrieveConfigPolicy::onFinish(const LcmServiceInfo& info, const CmiResponse& response)
{
    traceTag();
    const auto result = static_cast<unsigned>(response.resultCode);
    const auto code = static_cast<unsigned>(response.responseCode);
    // A revoked vehicle ends the run without a retry, and the stage status is left as it is.
    if (response.responseCode == NetworkOperationResponseCode::LOCKED) {
        KOVRA_LOG_WARN("The vehicle has been revoked. LcmResult({}) HttpResponse({}).", result, code);
        invokeEvent(info, response, NextServiceStatus::STOPPED);
        return NextServiceStatus::STOPPED;
    }
    if (response.responseCode != NetworkOperationResponseCode::SUCCESS || response.resultCode != LcmResultCode::SUCCESS) {
        KOVRA_LOG_WARN("[{}/{}] Failed to retrieve config. LcmResult({}) HttpResponse({})",
                       std::uint64_t{info.currentRetryCount} + 1, info.retryInfo.retryCount, result, code);
        return retryAfterFailure(info, response);
    }

    // Puts the configured retry timing back in case handling an earlier failure changed it.
    service.setRetryInfo(updatePolicy().retryInfo);
    stageHandler.setStatus(response.stage, CmiInstallStatus::INSTALLED);
    invokeEvent(info, response, NextServiceStatus::STOPPED);
    std::uint16_t next = policy::kRequestCertGenPolicyId;
    if (repository.isDuringCtlUpdate()) {
        KOVRA_LOG_DEBUG("Only CTL download success, start retrieve certs.");
        // Cleared before the start is scheduled, because RetrieveCertsPolicy requests nothing
        // while the flag is set.
        repository.setDuringCtlUpdate(false);
        next = policy::kRetrieveCertsPolicyId;
    }
    KOVRA_LOG_DEBUG("Start policy Id is : {}", next);
    // The callback only logs: a service that exists but did not start is a debug matter, a missing
    // one an error. This service stops either way.
    startLater(service.getScheduler(), next, StartMode::Start, [](std::uint16_t id, LcmService* other) {
        if (other)
            KOVRA_LOG_DEBUG("Failed to start Next stage. Next Id is : {}, The service state is {}.", id,
                            convertToString(other->getStatus()));
        else
            KOVRA_LOG_ERROR("Failed to start Next stage. The service was not registered, Id is : {}", id);
    });
    return NextServiceStatus::STOPPED;
}

}  // namespace kovra::lcm
