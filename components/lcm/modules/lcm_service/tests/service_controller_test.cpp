#include "lcm_service/service_controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "lcm_service/policy_ids.h"
#include "lcm_testing/lcm_test_bed.h"
#include "lcm_testing/pause.h"
#include "quern/time_util.h"

using namespace kovra;
using namespace kovra::lcm;
using namespace kovra::lcm::testing;
using namespace std::chrono_literals;

namespace {

// A policy that writes "<tag>:<call>" into a log shared by several policies.
class TaggedPolicy : public ServicePolicy {
public:
    TaggedPolicy(PolicyGenParams& params, std::string tag, std::vector<std::string>& log, std::mutex& m)
        : ServicePolicy(params), tag(std::move(tag)), log(log), m(m)
    {
    }
    ~TaggedPolicy() override { note("destroyed"); }
    void onRegistered(const LcmServiceInfo&) override { note("registered"); }
    void onDeregistered(const LcmServiceInfo&) override { note("deregistered"); }
    void onStarted(const LcmServiceInfo&) override { note("started"); }
    void onStopped(const LcmServiceInfo&) override { note("stopped"); }

private:
    void note(const char* call)
    {
        std::lock_guard<std::mutex> lock(m);
        log.push_back(tag + ":" + call);
    }
    std::string tag;
    std::vector<std::string>& log;
    std::mutex& m;
};

// Set while a test policy holds this thread inside its own callback.
thread_local bool insideCallback = false;

// Notes when, and whether inside such a callback, it is destroyed (with its service).
class WatchedPolicy : public RecordingPolicy {
public:
    WatchedPolicy(PolicyGenParams& params, std::atomic<bool>& destroyed, std::atomic<bool>& destroyedInside)
        : RecordingPolicy(params), destroyed(destroyed), destroyedInside(destroyedInside)
    {
    }
    ~WatchedPolicy() override
    {
        destroyedInside = insideCallback;
        destroyed = true;
    }

private:
    std::atomic<bool>& destroyed;
    std::atomic<bool>& destroyedInside;
};

// Services that would run only in an hour.
LcmServiceInfo hourly(LcmTestBed& bed, std::uint32_t id)
{
    LcmServiceInfo info = bed.serviceInfo(id);
    info.lastUpdatedTime = getTime32();
    info.requestInterval = {config::IntervalType::hours, 1};
    return info;
}

}  // namespace

TEST(ServiceController, PolicyNames)
{
    using policy::convertPolicyIdToString;
    EXPECT_EQ(convertPolicyIdToString(0xa000), "Retrieve Config");
    EXPECT_EQ(convertPolicyIdToString(0xb000), "Request Certificate Generation");
    EXPECT_EQ(convertPolicyIdToString(0xc000), "Retrieve Certificates");
    EXPECT_EQ(convertPolicyIdToString(0xd000), "Retrieve Crl");
    EXPECT_EQ(convertPolicyIdToString(0xe000), "Auto-Update");
    EXPECT_EQ(convertPolicyIdToString(0xa001), "Unknown Policy");
    EXPECT_EQ(convertPolicyIdToString(0x1a000), "Unknown Policy");
}

TEST(ServiceController, RegisterReplaceAndDeregister)
{
    std::vector<std::string> log;  // outlives the services
    std::mutex m;
    LcmTestBed bed;
    auto tagged = [&](const char* tag) {
        return [&, tag](PolicyGenParams& p) { return std::make_unique<TaggedPolicy>(p, tag, log, m); };
    };
    auto& controller = ServiceController::getInstance();
    bed.addService(hourly(bed, 0xc000), tagged("A"));
    LcmService& second = bed.addService(hourly(bed, 0xc000), tagged("B"));
    // the new one is registered before the old one leaves
    EXPECT_EQ(log, (std::vector<std::string>{"A:registered", "B:registered", "A:deregistered", "A:destroyed"}));
    EXPECT_EQ(controller.getServiceById(0xc000), &second);
    EXPECT_EQ(second.getStatus(), LcmServiceStatus::STOPPED);

    EXPECT_EQ(controller.getServiceById(0xd000), nullptr);
    EXPECT_FALSE(controller.startService(0xd000));
    EXPECT_FALSE(controller.stopService(0xd000));
    controller.deregisterService(0xd000);

    controller.deregisterService(0xc000);
    EXPECT_EQ(controller.getServiceById(0xc000), nullptr);
    EXPECT_EQ(log.back(), "B:destroyed");
    EXPECT_EQ(log[log.size() - 2], "B:deregistered");
}

