/*
 * Runs registered jobs on a pool of worker threads, repeatedly or once. After start, a single
 * monitor thread scans the job table, queues the ids that are due and creates missing workers; a
 * worker takes an id, runs the job without the lock, then frees the job for its next run or
 * removes it. The job table, queue, thread records and callbacks are shared under m_mutex, and
 * m_jobChanges tells the monitor that jobs came or went. Scheduler is a facade over SchedulerImpl.
 * Jobs can be registered before start, and they stay registered over a stop and a new start.
 */
#include "system_service/scheduler.h"

#include <time.h>

#include <algorithm>

#include "quern/logger.h"
#include "scheduler_impl.h"

namespace kovra {

namespace {
// Microseconds from a clock that does not jump when the system time is set, so due times stay
// valid. For example, 2 s and 5000999 ns give 2005000.
std::uint64_t monotonicMicros()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000ULL + static_cast<std::uint64_t>(ts.tv_nsec) / 1000ULL;
}

// now + ms, saturating.
std::uint64_t dueAfter(std::uint64_t now, std::uint64_t ms)
{
    // At now = 2000000 a delay of 1500 ms gives 3500000. Without the two limits a huge delay would
    // wrap round to a time already past and make the job due at once.
    const std::uint64_t us = ms > UINT64_MAX / 1000ULL ? UINT64_MAX : ms * 1000ULL;
    return us > UINT64_MAX - now ? UINT64_MAX : now + us;
}

unsigned long threadNumber() { return static_cast<unsigned long>(pthread_self()); }

// Next id from a growing counter: skips ids still in use after a wrap, never hands out 0xFFFFFFFF.
template <typename Table>
std::uint32_t nextId(std::uint32_t& counter, const Table& table)
{
    // With the counter at 0xFFFFFFFE that id is returned and the counter goes on to 0, stepping
    // over the invalid value. The caller holds the lock that guards both counter and table.
    for (;;) {
        const std::uint32_t id = counter++;
        if (counter == Scheduler::kInvalidId)
            counter = 0;
        if (id != Scheduler::kInvalidId && table.count(id) == 0)
            return id;
    }
}
}  // namespace

// An empty clock selects monotonicMicros. A clock passed in must count microseconds too, since
// dueAfter adds microseconds to its value.
SchedulerImpl::SchedulerImpl(Scheduler::Clock clock) : m_clock(clock ? std::move(clock) : Scheduler::Clock(monotonicMicros))
{
}

// The threads use this object and must be joined before its members go; destroying a std::thread
// that is still joinable ends the process.
SchedulerImpl::~SchedulerImpl()
{
    stop(m_jobTimeout);
}

// The caller holds m_mutex. The first run is due one full interval after registration, not at
// once.
std::uint32_t SchedulerImpl::registerJobWithoutSync(const JobFunction& job, std::uint64_t interval, bool once)
{
    const std::uint32_t id = nextId(m_nextJobId, m_jobs);
    Job j;
    j.once = once;
    j.job = job;
    j.interval = interval;
    j.lastRunTime = m_clock();
    j.nextDue = dueAfter(j.lastRunTime, interval);
    m_jobs.emplace(id, std::move(j));
    // Changing the counter is what ends the monitor's wait; a notification alone does not pass its
    // condition.
    ++m_jobChanges;
    return id;
}

