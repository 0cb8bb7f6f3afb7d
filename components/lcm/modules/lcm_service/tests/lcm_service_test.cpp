/*
 * Checks the life of a service against a test bed that supplies the scheduler, a clock moved by
 * hand and a scripted interface in place of the network. A test scripts the answers first, then
 * starts a service, moves the clock and waits for the calls a recording policy has noted. Since
 * jobs and answers run on other threads, expected changes are awaited, and checks that nothing
 * more happened come after quiet(). The groups cover status changes, retries, timing, parked jobs,
 * stops, failures and finally the scripted interface itself.
 */
#include "lcm_service/lcm_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

#include "lcm_service/service_controller.h"
#include "lcm_testing/lcm_test_bed.h"
#include "lcm_testing/pause.h"
#include "quern/time_util.h"
#include "test_support.h"

using namespace kovra;
using namespace kovra::lcm;
using namespace kovra::lcm::testing;
using namespace std::chrono_literals;

namespace {

// In decimal this is 49152, the form in which the parking test looks for the id in the log.
constexpr std::uint32_t kCerts = 0xc000;
constexpr std::uint32_t kConfig = 0xa000;
constexpr std::uint32_t kRequest = 0xb000;

using Calls = std::vector<std::string>;

// Waits for the status instead of reading it once, because services change state on scheduler
// threads. The result is false if the status does not come in time.
bool becomes(const LcmService& service, LcmServiceStatus status)
{
    return v2x_test::wait_for([&] { return service.getStatus() == status; });
}

// Lets scheduler work that is due run out (a real pause of a few tens of milliseconds).
void quiet(LcmTestBed& bed)
{
    // Callers use this before checking that something did not happen; without it such a check
    // could pass merely because the work had not run yet.
    bed.settle();
    std::this_thread::sleep_for(20ms);
    bed.settle();
}

// The failure used where a test wants a retry: the recording policy's usual reading of it leads to
// RETRYING as long as the limit allows.
ScriptedAnswer refused()
{
    return ScriptedAnswer::failure(LcmResultCode::NETWORK_ERROR_SCMS, NetworkOperationResponseCode::SERVICE_UNAVAILABLE);
}

// A service whose first run (due at once) was refused and now waits for its retry.
RecordingPolicy& retryingService(LcmTestBed& bed, config::RetryInfo retry, config::RequestInterval interval)
{
    // The caller must have scripted a refused answer and given a limit of at least 2, otherwise
    // the service never reaches RETRYING.
    LcmServiceInfo info = bed.serviceInfo(kCerts);
    info.retryInfo = retry;
    info.requestInterval = interval;
    RecordingPolicy& policy = bed.addRecordingService(info);
    EXPECT_TRUE(policy.service.start());
    EXPECT_TRUE(policy.waitForCount("finish", 1));
    // Awaited separately, because the policy's finish call comes before the service applies the
    // status that the call returned.
    EXPECT_TRUE(becomes(policy.service, LcmServiceStatus::RETRYING));
    return policy;
}

std::size_t countOf(const std::vector<PolicyEventArg>& events, NextServiceStatus status)
{
    return static_cast<std::size_t>(
        std::count_if(events.begin(), events.end(), [&](const PolicyEventArg& e) { return e.nextStatus == status; }));
}

}  // namespace

