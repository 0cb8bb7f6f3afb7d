/*
 * Requests the CRL through the management interface and, when the interval counts calendar days,
 * limits how many good answers are taken per day. Registration sets the timing and resets an
 * unfinished stage, an execution passes a series of checks before it asks for a job, and the
 * answer to that job decides the stage status, the next service status and the count. The count
 * and the time of the last counted answer are kept in the repository, not in the policy object.
 * Stage resets and retry decisions come from the base class.
 */
#include "policy/morvel_cn/ret_crl_policy.h"

#include "cert_util/cert_util.h"
#include "cmi/cmi.h"
#include "cmi/cmi_stage_handler.h"
#include "lcm/lcm_types.h"
#include "quern/logger.h"
#include "quern/time_util.h"
#include "repository/lcm_repository.h"

namespace kovra::lcm {

namespace {

const ScmsStageTexts kTexts{CmiStage::UPDATE_CRL,
                            config::PolicyType::retrieveCrl,
                            "Ret_crl_policy",
                            "Ret_crl is cancelled.",
                            "Ret_crl is already installed. Skipping cancellation.",
                            nullptr};

// The daily limit exists only for calendarDays; with other interval types nothing is counted and
// no run is held back.
bool countsDays(const config::UpdatePolicy& policy)
{
    return policy.requestInterval.intervalType == config::IntervalType::calendarDays;
}

}  // namespace

RetrieveCrlPolicy::RetrieveCrlPolicy(PolicyGenParams& params) : ScmsStagePolicy(params, kTexts) {}

// A stored time of 0 means that nothing has been counted yet and is treated as an earlier day. If
// the clock was set back, the stored day lies after today and the result is false, so the old
// count goes on.
bool RetrieveCrlPolicy::isPastCalendarDay()
{
    const std::uint32_t requested = repository.getLastCrlRequestTime();
    if (requested == 0)
        return true;
    const std::uint32_t today = cert_util::getCalendarDay(getTime32());
    const std::uint32_t requestedDay = cert_util::getCalendarDay(requested);
    KOVRA_LOG_DEBUG("Current calendar day: {}, Requested calendar day: {}", time32ToHuman(today),
                    time32ToHuman(requestedDay));
    return requestedDay < today;
}

// Called from onFinish for a good answer only, so failed tries use up nothing of the day's limit.
void RetrieveCrlPolicy::increaseRequestCount(const config::UpdatePolicy& policy)
{
    if (!countsDays(policy))
        return;
    // A daily limit: the first answer of a new day counts from 0 whatever the earlier days left.
    const std::uint32_t count = isPastCalendarDay() ? 0 : repository.getCrlRetryCount();
    // Must follow the day check above: once the time is stored, the last request is always of
    // today and yesterday's count would carry on. With 2 left from yesterday, the first answer
    // today stores 1.
    repository.setLastCrlRequestTime(getTime32());
    repository.setCrlRetryCount(count + 1);
}

// Not a pure query: a count at the limit from an earlier day is reset in the repository. With
// retryCount 2, a count of 1 gives false, 2 counted today gives true, and 2 counted yesterday
// stores 0 and gives false.
bool RetrieveCrlPolicy::isRequestCountExceeded(const config::UpdatePolicy& policy)
{
    if (!countsDays(policy))
        return false;
    if (repository.getCrlRetryCount() < policy.retryInfo.retryCount)
        return false;
    if (!isPastCalendarDay())
        return true;
    repository.setCrlRetryCount(0);
    KOVRA_LOG_DEBUG("Resetting CRL request count to 0.");
    return false;
}

void RetrieveCrlPolicy::onRegistered(const LcmServiceInfo&)
{
    traceTag();
    const config::UpdatePolicy& policy = updatePolicy();
    // Interval 0 lets a newly registered service run without waiting out a full interval. Only a
    // used-up daily limit brings in the configured one; onFinish restores it after a good answer.
    config::RequestInterval interval{policy.requestInterval.intervalType, 0};
    if (isRequestCountExceeded(policy)) {
        interval.interval = policy.requestInterval.interval;
        KOVRA_LOG_INFO("Request Count is exceeded. Set request interval to {} from Config.", interval.interval);
    }
    KOVRA_LOG_DEBUG("Request interval type is set to {}.", static_cast<unsigned>(interval.intervalType));
    KOVRA_LOG_DEBUG("Request interval is set to {}.", interval.interval);
    service.setRequestInterval(interval);
    service.setRetryInfo(policy.retryInfo);
    // Turns a DOWNLOAD_REQUESTED left by an interrupted run into NOT_DOWNLOADED, without which
    // onExecuted would skip every run. An installed CRL keeps its status.
    cancelStage(CmiStage::UPDATE_CRL);
}

void RetrieveCrlPolicy::onStopped(const LcmServiceInfo& info)
{
    traceTag();
    handleStop(info);
}

// Returns true only if a job was requested, whose answer then goes to onFinish; false means that
// this run asks for nothing.
bool RetrieveCrlPolicy::onExecuted(const LcmServiceInfo&, std::uint32_t)
{
    traceTag();
    const config::UpdatePolicy& policy = updatePolicy();
    if (!policy.activate)
        return false;
    if (isRevoked()) {
        KOVRA_LOG_INFO("The vehicle is revoked. stop retrieve crl.");
        return false;
    }
    if (statusOf(CmiStage::DOWNLOAD_CERTIFICATE) != CmiInstallStatus::INSTALLED) {
        KOVRA_LOG_TRACE("Failed to execute retrieve crl. retrieve certs is not in installed state.");
        return false;
    }
    if (isRequestCountExceeded(policy)) {
        KOVRA_LOG_DEBUG("Skip to execute retrieve crl. When requestInterval.intervalType is calendarDays, a maximum of "
                        "{} requests are allowed.",
                        policy.retryInfo.retryCount);
        return false;
    }
    const CmiInstallStatus status = statusOf(CmiStage::UPDATE_CRL);
    if (status == CmiInstallStatus::NOT_DOWNLOADED) {
        KOVRA_LOG_INFO("Starting retrieve crl.");
        // Marked before the job goes out; marked afterwards, it could overwrite the status that a
        // quick answer had already set.
        stageHandler.setStatus(CmiStage::UPDATE_CRL, CmiInstallStatus::DOWNLOAD_REQUESTED);
        cmi->requestCmiJob(serviceId, CmiStage::UPDATE_CRL);
        return true;
    }
    // A refresh of a CRL already in place. The stage stays INSTALLED meanwhile, and a failed
    // refresh does not change that, since cancelStage leaves installed stages alone.
    if (status == CmiInstallStatus::INSTALLED) {
        KOVRA_LOG_INFO("Starting retrieve crl.");
        cmi->requestCmiJob(serviceId, CmiStage::UPDATE_CRL);
        return true;
    }
    KOVRA_LOG_TRACE("Skipping ret_crl_policy.");
    return false;
}

NextServiceStatus RetrieveCrlPolicy::onFinish(const LcmServiceInfo& info, const CmiResponse& response)
{
    traceTag();
    const LcmState state = repository.getLcmState();
    // Tested before the success check, because a revoked chain can be reported with a successful
    // HTTP response and must stop the service, not start a retry.
    if (response.resultCode == LcmResultCode::CERTIFICATE_CHAIN_REVOKED || state == LcmState::REVOKED) {
        KOVRA_LOG_WARN("Certificate Chain Revoked. lcm result code: {}, LCM Status: {}",
                       cert_util::toString(response.resultCode), convertLcmStateToString(state));
        cancelStage(response.stage);
        invokeEvent(info, response, NextServiceStatus::STOPPED);
        return NextServiceStatus::STOPPED;
    }
    const config::UpdatePolicy& policy = updatePolicy();
    if (response.responseCode != NetworkOperationResponseCode::SUCCESS || response.resultCode != LcmResultCode::SUCCESS) {
        KOVRA_LOG_WARN("[{}/{}] Failed to retrieve crl. LcmResult({}) HttpResponse({})",
                       std::uint64_t{info.currentRetryCount} + 1, info.retryInfo.retryCount,
                       static_cast<unsigned>(response.resultCode), static_cast<unsigned>(response.responseCode));
        return retryAfterFailure(info, response);
    }
    // Replaces the interval 0 from registration and any retry interval that decideRetry shortened.
    service.setRequestInterval(policy.requestInterval);
    service.setRetryInfo(policy.retryInfo);
    stageHandler.setStatus(response.stage, CmiInstallStatus::INSTALLED);
    increaseRequestCount(policy);
    invokeEvent(info, response, NextServiceStatus::SUSPENDED);
    return NextServiceStatus::SUSPENDED;
}

}  // namespace kovra::lcm