std::uint32_t SchedulerImpl::registerJob(const JobFunction& job, std::uint64_t interval)
{
    KOVRA_LOG_ENTRY();
    if (interval > Scheduler::kMaxInterval) {
        KOVRA_LOG_WARN("[Scheduler] - Job interval is too large. [Interval(ms): {}]", interval);
        return Scheduler::kInvalidId;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::uint32_t id = registerJobWithoutSync(job, interval, false);
    // The monitor may be asleep until a later due time, so it is woken to take the new job into
    // account. Before start nobody is waiting and the job just stays in the table.
    m_monitorCondition.notify_one();
    return id;
}

std::uint32_t SchedulerImpl::registerJobOnce(const JobFunction& job, std::uint64_t delay)
{
    KOVRA_LOG_ENTRY();
    if (delay > Scheduler::kMaxInterval) {
        KOVRA_LOG_WARN("[Scheduler] - Job interval is too large. [Interval(ms): {}]", delay);
        return Scheduler::kInvalidId;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::uint32_t id = registerJobWithoutSync(job, delay, true);
    m_monitorCondition.notify_one();
    return id;
}

// The caller holds m_mutex. An unknown id changes nothing, so it causes no extra monitor pass.
void SchedulerImpl::removeJobLocked(std::uint32_t id)
{
    if (m_jobs.erase(id) != 0)
        ++m_jobChanges;
}

void SchedulerImpl::deregisterJob(std::uint32_t id)
{
    KOVRA_LOG_ENTRY();
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_jobs.find(id);
    if (it == m_jobs.end())
        return;
    // A job that is queued or running cannot be erased yet. Marking it once makes the worker
    // remove it after the run, so a queued job may still run one last time; deregistered lets stop
    // remove it if that run is discarded.
    if (it->second.processing) {
        it->second.once = true;
        it->second.deregistered = true;
    } else {
        removeJobLocked(id);
    }
}

void SchedulerImpl::deregisterAllJobs()
{
    KOVRA_LOG_ENTRY();
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_jobs.begin(); it != m_jobs.end();) {
        if (it->second.processing) {
            it->second.once = true;
            it->second.deregistered = true;
            ++it;
        } else {
            // erase returns the following element, so the loop moves on without touching the
            // erased one.
            it = m_jobs.erase(it);
            ++m_jobChanges;
        }
    }
}

// Restarts the countdown: the next run is due a full new interval from now. The monitor is not
// woken and sees the new time at its next pass. An unknown id or too large an interval changes
// nothing and returns false.
bool SchedulerImpl::setJobInterval(std::uint32_t id, std::uint64_t interval)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_jobs.find(id);
    if (it == m_jobs.end())
        return false;
    if (interval > Scheduler::kMaxInterval) {
        KOVRA_LOG_WARN("[Scheduler] - Job interval is too large. [Job ID: {}, Interval(ms): {}]", id, interval);
        return false;
    }
    it->second.interval = interval;
    it->second.lastRunTime = m_clock();
    it->second.nextDue = dueAfter(it->second.lastRunTime, interval);
    return true;
}

// An unknown id gives 0, which is also the answer for a job registered with interval 0.
std::uint32_t SchedulerImpl::getJobInterval(std::uint32_t id)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_jobs.find(id);
    return it == m_jobs.end() ? 0 : static_cast<std::uint32_t>(it->second.interval);
}

// Moves only the next due time. With an interval of 1000 and a delay of 50, the job is due in 50
// ms, and the pass that queues it sets the following run 1000 ms after that pass. As in
// setJobInterval, the monitor is not woken.
bool SchedulerImpl::reserveJob(std::uint32_t id, std::uint64_t delay)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_jobs.find(id);
    if (it == m_jobs.end())
        return false;
    if (delay > Scheduler::kMaxInterval) {
        KOVRA_LOG_WARN("[Scheduler] - Job interval is too large. [Job ID: {}, Interval(ms): {}]", id, delay);
        return false;
    }
    // The next run is due delay from now; the interval applies again from that run on.
    it->second.nextDue = dueAfter(m_clock(), delay);
    return true;
}

bool SchedulerImpl::isJobRegistered(std::uint32_t id)
{
    KOVRA_LOG_ENTRY();
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_jobs.count(id) != 0;
}

// True from the moment the job is queued, not only while its function runs.
bool SchedulerImpl::isJobProcessing(std::uint32_t id)
{
    KOVRA_LOG_ENTRY();
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_jobs.find(id);
    return it != m_jobs.end() && it->second.processing;
}

void SchedulerImpl::start()
{
    KOVRA_LOG_ENTRY();
    std::lock_guard<std::mutex> lock(m_mutex);
    // m_stopping keeps a new monitor from starting while stop has released the lock to join the
    // old threads.
    if (m_running || m_stopping)
        return;
    KOVRA_LOG_DEBUG("[Scheduler] - Starting system. [Thread pool: {}]", m_threadPoolSize.load());
    m_running = true;
    // Only the monitor is started here; its first pass creates the workers. It waits for m_mutex
    // until this method returns.
    m_monitorThread = std::thread(&SchedulerImpl::jobMonitoringWorker, this);
    KOVRA_LOG_DEBUG("[Scheduler] - System started.");
}