// The status of a service after each kind of event, the policy calls it makes, and its job.
TEST(LcmServiceStatus, TableOfTransitions)
{
    // The steps of a row get everything by reference, so the bed, the service and the policy must
    // outlive the context.
    struct Context {
        LcmTestBed& bed;
        LcmService& service;
        RecordingPolicy& policy;
        void run()  // lets the hourly job fire
        {
            // The job is due 3600 seconds after the last run, which each row sets to the present;
            // one second more puts the clock past it.
            bed.advance(3601s);
            ASSERT_TRUE(policy.waitForCount("executed", 1));
        }
    };
    // The answer is held back, so the request stays open until the test releases it. This has to
    // be scripted before the job fires.
    const auto held = [](Context& c) { c.bed.cmi->script(kCerts, ScriptedAnswer::held()); };
    const auto reg = [](Context& c) { c.service.onRegistered(); };
    const auto start = [](Context& c) { EXPECT_TRUE(c.service.start()); };
    // Goes from construction to an open request. Both waits are needed: the interface notes the
    // job while the execution is still under way, and the status is checked on its own.
    const auto inFlight = [&](Context& c) {
        held(c);
        reg(c);
        start(c);
        c.run();
        ASSERT_TRUE(c.bed.cmi->waitForJobs(1));
        ASSERT_TRUE(becomes(c.service, LcmServiceStatus::RUNNING));
    };
    // Builds the steps for a policy that answers with the given status. That value is captured by
    // copy, since the parameter is gone by the time the row runs, while the helper lambdas live as
    // long as the test.
    const auto answer = [&](NextServiceStatus next) {
        return [&, next](Context& c) {
            c.policy.finish = [next](RecordingPolicy&, const LcmServiceInfo&, const CmiResponse&) { return next; };
            inFlight(c);
            ASSERT_TRUE(c.bed.cmi->release(kCerts));
            ASSERT_TRUE(c.policy.waitForCount("finish", 1));
        };
    };
    // One scenario: the steps to take, then the status and the exact sequence of policy calls they
    // must leave behind.
    struct Row {
        const char* name;
        std::function<void(Context&)> steps;
        LcmServiceStatus status;
        Calls calls;
    };
    const Row rows[] = {
        {"constructed", [](Context&) {}, LcmServiceStatus::NOT_REGISTERED, {}},
        {"registered", reg, LcmServiceStatus::STOPPED, {"registered"}},
        {"started", [&](Context& c) { reg(c), start(c); }, LcmServiceStatus::SUSPENDED, {"registered", "started"}},
        {"start refused unless STOPPED",
         [&](Context& c) {
             reg(c), start(c);
             EXPECT_FALSE(c.service.start());
         },
         LcmServiceStatus::SUSPENDED,
         {"registered", "started"}},
        {"job fires: request in flight", inFlight, LcmServiceStatus::RUNNING, {"registered", "started", "executed"}},
        {"policy declines",
         [&](Context& c) {
             // The policy refuses to run, so no request goes out and the service ends STOPPED with
             // a "stopped" call.
             c.policy.execute = [](RecordingPolicy&, const LcmServiceInfo&, std::uint32_t) { return false; };
             reg(c), start(c);
             c.run();
         },
         LcmServiceStatus::STOPPED,
         {"registered", "started", "executed", "stopped"}},
        {"answer SUSPENDED", answer(NextServiceStatus::SUSPENDED), LcmServiceStatus::SUSPENDED,
         {"registered", "started", "executed", "finish"}},
        {"answer RETRYING within the limit", answer(NextServiceStatus::RETRYING), LcmServiceStatus::RETRYING,
         {"registered", "started", "executed", "finish"}},
        {"answer RETRYING at the limit",
         [&](Context& c) {
             // With a limit of 1 the first failure is already the last attempt, as 0 + 1 < 1
             // fails. The service overrules the policy's RETRYING and so tells it "stopped"; a
             // policy that answers STOPPED itself gets no such call.
             c.service.setRetryInfo({config::IntervalType::seconds, 10, 1});
             answer(NextServiceStatus::RETRYING)(c);
         },
         LcmServiceStatus::STOPPED,
         {"registered", "started", "executed", "finish", "stopped"}},
        {"answer STOPPED", answer(NextServiceStatus::STOPPED), LcmServiceStatus::STOPPED,
         {"registered", "started", "executed", "finish"}},
        {"answer of another value", answer(static_cast<NextServiceStatus>(7)), LcmServiceStatus::STOPPED,
         {"registered", "started", "executed", "finish"}},
        {"stop",
         [&](Context& c) {
             reg(c), start(c);
             EXPECT_TRUE(c.service.stop());
         },
         LcmServiceStatus::STOPPED,
         {"registered", "started", "stopped"}},
        {"stop when STOPPED",
         [&](Context& c) {
             reg(c);
             // Stopping a stopped service succeeds but is not reported to the policy a second
             // time.
             EXPECT_TRUE(c.service.stop());
         },
         LcmServiceStatus::STOPPED,
         {"registered"}},
        {"stop before registration", [](Context& c) { EXPECT_TRUE(c.service.stop()); }, LcmServiceStatus::STOPPED,
         {"stopped"}},
        {"deregistered while SUSPENDED",
         [&](Context& c) {
             reg(c), start(c);
             // Removal of an active service includes a stop, hence "stopped" before
             // "deregistered"; a service that is already STOPPED skips that call.
             c.service.onDeregistered();
         },
         LcmServiceStatus::NOT_REGISTERED,
         {"registered", "started", "stopped", "deregistered"}},
        {"deregistered while STOPPED",
         [&](Context& c) {
             reg(c);
             c.service.onDeregistered();
         },
         LcmServiceStatus::NOT_REGISTERED,
         {"registered", "deregistered"}},
        // A holder of a service that was taken out (a job that looked it up before the core went)
        // neither brings it back nor reaches its policy.
        {"stopped, started and registered after its deregistration",
         [&](Context& c) {
             reg(c), start(c);
             c.service.onDeregistered();
             // Stopping still reports success, as there is nothing left to stop, whereas starting
             // is refused. Neither these calls nor the two below may move the status away from
             // NOT_REGISTERED or add a policy call.
             EXPECT_TRUE(c.service.stop());
             EXPECT_FALSE(c.service.start());
             c.service.onRegistered();
             c.service.scheduleWith(NextServiceStatus::SUSPENDED);
         },
         LcmServiceStatus::NOT_REGISTERED,
         {"registered", "started", "stopped", "deregistered"}},
    };

    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LcmTestBed bed;
        LcmServiceInfo info = bed.serviceInfo(kCerts);
        // Counting the hour from now keeps the first run away until run() moves the clock. A row
        // without run() would otherwise see an unexpected "executed".
        info.lastUpdatedTime = getTime32();
        info.requestInterval = {config::IntervalType::hours, 1};
        // Made directly and not through the controller, so that each row decides itself when
        // onRegistered() and onDeregistered() are called. It is declared after the bed and
        // therefore destroyed before it.
        auto service = std::make_unique<LcmService>(info, bed.scheduler());
        PolicyGenParams params{*service, bed.repository, bed.stageHandler, bed.config, bed.cmi};
        auto made = std::make_unique<RecordingPolicy>(params);
        // Taken before the move below hands ownership to the service; the object stays where it
        // is, so the reference remains good.
        RecordingPolicy& policy = *made;
        service->setPolicy(std::move(made));
        Context context{bed, *service, policy};

        row.steps(context);
        // Waits for at least the expected number of calls; the exact comparison after quiet() then
        // also catches calls that came in excess.
        ASSERT_TRUE(v2x_test::wait_for(
            [&] { return service->getStatus() == row.status && policy.calls().size() >= row.calls.size(); }));
        quiet(bed);
        EXPECT_EQ(service->getStatus(), row.status);
        EXPECT_EQ(policy.calls(), row.calls);
        // RUNNING counts as scheduled too, because the job is only parked during a request and
        // keeps its id. STOPPED and NOT_REGISTERED must have no job.
        const bool scheduled = row.status == LcmServiceStatus::SUSPENDED || row.status == LcmServiceStatus::RETRYING ||
                               row.status == LcmServiceStatus::RUNNING;
        EXPECT_EQ(service->getJobId() != Scheduler::kInvalidId, scheduled);
        if (scheduled) {
            EXPECT_TRUE(bed.scheduler().isJobRegistered(service->getJobId()));
        }
    }
}

