/*
 * Checks the provider's registry of generators by policy type and the services built from it. The
 * provider is a singleton that outlives each test, so both tests deregister their set at the end;
 * a set left behind would make the later registration of the same type have no effect.
 */
#include "policy/policy_provider.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "lcm_service/service_controller.h"
#include "lcm_testing/lcm_test_bed.h"

using namespace kovra;
using namespace kovra::lcm;
using namespace kovra::lcm::testing;

namespace {

GeneratorInfo recording(std::uint16_t id)
{
    return {id, [](PolicyGenParams& p) { return std::make_unique<RecordingPolicy>(p); }};
}

// Keeps the list's order, so comparisons also check the order of registration.
std::vector<std::uint16_t> idsOf(const std::vector<GeneratorInfo>& list)
{
    std::vector<std::uint16_t> ids;
    for (const auto& g : list)
        ids.push_back(g.policyId);
    return ids;
}

}  // namespace

TEST(PolicyProvider, TheFirstRegistrationOfASetStays)
{
    auto& provider = PolicyProvider::getInstance();
    EXPECT_TRUE(provider.getGeneratorsBy(PolicyType::SCMS).empty());
    EXPECT_TRUE(provider.getRegisteredPolicyTypes().empty());

    // The ids are deliberately out of numeric order: a provider that sorted them would fail the
    // comparison below.
    provider.registerGenerators(PolicyType::SCMS, {recording(0xa001), recording(0xa000), recording(0xb000)});
    // Refused as a whole, not merged: 0xd000 must not show up in the list.
    provider.registerGenerators(PolicyType::SCMS, {recording(0xd000)});
    EXPECT_EQ(idsOf(provider.getGeneratorsBy(PolicyType::SCMS)), (std::vector<std::uint16_t>{0xa001, 0xa000, 0xb000}));
    EXPECT_TRUE(provider.getGeneratorsBy(PolicyType::NONE).empty());
    EXPECT_EQ(provider.getRegisteredPolicyTypes(), std::set<PolicyType>{PolicyType::SCMS});

    provider.deregisterGenerators(PolicyType::SCMS);
    // Removing a set that is already gone must do no harm.
    provider.deregisterGenerators(PolicyType::SCMS);
    EXPECT_TRUE(provider.getRegisteredPolicyTypes().empty());
}

// Services built from a set's generators in its order, as the lifecycle core builds them; a
// generator whose policy cannot be built throws to the caller.
TEST(PolicyProvider, GeneratorsBuildTheServicesOfASet)
{
    LcmTestBed bed;
    auto& provider = PolicyProvider::getInstance();
    provider.registerGenerators(PolicyType::SCMS, {recording(0xc000), recording(0xa000)});
    for (const GeneratorInfo& g : provider.getGeneratorsBy(PolicyType::SCMS))
        bed.addService(g.policyId, g.generator);
    auto& controller = ServiceController::getInstance();
    for (std::uint32_t id : {0xa000u, 0xc000u}) {
        ASSERT_NE(controller.getServiceById(id), nullptr);
        auto* policy = dynamic_cast<RecordingPolicy*>(controller.getServiceById(id)->getPolicy());
        ASSERT_NE(policy, nullptr);
        // Building a service registers its policy but does not start it, so no other call is
        // recorded.
        EXPECT_EQ(policy->calls(), std::vector<std::string>{"registered"});
    }

    // The first generator is the one for 0xc000, as registration order is kept.
    const GeneratorInfo first = provider.getGeneratorsBy(PolicyType::SCMS)[0];
    LcmService service(bed.serviceInfo(0xc000), bed.scheduler());
    // Without a management interface the policy cannot be built, and the exception must reach the
    // caller of the generator.
    PolicyGenParams withoutInterface{service, bed.repository, bed.stageHandler, bed.config, nullptr};
    EXPECT_THROW(first.generator(withoutInterface), std::runtime_error);
    provider.deregisterGenerators(PolicyType::SCMS);
}
