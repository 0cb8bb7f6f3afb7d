#pragma once
// kovra::lcm::PolicyProvider: the process-wide registry of policy generators. For each policy set an
// ordered list pairs a policy id with the function that builds that policy for its service.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "lcm/lcm_types.h"
#include "lcm_service/service_policy.h"

namespace kovra::lcm {

struct GeneratorInfo {
    std::uint16_t policyId = 0;
    std::function<std::unique_ptr<ServicePolicy>(PolicyGenParams&)> generator;
};

class PolicyProvider {
public:
    static PolicyProvider& getInstance();

    PolicyProvider(const PolicyProvider&) = delete;
    PolicyProvider& operator=(const PolicyProvider&) = delete;

    // Registers the SCMS policy set (the library's one set).
    void registerDefaultGenerators();
    // The first registration of a type stays; a later one changes nothing.
    void registerGenerators(PolicyType type, const std::vector<GeneratorInfo>& generators);
    void deregisterGenerators(PolicyType type);
    // A copy of the type's list, in registration order; empty when the type has none.
    std::vector<GeneratorInfo> getGeneratorsBy(PolicyType type) const;
    std::set<PolicyType> getRegisteredPolicyTypes() const;

private:
    PolicyProvider() = default;

    mutable std::mutex mutex;
    std::map<PolicyType, std::vector<GeneratorInfo>> generators;
};

}  // namespace kovra::lcm