// The limit counts the first attempt: limits 0 and 1 make no retry, 2 one, 3 two. The finish event
// tells beforehand whether a retry follows.
TEST(LcmServiceRetry, CountingWithLimitsZeroToThree)
{
    for (std::uint32_t limit = 0; limit <= 3; ++limit) {
        SCOPED_TRACE(limit);
        LcmTestBed bed;
        bed.cmi->setDefaultAnswer(refused());
        LcmServiceInfo info = bed.serviceInfo(kCerts);
        // A retry interval of 0 makes each retry due at once, so the test needs no clock moves.
        info.retryInfo = {config::IntervalType::seconds, 0, limit};
        RecordingPolicy* policy = &bed.addRecordingService(info);
        LcmService& service = policy->service;
        ASSERT_TRUE(service.start());
        ASSERT_TRUE(policy->waitForCount("stopped", 1));
        // Limits 0 and 1 give one run, 2 gives two and 3 gives three, since the first attempt
        // takes place whatever the limit is.
        const std::size_t runs = std::max<std::size_t>(1, limit);
        ASSERT_TRUE(bed.waitForFinishEvents(runs));
        quiet(bed);

        EXPECT_EQ(service.getStatus(), LcmServiceStatus::STOPPED);
        EXPECT_EQ(policy->count("executed"), runs);
        EXPECT_EQ(policy->count("stopped"), 1u);
        // The count goes back to 0 when the service stops, so a later start has its full number of
        // attempts again.
        EXPECT_EQ(service.getInfo().currentRetryCount, 0u);
        const auto events = bed.finishEvents();
        ASSERT_EQ(events.size(), runs);
        // Each run but the last announces a retry: with limit 3 there are two RETRYING events and
        // one STOPPED.
        EXPECT_EQ(countOf(events, NextServiceStatus::RETRYING), runs - 1);
        EXPECT_EQ(countOf(events, NextServiceStatus::STOPPED), 1u);
        // each execution saw the retries scheduled before it
        const auto infos = policy->infos();
        // The calls and the infos run in parallel, so entry k of one belongs to entry k of the
        // other. The executions must have seen counts 0, 1, 2 in turn.
        std::uint32_t expected = 0;
        for (std::size_t k = 0; k < infos.size(); ++k) {
            if (policy->calls()[k] == "executed") {
                EXPECT_EQ(infos[k].currentRetryCount, expected++);
            }
        }
    }
}

// With limit 2 the first refusal allows a retry (0 + 1 < 2), and its success resets the count to
// 0. The third run, refused, may therefore retry again, and the fourth stops the service (1 + 1 <
// 2 fails). Without the reset the third run would have been the last.
TEST(LcmServiceRetry, ASuspendedAnswerResetsTheCount)
{
    LcmTestBed bed;
    for (const auto& answer : {refused(), ScriptedAnswer::success(), refused(), refused()})
        bed.cmi->script(kCerts, answer);
    LcmServiceInfo info = bed.serviceInfo(kCerts);
    info.retryInfo = {config::IntervalType::seconds, 0, 2};
    RecordingPolicy* policy = &bed.addRecordingService(info);
    LcmService& service = policy->service;
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(policy->waitForCount("stopped", 1));
    ASSERT_TRUE(bed.waitForFinishEvents(4));
    quiet(bed);
    EXPECT_EQ(policy->count("executed"), 4u);
    const auto events = bed.finishEvents();
    EXPECT_EQ(countOf(events, NextServiceStatus::RETRYING), 2u);
    EXPECT_EQ(countOf(events, NextServiceStatus::SUSPENDED), 1u);
    EXPECT_EQ(countOf(events, NextServiceStatus::STOPPED), 1u);
}

