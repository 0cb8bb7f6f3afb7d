/*
 * Checks what a service policy does apart from real jobs: it refuses to be built without an
 * interface, looks up its configuration, and publishes a finish event with the next status.
 * Policies are either built by hand from a PolicyGenParams or registered through the test bed,
 * which then runs them under the controller. The bed owns the shared configuration, so a change
 * made there reaches policies that are already registered. Finish events are delivered by the
 * service's scheduler, not inside invokeEvent, so the tests wait for them or hold that scheduler
 * back.
 */
#include "lcm_service/service_policy.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "lcm_service/service_controller.h"
#include "lcm_testing/lcm_test_bed.h"

using namespace kovra;
using namespace kovra::lcm;
using namespace kovra::lcm::testing;

namespace {

constexpr std::uint32_t kRequest = 0xb000;

}  // namespace

// The constructor must throw a std::runtime_error with exactly this text; reaching the line after
// it fails the test.
TEST(ServicePolicy, NeedsAManagementInterface)
{
    LcmTestBed bed;
    LcmService service(bed.serviceInfo(kRequest), bed.scheduler());
    PolicyGenParams params{service, bed.repository, bed.stageHandler, bed.config, nullptr};
    try {
        ServicePolicy policy(params);
        FAIL() << "built without an interface";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cmi required.");
    }
}

TEST(ServicePolicy, PolicyConfigIsTheFirstEntryOrTheDefault)
{
    LcmTestBed bed;
    auto& list = bed.config.updatePolicies;
    // Emptied so that the lookups see just the two entries added below. Both have the same type
    // and differ in interval, 7 fromScms and 3 hours, which makes it visible which one is picked.
    list.clear();
    config::UpdatePolicy certs;
    certs.policyType = config::PolicyType::retrieveCerts;
    certs.requestInterval = {config::IntervalType::fromScms, 7};
    list.push_back(certs);
    certs.requestInterval = {config::IntervalType::hours, 3};
    list.push_back(certs);
    RecordingPolicy& policy = bed.addRecordingService(kRequest);

    // Compares addresses, not values: the policy must hand out the entry of the shared list
    // itself, since a copy would miss later changes to the flags.
    EXPECT_EQ(&policy.getPolicyConfig(config::PolicyType::retrieveCerts), &list[0]);
    // No entry has this type, so the built-in default comes back: active, interval 0 minutes, 2
    // retries 10 seconds apart.
    const config::UpdatePolicy& missing = policy.getPolicyConfig(config::PolicyType::retrieveCrl);
    EXPECT_EQ(static_cast<std::uint32_t>(missing.policyType), 9999u);
    EXPECT_TRUE(missing.activate);
    EXPECT_EQ(missing.requestInterval.intervalType, config::IntervalType::minutes);
    EXPECT_EQ(missing.requestInterval.interval, 0u);
    EXPECT_EQ(missing.retryInfo.intervalType, config::IntervalType::seconds);
    EXPECT_EQ(missing.retryInfo.interval, 10u);
    EXPECT_EQ(missing.retryInfo.retryCount, 2u);
}

// The bootstrap selection changes the activation flags of the shared configuration; a running
// service's policy reads them when it executes.
TEST(ServicePolicy, BootstrapSelectionAsTheServicesSeeIt)
{
    LcmTestBed bed;
    // Held answers keep a service that sent its request in RUNNING, which the status check and the
    // second start count below rely on.
    bed.cmi->setDefaultAnswer(ScriptedAnswer::held());
    const std::pair<std::uint32_t, config::PolicyType> services[] = {
        {0xa000, config::PolicyType::retrieveConfig},
        {0xb000, config::PolicyType::requestCertGen},
        {0xc000, config::PolicyType::retrieveCerts},
        {0xd000, config::PolicyType::retrieveCrl}};
    std::map<std::uint32_t, RecordingPolicy*> policies;
    // The init capture copies the type, because a structured binding cannot be captured directly
    // in C++17 and the callbacks outlive this loop pass.
    for (const auto& [id, type] : services)
        policies[id] = &bed.addRecordingService(id, [type = type](RecordingPolicy& p) {
            p.execute = [type](RecordingPolicy& self, const LcmServiceInfo&, std::uint32_t) {
                if (!self.getPolicyConfig(type).activate)
                    return false;
                // Reached only with the flag set; an inactive policy returns false before it asks
                // for a job, and its service ends up stopped.
                self.requestOwnStage();
                return true;
            };
        });
    auto& controller = ServiceController::getInstance();

    config::selectUpdatePolicies(bed.config.updatePolicies, 3);  // "retrieveCerts" only
    EXPECT_EQ(controller.startAllServices(), 4u);
    // Every first run must be over before the selection changes again, or a late execution would
    // read the new flags and send a request.
    for (const auto& [id, type] : services)
        ASSERT_TRUE(policies[id]->waitForCount(id == 0xc000 ? "executed" : "stopped", 1)) << std::hex << id;
    ASSERT_TRUE(bed.cmi->waitForJobs(1));
    bed.settle();
    EXPECT_EQ(bed.cmi->jobs().size(), 1u);
    EXPECT_EQ(bed.cmi->jobs()[0].serviceId, 0xc000u);
    EXPECT_EQ(controller.getServiceById(0xc000)->getStatus(), LcmServiceStatus::RUNNING);

    config::selectUpdatePolicies(bed.config.updatePolicies, 0);  // all of them
    // 0xc000 is still RUNNING and is not counted, so three start; their jobs and the earlier one
    // make four.
    EXPECT_EQ(controller.startAllServices(), 3u);
    EXPECT_TRUE(bed.cmi->waitForJobs(4));
}

