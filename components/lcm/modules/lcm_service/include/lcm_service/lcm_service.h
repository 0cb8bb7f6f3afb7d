#pragma once
// kovra::lcm::LcmService: the scheduled unit of the lifecycle manager, one per update policy. Its job
// asks the policy to execute (usually a request through the management interface); the response for
// the service's id goes to the policy, whose answer decides whether the service waits for its next
// regular run, retries after the retry interval, or stops.
//
// Threads: the job and the responses run on scheduler workers, start/stop/registration and the setters
// on the lifecycle core's or another policy's thread. The policy is only called under the service's
// policy lock; the status, the timing record and the job are changed under a second lock that is never
// held while the policy runs. A response is taken only while an execution is in flight (RUNNING): once
// the service is stopped or has moved on, a late response changes nothing.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "cmi/cmi_types.h"
#include "system_service/scheduler.h"
#include "zel_config/config.h"

namespace kovra::lcm {

class ServicePolicy;
class Cmi;

enum class LcmServiceStatus : std::uint32_t {
    NOT_REGISTERED = 0,  // created, or taken out of the controller; no job
    RUNNING = 10,        // an execution has started and its request is in flight; the job is parked
    STOPPED = 20,        // registered but idle; no job
    SUSPENDED = 30,      // waiting for the next regular run
    RETRYING = 40,       // waiting for a retry
};

// The policy's answer to a response.
enum class NextServiceStatus : std::uint32_t {
    STOPPED = 0,    // stop without notifying the policy (also every value not listed)
    SUSPENDED = 1,  // wait for the next regular run
    RETRYING = 2,   // retry after the retry interval while the retry limit allows, else stop
};

std::string convertToString(LcmServiceStatus status);
std::string convertToString(NextServiceStatus status);

// The timing of a service's runs; every policy callback gets a copy taken when the callback starts.
struct LcmServiceInfo {
    std::uint32_t serviceId = 0xFFFFFFFFu;  // the policy id
    config::RetryInfo retryInfo;            // seconds, 10, 2 (the limit counts the first attempt)
    config::RequestInterval requestInterval;  // minutes, 0; fromScms: an absolute Time32
    std::uint32_t nextRequestTime = 0;      // Time32
    std::uint32_t lastUpdatedTime = 0;      // Time32 of the latest execution's start
    std::uint32_t currentRetryCount = 0;    // retries scheduled since the last success or stop
    std::uint32_t timeout = 0;              // kept for the policies; not read here
    bool responseDropFlag = false;          // executions and responses are not handed to the policy
};

class LcmService {
public:
    // Jobs go to `scheduler` (the process's one scheduler by default).
    explicit LcmService(const LcmServiceInfo& info, Scheduler& scheduler = Scheduler::getInstance());
    // Deregisters the service, waits for a job run still inside it on another thread, releases the
    // policy after unsubscribing it from its management interface.
    ~LcmService();
    LcmService(const LcmService&) = delete;
    LcmService& operator=(const LcmService&) = delete;

    // A snapshot of the record.
    LcmServiceInfo getInfo() const;
    LcmServiceStatus getStatus() const;
    ServicePolicy* getPolicy();
    Scheduler& getScheduler() const { return scheduler; }
    // The id of the service's scheduler job, 0xFFFFFFFF when it has none.
    std::uint32_t getJobId() const;

    // Installs the policy (subscribed to its management interface's responses) and hands the previous
    // one back to the caller.
    std::unique_ptr<ServicePolicy> setPolicy(std::unique_ptr<ServicePolicy> policy);

    void onRegistered();
    void onDeregistered();
    // From STOPPED only: SUSPENDED, the policy's onStarted, then the job is placed.
    bool start();
    // True; the policy's onStopped runs unless the service was STOPPED already. A service once
    // deregistered stays NOT_REGISTERED and calls its policy no more (only its deregistration).
    bool stop();

    void setRequestInterval(config::RequestInterval interval);
    void setRetryInfo(config::RetryInfo retryInfo);
    void setTimeout(std::uint32_t timeout);
    void setResponseDropFlag(bool drop);
    // Times and retry count to 0, then rescheduled (a SUSPENDED service runs at once).
    void resetUpdatedTime();
    // Places, moves (parks while RUNNING) or removes the job for the current status.
    void scheduleNextRunningTime();

    // The job function.
    void onExecuted(std::uint32_t jobId);
    // The response handler, subscribed at the policy's management interface.
    void onCmiResponsed(const CmiResponse& response);
    // Applies a policy's answer.
    void scheduleWith(NextServiceStatus next);

    // True while this thread is inside a service: a response delivery, a job run or a policy call.
    // No service may be destroyed there: its destructor unsubscribes from the response event, whose
    // lock a delivery holds, and waits for its own runs.
    static bool isInsideService();

private:
    class RunGate;

    std::string name() const;
    void callPolicy(const char* callback, void (ServicePolicy::*operation)(const LcmServiceInfo&));
    void scheduleLocked();
    bool applyAnswer(NextServiceStatus next, std::uint64_t run);
    NextServiceStatus failRun(const CmiResponse& response, const char* what);
    void logCallback(const char* callback, const LcmServiceInfo& record) const;
    bool isDeregistered() const;

    Scheduler& scheduler;
    const std::uint32_t serviceId;
    std::shared_ptr<RunGate> gate;

    // Held around every call into the policy and around setPolicy.
    std::recursive_mutex mutex;
    std::unique_ptr<ServicePolicy> policy;
    std::shared_ptr<Cmi> subscribedCmi;
    std::uint64_t cmiSubscriptionId = ~std::uint64_t{0};

    // Guards what follows; never held while the policy runs.
    mutable std::mutex stateMutex;
    LcmServiceInfo info;
    LcmServiceStatus status = LcmServiceStatus::NOT_REGISTERED;
    bool deregistered = false;  // taken out of the controller: for good
    std::uint32_t jobId = Scheduler::kInvalidId;
    std::uint32_t executionCount = 0;
    // Bumped by every status change that ends an execution or begins a new one, so a response or an
    // execution that finishes late can tell that the service has moved on meanwhile.
    std::uint64_t generation = 0;
};

}  // namespace kovra::lcm
