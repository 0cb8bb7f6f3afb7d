#include "policy/morvel_cn/proxy_connector_policy.h"

#include <atomic>
#include <mutex>

#include "cmi/cmi.h"
#include "cmi/cmi_stage_handler.h"
#include "lcm_service/policy_ids.h"
#include "lcm_service/service_controller.h"
#include "quern/logger.h"

namespace kovra::lcm {

// What the configuration-start jobs run on. `running` is held by a job while it runs and by the
// withdrawal; a job takes no service's policy lock while it holds it.
struct ConfigurationStart {
    ConfigurationStart(Scheduler& scheduler, CmiStageHandler& stages) : scheduler(scheduler), stages(stages) {}

    // Removes the waiting job and waits for one under way; no job acts afterwards.
    void withdraw()
    {
        const std::uint32_t id = jobId.exchange(Scheduler::kInvalidId);
        if (id != Scheduler::kInvalidId)
            scheduler.deregisterJob(id);
        std::lock_guard<std::mutex> lock(running);
        alive = false;
    }

    Scheduler& scheduler;
    CmiStageHandler& stages;
    std::mutex running;
    bool alive = true;
    std::atomic<std::uint32_t> jobId{Scheduler::kInvalidId};  // the latest job, for withdrawal
};

namespace {

// How often a configuration found declining is looked at again (one scheduler pass each).
constexpr int kDeclineChecks = 2000;

// Starts the configuration retrieval from a scheduler job (outside this policy's lock). Started
// together with the connector, the configuration may be running without a request out (its enrolment
// not requested): it is declining for want of a connection, and is started once it has stopped, so the
// chain does not end here. One with a request out goes on by itself.
//
// The job owns what it runs on: a job still waiting when the policy goes (with the lifecycle core and
// its stage handler) finds the state withdrawn and does nothing; one already running is waited for.
void startConfiguration(const std::shared_ptr<ConfigurationStart>& start, int checksLeft)
{
    std::weak_ptr<ConfigurationStart> weak = start;
    const std::uint32_t id = start->scheduler.registerJobOnce(
        [weak, checksLeft](std::uint32_t) {
            const std::shared_ptr<ConfigurationStart> self = weak.lock();
            if (!self)
                return;
            std::lock_guard<std::mutex> running(self->running);
            if (!self->alive)
                return;
            CmiStageHandler& stages = self->stages;
            // Looked at again: a configuration that has requested meanwhile needs no start.
            if (checksLeft < kDeclineChecks && stages.getStatus(CmiStage::ENROLL) != CmiInstallStatus::NOT_DOWNLOADED)
                return;
            auto& controller = ServiceController::getInstance();
            if (controller.startService(policy::kRetrieveConfigPolicyId))
                return;
            auto next = controller.getService(policy::kRetrieveConfigPolicyId);
            if (!next) {
                KOVRA_LOG_ERROR("Failed to start RetrieveConfig stage. The service was not registered.");
                return;
            }
            if (next->getStatus() == LcmServiceStatus::RUNNING &&
                stages.getStatus(CmiStage::ENROLL) == CmiInstallStatus::NOT_DOWNLOADED && checksLeft > 0) {
                startConfiguration(self, checksLeft - 1);
                return;
            }
            KOVRA_LOG_DEBUG("Failed to start RetrieveConfig stage. The service state is {}.",
                            convertToString(next->getStatus()));
        },
        0);
    start->jobId = id;
}

}  // namespace

ProxyConnectorPolicy::ProxyConnectorPolicy(PolicyGenParams& params)
    : ServicePolicy(params),
      failure(service),
      configurationStart(std::make_shared<ConfigurationStart>(service.getScheduler(), stageHandler))
{
}

ProxyConnectorPolicy::~ProxyConnectorPolicy() { configurationStart->withdraw(); }

void ProxyConnectorPolicy::onRegistered(const LcmServiceInfo&)
{
    KOVRA_LOG_ENTRY();
    stageHandler.setStatus(CmiStage::CONNECT_PROXY, CmiInstallStatus::NOT_DOWNLOADED);
}

void ProxyConnectorPolicy::onDeregistered(const LcmServiceInfo&)
{
    KOVRA_LOG_ENTRY();
    failure.withdraw();
    // The core whose stages the job reads goes after this, also when a holder of the service
    // keeps the policy longer.
    configurationStart->withdraw();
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
    startConfiguration(configurationStart, kDeclineChecks);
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
