/*
 * Turns the numeric id of a policy into a readable name, and answers any id outside the five cases
 * with "Unknown Policy" instead of failing.
 */
#include "lcm_service/policy_ids.h"

namespace kovra::lcm::policy {

std::string convertPolicyIdToString(std::uint32_t policyId)
{
    switch (policyId) {
    case kRetrieveConfigPolicyId: return "Retrieve Config";
    case kRequestCertGenPolicyId: return "Request Certificate Generation";
    case kRetrieveCertsPolicyId: return "Retrieve Certificates";
    case kRetrieveCrlPolicyId: return "Retrieve Crl";
    case kAutoUpdatePolicyId: return "Auto-Update";
    default: return "Unknown Policy";
    }
}

}  // namespace kovra::lcm::policy
