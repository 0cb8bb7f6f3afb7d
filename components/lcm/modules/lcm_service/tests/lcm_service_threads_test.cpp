// The services and the controller used from the lifecycle core's thread while the services keep both
// workers of the process scheduler busy (run in the ThreadSanitizer job).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "lcm_service/service_controller.h"
#include "lcm_testing/lcm_test_bed.h"
#include "test_support.h"

using namespace kovra;
using namespace kovra::lcm;
using namespace kovra::lcm::testing;
using namespace std::chrono_literals;

namespace {

const std::uint32_t kIds[] = {0xa000, 0xb000, 0xc000, 0xd000};

// Counts the executions inside at the same time; the first ones wait (bounded) until two are inside.
struct Overlap {
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::atomic<bool> seen{false};

    bool execute(RecordingPolicy& policy)
    {
        const int now = ++inside;
        int before = most.load();
        while (now > before && !most.compare_exchange_weak(before, now)) {
        }
        if (now >= 2)
            seen = true;
        for (int k = 0; k < 2000 && !seen; ++k)
            std::this_thread::sleep_for(1ms);
        policy.requestOwnStage();
        --inside;
        return true;
    }
};

}  // namespace

TEST(LcmServiceThreads, CoreCallsWhileBothWorkersRunServices)
{
    quern_test::CapturedLog quietLog(spdlog::level::err);
    LcmTestBed bed(LcmTestBed::Clock::Process);
    Overlap overlap;
    // answers alternate between success (next run at once) and failure (retry at once)
    bed.cmi->setDefaultAnswer(ScriptedAnswer::success());
    // like the SCMS policies, each one looks at and starts the next service of the chain
    auto& controller = ServiceController::getInstance();
    // cleared before the final stop: a finish already under way would otherwise start the next
    // service again after the stop, and the chain would go on (shared: a start job may run late)
    const auto chaining = std::make_shared<std::atomic<bool>>(true);
    auto add = [&](std::uint32_t id) {
        const std::uint32_t next = kIds[(std::find(std::begin(kIds), std::end(kIds), id) - std::begin(kIds) + 1) % 4];
        LcmServiceInfo info = bed.serviceInfo(id);
        info.retryInfo = {config::IntervalType::seconds, 0, 3};
        return &bed.addRecordingService(info, [&, next](RecordingPolicy& p) {
            p.execute = [&, next](RecordingPolicy& self, const LcmServiceInfo&, std::uint32_t n) {
                if (n % 3 == 0)
                    self.cmi->requestCmiJob(0xFFFF, CmiStage::UNKNOWN);  // sends nothing
                if (auto other = controller.getService(next))
                    other->getStatus();
                return overlap.execute(self);
            };
            p.finish = [&, next](RecordingPolicy& self, const LcmServiceInfo& info, const CmiResponse& response) {
                const NextServiceStatus answer = self.finishByCodes(info, response);
                // from a job, as the policies do: started here, its policy lock would be taken under
                // this one's, and around the chain the policy locks would wait for each other
                if (answer == NextServiceStatus::SUSPENDED && chaining->load())
                    bed.scheduler().registerJobOnce(
                        [chaining, next](std::uint32_t) {
                            if (chaining->load())
                                ServiceController::getInstance().startService(next);
                        },
                        0);
                return answer;
            };
        });
    };
    for (std::uint32_t id : kIds)
        add(id);
    EXPECT_EQ(controller.startAllServices(), 4u);

    const auto end = std::chrono::steady_clock::now() + 400ms;
    for (unsigned k = 0; std::chrono::steady_clock::now() < end; ++k) {
        const std::uint32_t id = kIds[k % 4];
        switch (k % 9) {
        case 0: controller.stopService(id); break;
        case 1: controller.startService(id); break;
        case 2: controller.stopAllServices(k % 2 == 0); break;
        case 3: controller.startAllServices(); break;
        case 4:
            if (auto service = controller.getService(id))
                service->setRequestInterval({config::IntervalType::seconds, 0});
            break;
        case 5: add(id); break;  // replaces the registered one
        case 6: controller.deregisterService(id); break;
        case 7:
            if (!controller.getService(id))
                add(id);
            break;
        case 8:
            controller.forEachService([](LcmService& s) {
                s.getInfo();
                s.getStatus();
            });
            break;
        }
        if (k % 5 == 0)
            bed.cmi->script(id, ScriptedAnswer::failure(LcmResultCode::NETWORK_ERROR_CONNECTION_TIMEOUT,
                                                        NetworkOperationResponseCode::REQUEST_TIMEOUT));
    }
    for (std::uint32_t id : kIds)
        if (!controller.getService(id))
            add(id);
    controller.startAllServices();
    ASSERT_TRUE(v2x_test::wait_for([&] { return overlap.seen.load(); }));
    EXPECT_GE(overlap.most.load(), 2);

    // stopped, the services stay stopped whatever answers still come: once the executions that were
    // under way are over, nothing asks for jobs any more (a service started again would keep asking)
    *chaining = false;
    EXPECT_EQ(controller.stopAllServices(true), 4u);
    bool settled = false;
    for (int k = 0; k < 100 && !settled; ++k) {
        const std::size_t jobs = bed.cmi->jobs().size();
        std::this_thread::sleep_for(100ms);
        settled = bed.cmi->jobs().size() == jobs;
    }
    EXPECT_TRUE(settled);
    controller.forEachService([](LcmService& s) {
        EXPECT_EQ(s.getStatus(), LcmServiceStatus::STOPPED);
        EXPECT_EQ(s.getJobId(), Scheduler::kInvalidId);
    });
    controller.clear();
}
