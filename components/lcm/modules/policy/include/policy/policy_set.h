#pragma once
// The policy set of the SCMS profile: the generators of the five exchange policies, in chain order.

#include "policy/policy_provider.h"

namespace kovra::lcm::policy_set {

// Registers under PolicyType::SCMS: 0xa001 proxy connector, 0xa000 configuration, 0xb000 certificate
// request, 0xc000 certificate download (with the i-value lists of the repository's key database),
// 0xd000 CRL. A set registered before stays.
void registerPolicyGenerators(PolicyProvider& provider);

}  // namespace kovra::lcm::policy_set
