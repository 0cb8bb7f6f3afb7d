/*
 * Turns the status of one lifecycle service into a scheduler job and feeds the outcome of each
 * execution back into that status. The job enters through the run gate, marks the service RUNNING
 * and asks the policy to execute; the response handler later passes the policy's answer on, and
 * the next status and job delay follow from it. Each execution remembers the generation number it
 * started with, and its result counts only while that number is unchanged. Where both locks are
 * needed, the policy lock is taken before the state lock, and policy callbacks run after the state
 * lock is released.
 */
#include "lcm_service/lcm_service.h"

#include <condition_variable>
#include <limits>
#include <map>
#include <thread>
#include <utility>

#include "cert_util/cert_util.h"
#include "cmi/cmi.h"
#include "lcm_service/policy_ids.h"
#include "lcm_service/service_policy.h"
#include "quern/logger.h"
#include "quern/time_util.h"

namespace kovra::lcm {

namespace {

// A parked job waits this long (all 32 bits set, about 49.7 days) until a response moves it on.
constexpr std::uint64_t kParkedDelayMs = 0xFFFFFFFFu;

// How many service calls this thread is inside: a response delivery, a job run, a policy call.
// Per thread, for the call under way.
thread_local unsigned insideServices = 0;

// A counter rather than a flag, because calls nest: a job run raises it to 1, a policy callback
// made from that run to 2, and leaving the callback must still report the thread as inside.
struct InsideService {
    InsideService() { ++insideServices; }
    ~InsideService() { --insideServices; }
    InsideService(const InsideService&) = delete;
    InsideService& operator=(const InsideService&) = delete;
};

// The sum is formed in 64 bits and clamped: 4294967290 + 10 gives 4294967295, not 4. A wrapped
// time would lie in the past and make the service run at once.
std::uint32_t addSaturated(std::uint32_t a, std::uint32_t b)
{
    const std::uint64_t sum = std::uint64_t{a} + b;
    return sum > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                            : static_cast<std::uint32_t>(sum);
}

std::uint32_t intervalSeconds(const config::RequestInterval& interval)
{
    return cert_util::calculateRemainTime(interval.intervalType, interval.interval);
}

}  // namespace

std::string convertToString(LcmServiceStatus status)
{
    // There is no default label, so a compiler can warn when a new enumerator has no name here; a
    // value outside the enumeration falls through to UNKNOWN.
    switch (status) {
    case LcmServiceStatus::NOT_REGISTERED: return "NOT_REGISTERED";
    case LcmServiceStatus::RUNNING: return "RUNNING";
    case LcmServiceStatus::STOPPED: return "STOPPED";
    case LcmServiceStatus::SUSPENDED: return "SUSPENDED";
    case LcmServiceStatus::RETRYING: return "RETRYING";
    }
    return "UNKNOWN";
}

std::string convertToString(NextServiceStatus status)
{
    switch (status) {
    case NextServiceStatus::STOPPED: return "STOPPED";
    case NextServiceStatus::SUSPENDED: return "SUSPENDED";
    case NextServiceStatus::RETRYING: return "RETRYING";
    }
    return "UNKNOWN";
}

// Job runs enter the service through the gate; the destructor closes it and waits for the runs that
// are still inside on other threads (the scheduler does not wait for a running job it removes).
class LcmService::RunGate {
public:
    // False means the service is closing or already gone: the caller must not touch it, and must
    // not call leave().
    bool enter()
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (closed)
            return false;
        // Counted per thread, so that close() can tell the closing thread's own run from runs on
        // other threads.
        ++inside[std::this_thread::get_id()];
        return true;
    }
    void leave()
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = inside.find(std::this_thread::get_id());
        if (it != inside.end() && --it->second == 0)
            inside.erase(it);
        // Wakes close() on every exit; it checks its condition again and goes on waiting while
        // other threads are inside.
        left.notify_all();
    }
    // A run on the closing thread itself (the service destroyed from its own job) is not waited for.
    void close()
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Set under the same lock that enter() takes, so once the wait below ends no further run
        // can get in.
        closed = true;
        const auto self = std::this_thread::get_id();
        left.wait(lock, [&] { return inside.empty() || (inside.size() == 1 && inside.count(self) != 0); });
    }

