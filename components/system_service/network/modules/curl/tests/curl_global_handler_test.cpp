/*
 * Exercises the shared transfer handler against loopback servers: how ids are given out and freed,
 * how results are delivered, and how the periodic poll job is kept running. A test creates a
 * handle, sets its options and requests it, and the outcome arrives later through a Results
 * receiver attached to the handler. Waiting for a result also takes it out of the receiver, so a
 * later count for the same id reveals a second delivery. The handler is a singleton, so ids and
 * counts carry over between tests, and the exact numbers expected here hold only if earlier tests
 * left no transfer behind.
 */
#include "network/curl/curl_global_handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "loopback_servers.h"

using kovra::network::CurlResult;
using kovra::network::curl::CurlGlobalHandler;

namespace {

using Results = curl_test::Received<CurlResult, CurlGlobalHandler>;

class CurlGlobalHandlerTest : public curl_test::LoopbackTest {
protected:
    // Returns as soon as the transfer is under way; the result has to be collected by its id. The
    // checks are EXPECTs because ASSERT needs a function returning void, so the id comes back even
    // when a step failed.
    std::uint32_t start(const std::string& url)
    {
        const std::uint32_t id = handler.createCurlHandle();
        EXPECT_NE(id, 0u);
        EXPECT_EQ(handler.setCurlOption(id, CURLOPT_URL, url.c_str()), CURLE_OK);
        EXPECT_TRUE(handler.requestCurl(id));
        return id;
    }

