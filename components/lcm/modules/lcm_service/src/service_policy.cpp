/*
 * Supplies what policies have in common: default reactions to the events of a service, the lookup
 * of a policy's configuration, and the event that reports how a run ended. With the defaults an
 * execution is declined and a finished run leads to STOPPED, so a policy that does real work has
 * to replace both.
 */
#include "lcm_service/service_policy.h"

#include <stdexcept>

#include "cmi/cmi.h"
#include "lcm_service/policy_ids.h"
#include "quern/logger.h"

namespace kovra::lcm {

namespace {

// What a policy gets for a type missing from the configuration (the entry's own defaults): a
// constant.
const config::UpdatePolicy kDefaultUpdatePolicy{};

}  // namespace

ServicePolicy::ServicePolicy(PolicyGenParams& params)
    : event(params.service.getScheduler()),
      service(params.service),
      repository(params.repository),
      stageHandler(params.stageHandler),
      config(params.config),
      serviceId(params.service.getInfo().serviceId),
      cmi(params.cmi)
{
    KOVRA_LOG_ENTRY();
    if (!cmi)
        throw std::runtime_error("Cmi required.");
}

ServicePolicy::~ServicePolicy() = default;

void ServicePolicy::onRegistered(const LcmServiceInfo&) {}
void ServicePolicy::onDeregistered(const LcmServiceInfo&) {}
void ServicePolicy::onStarted(const LcmServiceInfo&) {}
void ServicePolicy::onStopped(const LcmServiceInfo&) {}
bool ServicePolicy::onExecuted(const LcmServiceInfo&, std::uint32_t) { return false; }
NextServiceStatus ServicePolicy::onFinish(const LcmServiceInfo&, const CmiResponse&)
{
    return NextServiceStatus::STOPPED;
}

// The first entry of the type wins if there are several. The result refers to the stored entry or
// to the constant, so a caller need not handle a missing type.
const config::UpdatePolicy& ServicePolicy::getPolicyConfig(config::PolicyType type) const
{
    KOVRA_LOG_ENTRY();
    for (const auto& entry : config.updatePolicies)
        if (entry.policyType == type)
            return entry;
    return kDefaultUpdatePolicy;
}

// With retryCount 3, current counts 0 and 1 keep RETRYING (1 < 3, 2 < 3), while 2 turns into
// STOPPED because 3 < 3 fails. The sum is made in 64 bits, so that the largest 32-bit count cannot
// wrap to 0 and pass.
void ServicePolicy::invokeEvent(const LcmServiceInfo& info, const CmiResponse& response, NextServiceStatus next)
{
    KOVRA_LOG_ENTRY();
    // The service's own decision when it applies RETRYING: a retry follows only within the limit.
    if (next == NextServiceStatus::RETRYING &&
        !(std::uint64_t{info.currentRetryCount} + 1 < info.retryInfo.retryCount))
        next = NextServiceStatus::STOPPED;
    event.invokeAsync(std::make_unique<PolicyEventArg>(
        PolicyEventArg{response.serviceId, response.stage, response.resultCode, response.responseCode, next}));
    KOVRA_LOG_DEBUG("Policy({}: {}) invoked event", policy::convertPolicyIdToString(serviceId), serviceId);
}

}  // namespace kovra::lcm
