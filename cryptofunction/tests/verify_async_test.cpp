// Asynchronous verification: every request is answered exactly once, with the right result, by the
// worker threads, including on restart, shutdown and refusal.
#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "engine_test_support.h"

namespace kovra::test {
namespace {

using Result = CryptoVerificationResult;

// Turns a request number into user data. The plus one keeps request 0 from becoming a null
// pointer.
void* tag(std::size_t i) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(i + 1)); }

// Records answers by request number (the user data is the number plus one).
class Answers {
public:
    // Results start as ACCELERATOR_ERROR, a value the tests never expect, so a request left
    // unanswered cannot pass for a verified or refused one.
    explicit Answers(std::size_t n) : m_count(n, 0), m_result(n, Result::ACCELERATOR_ERROR) {}

    // The callback holds a plain pointer to this object, so the object has to live until the last
    // answer has been delivered.
    VerifyCallback callback()
    {
        return [this](Result r, void* userData) { record(r, userData); };
    }
    void record(Result r, void* userData)
    {
        // Null user data would wrap round to the largest value here and be caught by the range
        // check below.
        const auto i = reinterpret_cast<std::uintptr_t>(userData) - 1;
        std::lock_guard<std::mutex> lock(m_mutex);
        ASSERT_LT(i, m_count.size());
        // Duplicates are counted, not rejected, so that a test can see a second answer to the same
        // request.
        ++m_count[i];
        m_result[i] = r;
        m_threads.insert(std::this_thread::get_id());
        ++m_total;
        m_cv.notify_all();
    }
    // Waits (bounded) until `n` answers have come.
    bool waitFor(std::size_t n)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // This counts answers, not distinct requests: two answers to one request also raise the
        // total. Tests therefore check count() for each request afterwards. The time limit turns a
        // lost answer into a test failure instead of a hang.
        return m_cv.wait_for(lock, std::chrono::seconds(120), [&] { return m_total >= n; });
    }
    std::size_t total()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_total;
    }
    int count(std::size_t i)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_count[i];
    }
    Result result(std::size_t i)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_result[i];
    }
    bool answeredOn(std::thread::id id)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_threads.count(id) != 0;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<int> m_count;
    std::vector<Result> m_result;
    std::set<std::thread::id> m_threads;
    std::size_t m_total = 0;
};

class AsyncTest : public ::testing::Test {
protected:
    // Signs 16 samples once for the whole suite: four messages under each of four keys, three on
    // NIST P-256 and the last on SM2. The private keys can be deleted at once, since verification
    // needs only message, signature and public key.
    static void SetUpTestSuite()
    {
        CryptoEngineSW signer;
        signer.configure(swConfig());
        for (int k = 0; k < 4; ++k) {
            const auto curve = k == 3 ? EccCurve::SM2 : EccCurve::NISTP256;
            const auto id = storedKey(signer, curve);
            for (int m = 0; m < 4; ++m)
                samples().push_back(signWith(signer, id, curve, ascii("message " + std::to_string(m)), m % 2 == 0));
            signer.deletePrivateKey(id);
        }
    }
    // Filled before the first test and only read afterwards, so producer threads may use it
    // without a lock. It must not be empty, because request() takes a remainder by its size.
    static std::vector<Signed>& samples()
    {
        static std::vector<Signed> s;
        return s;
    }
    // Request i: a valid signature, a wrong message, or a key that cannot be decoded.
    static VerifyRequest request(std::size_t i)
    {
        // The sample repeats every 16 requests and the kind of fault every 3, so all pairs occur
        // within 48. Request 4, for example, uses sample 4 and, as 4 % 3 is 1, gets a changed
        // message.
        const Signed& s = samples()[i % samples().size()];
        VerifyRequest r{s.message, s.signature, s.publicKey, OctStr(), tag(i)};
        if (i % 3 == 1)
            r.message[0] ^= 0x55;
        else if (i % 3 == 2)
            r.publicKey.form = EccCurvePointForm::X_ONLY;
        return r;
    }
    // A valid request answered under user data i.
    static VerifyRequest valid(std::size_t i)
    {
        // Multiples of 3 are the requests left unaltered. valid(2) is request(6) with its user
        // data set back to that of 2, so the answer is recorded under 2.
        VerifyRequest r = request(3 * i);
        r.userData = tag(i);
        return r;
    }
    // Holds for request(i) only. Requests from valid(i) are expected to verify for every i.
    static Result expected(std::size_t i) { return i % 3 == 0 ? Result::VERIFIED : Result::NOT_VERIFIED; }
    // This sets the configured number, which can differ from the number running: 0 still gives one
    // worker.
    static CryptoFunctionConfig workers(std::uint32_t n)
    {
        auto c = swConfig();
        c.swThreads = n;
        return c;
    }
};