// Retries wait the retry interval, regular runs wait for the next request time.
TEST(LcmServiceTiming, RetryIntervalAndRequestInterval)
{
    LcmTestBed bed;
    // Only the first request is refused; the retry gets the bed's default answer, a success.
    bed.cmi->script(kCerts, refused());
    RecordingPolicy& policy =
        retryingService(bed, {config::IntervalType::seconds, 5, 3}, {config::IntervalType::minutes, 1});
    LcmService& service = policy.service;
    // 4 seconds are short of the 5 second retry interval, and the 2 seconds added below bring the
    // total to 6, past it.
    bed.advance(4s);
    quiet(bed);
    EXPECT_EQ(policy.count("executed"), 1u);
    bed.advance(2s);
    ASSERT_TRUE(policy.waitForCount("finish", 2));  // answered with success
    ASSERT_TRUE(becomes(service, LcmServiceStatus::SUSPENDED));
    // The retry ran at about second 6, so the next regular run is due at about 66. The clock now
    // stands at 63 and the following step takes it to 68.
    bed.advance(57s);
    quiet(bed);
    EXPECT_EQ(policy.count("executed"), 2u);
    bed.advance(5s);
    EXPECT_TRUE(policy.waitForCount("executed", 3));
}

// After a restart the first run waits for what is left of the interval since the stored last run.
TEST(LcmServiceTiming, FirstRunFollowsTheStoredLastUpdatedTime)
{
    LcmTestBed bed;
    // Held answers keep each service in its first run, so that no second execution blurs the
    // counts.
    bed.cmi->setDefaultAnswer(ScriptedAnswer::held());
    const std::uint32_t now = getTime32();
    // Stored before the services are made, because their first request time is derived from these
    // values. With an interval of 60 seconds the first two are overdue, the second by 60 seconds,
    // and the third has 30 seconds left.
    bed.repository.setLastUpdatedTime(kConfig, 0);
    bed.repository.setLastUpdatedTime(kRequest, now - 120);
    bed.repository.setLastUpdatedTime(kCerts, now - 30);
    std::map<std::uint32_t, RecordingPolicy*> policies;
    for (std::uint32_t id : {kConfig, kRequest, kCerts}) {
        LcmServiceInfo info = bed.serviceInfo(id);
        info.requestInterval = {config::IntervalType::minutes, 1};
        policies[id] = &bed.addRecordingService(info);
        EXPECT_EQ(ServiceController::getInstance().getServiceById(id)->getInfo().nextRequestTime,
                  bed.repository.getLastUpdatedTime(static_cast<std::uint16_t>(id)) + 60);
    }
    EXPECT_EQ(ServiceController::getInstance().startAllServices(), 3u);
    ASSERT_TRUE(policies[kConfig]->waitForCount("executed", 1));
    ASSERT_TRUE(policies[kRequest]->waitForCount("executed", 1));
    // 27 of the remaining 30 seconds pass without a run; the 6 seconds below make it 33.
    bed.advance(27s);
    quiet(bed);
    EXPECT_EQ(policies[kCerts]->count("executed"), 0u);
    bed.advance(6s);
    EXPECT_TRUE(policies[kCerts]->waitForCount("executed", 1));
}

TEST(LcmServiceTiming, RequestIntervalChangesAndReset)
{
    LcmTestBed bed;
    bed.cmi->setDefaultAnswer(ScriptedAnswer::held());
    LcmServiceInfo info = bed.serviceInfo(kCerts);
    info.lastUpdatedTime = getTime32();
    info.requestInterval = {config::IntervalType::hours, 1};
    RecordingPolicy* policy = &bed.addRecordingService(info);
    LcmService& service = policy->service;

    // fromScms on a STOPPED service only stores the time; starting places the job at it
    const std::uint32_t at = getTime32() + 100;
    // With fromScms the value is the next request time itself and not a length to be added to the
    // last run.
    service.setRequestInterval({config::IntervalType::fromScms, at});
    EXPECT_EQ(service.getInfo().nextRequestTime, at);
    EXPECT_EQ(service.getJobId(), Scheduler::kInvalidId);
    ASSERT_TRUE(service.start());
    // 96 of the 100 seconds pass, so the job must still be waiting.
    bed.advance(96s);
    quiet(bed);
    EXPECT_EQ(policy->count("executed"), 0u);

    // another unit counts from the last run and moves the job of a SUSPENDED service
    service.setRequestInterval({config::IntervalType::hours, 2});
    // The clock is now 106 seconds on, past the old time of 100. No run shows that the job was
    // moved and not merely joined by a second one.
    bed.advance(10s);
    quiet(bed);
    EXPECT_EQ(policy->count("executed"), 0u);
    service.setRequestInterval({config::IntervalType::seconds, 5});
    // The service has not run yet, so its last run is still the one given at the start. Five
    // seconds after that lies about 100 seconds back, which makes the job overdue.
    EXPECT_EQ(service.getInfo().nextRequestTime, info.lastUpdatedTime + 5);
    EXPECT_TRUE(policy->waitForCount("executed", 1));  // overdue: at once
    ASSERT_TRUE(bed.cmi->waitForJobs(1));
    ASSERT_TRUE(bed.cmi->release(kCerts));
    ASSERT_TRUE(becomes(service, LcmServiceStatus::SUSPENDED));

    // resetting the updated time makes a SUSPENDED service run at once
    service.setRequestInterval({config::IntervalType::hours, 1});
    quiet(bed);
    EXPECT_EQ(policy->count("executed"), 1u);
    // A last run of 0 plus one hour lies far in the past, so the job becomes due immediately.
    service.resetUpdatedTime();
    EXPECT_EQ(service.getInfo().lastUpdatedTime, 0u);
    EXPECT_TRUE(policy->waitForCount("executed", 2));
}