private:
    std::mutex mutex;
    std::condition_variable left;
    std::map<std::thread::id, int> inside;
    bool closed = false;
};

LcmService::LcmService(const LcmServiceInfo& info, Scheduler& scheduler)
    : scheduler(scheduler), serviceId(info.serviceId), gate(std::make_shared<RunGate>()), info(info)
{
    KOVRA_LOG_ENTRY();
    // The next run counts from the last update, whatever nextRequestTime the caller passed.
    // `this->` is needed because the parameter hides the member.
    this->info.nextRequestTime = addSaturated(info.lastUpdatedTime, intervalSeconds(info.requestInterval));
    KOVRA_LOG_DEBUG("Service({} : {}) was constructed.", name(), serviceId);
}

LcmService::~LcmService()
{
    KOVRA_LOG_ENTRY();
    // The gate closes first, so that no job run on another thread is still using the service while
    // the steps below take it apart.
    gate->close();
    onDeregistered();
    // Unsubscribes the response handler, which holds a bare pointer to this service. The returned
    // policy is a temporary and is destroyed on this line, while the service it refers to still
    // has its members.
    setPolicy(nullptr);
    KOVRA_LOG_DEBUG("Service({} : {}) was destructed.", name(), serviceId);
}

bool LcmService::isInsideService() { return insideServices != 0; }

std::string LcmService::name() const { return policy::convertPolicyIdToString(serviceId); }

LcmServiceInfo LcmService::getInfo() const
{
    std::lock_guard<std::mutex> lock(stateMutex);
    return info;
}

LcmServiceStatus LcmService::getStatus() const
{
    std::lock_guard<std::mutex> lock(stateMutex);
    return status;
}

// The service keeps ownership, and the lock covers only the read: the pointer must not be used
// after a setPolicy() has taken the policy out.
ServicePolicy* LcmService::getPolicy()
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return policy.get();
}

std::uint32_t LcmService::getJobId() const
{
    std::lock_guard<std::mutex> lock(stateMutex);
    return jobId;
}

std::unique_ptr<ServicePolicy> LcmService::setPolicy(std::unique_ptr<ServicePolicy> newPolicy)
{
    KOVRA_LOG_ENTRY();
    // (Un)subscribing takes the response event's lock, which a delivery holds while it waits for this
    // service's policy lock: so neither happens under the policy lock.
    std::shared_ptr<Cmi> newCmi = newPolicy ? newPolicy->getCmi() : nullptr;
    std::uint64_t newId = ~std::uint64_t{0};
    // The new subscription is made before the old one is withdrawn, so no response falls into a
    // gap during the exchange. A null policy subscribes nothing and only detaches the previous
    // one.
    if (newCmi)
        newId = newCmi->subscribe([this](const CmiResponse& response) { onCmiResponsed(response); });

    std::shared_ptr<Cmi> oldCmi;
    std::uint64_t oldId = ~std::uint64_t{0};
    std::unique_ptr<ServicePolicy> old;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        old = std::move(policy);
        policy = std::move(newPolicy);
        oldCmi = std::exchange(subscribedCmi, newCmi);
        oldId = std::exchange(cmiSubscriptionId, newId);
    }
    if (oldCmi)
        oldCmi->unsubscribe(oldId);
    // The previous policy leaves after the lock is released, so its destructor runs in the
    // caller's hands and not under the policy lock.
    return old;
}

void LcmService::logCallback(const char* callback, const LcmServiceInfo& record) const
{
    KOVRA_LOG_INFO("On {} called. Policy: {} - {}, Time: {}", callback, record.serviceId, name(),
                   time32ToHuman(getTime32()));
}

