#pragma once
// The ids of the lifecycle policies; each doubles as the id of the service that runs the policy.

#include <cstdint>
#include <string>

namespace kovra::lcm::policy {

inline constexpr std::uint16_t kRetrieveConfigPolicyId = 0xa000;
inline constexpr std::uint16_t kProxyConnectorPolicyId = 0xa001;
inline constexpr std::uint16_t kRequestCertGenPolicyId = 0xb000;
inline constexpr std::uint16_t kRetrieveCertsPolicyId = 0xc000;
inline constexpr std::uint16_t kRetrieveCrlPolicyId = 0xd000;
inline constexpr std::uint16_t kAutoUpdatePolicyId = 0xe000;

// The name in log lines; "Unknown Policy" for every other id (the proxy connector's included).
std::string convertPolicyIdToString(std::uint32_t policyId);

}  // namespace kovra::lcm::policy
