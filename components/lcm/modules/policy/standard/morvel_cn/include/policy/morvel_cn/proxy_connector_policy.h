#pragma once
// kovra::lcm::ProxyConnectorPolicy (0xa001): opens the connection to the certificate-download proxy and
// starts the configuration retrieval. Its service stops after every run that connected; a connection
// that failed is retried by the service's retry rules.

#include <memory>

#include "lcm_service/service_policy.h"
#include "policy/own_response.h"

namespace kovra::lcm {

struct ConfigurationStart;

class ProxyConnectorPolicy : public ServicePolicy {
public:
    explicit ProxyConnectorPolicy(PolicyGenParams& params);
    // Withdraws a configuration start still waiting and waits for one under way.
    ~ProxyConnectorPolicy() override;

    void onRegistered(const LcmServiceInfo& info) override;
    void onDeregistered(const LcmServiceInfo& info) override;
    bool onExecuted(const LcmServiceInfo& info, std::uint32_t executionCount) override;
    NextServiceStatus onFinish(const LcmServiceInfo& info, const CmiResponse& response) override;

private:
    OwnResponse failure;
    std::shared_ptr<ConfigurationStart> configurationStart;
};

}  // namespace kovra::lcm