// Starting all goes by ascending id and counts only the services that were STOPPED; stopping all counts
// every service.
TEST(ServiceController, StartAndStopAll)
{
    std::vector<std::string> log;  // outlives the services
    std::mutex m;
    LcmTestBed bed;
    bed.cmi->setDefaultAnswer(ScriptedAnswer::held());
    for (std::uint32_t id : {0xd000u, 0xa001u, 0xc000u, 0xa000u, 0xb000u, 0xe000u})
        bed.addService(hourly(bed, id), [&, id](PolicyGenParams& p) {
            return std::make_unique<TaggedPolicy>(p, fmt::format("{:x}", id), log, m);
        });
    auto& controller = ServiceController::getInstance();
    ASSERT_TRUE(controller.startService(0xd000));  // SUSPENDED
    controller.forEachService([](LcmService& s) { s.setResponseDropFlag(true); });
    {
        std::lock_guard<std::mutex> lock(m);
        log.clear();
    }

    EXPECT_EQ(controller.startAllServices(), 5u);
    std::vector<std::uint32_t> visited;
    controller.forEachService([&](LcmService& s) {
        visited.push_back(s.getInfo().serviceId);
        EXPECT_FALSE(s.getInfo().responseDropFlag);
        EXPECT_EQ(s.getStatus(), LcmServiceStatus::SUSPENDED);
    });
    EXPECT_EQ(visited, (std::vector<std::uint32_t>{0xa000, 0xa001, 0xb000, 0xc000, 0xd000, 0xe000}));
    EXPECT_EQ(log, (std::vector<std::string>{"a000:started", "a001:started", "b000:started", "c000:started",
                                             "e000:started"}));

    EXPECT_EQ(controller.stopAllServices(true), 6u);
    EXPECT_EQ(controller.stopAllServices(false), 6u);  // STOPPED ones count as well
    controller.forEachService([&](LcmService& s) {
        EXPECT_EQ(s.getStatus(), LcmServiceStatus::STOPPED);
        EXPECT_FALSE(s.getInfo().responseDropFlag);
        EXPECT_EQ(s.getJobId(), Scheduler::kInvalidId);
    });
}

