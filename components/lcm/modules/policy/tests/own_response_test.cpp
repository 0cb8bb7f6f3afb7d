// A policy that answers its own execution: the answer waits for the execution to return without
// holding the second scheduler worker meanwhile.

#include "policy/own_response.h"

#include <gtest/gtest.h>

#include <atomic>

#include "lcm_testing/lcm_test_bed.h"
#include "lcm_testing/pause.h"

using namespace kovra;
using namespace kovra::lcm;
using namespace kovra::lcm::testing;

namespace {

constexpr std::uint32_t kId = 0xe000;

// Posts two answers from inside its own execution and then holds there, so a test can look at the
// waiting answer before the execution returns.
class SelfAnsweringPolicy : public ServicePolicy {
public:
    explicit SelfAnsweringPolicy(PolicyGenParams& params) : ServicePolicy(params), own(service) {}

    bool onExecuted(const LcmServiceInfo&, std::uint32_t) override
    {
        // Marks the execution as running until this scope ends; an answer posted meanwhile has to
        // wait for that.
        OwnResponse::Execution running(own);
        firstPost = own.post({serviceId, CmiStage::UNKNOWN, LcmResultCode::SUCCESS, NetworkOperationResponseCode::SUCCESS});
        // Carries a different result from the first, so lastResult shows which of the two was
        // delivered.
        secondPost = own.post({serviceId, CmiStage::UNKNOWN, LcmResultCode::FAILURE, NetworkOperationResponseCode::SUCCESS});
        pause.hold();
        return true;
    }
    NextServiceStatus onFinish(const LcmServiceInfo&, const CmiResponse& response) override
    {
        lastResult = response.resultCode;
        ++finishes;
        return NextServiceStatus::SUSPENDED;
    }

    OwnResponse own;
    Pause pause;
    // Both flags start at the opposite of what the test expects, so a posting that never ran
    // cannot pass.
    bool firstPost = false;
    bool secondPost = true;
    // Atomic because onFinish runs on a scheduler worker while the test thread reads.
    std::atomic<int> finishes{0};
    std::atomic<LcmResultCode> lastResult{LcmResultCode::FAILURE};
};

// The service of a SelfAnsweringPolicy on the bed; `policy` is set to that policy.
LcmService& addSelfAnswering(LcmTestBed& bed, SelfAnsweringPolicy*& policy)
{
    // The service owns the policy; the pointer handed out is valid only as long as that service
    // keeps it.
    return bed.addService(kId, [&](PolicyGenParams& params) {
        auto made = std::make_unique<SelfAnsweringPolicy>(params);
        policy = made.get();
        return made;
    });
}

}  // namespace

// Holds the execution open, shows that another job still runs and that the answer is pending, then
// releases it and expects exactly one delivery.
TEST(OwnResponse, DeliveredAfterTheExecutionWithoutHoldingAWorker)
{
    LcmTestBed bed;
    SelfAnsweringPolicy* policy = nullptr;
    LcmService& service = addSelfAnswering(bed, policy);
    service.setRequestInterval({config::IntervalType::hours, 1});
    service.resetUpdatedTime();
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(policy->pause.waitHeld());

    // One worker is inside the execution; the other still runs whatever comes.
    std::atomic<bool> ran{false};
    // Could not run if the waiting answer blocked the second worker, as the first is held in the
    // pause.
    bed.scheduler().registerJobOnce([&](std::uint32_t) { ran = true; }, 0);
    EXPECT_TRUE(v2x_test::wait_for([&] { return ran.load(); }, 5000));
    EXPECT_EQ(policy->finishes.load(), 0);
    EXPECT_TRUE(policy->own.pending());

    policy->pause.release();
    ASSERT_TRUE(v2x_test::wait_for([&] { return service.getStatus() == LcmServiceStatus::SUSPENDED; }));
    EXPECT_EQ(policy->finishes.load(), 1);
    EXPECT_EQ(policy->lastResult.load(), LcmResultCode::SUCCESS);  // the first posting; the second was refused
    EXPECT_TRUE(policy->firstPost);
    EXPECT_FALSE(policy->secondPost);
    EXPECT_FALSE(policy->own.pending());
}

// Withdraws the answer while the execution is still held, so it cannot have been delivered yet.
TEST(OwnResponse, AWithdrawnAnswerIsNeverDelivered)
{
    LcmTestBed bed;
    SelfAnsweringPolicy* policy = nullptr;
    LcmService& service = addSelfAnswering(bed, policy);
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(policy->pause.waitHeld());
    policy->own.withdraw();
    EXPECT_FALSE(policy->own.pending());
    policy->pause.release();
    bed.advance(std::chrono::milliseconds(50));
    EXPECT_EQ(policy->finishes.load(), 0);
    // The execution returned true, which leaves the service waiting for an answer; with the answer
    // withdrawn, nothing moves it out of RUNNING.
    EXPECT_EQ(service.getStatus(), LcmServiceStatus::RUNNING);
}
