/*
 * Checks when jobs run, how they end and what callbacks are told. Most tests use a clock that
 * stands still until moved by hand, so due times are exact and do not depend on the machine's
 * speed. The monitor and worker threads are real, however: a test moves the clock, then waits
 * either for an expected effect or for several monitor passes to show that nothing happened. The
 * last test uses the default clock.
 */
#include "system_service/scheduler.h"

#include "quern/time_util.h"
#include "test_wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <future>
#include <stdexcept>

using kovra::Scheduler;

namespace {
// A scheduler on a clock the test moves by hand; the monitor passes every millisecond.
class SchedulerTest : public ::testing::Test {
protected:
    SchedulerTest() : sched([this] { return now.load(); })
    {
        sched.setJobTimeout(1);
        sched.setThreadPoolSize(1);
    }
    ~SchedulerTest() override { sched.stop(1); }

    // The clock counts in us, so 1 ms adds 1000.
    void advanceMs(std::uint64_t ms) { now += ms * 1000; }
    // Waits until the monitor has made n more passes, so everything due has been dispatched.
    void settle(std::uint64_t n = 3)
    {
        const std::uint64_t target = sched.monitorPasses() + n;
        ASSERT_TRUE(waitFor([&] { return sched.monitorPasses() >= target; }));
    }