// Bundle mode empties the controller while services wait, wait for an answer or execute: each one is
// stopped and destroyed once its running execution is over, no job is left, and answers that come
// afterwards reach nobody.
TEST(ServiceController, ClearWhileServicesAreBusy)
{
    Pause pause;
    LcmTestBed bed;
    bed.cmi->setDefaultAnswer(ScriptedAnswer::held());
    RecordingPolicy& waiting = bed.addRecordingService(hourly(bed, 0xa000));
    RecordingPolicy& inFlight = bed.addRecordingService(0xb000);
    bed.addRecordingService(0xc000, [&](RecordingPolicy& p) {
        p.execute = [&](RecordingPolicy& self, const LcmServiceInfo&, std::uint32_t) {
            pause.hold();
            self.requestOwnStage();
            return true;
        };
    });
    auto& controller = ServiceController::getInstance();
    std::vector<std::uint32_t> jobs;
    EXPECT_EQ(controller.startAllServices(), 3u);
    ASSERT_TRUE(bed.cmi->waitForJobs(1, 0xb000));
    ASSERT_TRUE(pause.waitHeld());
    controller.forEachService([&](LcmService& s) { jobs.push_back(s.getJobId()); });
    EXPECT_EQ(waiting.service.getStatus(), LcmServiceStatus::SUSPENDED);
    EXPECT_EQ(inFlight.service.getStatus(), LcmServiceStatus::RUNNING);

    auto cleared = std::async(std::launch::async, [&] { controller.clear(); });
    EXPECT_EQ(cleared.wait_for(50ms), std::future_status::timeout);  // the execution is still inside
    pause.release();
    ASSERT_EQ(cleared.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(controller.getServiceById(0xa000), nullptr);
    EXPECT_EQ(controller.getServiceById(0xc000), nullptr);
    for (std::uint32_t id : jobs)  // a job that was running leaves the scheduler when its run ends
        EXPECT_TRUE(v2x_test::wait_for([&] { return !bed.scheduler().isJobRegistered(id); })) << id;

    const std::size_t delivered = bed.cmi->deliveredCount();
    EXPECT_TRUE(bed.cmi->release(0xb000));
    EXPECT_TRUE(bed.cmi->release(0xc000));
    ASSERT_TRUE(v2x_test::wait_for([&] { return bed.cmi->deliveredCount() == delivered + 2; }));
    bed.settle();
    EXPECT_TRUE(bed.finishEvents().empty());
}

// A policy holds another service while the core removes it, and so lets go of the last reference
// inside its own service: in its execution (under its policy lock) or in its response's delivery (under
// the interface's event lock, which the removed service's destructor takes again when it is subscribed
// to the same interface). The removed service is destroyed afterwards, outside, and the run goes on.
TEST(ServiceController, ARemovedServiceIsNeverDestroyedInsideAnother)
{
    enum class Where { Execution, Delivery };
    struct Row {
        Where where;
        bool sameInterface;
    };
    // the deadlocking case last: the others fail plainly
    for (const Row row : {Row{Where::Execution, true}, Row{Where::Delivery, false}, Row{Where::Delivery, true}}) {
        SCOPED_TRACE(::testing::Message() << (row.where == Where::Execution ? "execution" : "delivery")
                                          << (row.sameInterface ? ", same interface" : ", own interface"));
        LcmTestBed bed;
        auto& controller = ServiceController::getInstance();
        const std::shared_ptr<ScriptedCmi> otherCmi = ScriptedCmi::create(bed.scheduler());
        std::atomic<bool> destroyed{false};
        std::atomic<bool> destroyedInside{false};
        bed.addService(hourly(bed, 0xb000), [&](PolicyGenParams& p) {
            PolicyGenParams params = p;
            if (!row.sameInterface)
                params.cmi = otherCmi;
            return std::make_unique<WatchedPolicy>(params, destroyed, destroyedInside);
        });

        Pause pause;
        auto holdOther = [&] {
            struct Inside {
                Inside() { insideCallback = true; }
                ~Inside() { insideCallback = false; }
            } inside;
            const std::shared_ptr<LcmService> other = controller.getService(0xb000);
            pause.hold();
        };  // `other` goes before `inside`
        LcmServiceInfo once = hourly(bed, 0xa000);
        once.lastUpdatedTime = 0;  // runs at once, then in an hour
        RecordingPolicy& holder = bed.addRecordingService(once, [&](RecordingPolicy& p) {
            if (row.where == Where::Execution)
                p.execute = [&](RecordingPolicy& self, const LcmServiceInfo&, std::uint32_t) {
                    holdOther();
                    self.requestOwnStage();
                    return true;
                };
            else
                p.finish = [&](RecordingPolicy& self, const LcmServiceInfo& info, const CmiResponse& response) {
                    holdOther();
                    return self.finishByCodes(info, response);
                };
        });

        ASSERT_TRUE(controller.startService(0xa000));
        ASSERT_TRUE(pause.waitHeld());
        controller.deregisterService(0xb000);
        EXPECT_EQ(controller.getServiceById(0xb000), nullptr);
        EXPECT_FALSE(destroyed.load());  // still held
        pause.release();

        ASSERT_TRUE(v2x_test::wait_for([&] { return destroyed.load(); }));
        ASSERT_FALSE(destroyedInside.load());
        ASSERT_TRUE(holder.waitForCount("finish", 1));
        EXPECT_TRUE(v2x_test::wait_for([&] { return holder.service.getStatus() == LcmServiceStatus::SUSPENDED; }));
    }
}