// Ends all threads and returns when they are done, so a job in progress is waited for. It must not
// be called from a job, which would make a worker join itself. The given timeout stands in for the
// job timeout during the stop, and the earlier value is put back at the end. Without a running
// scheduler the call does nothing.
void SchedulerImpl::stop(std::uint32_t timeout)
{
    KOVRA_LOG_ENTRY();
    std::uint32_t keptTimeout = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_running)
            return;
        KOVRA_LOG_DEBUG("[Scheduler] - Stopping system.");
        keptTimeout = m_jobTimeout.exchange(timeout);
        m_running = false;
        m_stopping = true;
        // Discarded runs: their jobs are free to be queued again after a restart.
        for (std::uint32_t id : m_jobQueue) {
            auto it = m_jobs.find(id);
            if (it == m_jobs.end())
                continue;
            // No worker will reach this run any more, so a deregistered job has to be removed
            // here. Jobs already running are no longer in the queue and are finished by their
            // worker.
            if (it->second.deregistered)
                removeJobLocked(id);
            else
                it->second.processing = false;
        }
        m_jobQueue.clear();
    }
    m_monitorCondition.notify_all();
    m_workerCondition.notify_all();
    // The monitor goes first because it is the one that adds to m_workers; after this join the
    // list is final.
    if (m_monitorThread.joinable())
        m_monitorThread.join();
    std::vector<std::thread> workers;
    {
        // The handles are moved out under the lock but joined without it, since each worker needs
        // m_mutex to finish.
        std::lock_guard<std::mutex> lock(m_mutex);
        workers.swap(m_workers);
    }
    for (auto& w : workers)
        w.join();
    std::lock_guard<std::mutex> lock(m_mutex);
    // All threads have ended here, so the records can be reset; clearing m_stopping then allows a
    // new start.
    m_threadRuntimeInfos.clear();
    m_liveWorkers = 0;
    m_jobTimeout = keptTimeout;
    m_stopping = false;
    KOVRA_LOG_DEBUG("[Scheduler] - System stopped.");
}

// Holds m_mutex except while waiting. The first pass comes without a wait, and so does a pass
// after jobs were added or removed since the last one.
void SchedulerImpl::jobMonitoringWorker()
{
    std::chrono::milliseconds sleep{0};
    std::uint64_t seenChanges = 0;
    bool first = true;
    std::unique_lock<std::mutex> lock(m_mutex);
    while (m_running) {
        if (!first && seenChanges == m_jobChanges) {
            // The wait runs on steady_clock, while due times come from m_clock. A clock passed to
            // the constructor therefore decides what is due, not how long the monitor sleeps.
            const auto deadline = std::chrono::steady_clock::now() + sleep;
            m_monitorCondition.wait_until(lock, deadline, [&] {
                return !m_running || seenChanges != m_jobChanges;
            });
            if (!m_running)
                break;
        }
        first = false;
        seenChanges = m_jobChanges;
        monitorPass(lock, sleep);
    }
}

// Called with m_mutex held. Queues what is due, looks for delayed jobs, brings the pool up to size
// and hands back the time until the next pass.
void SchedulerImpl::monitorPass(std::unique_lock<std::mutex>&, std::chrono::milliseconds& sleep)
{
    ++m_passes;
    const std::uint64_t now = m_clock();
    std::uint64_t candidate = UINT64_MAX;  // ms until the earliest due job
    for (auto& [id, job] : m_jobs) {
        const std::uint64_t due = job.nextDue;
        if (now >= due) {
            // An overdue job that is still queued or running is left alone with its due time in
            // the past. It is queued once at the first pass after it finishes, however many
            // intervals went by.
            if (job.processing)
                continue;
            job.processing = true;
            m_jobQueue.push_back(id);
            job.lastRunTime = now;
            // Counted from this pass, not from the old due time: due at 1000000, seen at 1003000
            // with a 10 ms interval, the next run is due at 1013000.
            job.nextDue = dueAfter(now, job.interval);
            candidate = std::min<std::uint64_t>(candidate, job.interval);
        } else {
            candidate = std::min<std::uint64_t>(candidate, (due - now) / 1000ULL);
        }
    }

    std::uint32_t busy = 0;
    const std::uint32_t timeout = m_jobTimeout;
    for (auto& [tid, info] : m_threadRuntimeInfos) {
        // Skips workers that are waiting for work; those left are running a job and count as busy.
        if (!(info.endTime < info.startTime && !info.idle))
            continue;
        ++busy;
        if (info.startTime < now && now - info.startTime > timeout) {
            bool handled = false;
            // The callbacks run under m_mutex, which is not recursive, so they must not call
            // scheduler methods that lock it. The first one to return true ends the round, and the
            // log line is written only if none does.
            for (auto& [cbId, cb] : m_jobDelayedCallbacks)
                if (cb(info.jobId)) {
                    handled = true;
                    break;
                }
            if (!handled)
                KOVRA_LOG_DEBUG("[Scheduler] - Job[{}] is delayed.", info.jobId);
        }
    }

    // Never a zero wait: a pass comes at the earliest due time, after jobTimeout ms at the latest, and
    // whenever jobs are added or removed.
    std::uint64_t ms = std::min<std::uint64_t>(candidate, timeout);
    // When all live workers are busy the next pass follows after 1 ms: a candidate of 250 is used
    // as it is with 1 of 2 busy, but becomes 1 with 2 of 2. The test for 0 leaves out the first
    // pass, where there are no workers yet.
    if (busy == m_liveWorkers && busy != 0)
        ms = 1;
    sleep = std::chrono::milliseconds(std::max<std::uint64_t>(ms, 1));

    const std::uint32_t wanted = m_threadPoolSize;
    if (wanted != m_liveWorkers)
        KOVRA_LOG_DEBUG("[Scheduler] - Thread pool was changed({} -> {}).", m_liveWorkers, wanted);
    // The pool only grows here; surplus workers leave by themselves in frequentWorker after a job.
    // A new worker waits for m_mutex until this pass is over.
    while (m_running && m_liveWorkers < wanted) {
        m_workers.emplace_back(&SchedulerImpl::frequentWorker, this);
        ++m_liveWorkers;
    }

    // Wakes one worker per queued run, or all of them if the queue fills the pool. A worker busy
    // at this moment misses nothing, as it checks the queue again before it waits.
    if (m_jobQueue.size() >= wanted) {
        m_workerCondition.notify_all();
    } else {
        for (std::size_t i = 0; i < m_jobQueue.size(); ++i)
            m_workerCondition.notify_one();
    }
}