// A waiting retry keeps its time when the SCMS gives the next request time, and starts over when the
// request interval changes otherwise.
TEST(LcmServiceTiming, RequestIntervalChangesWhileRetrying)
{
    LcmTestBed bed;
    bed.cmi->setDefaultAnswer(refused());
    RecordingPolicy& policy =
        retryingService(bed, {config::IntervalType::seconds, 10, 5}, {config::IntervalType::hours, 1});
    LcmService& service = policy.service;

    // Six of the ten seconds pass before the change and five after it. The retry comes at 11
    // seconds only if the wait was not restarted, as a restart would leave it at 5 of 10.
    bed.advance(6s);
    service.setRequestInterval({config::IntervalType::fromScms, getTime32() + 3600});
    bed.advance(5s);
    ASSERT_TRUE(policy.waitForCount("finish", 2));
    ASSERT_TRUE(becomes(service, LcmServiceStatus::RETRYING));

    // The same steps with an ordinary interval must give no run, because the ten seconds begin
    // again at the change. The last 6 seconds bring the new wait to 11.
    bed.advance(6s);
    service.setRequestInterval({config::IntervalType::hours, 1});
    bed.advance(5s);
    quiet(bed);
    EXPECT_EQ(policy.count("executed"), 2u);
    bed.advance(6s);
    EXPECT_TRUE(policy.waitForCount("executed", 3));
}

TEST(LcmServiceTiming, ADeclinedExecutionKeepsTheTimesOfBefore)
{
    LcmTestBed bed;
    LcmServiceInfo info = bed.serviceInfo(kCerts);
    // A last run 10 seconds ago with an interval of 5 makes the service overdue by 5 seconds, so
    // it executes as soon as it is started.
    info.lastUpdatedTime = getTime32() - 10;
    info.requestInterval = {config::IntervalType::seconds, 5};
    RecordingPolicy* policy = &bed.addRecordingService(info, [](RecordingPolicy& p) {
        p.execute = [](RecordingPolicy&, const LcmServiceInfo&, std::uint32_t) { return false; };
    });
    LcmService& service = policy->service;
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(policy->waitForCount("stopped", 1));
    EXPECT_EQ(service.getStatus(), LcmServiceStatus::STOPPED);
    // The start time written for the execution is taken back when the policy declines, so a run
    // that did nothing does not count as the last one.
    EXPECT_EQ(service.getInfo().lastUpdatedTime, info.lastUpdatedTime);
    EXPECT_EQ(service.getInfo().nextRequestTime, info.lastUpdatedTime + 5);
    // the execution itself saw its own start time
    EXPECT_GT(policy->infos()[2].lastUpdatedTime, info.lastUpdatedTime);
}

// A job fires once per request: while the request is in flight the job is parked, and a response for
// another service changes nothing.
TEST(LcmServiceParking, JobParkedWhileRunning)
{
    LcmTestBed bed;
    // The firing of the job is counted in the log, since a firing that does not reach the policy
    // would not show in its calls.
    quern_test::CapturedLog log(spdlog::level::trace);
    bed.cmi->setDefaultAnswer(ScriptedAnswer::held());
    RecordingPolicy& policy = bed.addRecordingService(kCerts);
    LcmService& service = *ServiceController::getInstance().getServiceById(kCerts);
    ASSERT_TRUE(service.start());  // due at once: a job whose period is 0
    ASSERT_TRUE(bed.cmi->waitForJobs(1));
    ASSERT_TRUE(becomes(service, LcmServiceStatus::RUNNING));
    // Five days pass while the answer is held. A job that was still active would be due again at
    // each step.
    for (int k = 0; k < 5; ++k)
        bed.advance(std::chrono::hours(24));
    // This answer carries another service's id, so it must not end the run of the one under test.
    bed.cmi->respond({kConfig, CmiStage::ENROLL, LcmResultCode::SUCCESS, NetworkOperationResponseCode::SUCCESS});
    quiet(bed);

    const std::string text = log.text();
    // Counts the places where the log names this id; each search begins one character after the
    // last hit, so that the loop moves on.
    std::size_t fired = 0;
    for (std::size_t at = text.find("Policy id 49152 "); at != std::string::npos;
         at = text.find("Policy id 49152 ", at + 1))
        ++fired;
    EXPECT_EQ(fired, 1u);
    EXPECT_EQ(policy.count("executed"), 1u);
    EXPECT_EQ(policy.count("finish"), 0u);
    EXPECT_EQ(service.getStatus(), LcmServiceStatus::RUNNING);

    ASSERT_TRUE(bed.cmi->release(kCerts));
    ASSERT_TRUE(policy.waitForCount("finish", 1));
    EXPECT_TRUE(policy.waitForCount("executed", 2));  // SUSPENDED with interval 0: the next run is due at once
}

