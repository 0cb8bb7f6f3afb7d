/*
 * Keeps one list of policy generators per policy type behind a mutex. Lists are handed out as
 * copies, so callers build policies from them without holding the lock.
 */
#include "policy/policy_provider.h"

#include "policy/policy_set.h"
#include "quern/logger.h"

namespace kovra::lcm {

PolicyProvider& PolicyProvider::getInstance()
{
    // Process lifetime: a table of the policies' constructors.
    static PolicyProvider instance;
    return instance;
}

void PolicyProvider::registerDefaultGenerators()
{
    KOVRA_LOG_ENTRY();
    // Called without the lock: the set calls back into registerGenerators, which takes this
    // non-recursive mutex itself.
    policy_set::registerPolicyGenerators(*this);
}

void PolicyProvider::registerGenerators(PolicyType type, const std::vector<GeneratorInfo>& list)
{
    KOVRA_LOG_ENTRY();
    std::lock_guard<std::mutex> lock(mutex);
    // try_emplace leaves an existing list untouched, even when the new one differs.
    generators.try_emplace(type, list);
}

void PolicyProvider::deregisterGenerators(PolicyType type)
{
    KOVRA_LOG_ENTRY();
    std::lock_guard<std::mutex> lock(mutex);
    generators.erase(type);
}

std::vector<GeneratorInfo> PolicyProvider::getGeneratorsBy(PolicyType type) const
{
    std::lock_guard<std::mutex> lock(mutex);
    auto it = generators.find(type);
    // The copy is complete before the lock is released.
    return it == generators.end() ? std::vector<GeneratorInfo>{} : it->second;
}

std::set<PolicyType> PolicyProvider::getRegisteredPolicyTypes() const
{
    std::lock_guard<std::mutex> lock(mutex);
    std::set<PolicyType> types;
    for (const auto& entry : generators)
        types.insert(entry.first);
    return types;
}

}  // namespace kovra::lcm
