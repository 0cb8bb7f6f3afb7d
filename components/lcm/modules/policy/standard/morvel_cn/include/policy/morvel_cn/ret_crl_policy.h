#pragma once
// kovra::lcm::RetrieveCrlPolicy (0xd000): downloads the SCMS's CRL on its own request interval. With
// an interval counted in calendar days, at most the configured number of good answers are taken per
// UTC day (the count survives restarts). A CRL that revokes the station's own chain ends the policy.

#include "policy/morvel_cn/scms_stage_policy.h"

namespace kovra::lcm {

class RetrieveCrlPolicy : public ScmsStagePolicy {
public:
    explicit RetrieveCrlPolicy(PolicyGenParams& params);

    void onRegistered(const LcmServiceInfo& info) override;
    void onStopped(const LcmServiceInfo& info) override;
    bool onExecuted(const LcmServiceInfo& info, std::uint32_t executionCount) override;
    NextServiceStatus onFinish(const LcmServiceInfo& info, const CmiResponse& response) override;

    // Calendar days only: counts a good answer now (the count starts again on a new UTC day).
    void increaseRequestCount(const config::UpdatePolicy& policy);
    // True when no answer was counted yet or the last one was counted on an earlier UTC day.
    bool isPastCalendarDay();
    // Calendar days only: whether today's count has reached the limit (the retry count); a count from
    // an earlier day is set back to 0.
    bool isRequestCountExceeded(const config::UpdatePolicy& policy);
};

}  // namespace kovra::lcm
