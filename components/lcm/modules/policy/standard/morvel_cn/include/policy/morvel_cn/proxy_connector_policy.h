#pragma once
// kovra::lcm::ProxyConnectorPolicy (0xa001): opens the connection to the certificate-download proxy and
// starts the configuration retrieval. Its service stops after every run that connected; a connection
// that failed is retried by the service's retry rules.

#include "lcm_service/service_policy.h"
#include "policy/own_response.h"

namespace kovra::lcm {

class ProxyConnectorPolicy : public ServicePolicy {
public:
    explicit ProxyConnectorPolicy(PolicyGenParams& params);

    void onRegistered(const LcmServiceInfo& info) override;
    void onDeregistered(const LcmServiceInfo& info) override;
    bool onExecuted(const LcmServiceInfo& info, std::uint32_t executionCount) override;
    NextServiceStatus onFinish(const LcmServiceInfo& info, const CmiResponse& response) override;

private:
    OwnResponse failure;
};

}  // namespace kovra::lcm