// Stopping a service stops it: an answer that arrives afterwards does not start it again.
TEST(LcmServiceStop, StopWhileARequestIsInFlight)
{
    LcmTestBed bed;
    bed.cmi->setDefaultAnswer(ScriptedAnswer::held());
    RecordingPolicy& policy = bed.addRecordingService(kCerts);
    auto& controller = ServiceController::getInstance();
    LcmService& service = *controller.getServiceById(kCerts);

    ASSERT_TRUE(controller.startService(kCerts));
    ASSERT_TRUE(bed.cmi->waitForJobs(1));
    ASSERT_TRUE(controller.stopService(kCerts));
    // stopService() leaves the drop flag alone. The answer below is therefore ignored because the
    // service is STOPPED, not because of the flag.
    EXPECT_FALSE(service.getInfo().responseDropFlag);
    ASSERT_TRUE(bed.cmi->release(kCerts));  // a good answer: SUSPENDED, if it were taken
    // Waits until the answer has really been delivered, or the checks below would pass before it
    // had a chance to do harm.
    ASSERT_TRUE(v2x_test::wait_for([&] { return bed.cmi->deliveredCount() == 1; }));
    // A job that had survived the stop would be due within this day and would show up as a second
    // execution.
    bed.advance(std::chrono::hours(24));
    quiet(bed);
    EXPECT_EQ(service.getStatus(), LcmServiceStatus::STOPPED);
    EXPECT_EQ(service.getJobId(), Scheduler::kInvalidId);
    EXPECT_EQ(policy.count("finish"), 0u);
    EXPECT_EQ(policy.count("executed"), 1u);
    EXPECT_EQ(policy.count("stopped"), 1u);

    // stopped with the drop flag, the answer reaches no policy either; a start through the
    // controller clears the flag
    ASSERT_TRUE(controller.startService(kCerts));
    // The number covers all requests since the start of the test, so the second run brings it to
    // 2.
    ASSERT_TRUE(bed.cmi->waitForJobs(2));
    EXPECT_EQ(controller.stopAllServices(true), 1u);
    EXPECT_TRUE(service.getInfo().responseDropFlag);
    ASSERT_TRUE(bed.cmi->release(kCerts));
    ASSERT_TRUE(v2x_test::wait_for([&] { return bed.cmi->deliveredCount() == 2; }));
    quiet(bed);
    EXPECT_EQ(service.getStatus(), LcmServiceStatus::STOPPED);
    EXPECT_EQ(policy.count("finish"), 0u);
    ASSERT_TRUE(controller.startService(kCerts));
    EXPECT_FALSE(service.getInfo().responseDropFlag);
}

// A run of the job that was already queued when the service stopped starts nothing.
TEST(LcmServiceStop, StopWhileTheJobIsQueued)
{
    LcmTestBed bed;
    RecordingPolicy& policy = bed.addRecordingService(kCerts);
    LcmService& service = policy.service;
    // One pause for each worker of the bed's scheduler. If a worker stayed free, the service's job
    // would run instead of waiting in the queue.
    Pause workers[2];
    for (auto& w : workers) {
        bed.scheduler().registerJobOnce([&w](std::uint32_t) { w.hold(); }, 0);
        // Each pause must hold its worker before the next is registered, so that both workers are
        // known to be taken.
        ASSERT_TRUE(w.waitHeld());
    }
    ASSERT_TRUE(service.start());  // due at once, but no worker is free
    // Read while the service is started, since stopping it clears the id.
    const std::uint32_t job = service.getJobId();
    // The job has to have left the timetable for the queue before the stop; otherwise the stop
    // would simply cancel it and the case would not be tested.
    ASSERT_TRUE(v2x_test::wait_for([&] { return bed.scheduler().isJobProcessing(job); }));
    ASSERT_TRUE(service.stop());
    for (auto& w : workers)
        w.release();
    quiet(bed);
    EXPECT_EQ(service.getStatus(), LcmServiceStatus::STOPPED);
    // No "executed" appears although the queued run does get a worker after the release: it finds
    // the service stopped.
    EXPECT_EQ(policy.calls(), (Calls{"registered", "started", "stopped"}));
}

