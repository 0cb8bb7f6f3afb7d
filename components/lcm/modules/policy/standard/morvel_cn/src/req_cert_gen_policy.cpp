/*
 * Drives the certificate-request stage between enrolment and the certificate download. An
 * execution sends a CMI job only when ENROLL is INSTALLED and its own stage is NOT_DOWNLOADED; the
 * finish handler then turns the answer into a stage status, a retry or a restart of the chain. The
 * stage statuses are shared with the sibling policies, which read them to decide whether they may
 * run, so a status has to be stored before the service that depends on it is started. Other
 * services are started through the scheduler, not from within the handlers.
 */
#include "policy/morvel_cn/req_cert_gen_policy.h"

#include "cert_util/cert_util.h"
#include "cmi/cmi.h"
#include "cmi/cmi_stage_handler.h"
#include "lcm_service/policy_ids.h"
#include "lcm_service/service_controller.h"
#include "policy/start_later.h"
#include "quern/logger.h"
#include "repository/lcm_repository.h"

namespace kovra::lcm {

namespace {

const ScmsStageTexts kTexts{CmiStage::REQUEST_CERTIFICATE,
                            config::PolicyType::requestCertGen,
                            "Req_cert_gen_policy",
                            "Req_cert_gen_policy is cancelled.",
                            "Req_cert_gen_policy is already installed. Skipping cancellation.",
                            nullptr};

}  // namespace

RequestCertGenPolicy::RequestCertGenPolicy(PolicyGenParams& params) : ScmsStagePolicy(params, kTexts) {}

void RequestCertGenPolicy::applyDefaultRequestInterval()
{
    service.setRequestInterval({config::IntervalType::seconds, 0});
}

void RequestCertGenPolicy::onRegistered(const LcmServiceInfo& info)
{
    traceTag();
    const config::UpdatePolicy& policy = updatePolicy();
    // A deferral for a lock takes precedence: when deferForLock returns true, the configured
    // interval is not applied over it.
    if (!deferForLock(info, "req_cert_gen"))
        service.setRequestInterval(policy.requestInterval);
    service.setRetryInfo(policy.retryInfo);
    cancelStage(CmiStage::REQUEST_CERTIFICATE);
}

void RequestCertGenPolicy::onStopped(const LcmServiceInfo& info)
{
    traceTag();
    handleStop(info);
}

// Returns true only when a job was requested and an answer is to be expected; every path that
// sends nothing returns false.
bool RequestCertGenPolicy::onExecuted(const LcmServiceInfo&, std::uint32_t)
{
    traceTag();
    if (!updatePolicy().activate)
        return false;
    if (isRevoked()) {
        KOVRA_LOG_WARN("The vehicle is revoked. stop request certificate generation.");
        return false;
    }
    const CmiInstallStatus status = statusOf(CmiStage::REQUEST_CERTIFICATE);
    if (status == CmiInstallStatus::INSTALLED) {
        KOVRA_LOG_TRACE("Skipping req_cert_gen_policy. This stage is already installed.");
        return false;
    }
    // Has to come before the NOT_DOWNLOADED case, which would otherwise send the acknowledged
    // request a second time. It also catches a stage left at DOWNLOAD_REQUESTED, which no later
    // branch would pick up.
    if (repository.isCertRequested() && statusOf(CmiStage::ENROLL) == CmiInstallStatus::INSTALLED) {
        // The RA's acknowledgement is stored but the stage was not marked (the process ended or the
        // service stopped in between): the request stands, and asking again would be refused as a
        // repeat. The download goes on from it.
        KOVRA_LOG_WARN("The certificate request was acknowledged before; going on with the download.");
        stageHandler.setStatus(CmiStage::REQUEST_CERTIFICATE, CmiInstallStatus::INSTALLED);
        startDownload();
        return false;
    }
    if (status == CmiInstallStatus::NOT_DOWNLOADED && statusOf(CmiStage::ENROLL) == CmiInstallStatus::INSTALLED) {
        KOVRA_LOG_INFO("Starting request certificate generation.");
        // Marked before the job goes out: set afterwards, it could overwrite the status that
        // onFinish stores for a quick answer. It also keeps a further execution from sending a
        // second request meanwhile.
        stageHandler.setStatus(CmiStage::REQUEST_CERTIFICATE, CmiInstallStatus::DOWNLOAD_REQUESTED);
        cmi->requestCmiJob(serviceId, CmiStage::REQUEST_CERTIFICATE);
        return true;
    }
    KOVRA_LOG_TRACE("Skipping req_cert_gen_policy. Current status: {}", static_cast<unsigned>(status));
    return false;
}

// Picks out the failures that are retried at the request interval instead of the retry interval:
// TOO_MANY_REQUESTS whatever the result code, and a SUCCESS response whose result code is a
// failure. For anything else it returns false without changing the service, and onFinish leaves
// the choice to decideRetry.
bool RequestCertGenPolicy::processResponseError(const CmiResponse& response)
{
    if (response.responseCode == NetworkOperationResponseCode::TOO_MANY_REQUESTS)
        KOVRA_LOG_WARN("Request certificate generation failed. Error: {}({})", cert_util::toString(response.responseCode),
                       static_cast<unsigned>(response.responseCode));
    else if (response.responseCode == NetworkOperationResponseCode::SUCCESS &&
             response.resultCode != LcmResultCode::SUCCESS)
        KOVRA_LOG_WARN("Request certificate generation failed.");
    else
        return false;
    service.setRequestInterval(updatePolicy().requestInterval);
    cancelStage(response.stage);
    return true;
}

NextServiceStatus RequestCertGenPolicy::onFinish(const LcmServiceInfo& info, const CmiResponse& response)
{
    traceTag();
    // Handled before clearLock, since every answer past this point ends the lock, a failed one
    // included.
    if (response.responseCode == NetworkOperationResponseCode::LOCKED)
        return answerLocked(info, response, "The LcmState is REVOKED. Stop request certificate generation.");
    clearLock();
    // Resets the interval before the answer is sorted; processResponseError may set the configured
    // one again, so this must not move behind it.
    applyDefaultRequestInterval();

    // The stored count starts at zero, so a count of 0 is logged as try 1.
    const auto tries = std::uint64_t{info.currentRetryCount} + 1;
    if (response.responseCode == NetworkOperationResponseCode::INCORRECT_REQUEST_HASH ||
        response.responseCode == NetworkOperationResponseCode::PSEUDO_VIN_NOT_EXISTS) {
        KOVRA_LOG_WARN("[{}/{}] Failed to request certificate. LcmResult({}) HttpResponse({}). Reverting all stages.",
                       tries, info.retryInfo.retryCount, static_cast<unsigned>(response.resultCode),
                       static_cast<unsigned>(response.responseCode));
        // RetrieveConfigPolicy requests enrolment only while ENROLL is NOT_DOWNLOADED, so the
        // stages are reverted before that service is scheduled.
        revertStages({CmiStage::ENROLL, CmiStage::REQUEST_CERTIFICATE});
        startLater(service.getScheduler(), policy::kRetrieveConfigPolicyId, StartMode::Start, [](std::uint16_t, LcmService*) {
            KOVRA_LOG_WARN("Failed to start ReqCertGen stage. The service was not registered.");
        });
        invokeEvent(info, response, NextServiceStatus::STOPPED);
        return NextServiceStatus::STOPPED;
    }

    const config::UpdatePolicy& policy = updatePolicy();
    if (response.responseCode != NetworkOperationResponseCode::SUCCESS || response.resultCode != LcmResultCode::SUCCESS) {
        KOVRA_LOG_WARN("[{}/{}] Failed to request certificate generate. LcmResult:{}, HttpResponse:{}", tries,
                       info.retryInfo.retryCount, cert_util::toString(response.resultCode),
                       cert_util::toString(response.responseCode));
        // Left at DOWNLOAD_REQUESTED, the stage would make the retried onExecuted skip the
        // request.
        cancelStage(response.stage);
        invokeEvent(info, response, NextServiceStatus::RETRYING);
        if (processResponseError(response)) {
            // Retries keep the configured count but are spaced by the request interval; the
            // success path below puts the configured retry timing back.
            service.setRetryInfo(
                {policy.requestInterval.intervalType, policy.requestInterval.interval, policy.retryInfo.retryCount});
            return NextServiceStatus::RETRYING;
        }
        return decideRetry(info, response);
    }

    service.setRetryInfo(policy.retryInfo);
    // Has to precede startDownload: RetrieveCertsPolicy makes a first download only once
    // REQUEST_CERTIFICATE is INSTALLED.
    stageHandler.setStatus(response.stage, CmiInstallStatus::INSTALLED);
    KOVRA_LOG_DEBUG("Policy req_cert_gen is installed.");
    invokeEvent(info, response, NextServiceStatus::STOPPED);
    startDownload();
    return NextServiceStatus::STOPPED;
}

// Used after a fresh acknowledgement and after one found stored by onExecuted. Without a
// registered download service it only logs, and the request stage stays INSTALLED.
void RequestCertGenPolicy::startDownload()
{
    auto download = serviceOf(policy::kRetrieveCertsPolicyId);
    if (!download) {
        KOVRA_LOG_ERROR("Failed to start the certificate download. The service was not registered.");
        return;
    }
    // The value is a point in time taken from the repository, not a duration. It is set before the
    // restart so that the new run is planned with it.
    download->setRequestInterval({config::IntervalType::fromScms, repository.getNextDlTime()});
    startLater(service.getScheduler(), policy::kRetrieveCertsPolicyId, StartMode::Restart);
}

}  // namespace kovra::lcm
