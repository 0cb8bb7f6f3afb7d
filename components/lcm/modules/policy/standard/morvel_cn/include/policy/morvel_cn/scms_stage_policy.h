#pragma once
// What the four SCMS exchange policies (configuration, certificate request, certificate download, CRL)
// share: cancelling and reverting management stages, the handling of a stop, the retry decision after
// a failed answer, and the LOCKED deferral of the request and download policies. Each policy gives its
// own stage, update policy type and log texts.

#include <cstdint>
#include <memory>
#include <vector>

#include "cmi/cmi_types.h"
#include "lcm_service/service_policy.h"

namespace kovra::lcm {

struct ScmsStageTexts {
    CmiStage stage;
    config::PolicyType policyType;
    const char* tag;            // written at trace level on entry to the lifecycle operations
    const char* resetText;      // a stage cancelled
    const char* installedText;  // a cancellation skipped for an installed stage
    const char* cancelInfo;     // written at info level before a reset; may be null
};

class ScmsStagePolicy : public ServicePolicy {
public:
    // Sets the stage to NOT_DOWNLOADED unless it is installed.
    void cancelStage(CmiStage stage);
    // Sets every stage of the list, in order, to NOT_DOWNLOADED, installed or not.
    void revertStages(const std::vector<CmiStage>& stages);

protected:
    ScmsStagePolicy(PolicyGenParams& params, const ScmsStageTexts& texts);

    // The configured update policy of this policy's type.
    const config::UpdatePolicy& updatePolicy() const { return getPolicyConfig(texts.policyType); }
    void traceTag() const;
    bool isRevoked();
    CmiInstallStatus statusOf(CmiStage stage);
    // A stop: forget the pending requests when responses are dropped, then cancel the own stage.
    void handleStop(const LcmServiceInfo& info);
    // After a failed answer: cancel the answer's stage, publish RETRYING, then decide.
    NextServiceStatus retryAfterFailure(const LcmServiceInfo& info, const CmiResponse& response);
    // The decision alone: STOPPED on the last allowed try, else RETRYING with the configured retry
    // settings (a timed-out request is retried at once the first time, later after what is left of the
    // retry interval since the run began).
    NextServiceStatus decideRetry(const LcmServiceInfo& info, const CmiResponse& response);

    // The LOCKED rule. At registration: true when a LOCKED answer is remembered and the station is not
    // revoked; the service then waits for the start of the UTC day after its last updated time.
    bool deferForLock(const LcmServiceInfo& info, const char* policyName);
    // A 403 answer: remembered; deferred to the next UTC day (SUSPENDED), or STOPPED when revoked.
    NextServiceStatus answerLocked(const LcmServiceInfo& info, const CmiResponse& response,
                                   const char* revokedText);
    // Any other answer clears a remembered LOCKED answer.
    void clearLock();

    // The service of an id in the process's controller (null when not registered).
    static std::shared_ptr<LcmService> serviceOf(std::uint16_t id);

    const ScmsStageTexts texts;
};

}  // namespace kovra::lcm