void LcmService::callPolicy(const char* callback, void (ServicePolicy::*operation)(const LcmServiceInfo&))
{
    const InsideService inside;
    std::lock_guard<std::recursive_mutex> lock(mutex);
    // Once deregistered, the policy hears its deregistration and nothing after it: what it works on
    // (the lifecycle core) may be gone while a caller still holds the service.
    if (!policy || (operation != &ServicePolicy::onDeregistered && isDeregistered()))
        return;
    // The policy works on a copy taken under the state lock, which is free again during the
    // callback. The callback may therefore call the service's setters, start() or stop(); the
    // policy lock is recursive for the same reason.
    const LcmServiceInfo snapshot = getInfo();
    logCallback(callback, snapshot);
    (policy.get()->*operation)(snapshot);
}

void LcmService::onRegistered()
{
    KOVRA_LOG_ENTRY();
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        // Registration works once per service: after a deregistration the flag keeps it out even
        // though the status is NOT_REGISTERED again.
        if (status != LcmServiceStatus::NOT_REGISTERED || deregistered)
            return;
        status = LcmServiceStatus::STOPPED;
    }
    callPolicy("Registered", &ServicePolicy::onRegistered);
}

void LcmService::onDeregistered()
{
    KOVRA_LOG_ENTRY();
    bool running = false;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        // Either never registered or already deregistered. The destructor relies on this when it
        // calls here again after an earlier deregistration.
        if (status == LcmServiceStatus::NOT_REGISTERED)
            return;
        // Only noted here, because stop() takes the state lock itself and that lock is not
        // recursive. A service that was not idle thus hears onStopped before onDeregistered.
        running = status != LcmServiceStatus::STOPPED;
    }
    if (running)
        stop();
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        status = LcmServiceStatus::NOT_REGISTERED;
        deregistered = true;
        // Ends an execution still in flight: its response or its return from the policy finds
        // another generation and changes nothing.
        ++generation;
        scheduleLocked();
    }
    callPolicy("Deregistered", &ServicePolicy::onDeregistered);
}

bool LcmService::start()
{
    KOVRA_LOG_ENTRY();
    std::uint64_t run = 0;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (status != LcmServiceStatus::STOPPED)
            return false;
        status = LcmServiceStatus::SUSPENDED;
        run = ++generation;
    }
    // The job is placed after onStarted, so the first execution never overtakes it; also when onStarted
    // throws, so the service is not left SUSPENDED without a job.
    const auto placeJob = [&] {
        std::lock_guard<std::mutex> lock(stateMutex);
        // If onStarted stopped the service, the generation has moved on and no job may be placed;
        // start() still returns true.
        if (generation == run)
            scheduleLocked();
    };
    try {
        callPolicy("Started", &ServicePolicy::onStarted);
    } catch (...) {
        placeJob();
        throw;
    }
    placeJob();
    return true;
}

bool LcmService::stop()
{
    KOVRA_LOG_ENTRY();
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        // A service taken out of the controller stays out (a job that looked it up before may
        // still stop it).
        if (status == LcmServiceStatus::STOPPED || deregistered)
            return true;
        status = LcmServiceStatus::STOPPED;
        // A response already waiting for the policy lock compares this number with the one it
        // noted, and gives up.
        ++generation;
        scheduleLocked();
    }
    callPolicy("Stopped", &ServicePolicy::onStopped);
    return true;
}

bool LcmService::isDeregistered() const
{
    std::lock_guard<std::mutex> lock(stateMutex);
    return deregistered;
}

void LcmService::setRequestInterval(config::RequestInterval interval)
{
    KOVRA_LOG_ENTRY();
    std::lock_guard<std::mutex> lock(stateMutex);
    info.requestInterval = interval;
    if (interval.intervalType == config::IntervalType::fromScms) {
        // For this type the interval is itself the due time, so nothing is added to it. Only a
        // SUSPENDED service waits for that time, hence the condition below.
        info.nextRequestTime = interval.interval;
        if (status == LcmServiceStatus::SUSPENDED)
            scheduleLocked();
        return;
    }
    // Counted from the start of the latest execution, not from now: a last start at 5000 with an
    // interval of 600 seconds gives 5600, and if that has passed the service runs at once.
    info.nextRequestTime = addSaturated(info.lastUpdatedTime, intervalSeconds(interval));
    // Reaches the other statuses too: a RETRYING service begins its full retry wait again, a
    // RUNNING one stays parked, and a STOPPED one still gets no job.
    scheduleLocked();
}