// A stop that comes while the policy is still reading the answer wins over the answer.
TEST(LcmServiceStop, StopWhileThePolicyReadsTheAnswer)
{
    // Declared before the bed so that it is still there while the bed and its policy are taken
    // down.
    Pause pause;
    LcmTestBed bed;
    RecordingPolicy& policy = bed.addRecordingService(kCerts, [&](RecordingPolicy& p) {
        p.finish = [&](RecordingPolicy& self, const LcmServiceInfo& info, const CmiResponse& response) {
            pause.hold();
            return self.finishByCodes(info, response);  // SUSPENDED
        };
    });
    LcmService& service = *ServiceController::getInstance().getServiceById(kCerts);
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(pause.waitHeld());
    // A thread of its own is needed, because stop() blocks until the held finish call returns, and
    // this thread has to release it.
    std::thread stopper([&] { service.stop(); });  // onStopped waits for the policy lock
    // The service turns STOPPED before it waits for the policy. Releasing the pause only now makes
    // sure the stop came first and the SUSPENDED answer came second.
    ASSERT_TRUE(becomes(service, LcmServiceStatus::STOPPED));
    pause.release();
    stopper.join();
    quiet(bed);
    EXPECT_EQ(service.getStatus(), LcmServiceStatus::STOPPED);
    EXPECT_EQ(service.getJobId(), Scheduler::kInvalidId);
    EXPECT_EQ(policy.calls(), (Calls{"registered", "started", "executed", "finish", "stopped"}));
}