// Takes one queued id at a time and holds m_mutex except while waiting and while the job and its
// exception callbacks run.
void SchedulerImpl::frequentWorker()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    const auto self = std::this_thread::get_id();
    m_threadRuntimeInfos.try_emplace(self);
    KOVRA_LOG_DEBUG("[Scheduler] - Thread[{}] started.", threadNumber());
    while (m_running) {
        m_workerCondition.wait(lock, [&] { return !m_jobQueue.empty() || !m_running; });
        if (!m_running)
            break;
        ThreadRuntimeInfo& info = m_threadRuntimeInfos[self];
        info.startTime = m_clock();
        const std::uint32_t id = m_jobQueue.front();
        m_jobQueue.pop_front();
        auto it = m_jobs.find(id);
        if (it == m_jobs.end())
            continue;
        info.jobId = id;
        info.idle = false;
        const JobFunction fn = it->second.job;  // a copy: the job may deregister itself while running
        // Released so that other workers can go on and the job can call the scheduler itself.
        lock.unlock();
        try {
            // An exception that left the thread function would end the process, so all are caught
            // here. The callbacks run inside the handler and must not throw, because nothing above
            // them catches it.
            fn(id);
        } catch (const std::exception& e) {
            // A copy: callbacks may attach or detach callbacks while they run.
            std::vector<JobExceptionCallback> callbacks;
            {
                std::lock_guard<std::mutex> relock(m_mutex);
                for (const auto& [cbId, cb] : m_jobExceptionCallbacks)
                    callbacks.push_back(cb);
            }
            // Called without the lock, unlike the delayed callbacks. The first one to return true
            // keeps the rest from being asked.
            for (const auto& cb : callbacks)
                if (cb(id, e))
                    break;
        } catch (...) {
            KOVRA_LOG_ERROR("[Scheduler] - Job[{}] raised a non-standard exception.", id);
        }
        lock.lock();
        ThreadRuntimeInfo& after = m_threadRuntimeInfos[self];
        after.idle = true;
        after.endTime = m_clock();
        if (auto job = m_jobs.find(id); job != m_jobs.end()) {
            // once covers jobs registered for a single run as well as those deregistered while
            // they were queued or running.
            if (job->second.once)
                removeJobLocked(id);
            else
                job->second.processing = false;
        }
        // Checked after each job and under the lock, so workers leave one by one until the count
        // matches the pool size. The thread's handle stays in m_workers for stop to join.
        if (m_liveWorkers > m_threadPoolSize) {
            KOVRA_LOG_DEBUG("[Scheduler] - Thread[{}] closing.", threadNumber());
            --m_liveWorkers;
            m_threadRuntimeInfos.erase(self);
            return;
        }
        m_monitorCondition.notify_one();
    }
}

std::uint32_t SchedulerImpl::attachJobDelayedCallback(const JobDelayedCallback& cb)
{
    KOVRA_LOG_ENTRY();
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::uint32_t id = nextId(m_nextDelayedId, m_jobDelayedCallbacks);
    m_jobDelayedCallbacks.emplace(id, cb);
    return id;
}