    // Declared before sched, so it exists before the scheduler can read it and outlives the
    // scheduler's threads.
    std::atomic<std::uint64_t> now{1'000'000'000};
    Scheduler sched;
};
}  // namespace

TEST_F(SchedulerTest, IdsGrowAndAreNotReusedWhileHeld)
{
    auto nop = [](std::uint32_t) {};
    EXPECT_EQ(sched.registerJob(nop, 1000), 0u);
    EXPECT_EQ(sched.registerJob(nop, 1000), 1u);
    EXPECT_EQ(sched.registerJob(nop, 1000), 2u);
    sched.deregisterJob(0);
    EXPECT_FALSE(sched.isJobRegistered(0));
    EXPECT_EQ(sched.registerJob(nop, 1000), 3u);  // a stale holder of id 0 cannot remove this job
    // The limit itself is accepted, as the next line shows; one more is refused and no job is
    // made.
    EXPECT_EQ(sched.registerJob(nop, Scheduler::kMaxInterval + 1), Scheduler::kInvalidId);
    EXPECT_NE(sched.registerJob(nop, Scheduler::kMaxInterval), Scheduler::kInvalidId);
    EXPECT_FALSE(sched.setJobInterval(77, Scheduler::kMaxInterval + 1));
    EXPECT_FALSE(sched.reserveJob(77, 0));
    // 0 is the answer for an unknown id, so it does not prove that a job has the interval 0.
    EXPECT_EQ(sched.getJobInterval(77), 0u);
    ASSERT_TRUE(sched.setJobInterval(1, 4294967296ULL));
    EXPECT_EQ(sched.getJobInterval(1), 0u);  // low 32 bits
    const auto cb1 = sched.attachJobExceptionCallback([](std::uint32_t, const std::exception&) { return true; });
    sched.detachJobExceptionCallback(cb1);
    // Callback ids, too, are not given out again after a detach.
    EXPECT_NE(sched.attachJobExceptionCallback([](std::uint32_t, const std::exception&) { return true; }), cb1);
}

TEST_F(SchedulerTest, PeriodicJobRunsOncePerInterval)
{
    std::atomic<int> runs{0};
    const auto id = sched.registerJob([&](std::uint32_t) { ++runs; }, 1000);
    sched.start();
    settle();
    // The first run comes one full interval after registration, not at start.
    EXPECT_EQ(runs, 0);
    advanceMs(1000);
    ASSERT_TRUE(waitFor([&] { return runs == 1; }));
    advanceMs(500);
    // 1500 ms after registration, halfway to the second run at 2000 ms; the passes show that
    // nothing is dispatched early.
    settle();
    EXPECT_EQ(runs, 1);
    advanceMs(500);
    ASSERT_TRUE(waitFor([&] { return runs == 2; }));
    // A huge interval is never due (no wrap-around of the due time).
    ASSERT_TRUE(sched.setJobInterval(id, Scheduler::kMaxInterval));
    // Equals 10,000 of the old intervals: if the due time had not been moved by the new interval,
    // a third run would follow.
    advanceMs(10'000'000);
    settle();
    EXPECT_EQ(runs, 2);
}

TEST_F(SchedulerTest, OneShotRunsOnceAndIsRemoved)
{
    std::promise<std::uint32_t> ran;
    sched.start();
    // A delay of 0 makes the job due without any move of the clock.
    const auto id = sched.registerJobOnce([&](std::uint32_t self) { ran.set_value(self); }, 0);
    EXPECT_EQ(ran.get_future().get(), id);
    // The promise is fulfilled while the job is still running, and it is removed only after that
    // run, so the removal has to be waited for.
    ASSERT_TRUE(waitFor([&] { return !sched.isJobRegistered(id); }));
}

TEST_F(SchedulerTest, ReserveJobMovesOnlyTheNextRun)
{
    std::atomic<int> runs{0};
    const auto id = sched.registerJob([&](std::uint32_t) { ++runs; }, 60000);
    sched.start();
    // Moves the first run from 60000 ms to now. The following one counts from this run: nothing at
    // 59999 ms, then a run at 60000 ms.
    ASSERT_TRUE(sched.reserveJob(id, 0));
    ASSERT_TRUE(waitFor([&] { return runs == 1; }));
    advanceMs(59999);
    settle();
    EXPECT_EQ(runs, 1);
    advanceMs(1);
    ASSERT_TRUE(waitFor([&] { return runs == 2; }));
    EXPECT_EQ(sched.getJobInterval(id), 60000u);
}

TEST_F(SchedulerTest, ExceptionsReachCallbacksAndJobStays)
{
    std::promise<std::string> seen;
    std::atomic<int> calls{0};
    sched.attachJobExceptionCallback([&](std::uint32_t, const std::exception& e) {
        // A promise takes one value only; the second exception below would make set_value throw
        // inside the callback.
        if (calls++ == 0)
            seen.set_value(e.what());
        return true;
    });
    const auto id = sched.registerJob([](std::uint32_t) { throw std::runtime_error("boom"); }, 10);
    sched.start();
    advanceMs(10);
    EXPECT_EQ(seen.get_future().get(), "boom");
    // A periodic job that throws stays registered.
    EXPECT_TRUE(sched.isJobRegistered(id));
    // An empty job function fails with bad_function_call, also handed to the callbacks.
    sched.registerJobOnce(Scheduler::JobFunction{}, 0);
    ASSERT_TRUE(waitFor([&] { return calls >= 2; }));
}

TEST_F(SchedulerTest, OverrunIsReportedAndJobNotInterrupted)
{
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::atomic<bool> finished{false};
    std::atomic<std::uint32_t> delayedId{Scheduler::kInvalidId};
    sched.attachJobDelayedCallback([&](std::uint32_t id) {
        delayedId = id;
        return true;
    });
    sched.setJobTimeout(50);  // overrun limit 50 us
    const auto id = sched.registerJobOnce([&](std::uint32_t) {
        gate.wait();
        finished = true;
    }, 0);
    sched.start();
    ASSERT_TRUE(waitFor([&] { return sched.isJobProcessing(id); }));
    settle();
    // The clock has not moved, so the run has lasted 0 us however long the job really waits.
    EXPECT_EQ(delayedId.load(), Scheduler::kInvalidId);
    // 1 ms is 1000 us, well over the limit of 50.
    advanceMs(1);
    ASSERT_TRUE(waitFor([&] { return delayedId.load() == id; }));
    // The report came while the job was still held at the gate: an overrun is announced, and the
    // run goes on.
    EXPECT_FALSE(finished);
    release.set_value();
    ASSERT_TRUE(waitFor([&] { return finished.load(); }));
}

TEST_F(SchedulerTest, SelfDeregistrationEndsAfterTheRun)
{
    std::atomic<int> runs{0};
    sched.start();
    // The job uses the id it is passed, because it may run before registerJob has returned and id
    // is set.
    const auto id = sched.registerJob([&](std::uint32_t self) {
        ++runs;
        // Called from within the run, so the job can only be marked now and is removed when the
        // run ends. With an interval of 0 it would otherwise be due again at once, and runs would
        // pass 1.
        sched.deregisterJob(self);
    }, 0);
    ASSERT_TRUE(waitFor([&] { return !sched.isJobRegistered(id); }));
    advanceMs(10);
    settle();
    EXPECT_EQ(runs, 1);
}

TEST_F(SchedulerTest, StopDiscardsQueuedRunsWhichRunAfterRestart)
{
    std::atomic<int> runs{0};
    sched.setThreadPoolSize(0);  // nothing runs: the run stays queued
    sched.start();
    const auto id = sched.registerJobOnce([&](std::uint32_t) { ++runs; }, 0);
    ASSERT_TRUE(waitFor([&] { return sched.isJobProcessing(id); }));
    sched.stop(250);
    // The 250 given to stop does not remain as the job timeout; the fixture's value of 1 is back.
    EXPECT_EQ(sched.getJobTimeout(), 1u);  // restored after the stop
    EXPECT_EQ(runs, 0);
    // The mark must be cleared along with the queue: a job still marked as processing is never
    // queued again and could not run after the restart.
    EXPECT_FALSE(sched.isJobProcessing(id));
    sched.stop(250);  // stopped already: nothing happens
    sched.setThreadPoolSize(2);
    sched.start();
    sched.start();
    ASSERT_TRUE(waitFor([&] { return runs == 1; }));
}

TEST_F(SchedulerTest, PoolShrinksAsWorkersFinish)
{
    std::atomic<int> runs{0};
    sched.setThreadPoolSize(3);
    sched.start();
    for (int i = 0; i < 6; ++i)
        sched.registerJobOnce([&](std::uint32_t) { ++runs; }, 0);
    ASSERT_TRUE(waitFor([&] { return runs == 6; }));
    // Lowered while the scheduler runs. The second six jobs must all still finish, making 12; the
    // number of threads itself is not checked.
    sched.setThreadPoolSize(1);
    for (int i = 0; i < 6; ++i)
        sched.registerJobOnce([&](std::uint32_t) { ++runs; }, 0);
    ASSERT_TRUE(waitFor([&] { return runs == 12; }));
}

TEST(SchedulerClock, JobsIgnoreLibraryClockChanges)
{
    // The library clock set before 2004 reads one constant second: due times must not depend on it.
    kovra::setBaseTime(0);
    Scheduler sched;
    sched.setThreadPoolSize(1);
    std::atomic<int> runs{0};
    sched.registerJob([&](std::uint32_t) { ++runs; }, 2);
    sched.start();
    // EXPECT and not ASSERT, so that a failure still reaches the stop and the clock reset below.
    EXPECT_TRUE(waitFor([&] { return runs >= 3; }));
    sched.stop(100);
    // Sets the library clock back to the present for tests that run later in this process.
    kovra::setBaseTime(static_cast<long>(std::time(nullptr)));
}
