/*
 * Holds the steps that the SCMS stage policies share: resetting stages, timing retries and putting
 * off requests after a LOCKED answer. A derived policy passes in its stage and log texts and calls
 * these helpers from its own callbacks. Stage status lives in the stage handler and the LOCKED
 * mark in the repository; answerLocked sets the mark, deferForLock acts on it and clearLock
 * removes it.
 */
#include "policy/morvel_cn/scms_stage_policy.h"

#include "cert_util/cert_util.h"
#include "cmi/cmi.h"
#include "cmi/cmi_stage_handler.h"
#include "lcm_service/service_controller.h"
#include "quern/logger.h"
#include "quern/time_util.h"
#include "repository/lcm_repository.h"

namespace kovra::lcm {

ScmsStagePolicy::ScmsStagePolicy(PolicyGenParams& params, const ScmsStageTexts& texts)
    : ServicePolicy(params), texts(texts)
{
}

void ScmsStagePolicy::traceTag() const { KOVRA_LOG_TRACE("{}", texts.tag); }

bool ScmsStagePolicy::isRevoked() { return repository.getLcmState() == LcmState::REVOKED; }

CmiInstallStatus ScmsStagePolicy::statusOf(CmiStage stage) { return stageHandler.getStatus(stage); }

// Resets a stage that is not finished so that it can be requested again; an INSTALLED stage is
// kept.
void ScmsStagePolicy::cancelStage(CmiStage stage)
{
    traceTag();
    if (stageHandler.getStatus(stage) == CmiInstallStatus::INSTALLED) {
        KOVRA_LOG_TRACE("{}", texts.installedText);
        return;
    }
    if (texts.cancelInfo != nullptr)
        KOVRA_LOG_INFO("{}", texts.cancelInfo);
    stageHandler.setStatus(stage, CmiInstallStatus::NOT_DOWNLOADED);
    KOVRA_LOG_TRACE("{}", texts.resetText);
}

// Unlike cancelStage, this resets INSTALLED stages too, so their exchanges have to be made again.
void ScmsStagePolicy::revertStages(const std::vector<CmiStage>& stages)
{
    traceTag();
    for (CmiStage stage : stages) {
        KOVRA_LOG_DEBUG("Reverting CmiStage {}", static_cast<std::uint32_t>(stage));
        stageHandler.setStatus(stage, CmiInstallStatus::NOT_DOWNLOADED);
    }
}

void ScmsStagePolicy::handleStop(const LcmServiceInfo& info)
{
    if (info.responseDropFlag)
        cmi->clearRequestJob();
    cancelStage(texts.stage);
}

NextServiceStatus ScmsStagePolicy::retryAfterFailure(const LcmServiceInfo& info, const CmiResponse& response)
{
    cancelStage(response.stage);
    invokeEvent(info, response, NextServiceStatus::RETRYING);
    return decideRetry(info, response);
}

// Sets the wait before the next try, or returns STOPPED on the last one. With retryCount 3,
// failures at currentRetryCount 0 and 1 are retried and the one at 2 stops.
NextServiceStatus ScmsStagePolicy::decideRetry(const LcmServiceInfo& info, const CmiResponse& response)
{
    const config::RetryInfo configured = updatePolicy().retryInfo;
    config::RetryInfo retry = configured;
    // Widened so that adding 1 cannot wrap to 0; a retryCount of 0 therefore never matches and
    // sets no limit.
    if (std::uint64_t{info.currentRetryCount} + 1 == info.retryInfo.retryCount) {
        service.setRetryInfo(retry);
        return NextServiceStatus::STOPPED;
    }
    if (response.responseCode == NetworkOperationResponseCode::REQUEST_TIMEOUT) {
        // The first timeout is retried at once. Later ones wait for the rest of the configured
        // interval: with 30 seconds configured and 10 elapsed, 20 remain.
        if (info.currentRetryCount == 0) {
            retry.interval = 0;
        } else {
            const std::uint32_t now = getTime32();
            // A clock that went back counts as no time elapsed, which avoids unsigned underflow
            // and gives the full interval.
            const std::uint32_t elapsed = now >= info.lastUpdatedTime ? now - info.lastUpdatedTime : 0;
            const std::uint32_t length = cert_util::retryIntervalToSeconds(configured);
            // The remainder is in seconds, whatever unit the configuration uses.
            retry.intervalType = config::IntervalType::seconds;
            retry.interval = length > elapsed ? length - elapsed : 0;
        }
    }
    service.setRetryInfo(retry);
    return NextServiceStatus::RETRYING;
}

// Returns true if the request was put off. A revoked station is not deferred, so the caller's own
// revocation handling applies.
bool ScmsStagePolicy::deferForLock(const LcmServiceInfo& info, const char* policyName)
{
    if (!repository.isReceivedLocked() || isRevoked())
        return false;
    KOVRA_LOG_INFO("LCM state is not REVOKED and 403 (LOCKED) received. Request interval of the policy {} will be "
                   "set to next calendar day.",
                   policyName);
    // Counted from the stored time of the LOCKED answer, not from now, so a restart during the
    // wait does not move the day.
    service.setRequestInterval(
        {config::IntervalType::fromScms, cert_util::getNextCalendarDay(info.lastUpdatedTime, 1)});
    return true;
}

// The mark is stored in both cases, but only a station that is not revoked is suspended until the
// next calendar day; a revoked one stops.
NextServiceStatus ScmsStagePolicy::answerLocked(const LcmServiceInfo& info, const CmiResponse& response,
                                                const char* revokedText)
{
    KOVRA_LOG_WARN("The vehicle has been revoked. LcmResult({}) HttpResponse({}).",
                   static_cast<unsigned>(response.resultCode), static_cast<unsigned>(response.responseCode));
    KOVRA_LOG_DEBUG("403 LOCKED flag is set.");
    repository.setReceivedLocked(true);
    NextServiceStatus next = NextServiceStatus::STOPPED;
    if (isRevoked()) {
        KOVRA_LOG_WARN("{}", revokedText);
    } else {
        KOVRA_LOG_DEBUG("Proxy response is LOCKED. request after next calender day.");
        // One clock reading serves both the stored time and the interval, so deferForLock later
        // arrives at the same day even around midnight.
        const std::uint32_t now = getTime32();
        repository.setLastUpdatedTime(static_cast<std::uint16_t>(serviceId), now);
        service.setRequestInterval({config::IntervalType::fromScms, cert_util::getNextCalendarDay(now, 1)});
        next = NextServiceStatus::SUSPENDED;
    }
    invokeEvent(info, response, next);
    cancelStage(response.stage);
    return next;
}

void ScmsStagePolicy::clearLock()
{
    if (!repository.isReceivedLocked())
        return;
    KOVRA_LOG_DEBUG("403 LOCKED flag cleared.");
    repository.setReceivedLocked(false);
}

std::shared_ptr<LcmService> ScmsStagePolicy::serviceOf(std::uint16_t id)
{
    return ServiceController::getInstance().getService(id);
}

}  // namespace kovra::lcm
