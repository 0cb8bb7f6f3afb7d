/*
 * Sets up a scheduler, repository and scripted interface for a test, and takes them down in an
 * order that respects who uses whom. addService wires a policy's finish event to collect before
 * registering the service, and tests read the gathered events through finishEvents or
 * waitForFinishEvents. In manual mode advance moves two clocks, the scheduler's in microseconds
 * and the library's in whole seconds, then lets the monitor catch up.
 */
#include "lcm_testing/lcm_test_bed.h"

#include <ctime>

#include "lcm_service/service_controller.h"
#include "quern/keydb.h"
#include "quern/time_util.h"

namespace kovra::lcm::testing {

namespace {

// Library clock offset from the system clock, in seconds.
long libraryClockOffset()
{
    // One call yields both times, so no second can tick over between two separate readings.
    long real = 0;
    const long library = getTimeFromBaseTime(&real);
    return real - library;
}

Scheduler* pick(Scheduler* own) { return own != nullptr ? own : &Scheduler::getInstance(); }

}  // namespace

// freshKeyDb is declared before the directory and the repository, so this reset runs before they
// are built and the destructor's reset after they are gone.
LcmTestBed::FreshKeyDb::FreshKeyDb() { KeyDB::reset(); }
LcmTestBed::FreshKeyDb::~FreshKeyDb() { KeyDB::reset(); }

// The initialisers rely on the declaration order in the class: clockUs exists before the scheduler
// whose clock lambda reads it, and dir before the repository placed under it.
LcmTestBed::LcmTestBed(Clock clock)
    : libraryOffset(libraryClockOffset()),
      ownScheduler(clock == Clock::Manual ? std::make_unique<Scheduler>([this] { return clockUs.load(); }) : nullptr),
      sched(pick(ownScheduler.get())),
      repository(dir.path() + "/data")
{
    if (ownScheduler)
        sched->setJobTimeout(1);  // the monitor looks every millisecond
    sched->setThreadPoolSize(2);
    sched->start();
    cmi = ScriptedCmi::create(*sched);
}

LcmTestBed::~LcmTestBed()
{
    // Services go first, while the scheduler, repository and interface they use still exist. The
    // interface holds a reference to the scheduler, so it is released before the bed's own
    // scheduler.
    ServiceController::getInstance().clear();
    sched->stop(100);
    cmi.reset();
    ownScheduler.reset();
    // Restores the offset and not the old time: with an offset of 60 and a system time of 1100,
    // the library clock is set to 1040.
    setBaseTime(static_cast<long>(std::time(nullptr)) - libraryOffset);
}

void LcmTestBed::advance(std::chrono::milliseconds step)
{
    // The library clock first: a job that the scheduler's step makes due reads the time it was due at.
    libraryClockMs += static_cast<std::uint64_t>(step.count());
    // The library clock takes whole seconds, so the rest is carried over. Two steps of 700 ms move
    // it by nothing, then by 1 s with 400 ms left.
    if (libraryClockMs >= 1000) {
        const long seconds = static_cast<long>(libraryClockMs / 1000);
        libraryClockMs %= 1000;
        setBaseTime(getTimeFromBaseTime(nullptr) + seconds);
    }
    clockUs += static_cast<std::uint64_t>(step.count()) * 1000;
    settle();
}

void LcmTestBed::settle()
{
    // One pass may already be under way when the count is read, so a single further pass would not
    // prove that all due jobs were seen.
    const std::uint64_t target = sched->monitorPasses() + 3;
    v2x_test::wait_for([&] { return sched->monitorPasses() >= target; });
}

LcmServiceInfo LcmTestBed::serviceInfo(std::uint32_t id)
{
    LcmServiceInfo info;
    info.serviceId = id;
    info.lastUpdatedTime = repository.getLastUpdatedTime(static_cast<std::uint16_t>(id));
    return info;
}

LcmService& LcmTestBed::addService(std::uint32_t id, const MakePolicy& make)
{
    return addService(serviceInfo(id), make);
}

LcmService& LcmTestBed::addService(const LcmServiceInfo& info, const MakePolicy& make)
{
    auto service = std::make_unique<LcmService>(info, *sched);
    PolicyGenParams params{*service, repository, stageHandler, config, cmi};
    std::unique_ptr<ServicePolicy> policy = make(params);
    // Subscribed before registration, so an event raised while registering is collected too.
    policy->event.subscribe([this](PolicyEventArg& arg) { collect(arg); });
    service->setPolicy(std::move(policy));
    // Taken before the move, which empties the pointer but leaves the service at its address. The
    // reference is good only as long as the controller keeps the service.
    LcmService& ref = *service;
    ServiceController::getInstance().registerService(std::move(service));
    return ref;
}

RecordingPolicy& LcmTestBed::addRecordingService(std::uint32_t id, const std::function<void(RecordingPolicy&)>& setup)
{
    return addRecordingService(serviceInfo(id), setup);
}

RecordingPolicy& LcmTestBed::addRecordingService(const LcmServiceInfo& info,
                                                 const std::function<void(RecordingPolicy&)>& setup)
{
    RecordingPolicy* made = nullptr;
    addService(info, [&](PolicyGenParams& params) {
        auto policy = std::make_unique<RecordingPolicy>(params);
        if (setup)
            setup(*policy);
        // The service will own the policy; this plain pointer lets the caller reach it as its
        // concrete type. It is set by the time addService returns, since the builder runs inside
        // that call.
        made = policy.get();
        return policy;
    });
    return *made;
}

void LcmTestBed::collect(PolicyEventArg& arg)
{
    std::lock_guard<std::mutex> guard(eventLock);
    events.push_back(arg);
    eventArrived.notify_all();
}

std::vector<PolicyEventArg> LcmTestBed::finishEvents() const
{
    std::lock_guard<std::mutex> guard(eventLock);
    return events;
}

bool LcmTestBed::waitForFinishEvents(std::size_t n, std::chrono::milliseconds limit) const
{
    std::unique_lock<std::mutex> guard(eventLock);
    // The count covers all events since the bed was built, so enough earlier ones satisfy the wait
    // at once; false means the limit passed.
    return eventArrived.wait_for(guard, limit, [&] { return events.size() >= n; });
}

}  // namespace kovra::lcm::testing
