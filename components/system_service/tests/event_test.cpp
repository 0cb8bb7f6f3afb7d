/*
 * Checks how an event hands its argument to subscribers, both directly in the caller's thread and
 * through a scheduler. The fixture supplies a running scheduler with two workers, and tests stop
 * or restart it to hold a delivery at a chosen stage: not yet queued, queued behind a busy worker,
 * or delivered. Results come back through promises and atomics because asynchronous subscribers
 * run on other threads. Waits are bounded so that a lost delivery fails the test and does not hang
 * it.
 */
#include "system_service/event.h"

#include "test_wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

using kovra::Event;
using kovra::Scheduler;

namespace {
class EventTest : public ::testing::Test {
protected:
    EventTest()
    {
        sched.setThreadPoolSize(2);
        sched.start();
    }
    ~EventTest() override { sched.stop(100); }
    Scheduler sched;
};
}  // namespace

TEST_F(EventTest, SubscriptionIdsAreNotReused)
{
    Event<int> ev(sched);
    EXPECT_EQ(ev.subscribe([](int&) {}), 0u);
    EXPECT_EQ(ev.subscribe([](int&) {}), 1u);
    ev.unsubscribe(0);
    // An id that was never given out is ignored; the next subscription still gets 2.
    ev.unsubscribe(42);
    EXPECT_EQ(ev.subscribe([](int&) {}), 2u);
}

TEST_F(EventTest, InvokeDeliversInOrderAndSwallowsExceptions)
{
    Event<std::vector<int>> ev(sched);
    std::vector<int> arg;
    ev.invoke(arg);  // no subscribers
    ev.subscribe([](std::vector<int>& v) { v.push_back(1); });
    // Pushes size + 1, which makes the order visible: after the first subscriber the size is 1 and
    // 2 is pushed. In reverse order the result would be {1, 1}.
    ev.subscribe([](std::vector<int>& v) { v.push_back(static_cast<int>(v.size()) + 1); });
    ev.invoke(arg);
    EXPECT_EQ(arg, (std::vector<int>{1, 2}));  // the second sees the first's change

    Event<int> failing(sched);
    bool secondCalled = false;
    failing.subscribe([](int&) { throw std::runtime_error("x"); });
    failing.subscribe([&](int&) { secondCalled = true; });
    int v = 0;
    EXPECT_NO_THROW(failing.invoke(v));
    // The throw does not leave invoke, but it ends the delivery for the subscribers after it.
    EXPECT_FALSE(secondCalled);
}

TEST_F(EventTest, AsyncDeliveryOfConstMoveOnlyArguments)
{
    // A const unique_ptr can be neither copied nor moved from, so this compiles and passes only if
    // the event hands on the original object by reference.
    Event<const std::unique_ptr<std::string>> ev(sched);
    std::promise<std::string> got;
    ev.subscribe([&](const std::unique_ptr<std::string>& s) { got.set_value(*s); });
    ev.invokeAsync(std::make_unique<const std::unique_ptr<std::string>>(std::make_unique<std::string>("hello")));
    // May be taken after the delivery has run: the promise keeps a value that was set earlier.
    auto f = got.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(f.get(), "hello");
}

TEST_F(EventTest, AsyncSubscriberExceptionReachesScheduler)
{
    std::promise<std::string> seen;
    sched.attachJobExceptionCallback([&](std::uint32_t, const std::exception& e) {
        seen.set_value(e.what());
        return true;
    });
    Event<int> ev(sched);
    std::atomic<bool> secondCalled{false};
    ev.subscribe([](int&) { throw std::runtime_error("async boom"); });
    ev.subscribe([&](int&) { secondCalled = true; });
    ev.invokeAsync(std::make_unique<int>(1));
    auto f = seen.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(f.get(), "async boom");
    // As with invoke, a throw ends the delivery to later subscribers; here the scheduler's
    // exception callback is told of it.
    EXPECT_FALSE(secondCalled);
}

TEST_F(EventTest, AsyncWaitsForStoppedScheduler)
{
    // With no worker running, the delivery must wait, so the check for 0 below does not race with
    // it.
    sched.stop(100);
    Event<int> ev(sched);
    std::atomic<int> got{0};
    ev.subscribe([&](int& v) { got = v; });
    ev.invokeAsync(std::make_unique<int>(7));
    EXPECT_EQ(got, 0);
    sched.start();
    EXPECT_TRUE(waitFor([&] { return got == 7; }));
}

TEST_F(EventTest, DestroyingWithUnqueuedDeliveriesDropsThem)
{
    sched.stop(100);
    // Counts arguments still alive. A copy would not be counted when made but would be when
    // destroyed, so the totals below would also reveal copying.
    struct Counted {
        explicit Counted(std::atomic<int>& n) : live(n) { ++live; }
        ~Counted() { --live; }
        std::atomic<int>& live;
    };
    std::atomic<int> live{0};
    std::atomic<bool> called{false};
    {
        Event<Counted> ev(sched);
        ev.subscribe([&](Counted&) { called = true; });
        ev.invokeAsync(std::make_unique<Counted>(live));
        ev.invokeAsync(std::make_unique<Counted>(live));
        EXPECT_EQ(live, 2);
    }
    // The event owned both undelivered arguments and destroyed them with itself.
    EXPECT_EQ(live, 0);
    sched.start();
    const auto passes = sched.monitorPasses();
    // At least three further passes, say from 5 to 8, give the monitor time to dispatch anything
    // left behind before called is checked.
    ASSERT_TRUE(waitFor([&] { return sched.monitorPasses() > passes + 2; }));
    EXPECT_FALSE(called);
}

TEST_F(EventTest, DestroyingWhileADeliveryIsQueuedIsSafe)
{
    sched.setThreadPoolSize(1);
    // The fixture began with two workers; the restart begins with one.
    sched.stop(100);
    sched.start();
    // Occupy the only worker so the event's delivery stays queued.
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::atomic<bool> blocking{false};
    sched.registerJobOnce([&](std::uint32_t) {
        blocking = true;
        gate.wait();
    }, 0);
    // The event may be created only once the worker is really held, or its delivery could run at
    // once.
    ASSERT_TRUE(waitFor([&] { return blocking.load(); }));
    std::atomic<bool> called{false};
    auto ev = std::make_unique<Event<int>>(sched);
    ev->subscribe([&](int&) { called = true; });
    ev->invokeAsync(std::make_unique<int>(1));
    const auto passes = sched.monitorPasses();
    ASSERT_TRUE(waitFor([&] { return sched.monitorPasses() > passes + 2; }));  // now queued
    // The worker is still blocked here, so the event is gone before its queued delivery can be
    // taken up.
    ev.reset();
    release.set_value();
    std::atomic<bool> after{false};
    // A marker job: once the only worker has run it, that worker is past the gate and called can
    // be checked.
    sched.registerJobOnce([&](std::uint32_t) { after = true; }, 0);
    ASSERT_TRUE(waitFor([&] { return after.load(); }));
    EXPECT_FALSE(called);
}