    CurlGlobalHandler& handler = CurlGlobalHandler::getInstance();
};

TEST_F(CurlGlobalHandlerTest, IdsAreTheSmallestFreeAndOnlyTheirOwnerRemovesThem)
{
    ASSERT_TRUE(handler.checkState());
    const std::uint64_t owner = 77;
    EXPECT_EQ(handler.createCurlHandle(owner), 1u);
    EXPECT_EQ(handler.createCurlHandle(owner), 2u);
    EXPECT_EQ(handler.createCurlHandle(owner), 3u);
    // Opens a gap: with 1 and 3 still taken, the next id must be 2 and not 4.
    handler.removeCurlHandle(2, owner);
    EXPECT_EQ(handler.getCurlHandle(2), nullptr);
    EXPECT_EQ(handler.createCurlHandle(owner), 2u);

    handler.removeCurlHandle(3, owner + 1);  // not its owner
    EXPECT_NE(handler.getCurlHandle(3), nullptr);
    EXPECT_EQ(handler.getTransferCount(), 3u);
    EXPECT_EQ(handler.getCurlHandleCount(), 3u);

    // With 3 and 1 gone only 2 is taken, so the next id is 1. The loop then frees 1 and 2 to leave
    // the shared handler empty.
    handler.removeCurlHandle(3, owner);
    handler.removeCurlHandle(1, owner);
    EXPECT_EQ(handler.createCurlHandle(owner), 1u);
    for (std::uint32_t id : {1u, 2u})
        handler.removeCurlHandle(id, owner);

    // options and headers for a missing transfer are refused, not applied to anything
    EXPECT_EQ(handler.setCurlOption(9, CURLOPT_URL, "http://127.0.0.1/"), CURLE_BAD_FUNCTION_ARGUMENT);
    handler.setCurlHeader(9, {"X: 1"});
    EXPECT_FALSE(handler.requestCurl(9));
}

TEST_F(CurlGlobalHandlerTest, FinishedTransferIsReportedOnceWithHeadersAndBinaryBody)
{
    // The receiver is attached before the transfer starts, so it is in place when the result
    // comes.
    Results results(handler);
    const std::uint32_t id = start(servers->url("http", "/binary"));
    EXPECT_FALSE(handler.requestCurl(id));  // active

    const CurlResult r = results.waitFor(id);
    EXPECT_EQ(r.responseCode, 200);
    EXPECT_EQ(r.errorCode, CURLE_OK);
    // The explicit length keeps all five bytes; built from the bare literal, the string would stop
    // at the first NUL and hold just "a".
    EXPECT_EQ(r.body, std::string("a\0b\0\xff", 5));
    ASSERT_EQ(r.headers.count("X-Test"), 1u);
    EXPECT_EQ(r.headers.at("X-Test"), " one\r\n");  // kept as received
    EXPECT_EQ(r.headers.count("HTTP/1.0 200 OK\r\n"), 0u);

    EXPECT_FALSE(handler.requestCurl(id));  // done
    // The transfer may be released slightly after its result is seen, so the count is awaited and
    // not read once.
    ASSERT_TRUE(v2x_test::wait_for([&] { return handler.getTransferCount() == 0; }, 30000));
    EXPECT_EQ(results.countOf(id), 0u);
}

TEST_F(CurlGlobalHandlerTest, TransportFailuresCarryLibcurlsCode)
{
    Results results(handler);
    const std::uint32_t id = start(servers->refusedUrl());
    const CurlResult r = results.waitFor(id);
    EXPECT_EQ(r.responseCode, 0);
    EXPECT_EQ(r.errorCode, CURLE_COULDNT_CONNECT);

    // a transfer that cannot start is reported through the same delivery
    const std::uint32_t never = handler.createCurlHandle();
    // This handle was never requested; failCurl alone has to produce the result, with no HTTP
    // status.
    handler.failCurl(never, CURLE_SSL_CACERT_BADFILE);
    const CurlResult f = results.waitFor(never);
    EXPECT_EQ(f.responseCode, 0);
    EXPECT_EQ(f.errorCode, CURLE_SSL_CACERT_BADFILE);

    // only http and https
    const std::uint32_t file = start("file:///etc/hostname");
    EXPECT_EQ(results.waitFor(file).errorCode, CURLE_UNSUPPORTED_PROTOCOL);
}

TEST_F(CurlGlobalHandlerTest, AnIdIsNotHandedOutAgainWhileItsResultIsDelivered)
{
    Results results(handler);
    std::uint32_t createdDuringDelivery = 0;
    // The hook calls back into the handler in the middle of a delivery. The id being delivered
    // must still count as taken: if it is 1, the new handle has to get another one.
    results.hook = [&](const CurlResult& r) {
        createdDuringDelivery = handler.createCurlHandle();
        EXPECT_NE(createdDuringDelivery, r.requestId);
        handler.removeCurlHandle(createdDuringDelivery);
    };
    const std::uint32_t id = start(servers->url("http", "/echo"));
    results.waitFor(id);
    // Still 0 if the hook never ran, in which case its own check would have proved nothing.
    EXPECT_NE(createdDuringDelivery, 0u);
}

TEST_F(CurlGlobalHandlerTest, RemovingARunningTransferReleasesItWithoutAResult)
{
    Results results(handler);
    const std::uint32_t id = start(servers->url("http", "/slow/200"));
    // The answer is 200 ms away, so the transfer is removed while running. Both counts are read
    // without waiting, which requires the release to be complete when the call returns.
    handler.removeCurlHandle(id);
    EXPECT_EQ(handler.getCurlHandleCount(), 0u);
    EXPECT_EQ(handler.getTransferCount(), 0u);
    // a later transfer gets the id again and only its own result arrives
    const std::uint32_t next = start(servers->url("http", "/echo"));
    EXPECT_EQ(next, id);
    EXPECT_EQ(results.waitFor(next).responseCode, 200);
    // Longer than the 200 ms the removed transfer needed, so a stale result would have arrived by
    // now. It would carry the reused id, and waitFor has already taken the valid one.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(results.countOf(id), 0u);
}

TEST_F(CurlGlobalHandlerTest, PollingNeverWaitsForTheNetwork)
{
    // a transfer started after a slow one is answered first
    Results results(handler);
    std::vector<std::uint32_t> order;
    std::mutex m;
    results.hook = [&](const CurlResult& r) {
        std::lock_guard<std::mutex> lock(m);
        order.push_back(r.requestId);
    };
    // If polling blocked on the 2000 ms answer, the order would come out as slow, fast.
    const std::uint32_t slow = start(servers->url("http", "/slow/2000"));
    const std::uint32_t fast = start(servers->url("http", "/echo"));
    EXPECT_EQ(results.waitFor(fast).responseCode, 200);
    EXPECT_EQ(results.waitFor(slow).responseCode, 200);
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(order, (std::vector<std::uint32_t>{fast, slow}));
}

TEST_F(CurlGlobalHandlerTest, ReinitDropsIdleTransfersAndKeepsWorking)
{
    const std::uint32_t idle = handler.createCurlHandle();
    ASSERT_NE(idle, 0u);
    EXPECT_EQ(handler.reinit(), CURLE_OK);
    EXPECT_TRUE(handler.checkState());
    EXPECT_EQ(handler.getTransferCount(), 0u);
    Results results(handler);
    EXPECT_EQ(results.waitFor(start(servers->url("http", "/echo"))).responseCode, 200);
}

TEST_F(CurlGlobalHandlerTest, ALostPollJobIsReplacedWithinTwoPollIntervals)
{
    kovra::Scheduler& scheduler = kovra::Scheduler::getInstance();
    const std::uint32_t old = handler.getPollJobId();
    ASSERT_NE(old, CurlGlobalHandler::kNoJob);
    // Takes the job away without telling the handler, which still holds the old id and can notice
    // the loss only by the missing polls.
    scheduler.deregisterJob(old);
    const std::uint64_t runs = handler.getPollRunCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(450));  // more than 200 ms without a poll
    handler.keepAlive();
    const std::uint32_t fresh = handler.getPollJobId();
    EXPECT_NE(fresh, old);
    handler.keepAlive();  // just registered: nothing new
    EXPECT_EQ(handler.getPollJobId(), fresh);
    // A new id shows just that a job was registered; a growing run count shows that polls really
    // happen again.
    EXPECT_TRUE(v2x_test::wait_for([&] { return handler.getPollRunCount() > runs; }, 30000));

    // after resetTimestamp the next keepAlive takes over; the old job removes itself
    handler.resetTimestamp();
    // The job registered before is still alive here, so two exist for a moment. The older one
    // leaves on its own schedule, hence the wait.
    handler.keepAlive();
    const std::uint32_t third = handler.getPollJobId();
    EXPECT_NE(third, fresh);
    EXPECT_TRUE(v2x_test::wait_for([&] { return !scheduler.isJobRegistered(fresh); }, 30000));
    EXPECT_TRUE(scheduler.isJobRegistered(third));

    Results results(handler);
    EXPECT_EQ(results.waitFor(start(servers->url("http", "/echo"))).responseCode, 200);
}

}  // namespace