// RETRYING in a finish event becomes STOPPED when no retry will follow, as the service decides.
TEST(ServicePolicy, FinishEventTellsWhetherARetryFollows)
{
    struct Row {
        std::uint32_t retries;  // scheduled so far
        std::uint32_t limit;
        NextServiceStatus answer;
        NextServiceStatus published;
    };
    // A retry follows only if retries + 1 < limit: 0 of 2 gives 1 < 2 and stays RETRYING, 1 of 2
    // gives 2 < 2 and becomes STOPPED. The row with both at 0xFFFFFFFF requires that the sum does
    // not wrap to 0, which would pass as a retry. Answers other than RETRYING go through
    // unchanged, whatever the counts.
    const Row rows[] = {
        {0, 2, NextServiceStatus::RETRYING, NextServiceStatus::RETRYING},
        {1, 2, NextServiceStatus::RETRYING, NextServiceStatus::STOPPED},
        {0, 0, NextServiceStatus::RETRYING, NextServiceStatus::STOPPED},
        {0, 1, NextServiceStatus::RETRYING, NextServiceStatus::STOPPED},
        {1, 3, NextServiceStatus::RETRYING, NextServiceStatus::RETRYING},
        {2, 3, NextServiceStatus::RETRYING, NextServiceStatus::STOPPED},
        {0xFFFFFFFFu, 0xFFFFFFFFu, NextServiceStatus::RETRYING, NextServiceStatus::STOPPED},
        {5, 2, NextServiceStatus::SUSPENDED, NextServiceStatus::SUSPENDED},
        {0, 2, NextServiceStatus::STOPPED, NextServiceStatus::STOPPED},
        {0, 2, static_cast<NextServiceStatus>(7), static_cast<NextServiceStatus>(7)},
    };
    LcmTestBed bed;
    RecordingPolicy& policy = bed.addRecordingService(kRequest);
    std::size_t n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.retries << "/" << row.limit);
        LcmServiceInfo info = bed.serviceInfo(kRequest);
        info.currentRetryCount = row.retries;
        info.retryInfo.retryCount = row.limit;
        const CmiResponse response{kRequest, CmiStage::REQUEST_CERTIFICATE, LcmResultCode::NETWORK_ERROR_SCMS,
                                   NetworkOperationResponseCode::TOO_MANY_REQUESTS};
        policy.invokeEvent(info, response, row.answer);
        // Events pile up over the rows, so the wait is for the running total; after it, the last
        // event belongs to this row.
        ASSERT_TRUE(bed.waitForFinishEvents(++n));
        const PolicyEventArg arg = bed.finishEvents().back();
        EXPECT_EQ(arg.nextStatus, row.published);
        EXPECT_EQ(arg.serviceId, kRequest);
        EXPECT_EQ(arg.stage, CmiStage::REQUEST_CERTIFICATE);
        EXPECT_EQ(arg.resultCode, LcmResultCode::NETWORK_ERROR_SCMS);
        EXPECT_EQ(arg.responseCode, NetworkOperationResponseCode::TOO_MANY_REQUESTS);
    }
}

// A policy destroyed before its finish event is delivered withdraws the delivery.
TEST(ServicePolicy, DestroyedPolicyDeliversNothing)
{
    LcmTestBed bed;
    // The service gets this scheduler instead of the bed's, so the delivery stays queued until
    // start() is called.
    Scheduler idle([] { return 1'000'000'000ULL; });  // not started yet
    idle.setJobTimeout(1);
    LcmService service(bed.serviceInfo(kRequest), idle);
    PolicyGenParams params{service, bed.repository, bed.stageHandler, bed.config, bed.cmi};
    auto policy = std::make_unique<ServicePolicy>(params);
    int delivered = 0;
    policy->event.subscribe([&](PolicyEventArg&) { ++delivered; });
    policy->invokeEvent(service.getInfo(), {kRequest, CmiStage::REQUEST_CERTIFICATE, LcmResultCode::SUCCESS,
                                            NetworkOperationResponseCode::SUCCESS},
                        NextServiceStatus::SUSPENDED);
    // Must come before start(), otherwise the delivery could run while the policy still exists and
    // the test would prove nothing.
    policy.reset();
    idle.start();
    // Five further monitor passes give a delivery that was not withdrawn the chance to run and be
    // counted.
    const std::uint64_t target = idle.monitorPasses() + 5;
    ASSERT_TRUE(v2x_test::wait_for([&] { return idle.monitorPasses() >= target; }));
    idle.stop(100);
    EXPECT_EQ(delivered, 0);
}