// A policy that throws ends its run as a failure: the core hears of it and the retry rules apply, so
// the service is never left RUNNING.
TEST(LcmServiceFailures, PolicyExceptionsEndTheRunWithAFailure)
{
    // Each case sets up one place where a run can fail, with the response code the finish event
    // must then carry.
    struct Case {
        const char* name;
        std::function<void(RecordingPolicy&)> setup;
        NetworkOperationResponseCode responseCode;
    };
    const Case cases[] = {
        {"execution throws",
         [](RecordingPolicy& p) {
             // The failure comes before any answer, so the event has no real response code to pass
             // on and reports UNKNOWN.
             p.execute = [](RecordingPolicy&, const LcmServiceInfo&, std::uint32_t) -> bool {
                 throw std::runtime_error("no stage");
             };
         },
         NetworkOperationResponseCode::UNKNOWN},
        {"interface refuses the job", [](RecordingPolicy&) {}, NetworkOperationResponseCode::UNKNOWN},
        {"reading the answer throws",
         [](RecordingPolicy& p) {
             // Here an answer did arrive. Its response code SUCCESS is kept in the event, while
             // the result code still becomes FAILURE.
             p.finish = [](RecordingPolicy&, const LcmServiceInfo&, const CmiResponse&) -> NextServiceStatus {
                 throw std::out_of_range("map::at");
             };
         },
         NetworkOperationResponseCode::SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LcmTestBed bed;
        // This case needs the bed's interface to throw, which a setup that gets only the policy
        // cannot arrange. The conversion to std::string makes this a comparison of text and not of
        // pointers.
        if (std::string(c.name) == "interface refuses the job")
            bed.cmi->setDefaultAnswer(ScriptedAnswer::throwing());
        LcmServiceInfo info = bed.serviceInfo(kCerts);
        // Limit 2 gives one retry after one second: the first failure leads to RETRYING (0 + 1 <
        // 2), the second to STOPPED (1 + 1 < 2 fails).
        info.retryInfo = {config::IntervalType::seconds, 1, 2};
        RecordingPolicy* policy = &bed.addRecordingService(info, c.setup);
        LcmService& service = policy->service;
        ASSERT_TRUE(service.start());
        ASSERT_TRUE(bed.waitForFinishEvents(1));
        ASSERT_TRUE(becomes(service, LcmServiceStatus::RETRYING));
        bed.advance(1100ms);  // the retry fails the same way and is the last one
        ASSERT_TRUE(policy->waitForCount("stopped", 1));
        ASSERT_TRUE(bed.waitForFinishEvents(2));
        quiet(bed);
        EXPECT_EQ(service.getStatus(), LcmServiceStatus::STOPPED);
        EXPECT_EQ(policy->count("executed"), 2u);
        const auto events = bed.finishEvents();
        ASSERT_EQ(events.size(), 2u);
        // Both failures must report the same codes, as the retry fails in the same way as the
        // first run.
        for (const auto& e : events) {
            EXPECT_EQ(e.serviceId, kCerts);
            EXPECT_EQ(e.stage, CmiStage::DOWNLOAD_CERTIFICATE);
            EXPECT_EQ(e.resultCode, LcmResultCode::FAILURE);
            EXPECT_EQ(e.responseCode, c.responseCode);
        }
        EXPECT_EQ(countOf(events, NextServiceStatus::RETRYING), 1u);
        EXPECT_EQ(countOf(events, NextServiceStatus::STOPPED), 1u);
    }
}

// Without a policy, or with the drop flag set, an execution only parks the job and a response stops
// the service; the policy hears of neither.
TEST(LcmServiceFailures, NoPolicyOrDroppedResponses)
{
    LcmTestBed bed;
    // Stands outside the controller and has no policy, so nobody sends a request or listens for an
    // answer on its behalf.
    LcmService service(bed.serviceInfo(kCerts), bed.scheduler());
    service.onRegistered();
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(becomes(service, LcmServiceStatus::RUNNING));
    bed.cmi->respond({kCerts, CmiStage::DOWNLOAD_CERTIFICATE, LcmResultCode::SUCCESS,
                      NetworkOperationResponseCode::SUCCESS});  // not subscribed: nothing reaches it
    quiet(bed);
    EXPECT_EQ(service.getStatus(), LcmServiceStatus::RUNNING);
    // Handed over directly, which is the only way an answer gets to this service. Even a success
    // stops it, as there is no policy to decide otherwise.
    service.onCmiResponsed({kCerts, CmiStage::DOWNLOAD_CERTIFICATE, LcmResultCode::SUCCESS,
                            NetworkOperationResponseCode::SUCCESS});
    EXPECT_EQ(service.getStatus(), LcmServiceStatus::STOPPED);

    RecordingPolicy& policy = bed.addRecordingService(kConfig);
    LcmService& dropping = *ServiceController::getInstance().getServiceById(kConfig);
    dropping.setResponseDropFlag(true);
    // Started directly because the controller's startService() would clear the flag that was just
    // set.
    ASSERT_TRUE(dropping.start());
    ASSERT_TRUE(becomes(dropping, LcmServiceStatus::RUNNING));
    dropping.onCmiResponsed({kConfig, CmiStage::ENROLL, LcmResultCode::SUCCESS, NetworkOperationResponseCode::SUCCESS});
    EXPECT_EQ(dropping.getStatus(), LcmServiceStatus::STOPPED);
    // Neither "executed" nor "finish" is there, and the stop caused by the dropped response is not
    // reported either.
    EXPECT_EQ(policy.calls(), (Calls{"registered", "started"}));
}

// The stand-in keeps the interface's contract.
TEST(ScriptedCmiContract, JobsAnswersAndForgottenRequests)
{
    LcmTestBed bed;
    auto& cmi = *bed.cmi;
    // Answers are delivered on another thread, so the list is only touched under this lock.
    std::mutex m;
    std::vector<CmiResponse> got;
    cmi.subscribe([&](const CmiResponse& r) {
        std::lock_guard<std::mutex> lock(m);
        got.push_back(r);
    });
    EXPECT_TRUE(cmi.requestCmiJob(0xa001, CmiStage::CONNECT_PROXY).empty());  // proxy control: no answer
    EXPECT_TRUE(cmi.requestCmiJob(kConfig, CmiStage::UPDATE_RCA).empty());    // nothing to send
    // A script applies to the next request of that service, so it has to be set before the request
    // is made.
    cmi.script(kCerts, ScriptedAnswer::failure(LcmResultCode::NETWORK_ERROR_SCMS, NetworkOperationResponseCode::LOCKED));
    const auto first = cmi.requestCmiJob(kCerts, CmiStage::DOWNLOAD_CERTIFICATE);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_TRUE(v2x_test::wait_for([&] {
        std::lock_guard<std::mutex> lock(m);
        return got.size() == 1;
    }));
    cmi.script(kConfig, ScriptedAnswer::held());
    const auto second = cmi.requestCmiJob(kConfig, CmiStage::UPDATE_CTL);
    // Two requests must never share an index, or an answer could not be matched to its request.
    EXPECT_NE(*second.begin(), *first.begin());
    cmi.clearRequestJob();
    // The release itself still succeeds after the requests were forgotten, but the answer is
    // counted as dropped and does not reach the subscriber.
    EXPECT_TRUE(cmi.release(kConfig));
    ASSERT_TRUE(v2x_test::wait_for([&] { return cmi.droppedCount() == 1; }));
    cmi.script(kRequest, ScriptedAnswer::throwing());
    EXPECT_THROW(cmi.requestCmiJob(kRequest, CmiStage::REQUEST_CERTIFICATE), std::runtime_error);
    quiet(bed);

    std::lock_guard<std::mutex> lock(m);
    // Of all the requests only the first scripted one was answered: the held one was dropped and
    // the last one threw.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].serviceId, kCerts);
    EXPECT_EQ(got[0].stage, CmiStage::DOWNLOAD_CERTIFICATE);
    EXPECT_EQ(got[0].responseCode, NetworkOperationResponseCode::LOCKED);
    // Every call is noted, including the two that returned no index and the one that threw: 2 + 1
    // + 1 + 1 = 5. The first of them made no request, so its index stays 0.
    EXPECT_EQ(cmi.jobs().size(), 5u);
    EXPECT_EQ(cmi.jobs()[0].requestIndex, 0u);
}