TEST_F(AsyncTest, FourProducersTwentyThousandMixedRequestsEachAnsweredOnce)
{
    constexpr std::size_t kRequests = 20000;
    constexpr std::size_t kProducers = 4;
    Answers answers(kRequests);
    CryptoFunction facade;
    facade.setConfig(workers(4));
    facade.subscribeVerifyAsync(answers.callback());
    std::vector<std::thread> producers;
    for (std::size_t p = 0; p < kProducers; ++p)
        producers.emplace_back([&, p] {
            // Producer p takes p, p + 4, p + 8 and so on, so the four share out all numbers
            // without overlap and a count of 2 can only come from the engine.
            for (std::size_t i = p; i < kRequests; i += kProducers) {
                VerifyRequest r = request(i);
                EXPECT_TRUE(facade.verifyAsync(r.signature, r.message, r.publicKey, r.userData, r.signerId));
            }
        });
    for (auto& t : producers)
        t.join();
    ASSERT_TRUE(answers.waitFor(kRequests)) << answers.total();
    for (std::size_t i = 0; i < kRequests; ++i) {
        ASSERT_EQ(answers.count(i), 1) << i;
        ASSERT_EQ(answers.result(i), expected(i)) << i;
    }
    for (const auto& t : producers)
        EXPECT_FALSE(answers.answeredOn(t.get_id()));
    EXPECT_EQ(answers.total(), kRequests);
}

TEST_F(AsyncTest, DestroyingTheEngineAnswersQueuedRequestsFirst)
{
    Answers answers(50);
    auto engine = makeEngine(workers(2));
    engine->subscribeVerifyAsync(answers.callback());
    for (std::size_t i = 0; i < 50; ++i)
        engine->verifyAsync(valid(i));
    // Destruction returns only after the queue has been worked off, so the checks below need no
    // waitFor. The queued requests are really verified, not just turned down.
    engine.reset();
    EXPECT_EQ(answers.total(), 50u);
    for (std::size_t i = 0; i < 50; ++i) {
        EXPECT_EQ(answers.count(i), 1);
        EXPECT_EQ(answers.result(i), Result::VERIFIED);
    }
}

// Requests are accepted and stay queued, as no worker runs. Destruction then answers them
// NOT_VERIFIED although their signatures are valid, so no caller is left without an answer.
TEST_F(AsyncTest, TestInstanceNeverStartsWorkersButAnswersOnDestruction)
{
    Answers answers(5);
    auto config = swConfig();
    config.testInstance = true;
    auto engine = makeEngine(config);
    engine->subscribeVerifyAsync(answers.callback());
    EXPECT_EQ(engine->softwareWorkerCount(), 0u);
    for (std::size_t i = 0; i < 5; ++i)
        EXPECT_TRUE(engine->verifyAsync(valid(i)));
    EXPECT_EQ(answers.total(), 0u);
    engine.reset();
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(answers.count(i), 1);
        EXPECT_EQ(answers.result(i), Result::NOT_VERIFIED);
    }
}

// Stands for an engine whose queue takes nothing, which forces the refusal path on every request.
struct RefusingEngine : CryptoEngineSW {
protected:
    bool tryEnqueue(VerifyRequest&&) override { return false; }
};

TEST_F(AsyncTest, RefusedRequestIsAnsweredAtOnceOnTheCallersThread)
{
    Answers answers(1);
    auto* engine = new RefusingEngine();
    CryptoFunction facade{CryptoFunction::EnginePtr(engine)};
    facade.setConfig(swConfig());
    const VerifyRequest r = request(0);
    // No callback yet: nobody to answer, and no failure.
    EXPECT_FALSE(facade.verifyAsync(r.signature, r.message, r.publicKey, r.userData, r.signerId));
    facade.subscribeVerifyAsync(answers.callback());
    EXPECT_FALSE(facade.verifyAsync(r.signature, r.message, r.publicKey, r.userData, r.signerId));
    // A count of 1 also shows that the first refusal, made before there was a callback, was not
    // kept and delivered later. No wait is needed because the answer comes before verifyAsync
    // returns.
    EXPECT_EQ(answers.count(0), 1);
    EXPECT_EQ(answers.result(0), Result::NOT_VERIFIED);
    EXPECT_TRUE(answers.answeredOn(std::this_thread::get_id()));
}

