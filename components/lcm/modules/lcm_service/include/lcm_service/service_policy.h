#pragma once
// kovra::lcm::ServicePolicy: the base of the policies that give the lifecycle services their
// behaviour. The service calls the virtual operations under its policy lock with a copy of its record;
// a policy reports the outcome of an exchange through its finish event, which the lifecycle core
// receives on a scheduler worker.

#include <cstdint>
#include <memory>

#include "cmi/cmi_types.h"
#include "lcm_service/lcm_service.h"
#include "system_service/event.h"
#include "zel_config/config.h"

namespace kovra::lcm {

class Cmi;
class CmiStageHandler;
class LcmRepository;

// What a generator (or the lifecycle core) hands a new policy.
struct PolicyGenParams {
    LcmService& service;  // already constructed; will own the policy
    LcmRepository& repository;
    CmiStageHandler& stageHandler;
    config::LcmConfig& config;
    std::shared_ptr<Cmi> cmi;
};

// The finish event's argument: the response's four fields and what the service will do next.
struct PolicyEventArg {
    std::uint32_t serviceId = 0;
    CmiStage stage = CmiStage::UNKNOWN;
    LcmResultCode resultCode = LcmResultCode::SUCCESS;
    NetworkOperationResponseCode responseCode = NetworkOperationResponseCode::UNKNOWN;
    NextServiceStatus nextStatus = NextServiceStatus::STOPPED;
};

class ServicePolicy {
public:
    // Throws std::runtime_error "Cmi required." without a management interface. The finish event is
    // delivered on the service's scheduler.
    explicit ServicePolicy(PolicyGenParams& params);
    // Withdraws the finish event's pending deliveries.
    virtual ~ServicePolicy();
    ServicePolicy(const ServicePolicy&) = delete;
    ServicePolicy& operator=(const ServicePolicy&) = delete;

    virtual void onRegistered(const LcmServiceInfo& info);
    virtual void onDeregistered(const LcmServiceInfo& info);
    virtual void onStarted(const LcmServiceInfo& info);
    virtual void onStopped(const LcmServiceInfo& info);
    // True: a response for the service's id follows, and the service waits for it. False (the base's
    // answer): the service stops.
    virtual bool onExecuted(const LcmServiceInfo& info, std::uint32_t executionCount);
    // The answer to a response carrying the service's id; the base answers STOPPED.
    virtual NextServiceStatus onFinish(const LcmServiceInfo& info, const CmiResponse& response);

    // The first configured update policy of the type, or a shared default entry (type 9999, active,
    // minutes 0, seconds 10 with 2 tries). The reference stays valid while the configuration's list
    // is not resized; its flags follow later changes.
    const config::UpdatePolicy& getPolicyConfig(config::PolicyType type) const;
    // Publishes the finish event on a scheduler worker; RETRYING becomes STOPPED when the retry limit
    // leaves no further try, as the service will decide.
    void invokeEvent(const LcmServiceInfo& info, const CmiResponse& response, NextServiceStatus next);

    // The lifecycle core subscribes to it.
    Event<PolicyEventArg> event;

protected:
    LcmService& service;
    LcmRepository& repository;
    CmiStageHandler& stageHandler;
    config::LcmConfig& config;
    const std::uint32_t serviceId;
    std::shared_ptr<Cmi> cmi;

private:
    friend class LcmService;
    const std::shared_ptr<Cmi>& getCmi() const { return cmi; }
};

}  // namespace kovra::lcm