// When this returns the callback is not running and will not be called again, because monitorPass
// calls it under the same lock.
void SchedulerImpl::detachJobDelayedCallback(std::uint32_t id)
{
    KOVRA_LOG_ENTRY();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_jobDelayedCallbacks.erase(id);
}

void SchedulerImpl::detachAllOfJobDelayedCallback()
{
    KOVRA_LOG_ENTRY();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_jobDelayedCallbacks.clear();
}

// The returned id is needed to detach the callback. Exception ids have their own counter, so they
// can equal delayed callback ids.
std::uint32_t SchedulerImpl::attachJobExceptionCallback(const JobExceptionCallback& cb)
{
    KOVRA_LOG_ENTRY();
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::uint32_t id = nextId(m_nextExceptionId, m_jobExceptionCallbacks);
    m_jobExceptionCallbacks.emplace(id, cb);
    return id;
}

// A worker that has already copied the callbacks may still call this one after the method returns.
void SchedulerImpl::detachJobExceptionCallback(std::uint32_t id)
{
    KOVRA_LOG_ENTRY();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_jobExceptionCallbacks.erase(id);
}

void SchedulerImpl::detachAllOfJobExceptionCallback()
{
    KOVRA_LOG_ENTRY();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_jobExceptionCallbacks.clear();
}

// Counts passes since construction; stop does not reset it.
std::uint64_t SchedulerImpl::monitorPasses()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_passes;
}

// Facade.
Scheduler& Scheduler::getInstance()
{
    // Process lifetime: its pool size is set by each start; a station's end stops it and removes
    // every job.
    static Scheduler instance;
    return instance;
}

Scheduler::Scheduler(Clock clock) : m_impl(std::make_unique<SchedulerImpl>(std::move(clock))) {}
// Defined here because deleting m_impl needs the complete SchedulerImpl type.
Scheduler::~Scheduler() = default;

std::uint32_t Scheduler::registerJob(const JobFunction& job, std::uint64_t intervalMs) { return m_impl->registerJob(job, intervalMs); }
std::uint32_t Scheduler::registerJobOnce(const JobFunction& job, std::uint64_t delayMs) { return m_impl->registerJobOnce(job, delayMs); }
void Scheduler::deregisterJob(std::uint32_t id) { m_impl->deregisterJob(id); }
void Scheduler::deregisterAllJobs() { m_impl->deregisterAllJobs(); }
bool Scheduler::setJobInterval(std::uint32_t id, std::uint64_t intervalMs) { return m_impl->setJobInterval(id, intervalMs); }
std::uint32_t Scheduler::getJobInterval(std::uint32_t id) { return m_impl->getJobInterval(id); }
bool Scheduler::reserveJob(std::uint32_t id, std::uint64_t delayMs) { return m_impl->reserveJob(id, delayMs); }
bool Scheduler::isJobRegistered(std::uint32_t id) { return m_impl->isJobRegistered(id); }
bool Scheduler::isJobProcessing(std::uint32_t id) { return m_impl->isJobProcessing(id); }
void Scheduler::setThreadPoolSize(std::uint32_t size) { m_impl->setThreadPoolSize(size); }
std::uint32_t Scheduler::getThreadPoolSize() { return m_impl->getThreadPoolSize(); }
void Scheduler::setJobTimeout(std::uint32_t timeout) { m_impl->setJobTimeout(timeout); }
std::uint32_t Scheduler::getJobTimeout() { return m_impl->getJobTimeout(); }
void Scheduler::start() { m_impl->start(); }
void Scheduler::stop(std::uint32_t timeout) { m_impl->stop(timeout); }
std::uint32_t Scheduler::attachJobDelayedCallback(const JobDelayedCallback& cb) { return m_impl->attachJobDelayedCallback(cb); }
void Scheduler::detachJobDelayedCallback(std::uint32_t id) { m_impl->detachJobDelayedCallback(id); }
void Scheduler::detachAllOfJobDelayedCallback() { m_impl->detachAllOfJobDelayedCallback(); }
std::uint32_t Scheduler::attachJobExceptionCallback(const JobExceptionCallback& cb) { return m_impl->attachJobExceptionCallback(cb); }
void Scheduler::detachJobExceptionCallback(std::uint32_t id) { m_impl->detachJobExceptionCallback(id); }
void Scheduler::detachAllOfJobExceptionCallback() { m_impl->detachAllOfJobExceptionCallback(); }
std::uint64_t Scheduler::monitorPasses() { return m_impl->monitorPasses(); }

}  // namespace kovra
