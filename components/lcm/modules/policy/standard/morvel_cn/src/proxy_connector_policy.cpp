#include "policy/morvel_cn/proxy_connector_policy.h"

#include <chrono>
#include <thread>

#include "cmi/cmi.h"
#include "cmi/cmi_stage_handler.h"
#include "lcm_service/policy_ids.h"
#include "lcm_service/service_controller.h"
#include "quern/logger.h"

namespace kovra::lcm {

ProxyConnectorPolicy::ProxyConnectorPolicy(PolicyGenParams& params) : ServicePolicy(params), failure(service) {}

void ProxyConnectorPolicy::onRegistered(const LcmServiceInfo&)
{
    KOVRA_LOG_ENTRY();
    stageHandler.setStatus(CmiStage::CONNECT_PROXY, CmiInstallStatus::NOT_DOWNLOADED);
}

void ProxyConnectorPolicy::onDeregistered(const LcmServiceInfo&)
{
    KOVRA_LOG_ENTRY();
    failure.withdraw();
    // Runs while the service is taken down (also from its destructor): a failure is logged, not raised.
    try {
        cmi->requestCmiJob(policy::kProxyConnectorPolicyId, CmiStage::DISCONNECT_PROXY);
    } catch (const std::exception& e) {
        KOVRA_LOG_WARN("Failed to close the proxy connection: {}", e.what());
    }
}

bool ProxyConnectorPolicy::onExecuted(const LcmServiceInfo&, std::uint32_t)
{
    KOVRA_LOG_ENTRY();
    OwnResponse::Execution running(failure);
    if (stageHandler.getStatus(CmiStage::CONNECT_PROXY) == CmiInstallStatus::NOT_DOWNLOADED) {
        cmi->requestCmiJob(policy::kProxyConnectorPolicyId, CmiStage::CONNECT_PROXY);
        if (!cmi->isProxyConnected()) {
            // Not installed: the configuration retrieval waits for a connection, and the service
            // retries through its finish.
            KOVRA_LOG_WARN("Failed to connect the proxy.");
            failure.post({serviceId, convertServiceIdToCmiStage(serviceId), LcmResultCode::NETWORK_ERROR_CONNECTION,
                          NetworkOperationResponseCode::UNKNOWN});
            return true;
        }
        stageHandler.setStatus(CmiStage::CONNECT_PROXY, CmiInstallStatus::INSTALLED);
    }
    auto& controller = ServiceController::getInstance();
    bool started = controller.startService(policy::kRetrieveConfigPolicyId);
    if (!started) {
        // Started together, the configuration may be running without a request out (its enrolment not
        // requested): it is declining for want of a connection. Give it a moment to stop, then start
        // it, so the chain does not end here. One with a request out goes on by itself.
        auto next = controller.getService(policy::kRetrieveConfigPolicyId);
        const auto declining = [&] {
            return next->getStatus() == LcmServiceStatus::RUNNING &&
                   stageHandler.getStatus(CmiStage::ENROLL) == CmiInstallStatus::NOT_DOWNLOADED;
        };
        if (next && declining()) {
            for (int i = 0; i < 400 && declining(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // Still nothing requested: it declined.
            if (stageHandler.getStatus(CmiStage::ENROLL) == CmiInstallStatus::NOT_DOWNLOADED)
                started = controller.startService(policy::kRetrieveConfigPolicyId);
        }
    }
    if (!started) {
        if (auto next = controller.getService(policy::kRetrieveConfigPolicyId))
            KOVRA_LOG_DEBUG("Failed to start RetrieveConfig stage. The service state is {}.",
                            convertToString(next->getStatus()));
        else
            KOVRA_LOG_ERROR("Failed to start RetrieveConfig stage. The service was not registered.");
    }
    return false;
}

NextServiceStatus ProxyConnectorPolicy::onFinish(const LcmServiceInfo& info, const CmiResponse& response)
{
    KOVRA_LOG_ENTRY();
    if (response.resultCode != LcmResultCode::NETWORK_ERROR_CONNECTION)
        return NextServiceStatus::STOPPED;
    KOVRA_LOG_WARN("[{}/{}] The proxy is not connected.", std::uint64_t{info.currentRetryCount} + 1,
                   info.retryInfo.retryCount);
    invokeEvent(info, response, NextServiceStatus::RETRYING);
    return NextServiceStatus::RETRYING;
}

}  // namespace kovra::lcm
