/*
 * Declares the state with which one monitor thread and a pool of worker threads run timed jobs.
 * Jobs live in one table keyed by id, and a queue of ids links the moment a job falls due with the
 * worker that runs it. Both condition variables can only wait on the single mutex declared here,
 * so the table, the queue and the worker bookkeeping share one lock. Pool size and job timeout are
 * atomics and are set and read without it.
 */
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "system_service/scheduler.h"

namespace kovra {

class SchedulerImpl {
public:
    using JobFunction = Scheduler::JobFunction;
    using JobDelayedCallback = Scheduler::JobDelayedCallback;
    using JobExceptionCallback = Scheduler::JobExceptionCallback;

    struct Job {
        bool processing = false;    // queued or running: never queued twice
        bool once = false;          // removed after its next run
        bool deregistered = false;  // removed once the current run (if any) has ended
        JobFunction job;
        // In ms, while the two times below are in us: an interval of 60000 adds 60,000,000 to a
        // due time.
        std::uint64_t interval = 0;     // ms
        std::uint64_t lastRunTime = 0;  // us of the scheduler clock: registration or last dispatch
        std::uint64_t nextDue = 0;      // us; saturates instead of wrapping for huge intervals
    };

    struct ThreadRuntimeInfo {
        bool idle = false;
        std::uint64_t startTime = 0;
        std::uint64_t endTime = 0;
        // 0 is also the first job id handed out, so this value alone does not tell whether the
        // thread has had a job.
        std::uint32_t jobId = 0;
    };

    explicit SchedulerImpl(Scheduler::Clock clock);
    ~SchedulerImpl();

    std::uint32_t registerJob(const JobFunction& job, std::uint64_t interval);
    std::uint32_t registerJobOnce(const JobFunction& job, std::uint64_t delay);
    void deregisterJob(std::uint32_t id);
    void deregisterAllJobs();
    bool setJobInterval(std::uint32_t id, std::uint64_t interval);
    std::uint32_t getJobInterval(std::uint32_t id);
    bool reserveJob(std::uint32_t id, std::uint64_t delay);
    bool isJobRegistered(std::uint32_t id);
    bool isJobProcessing(std::uint32_t id);
    // Stores the number and nothing more: no lock is taken and no thread is started or ended here.
    void setThreadPoolSize(std::uint32_t size) { m_threadPoolSize = size; }
    std::uint32_t getThreadPoolSize() { return m_threadPoolSize; }
    void setJobTimeout(std::uint32_t timeout) { m_jobTimeout = timeout; }
    std::uint32_t getJobTimeout() { return m_jobTimeout; }
    void start();
    void stop(std::uint32_t timeout);
    std::uint32_t attachJobDelayedCallback(const JobDelayedCallback& cb);
    void detachJobDelayedCallback(std::uint32_t id);
    void detachAllOfJobDelayedCallback();
    std::uint32_t attachJobExceptionCallback(const JobExceptionCallback& cb);
    void detachJobExceptionCallback(std::uint32_t id);
    void detachAllOfJobExceptionCallback();
    std::uint64_t monitorPasses();

private:
    std::uint32_t registerJobWithoutSync(const JobFunction& job, std::uint64_t interval, bool once);
    void removeJobLocked(std::uint32_t id);
    void jobMonitoringWorker();
    void frequentWorker();
    // The lock comes by reference, so the mutex can be released and retaken within a pass, and the
    // wait before the next pass can be handed back through sleep.
    void monitorPass(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds& sleep);

    Scheduler::Clock m_clock;
    std::unordered_map<std::uint32_t, Job> m_jobs;
    std::unordered_map<std::thread::id, ThreadRuntimeInfo> m_threadRuntimeInfos;
    // An ordered map, so callbacks are visited by ascending id.
    std::map<std::uint32_t, JobDelayedCallback> m_jobDelayedCallbacks;
    std::map<std::uint32_t, JobExceptionCallback> m_jobExceptionCallbacks;
    std::atomic<bool> m_running{false};
    // Not atomic, unlike m_running: threads that share it need m_mutex.
    bool m_stopping = false;
    std::atomic<std::uint32_t> m_threadPoolSize{1};
    std::mutex m_mutex;
    std::condition_variable m_workerCondition;
    // Each of these threads must be joined before the vector is destroyed, or std::thread ends the
    // process.
    std::vector<std::thread> m_workers;
    std::uint32_t m_liveWorkers = 0;
    std::atomic<std::uint32_t> m_jobTimeout{100};
    std::thread m_monitorThread;
    std::condition_variable m_monitorCondition;
    // Holds ids and not references, so a job must be looked up in m_jobs before it is run.
    std::deque<std::uint32_t> m_jobQueue;

    std::uint64_t m_jobChanges = 0;  // bumped by every registration and removal: wakes the monitor
    std::uint64_t m_passes = 0;
    // Jobs and the two kinds of callbacks count separately, so one number can name one of each.
    std::uint32_t m_nextJobId = 0;
    std::uint32_t m_nextDelayedId = 0;
    std::uint32_t m_nextExceptionId = 0;
};

}  // namespace kovra
