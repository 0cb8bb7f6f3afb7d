#pragma once
// kovra::lcm::RetrieveCertsPolicy (0xc000): downloads the weekly pseudonym certificate batches when the
// SCMS has them ready, within a window of weeks from the current one; starts the CRL retrieval once
// the current week is in, and goes back to the request or the configuration when an answer shows that
// they are no longer valid.

#include <cstdint>

#include "cert_util/ivalue_handler.h"
#include "policy/morvel_cn/scms_stage_policy.h"

namespace kovra::lcm {

class RetrieveCertsPolicy : public ScmsStagePolicy {
public:
    RetrieveCertsPolicy(PolicyGenParams& params, IValueHandler& iValueHandler);

    void onRegistered(const LcmServiceInfo& info) override;
    void onStarted(const LcmServiceInfo& info) override;
    void onStopped(const LcmServiceInfo& info) override;
    bool onExecuted(const LcmServiceInfo& info, std::uint32_t executionCount) override;
    NextServiceStatus onFinish(const LcmServiceInfo& info, const CmiResponse& response) override;

    // How many more weekly batches the window (the current week and the maxWeeksToDownload - 1 after
    // it) takes after the highest one downloaded; the whole window while the current week is missing,
    // 0 when the highest downloaded week lies at or beyond the window's end.
    std::uint16_t getRemainDownloadableCount();

private:
    void markCurrentWeekInstalled();
    NextServiceStatus revertToConfiguration(const LcmServiceInfo& info, const CmiResponse& response);
    NextServiceStatus revertToRequest(const LcmServiceInfo& info, const CmiResponse& response);

    IValueHandler* iValueHandler;
};

}  // namespace kovra::lcm