void LcmService::setRetryInfo(config::RetryInfo retryInfo)
{
    KOVRA_LOG_ENTRY();
    std::lock_guard<std::mutex> lock(stateMutex);
    // Nothing is rescheduled: a retry already waiting keeps its delay. The new limit is read when
    // the next RETRYING answer is applied.
    info.retryInfo = retryInfo;
}

void LcmService::setTimeout(std::uint32_t timeout)
{
    KOVRA_LOG_ENTRY();
    std::lock_guard<std::mutex> lock(stateMutex);
    info.timeout = timeout;
}

void LcmService::setResponseDropFlag(bool drop)
{
    KOVRA_LOG_ENTRY();
    std::lock_guard<std::mutex> lock(stateMutex);
    info.responseDropFlag = drop;
}

void LcmService::resetUpdatedTime()
{
    KOVRA_LOG_ENTRY();
    std::lock_guard<std::mutex> lock(stateMutex);
    // Zero lies before the current time, so a SUSPENDED service gets delay 0. A RETRYING one still
    // waits its retry interval, which does not depend on these times.
    info.nextRequestTime = 0;
    info.lastUpdatedTime = 0;
    info.currentRetryCount = 0;
    scheduleLocked();
}

void LcmService::scheduleNextRunningTime()
{
    KOVRA_LOG_ENTRY();
    std::lock_guard<std::mutex> lock(stateMutex);
    scheduleLocked();
}

// The caller must hold the state lock and have set the status first, since the status alone
// decides between no job, a timed job and a parked one.
void LcmService::scheduleLocked()
{
    if (status == LcmServiceStatus::NOT_REGISTERED || status == LcmServiceStatus::STOPPED) {
        if (jobId != Scheduler::kInvalidId) {
            KOVRA_LOG_TRACE("Service[{} : {}] deregister job. id: {}", name(), serviceId, jobId);
            // Called with the state lock held. This cannot block on a run that is itself waiting
            // for that lock, because the scheduler does not wait for running jobs.
            scheduler.deregisterJob(jobId);
            jobId = Scheduler::kInvalidId;
        }
        return;
    }
    std::uint64_t delayMs = kParkedDelayMs;
    if (status == LcmServiceStatus::SUSPENDED) {
        const std::uint32_t now = getTime32();
        // The comparison guards the unsigned subtraction. With a due time of 5000 and now 4400 the
        // wait is 600 seconds; at 5100 the difference would wrap to a huge number, so an overdue
        // run gets 0.
        const std::uint32_t seconds = info.nextRequestTime >= now ? info.nextRequestTime - now : 0;
        KOVRA_LOG_INFO("Service[{} : {}] - Next requesting will be started in {} sec(s).", name(), serviceId, seconds);
        // Widened before multiplying, since more than 4294967 seconds in milliseconds no longer
        // fits 32 bits.
        delayMs = std::uint64_t{seconds} * 1000;
    } else if (status == LcmServiceStatus::RETRYING) {
        const std::uint32_t seconds =
            cert_util::calculateRemainTime(info.retryInfo.intervalType, info.retryInfo.interval);
        KOVRA_LOG_INFO("Service[{} : {}] - Retrying will be started in {} sec(s).", name(), serviceId, seconds);
        delayMs = std::uint64_t{seconds} * 1000;
    }

    // An existing job is moved, not replaced, so its id stays the one onExecuted() compares with.
    if (jobId != Scheduler::kInvalidId) {
        if (scheduler.reserveJob(jobId, delayMs))
            KOVRA_LOG_TRACE("Service[{} : {}] - reserve job.", name(), serviceId);
        else
            KOVRA_LOG_WARN("Service[{} : {}] - Failed to reserve job.", name(), serviceId);
        return;
    }
    // The state lock is still held while the id is stored, so a job that fires at once waits in
    // onExecuted() until jobId is set. The gate is captured by shared ownership: a run that comes
    // after the service is gone finds it closed and never uses `this`.
    jobId = scheduler.registerJob(
        [gate = gate, this](std::uint32_t id) {
            if (!gate->enter())
                return;
            // Leaves the gate on every way out, exceptions included; otherwise the destructor
            // would wait forever for this run.
            struct Leave {
                RunGate& gate;
                ~Leave() { gate.leave(); }
            } leave{*gate};
            onExecuted(id);
        },
        delayMs);
    // The id stays invalid and the status unchanged, so the next scheduling call tries to register
    // again.
    if (jobId == Scheduler::kInvalidId)
        KOVRA_LOG_WARN("Service[{} : {}] - Failed to register job.", name(), serviceId);
    else
        KOVRA_LOG_TRACE("Service[{} : {}] - register job. id: {}", name(), serviceId, jobId);
}

