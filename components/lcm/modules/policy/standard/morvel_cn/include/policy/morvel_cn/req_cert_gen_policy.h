#pragma once
// kovra::lcm::RequestCertGenPolicy (0xb000): sends the pseudonym certificate request once enrolment is
// installed, and restarts the certificate download at the time the RA gave (also when it finds the
// RA's acknowledgement stored without its stage marked). A LOCKED answer defers the request to the
// next UTC day, across restarts; answers that invalidate the enrolment go back to the configuration
// retrieval.

#include "policy/morvel_cn/scms_stage_policy.h"

namespace kovra::lcm {

class RequestCertGenPolicy : public ScmsStagePolicy {
public:
    explicit RequestCertGenPolicy(PolicyGenParams& params);

    void onRegistered(const LcmServiceInfo& info) override;
    void onStopped(const LcmServiceInfo& info) override;
    bool onExecuted(const LcmServiceInfo& info, std::uint32_t executionCount) override;
    NextServiceStatus onFinish(const LcmServiceInfo& info, const CmiResponse& response) override;

    // Request interval (seconds, 0).
    void applyDefaultRequestInterval();
    // True for the answers whose retry waits for the configured request interval (429, and 200 with a
    // failed result); the request interval is then reset and the answer's stage cancelled.
    bool processResponseError(const CmiResponse& response);

private:
    // The download service restarted, to ask at the time the RA gave.
    void startDownload();
};

}  // namespace kovra::lcm