TEST_F(AsyncTest, SecondSubscriptionRestartsWithTheNewCallback)
{
    Answers first(4);
    Answers second(4);
    auto engine = makeEngine(workers(2));
    // Queued before any subscription: answered once workers run.
    engine->verifyAsync(request(0));
    engine->subscribeVerifyAsync(first.callback());
    ASSERT_TRUE(first.waitFor(1));
    // Waiting for the first answer before this line makes sure request 0 went to the first
    // callback. From here on new answers must go to the second one alone.
    engine->subscribeVerifyAsync(second.callback());
    engine->verifyAsync(request(3));
    ASSERT_TRUE(second.waitFor(1));
    EXPECT_EQ(first.total(), 1u);
    EXPECT_EQ(second.count(3), 1);
    EXPECT_EQ(second.result(3), Result::VERIFIED);
}

// Subscriptions from several threads at once: each stops what runs (joining it) and starts its own
// set, so one set of workers is left, and it answers every request once.
TEST_F(AsyncTest, ConcurrentSubscriptionsLeaveOneSetOfWorkers)
{
    constexpr std::size_t kThreads = 4;
    constexpr int kRounds = 25;
    constexpr std::size_t kRequests = 40;
    Answers answers(kRequests);
    auto engine = makeEngine(workers(2));
    std::vector<std::thread> subscribers;
    for (std::size_t t = 0; t < kThreads; ++t)
        subscribers.emplace_back([&] {
            for (int k = 0; k < kRounds; ++k)
                engine->subscribeVerifyAsync(answers.callback());
        });
    // Requests queued meanwhile are answered by whichever set runs (or the one left at the end).
    for (std::size_t i = 0; i < kRequests / 2; ++i)
        ASSERT_TRUE(engine->verifyAsync(request(i)));
    for (auto& t : subscribers)
        t.join();
    // The expected number comes from workerCount with this machine's concurrency, not from a fixed
    // 2. Workers left over from an earlier subscription would make the actual number larger.
    EXPECT_EQ(engine->softwareWorkerCount(),
              CryptoEngine::workerCount(2, std::thread::hardware_concurrency(), false));
    for (std::size_t i = kRequests / 2; i < kRequests; ++i)
        ASSERT_TRUE(engine->verifyAsync(request(i)));
    ASSERT_TRUE(answers.waitFor(kRequests)) << answers.total();
    // The engine goes first, so no worker can still add an answer while the counts are being
    // checked.
    engine.reset();
    for (std::size_t i = 0; i < kRequests; ++i) {
        EXPECT_EQ(answers.count(i), 1) << i;
        EXPECT_EQ(answers.result(i), expected(i)) << i;
    }
}

// Idle waits and notifier period of an hour: only the wake-up by the queued request itself gets it
// answered in time.
struct HourlyTimersEngine : CryptoEngineSW {
    // Both periods far exceed the 120 seconds that waitFor allows, so an answer that depended on
    // either timer would fail the test.
    HourlyTimersEngine()
    {
        m_notifierPeriodMs = 3600 * 1000;
        m_idleWaitMs = 3600 * 1000;
    }
};

TEST_F(AsyncTest, QueuedRequestWakesAnIdleWorker)
{
    constexpr std::size_t kRequests = 40;
    Answers answers(kRequests);
    auto engine = makeEngine<HourlyTimersEngine>(workers(2));
    engine->subscribeVerifyAsync(answers.callback());
    // One at a time, each after the previous answer: the workers are idle when it is queued.
    for (std::size_t i = 0; i < kRequests; ++i) {
        ASSERT_TRUE(engine->verifyAsync(valid(i)));
        ASSERT_TRUE(answers.waitFor(i + 1)) << "request " << i << " left waiting";
    }
    // A burst: every request answered once, the workers sharing it.
    Answers burst(kRequests);
    engine->subscribeVerifyAsync(burst.callback());
    for (std::size_t i = 0; i < kRequests; ++i)
        ASSERT_TRUE(engine->verifyAsync(valid(i)));
    ASSERT_TRUE(burst.waitFor(kRequests));
    // Besides stopping the workers before the counts are read, this ends the use of the burst
    // callback, whose target was created after the engine.
    engine.reset();
    for (std::size_t i = 0; i < kRequests; ++i) {
        // Still 1 after the burst, which used the same request numbers: the replaced callback
        // received nothing more.
        EXPECT_EQ(answers.count(i), 1);
        EXPECT_EQ(burst.count(i), 1);
        EXPECT_EQ(burst.result(i), Result::VERIFIED);
    }
}

