#pragma once
// kovra::lcm::RetrieveConfigPolicy (0xa000): retrieves the SCMS configuration with the trust lists, or
// only the CTL when an enrolled station restarts, then starts the certificate request (or, after a
// CTL-only refresh, the certificate download).

#include "policy/morvel_cn/scms_stage_policy.h"

namespace kovra::lcm {

class RetrieveConfigPolicy : public ScmsStagePolicy {
public:
    explicit RetrieveConfigPolicy(PolicyGenParams& params);

    void onRegistered(const LcmServiceInfo& info) override;
    void onStarted(const LcmServiceInfo& info) override;
    void onStopped(const LcmServiceInfo& info) override;
    bool onExecuted(const LcmServiceInfo& info, std::uint32_t executionCount) override;
    NextServiceStatus onFinish(const LcmServiceInfo& info, const CmiResponse& response) override;
};

}  // namespace kovra::lcm