void LcmService::onExecuted(std::uint32_t firedJobId)
{
    const InsideService inside;
    KOVRA_LOG_TRACE("Policy id {} : {}", serviceId, name());
    LcmServiceInfo snapshot;
    std::uint32_t count = 0;
    std::uint64_t run = 0;
    std::uint32_t oldNextRequestTime = 0;
    std::uint32_t oldLastUpdatedTime = 0;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        // A run of a job that a stop removed (it was already queued) starts nothing.
        if (firedJobId != jobId || status == LcmServiceStatus::RUNNING)
            return;
        status = LcmServiceStatus::RUNNING;
        run = ++generation;
        // Kept so that a refusal by the policy can put the times back as they were.
        oldNextRequestTime = info.nextRequestTime;
        oldLastUpdatedTime = info.lastUpdatedTime;
        const std::uint32_t now = getTime32();
        info.lastUpdatedTime = now;
        info.nextRequestTime = addSaturated(now, intervalSeconds(info.requestInterval));
        count = ++executionCount;
        snapshot = info;
    }

    // Stays true when there is no policy or the drop flag is set: the service then remains RUNNING
    // with its job parked, although nobody was asked.
    bool accepted = true;
    bool failed = false;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        if (policy && !isDeregistered()) {
            logCallback("Executed", snapshot);
            // Read afresh and not from the snapshot, because the flag may have changed while this
            // run waited for the policy lock.
            if (!getInfo().responseDropFlag) {
                try {
                    accepted = policy->onExecuted(snapshot, count);
                } catch (const std::exception& e) {
                    KOVRA_LOG_ERROR("Failed to run service process. Service({} : {}) Error: {}", name(), serviceId,
                                    e.what());
                    failed = true;
                }
            }
        }
    }
    if (failed) {
        // The run ends as a failure the core hears of; the retry rules decide what follows.
        const CmiResponse failure{serviceId, convertServiceIdToCmiStage(serviceId), LcmResultCode::FAILURE,
                                  NetworkOperationResponseCode::UNKNOWN};
        applyAnswer(failRun(failure, "execution"), run);
        return;
    }

    {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (generation != run)
            return;  // stopped, or already answered, meanwhile
        if (accepted) {
            scheduleLocked();  // parks the job until the response arrives
            return;
        }
        // A refused run does not count as an update, so both times return to their former values;
        // the execution count keeps the attempt.
        info.nextRequestTime = oldNextRequestTime;
        info.lastUpdatedTime = oldLastUpdatedTime;
        KOVRA_LOG_DEBUG("Service({} : {}) was stopped because of the ServicePolicy.", name(), serviceId);
        status = LcmServiceStatus::STOPPED;
        ++generation;
        scheduleLocked();
    }
    callPolicy("Stopped", &ServicePolicy::onStopped);
}

