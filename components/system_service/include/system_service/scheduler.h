#pragma once
// kovra::Scheduler: the process's job scheduler. Jobs are functions of their own id, run periodically
// or once after a delay on a small worker pool; one monitor thread dispatches due jobs, reports
// overruns and keeps the pool at its size. Due times are measured on the monotonic clock, so changes
// of the wall clock or of the library clock neither stall nor fire jobs.
//
// Job ids (and callback ids) grow; an id is not handed out again while a holder may still have it.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

namespace kovra {

class SchedulerImpl;

class Scheduler {
public:
    using JobFunction = std::function<void(std::uint32_t)>;
    using JobDelayedCallback = std::function<bool(std::uint32_t)>;
    using JobExceptionCallback = std::function<bool(std::uint32_t, const std::exception&)>;
    // Microseconds of a monotonic clock.
    using Clock = std::function<std::uint64_t()>;

    static constexpr std::uint32_t kInvalidId = 0xFFFFFFFFu;
    static constexpr std::uint64_t kMaxInterval = 18446744073709551ULL;  // ms; larger values are refused

    // The process's one scheduler (stopped at process exit).
    static Scheduler& getInstance();

    // A separate scheduler, e.g. on a test clock; the library itself uses getInstance().
    explicit Scheduler(Clock clock = {});
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // 0xFFFFFFFF when the interval is refused.
    std::uint32_t registerJob(const JobFunction& job, std::uint64_t intervalMs);
    std::uint32_t registerJobOnce(const JobFunction& job, std::uint64_t delayMs);
    // A job that is queued or running is removed after that run.
    void deregisterJob(std::uint32_t id);
    void deregisterAllJobs();
    bool setJobInterval(std::uint32_t id, std::uint64_t intervalMs);
    std::uint32_t getJobInterval(std::uint32_t id);
    // The next run is due delayMs from now; the interval applies again after it.
    bool reserveJob(std::uint32_t id, std::uint64_t delayMs);
    bool isJobRegistered(std::uint32_t id);
    bool isJobProcessing(std::uint32_t id);

    void setThreadPoolSize(std::uint32_t size);
    std::uint32_t getThreadPoolSize();
    // Overrun limit of a run (microseconds) and longest sleep of the monitor (milliseconds).
    void setJobTimeout(std::uint32_t timeout);
    std::uint32_t getJobTimeout();

    void start();
    // Joins all threads (waits for running jobs); queued runs are discarded. Never call from a job.
    void stop(std::uint32_t timeout);

    // Delayed callbacks run on the monitor thread with the scheduler locked: they must not call it.
    std::uint32_t attachJobDelayedCallback(const JobDelayedCallback& cb);
    void detachJobDelayedCallback(std::uint32_t id);
    void detachAllOfJobDelayedCallback();
    std::uint32_t attachJobExceptionCallback(const JobExceptionCallback& cb);
    void detachJobExceptionCallback(std::uint32_t id);
    void detachAllOfJobExceptionCallback();

    // Number of monitor passes made so far (lets tests wait for the monitor instead of sleeping).
    std::uint64_t monitorPasses();

private:
    std::unique_ptr<SchedulerImpl> m_impl;
};

}  // namespace kovra