TEST_F(AsyncTest, WorkerCountsInBothModes)
{
    auto engine = makeEngine(workers(0));
    Answers answers(3);
    engine->subscribeVerifyAsync(answers.callback());
    EXPECT_EQ(engine->softwareWorkerCount(), 1u);

    // Accelerator mode on the software engine: no software worker, the consumer thread serves.
    auto config = workers(0);
    config.verifyHWAccelerator.activate = true;
    auto accelerated = makeEngine(config);
    Answers viaConsumer(3);
    accelerated->subscribeVerifyAsync(viaConsumer.callback());
    EXPECT_EQ(accelerated->softwareWorkerCount(), 0u);
    for (std::size_t i = 0; i < 3; ++i)
        accelerated->verifyAsync(request(i));
    ASSERT_TRUE(viaConsumer.waitFor(3));
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(viaConsumer.result(i), expected(i));
}

// An affinity query with id 0 is about the calling thread. A failed query counts as not allowed.
bool allowedOnCpu0()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_ISSET(0, &set);
}

TEST_F(AsyncTest, WorkersArePinnedWhenAsked)
{
    // Where CPU 0 is outside the permitted set, as in some containers, pinning to it cannot work
    // and the test would say nothing about the engine.
    if (!allowedOnCpu0())
        GTEST_SKIP() << "CPU 0 is not available to this process";
    auto config = workers(2);
    config.affinity.enable = true;
    config.affinity.cpu_index = 0;
    auto engine = makeEngine(config);
    std::mutex m;
    std::vector<int> cpuCounts;
    Answers answers(4);
    // The callback runs on the worker that answers, so pthread_self() here names that worker and
    // shows its own affinity.
    engine->subscribeVerifyAsync([&](Result r, void* userData) {
        cpu_set_t set;
        CPU_ZERO(&set);
        pthread_getaffinity_np(pthread_self(), sizeof(set), &set);
        {
            std::lock_guard<std::mutex> lock(m);
            // Stores the size of the CPU set if CPU 0 is in it, otherwise -1. The expected 1 thus
            // means exactly CPU 0 and no other.
            cpuCounts.push_back(CPU_ISSET(0, &set) ? CPU_COUNT(&set) : -1);
        }
        // Recording comes last, so once waitFor has seen four answers, all four CPU counts are
        // stored.
        answers.record(r, userData);
    });
    for (std::size_t i = 0; i < 4; ++i)
        engine->verifyAsync(request(i));
    ASSERT_TRUE(answers.waitFor(4));
    std::lock_guard<std::mutex> lock(m);
    for (const int c : cpuCounts)
        EXPECT_EQ(c, 1);
}

TEST_F(AsyncTest, FailedPinningIsLoggedAndWorkersRunUnpinned)
{
    quern_test::CapturedLog log(spdlog::level::warn);
    auto config = workers(1);
    config.affinity.enable = true;
    // A cpu_set_t covers CPUs 0 to 1023 on Linux with glibc, so 1024 is the first index beyond it
    // and pinning has to fail.
    config.affinity.cpu_index = 1024;
    auto engine = makeEngine(config);
    Answers answers(1);
    engine->subscribeVerifyAsync(answers.callback());
    engine->verifyAsync(request(0));
    ASSERT_TRUE(answers.waitFor(1));
    EXPECT_EQ(answers.result(0), Result::VERIFIED);
    engine.reset();
    EXPECT_NE(log.text().find("Error calling pthread_setaffinity_np"), std::string::npos);
}

// With a single worker, an exception that ended it would leave the other five requests unanswered
// and waitFor would time out.
TEST_F(AsyncTest, ThrowingCallbackDoesNotStopTheWorker)
{
    Answers answers(6);
    std::atomic<bool> thrown{false};
    auto engine = makeEngine(workers(1));
    engine->subscribeVerifyAsync([&](Result r, void* userData) {
        // Recorded before the throw, so the answer whose callback fails is counted too, and the
        // checks show that it is not delivered again.
        answers.record(r, userData);
        // exchange returns the old value, so only the first answer throws and the later ones show
        // the worker carrying on.
        if (!thrown.exchange(true))
            throw std::runtime_error("subscriber failure");
    });
    for (std::size_t i = 0; i < 6; ++i)
        engine->verifyAsync(request(i));
    ASSERT_TRUE(answers.waitFor(6));
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(answers.count(i), 1);
        EXPECT_EQ(answers.result(i), expected(i));
    }
}

}  // namespace
}  // namespace kovra::test