void LcmService::onCmiResponsed(const CmiResponse& response)
{
    // The subscription is to the management interface, not to one service, so responses with other
    // ids can arrive here.
    if (response.serviceId != serviceId)
        return;
    const InsideService inside;
    KOVRA_LOG_ENTRY();
    std::uint64_t run = 0;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (status != LcmServiceStatus::RUNNING) {
            KOVRA_LOG_DEBUG("Service({} : {}) is {}: the response is dropped.", name(), serviceId,
                            convertToString(status));
            return;
        }
        // Noted before waiting for the policy lock, so that the check after the wait can tell this
        // execution from a later one that is also RUNNING.
        run = generation;
    }

    // Also the answer when the policy is missing or the drop flag is set: the response then stops
    // the service without telling the policy.
    NextServiceStatus next = NextServiceStatus::STOPPED;
    bool failed = false;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        LcmServiceInfo snapshot;
        {
            // A stop that came while this response waited for the policy ends it here.
            std::lock_guard<std::mutex> state(stateMutex);
            if (generation != run || status != LcmServiceStatus::RUNNING)
                return;
            snapshot = info;
        }
        if (policy && !snapshot.responseDropFlag) {
            logCallback("Finish", snapshot);
            try {
                next = policy->onFinish(snapshot, response);
            } catch (const std::exception& e) {
                KOVRA_LOG_ERROR("Failed to handle the response. Service({} : {}) Error: {}", name(), serviceId,
                                e.what());
                failed = true;
            }
        }
    }
    // The policy's own failure replaces the result code, while the stage and the response code of
    // the response are kept for the event.
    if (failed)
        next = failRun(CmiResponse{response.serviceId, response.stage, LcmResultCode::FAILURE, response.responseCode},
                       "response");
    // The execution is checked once more in there, since the policy may have stopped the service
    // from within onFinish.
    applyAnswer(next, run);
}

NextServiceStatus LcmService::failRun(const CmiResponse& failure, const char* what)
{
    const InsideService inside;
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (policy && !isDeregistered()) {
        try {
            // Published before the answer is applied, so the event judges the retry limit by the
            // same retry count that applyAnswer() is about to use.
            policy->invokeEvent(getInfo(), failure, NextServiceStatus::RETRYING);
        } catch (const std::exception& e) {
            KOVRA_LOG_ERROR("Service({} : {}) could not report the failed {}: {}", name(), serviceId, what, e.what());
        }
    }
    // Returned even if the report failed; applyAnswer() turns it into a stop once the limit is
    // reached.
    return NextServiceStatus::RETRYING;
}

// Works without an execution in flight: a STOPPED service given SUSPENDED gets a job again. Only a
// deregistered service ignores it.
void LcmService::scheduleWith(NextServiceStatus next) { applyAnswer(next, 0); }

// run 0 applies the answer whatever the status; otherwise only to that execution, still in flight.
bool LcmService::applyAnswer(NextServiceStatus next, std::uint64_t run)
{
    bool stopped = false;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (deregistered || (run != 0 && (generation != run || status != LcmServiceStatus::RUNNING))) {
            KOVRA_LOG_DEBUG("Service({} : {}) has moved on: the answer {} is dropped.", name(), serviceId,
                            convertToString(next));
            return false;
        }
        // Done for run 0 as well, so an answer forced from outside also cuts off the execution it
        // overtakes.
        ++generation;
        switch (next) {
        case NextServiceStatus::SUSPENDED:
            status = LcmServiceStatus::SUSPENDED;
            info.currentRetryCount = 0;
            scheduleLocked();
            break;
        case NextServiceStatus::RETRYING: {
            // Held in 64 bits so that adding 2 below cannot wrap when the count is saturated.
            const std::uint64_t tries = info.currentRetryCount;
            status = LcmServiceStatus::RETRYING;
            info.currentRetryCount = addSaturated(info.currentRetryCount, 1);
            // The limit includes the first attempt. With a limit of 2, the first failure has 0
            // tries and 0 + 2 <= 2 schedules a retry; the second has 1 and 1 + 2 > 2 stops. Limits
            // of 0 and 1 allow no retry.
            if (tries + 2 <= info.retryInfo.retryCount) {
                scheduleLocked();
            } else {
                info.currentRetryCount = 0;
                status = LcmServiceStatus::STOPPED;
                scheduleLocked();
                stopped = true;
            }
            break;
        }
        default:
            status = LcmServiceStatus::STOPPED;
            info.currentRetryCount = 0;
            scheduleLocked();
            break;
        }
    }
    // Runs after the state lock is released, and only when the retries are used up; a plain
    // STOPPED answer came from the policy itself.
    if (stopped)
        callPolicy("Stopped", &ServicePolicy::onStopped);
    return true;
}

}  // namespace kovra::lcm
