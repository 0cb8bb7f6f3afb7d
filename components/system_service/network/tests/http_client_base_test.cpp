/*
 * Tests the request setters, the option defaults and the delivery of responses to subscribers.
 * LoopbackClient answers each request itself, either within the call or through the scheduler, so
 * no network is needed. A global test environment starts the scheduler before the tests and stops
 * it after them. Where the order matters, a WorkersHeld object keeps deliveries back until the
 * test has done what must come first.
 */
#include "network/http_client_base.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "../../tests/workers_held.h"
#include "test_support.hpp"

using namespace kovra;
using namespace kovra::network;

namespace {

// A client that answers each request with the given response, on the scheduler or at once.
class LoopbackClient : public HttpClientBase {
public:
    bool async = true;
    HttpResponseData next;
    std::uint32_t counter = 0;

    std::uint32_t request(RestfulApiMethod, const HttpRequestData&) override
    {
        // Ids start at 1, which lets the tests use 0 for "nothing delivered yet".
        const std::uint32_t id = ++counter;
        // The response is moved into the delivery, so a copy goes out and next can answer further
        // requests.
        HttpResponseData copy = next;
        if (async)
            invokeAsyncEvent(id, std::move(copy));
        else
            invokeEvent(id, std::move(copy));
        return id;
    }
    void setHttpOptions(const HttpOptions& options) override { opts = options; }
    HttpOptions& getHttpOptions() override { return opts; }

private:
    HttpOptions opts;
};

class ProcessScheduler : public ::testing::Environment {
public:
    void SetUp() override
    {
        Scheduler::getInstance().setThreadPoolSize(2);
        Scheduler::getInstance().start();
    }
    void TearDown() override { Scheduler::getInstance().stop(100); }
};
// The initialiser registers the environment before the tests are run; GoogleTest owns the object
// from then on and deletes it.
const auto* const kScheduler = ::testing::AddGlobalTestEnvironment(new ProcessScheduler);

}  // namespace

TEST(HttpRequestData, DefaultsSettersAndFirstValueKept)
{
    HttpRequestData d;
    EXPECT_TRUE(d.url.empty());
    EXPECT_TRUE(d.allowRedirection);
    EXPECT_TRUE(d.userData.bytes().empty());

    // Each map gets one name twice with different values, to show below that the second is
    // ignored.
    d.setUrl("retrieve_config")
        .setJwtToken("t")
        .setContentType("application/octet-stream")
        .setAllowRedirection(false)
        .addRequestHeader("X", "a")
        .addRequestHeader("X", "b")
        .addRequestData("octet_stream", "01AB")
        .addRequestData("octet_stream", "FF")
        .addFileData("f", "1")
        .addFileData("f", "2");
    EXPECT_EQ(d.url, "retrieve_config");
    EXPECT_EQ(d.jwtToken, "t");
    EXPECT_EQ(d.contentType, "application/octet-stream");
    EXPECT_FALSE(d.allowRedirection);
    EXPECT_EQ(d.requestHeader.at("X"), "a");
    EXPECT_EQ(d.requestData.at("octet_stream"), "01AB");
    EXPECT_EQ(d.fileData.at("f"), "1");

    // walked in byte-wise name order
    d.addRequestData("B", "").addRequestData("a", "");
    std::vector<std::string> names;
    for (const auto& entry : d.requestData)
        names.push_back(entry.first);
    // Upper case sorts before lower case: 'B' is 0x42 and 'a' 0x61.
    EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "octet_stream"}));
}

TEST(HttpRequestData, UserDataCopyReadsFromItsStart)
{
    Serializer s(true);
    s.serialize(0x01020304u).serialize(std::string("xy"));
    unsigned int v = 0;
    // Moves the source's read position to 4, so that a copy starting at 0 can be told from one
    // that took the position over.
    s.deserialize(v);
    ASSERT_EQ(s.position(), 4u);

    HttpRequestData d;
    d.setUserData(s);
    EXPECT_EQ(d.userData.position(), 0u);
    EXPECT_TRUE(d.userData.littleEndian());
    EXPECT_EQ(d.userData.bytes(), s.bytes());
    unsigned int again = 0;
    d.userData.deserialize(again);
    EXPECT_EQ(again, 0x01020304u);
    EXPECT_EQ(s.position(), 4u);  // the source is untouched
}

TEST(HttpOptions, Defaults)
{
    const HttpOptions o;
    EXPECT_EQ(o.tls.caCertPath, "root.tls");
    EXPECT_EQ(o.timeOut, 0u);
    EXPECT_FALSE(o.activateCurlLog);
    EXPECT_FALSE(o.tls.verifyClient);
    EXPECT_TRUE(o.tls.clientCertPath.empty());
    EXPECT_TRUE(o.tls.clientPrivateKeyPath.empty());
}

TEST(HttpClientBase, ClientTypeIdAndSynchronousDelivery)
{
    LoopbackClient client;
    EXPECT_EQ(client.getClientTypeId(), kDefaultClientTypeId);
    client.setClientTypeId(kServiceProxyClientTypeId);
    EXPECT_EQ(client.getClientTypeId(), 0x10000u);

    client.async = false;
    // 2000 is 0x7D0; shifted up by 16 bits it gives the 0x07D00000 expected below.
    client.next.result = (2000u << 16) | 0u;
    client.next.headers["h"] = "v";
    // The length has to be given: built from the literal alone, the string would end at the
    // leading zero byte and be empty.
    client.next.body = std::string("\0\x01", 2);
    std::vector<HttpResponse> seen;
    const auto a = client.subscribe([&](const HttpResponse& r) { seen.push_back(r); });
    const auto b = client.subscribe([&](const HttpResponse& r) { seen.push_back(r); });
    EXPECT_NE(a, b);
    const std::uint32_t id = client.request(RestfulApiMethod::POST, HttpRequestData{});
    ASSERT_EQ(seen.size(), 2u);  // both subscribers, on this thread, before request returned
    EXPECT_EQ(seen[0].requestId, id);
    EXPECT_EQ(seen[0].response.result, 0x07D00000u);
    EXPECT_EQ(seen[0].response.headers.at("h"), "v");
    EXPECT_EQ(seen[0].response.body, std::string("\0\x01", 2));

    client.unsubscribe(a);
    client.unsubscribe(12345);  // not subscribed: nothing changes
    seen.clear();
    client.request(RestfulApiMethod::GET, HttpRequestData{});
    // Only the second subscription is left, so one request now gives one entry.
    EXPECT_EQ(seen.size(), 1u);
}

TEST(HttpClientBase, ThrowingSubscriberEndsOnlyThatDelivery)
{
    LoopbackClient client;
    client.async = false;
    int after = 0;
    client.subscribe([](const HttpResponse&) { throw std::runtime_error("subscriber"); });
    client.subscribe([&](const HttpResponse&) { ++after; });
    EXPECT_NO_THROW(client.request(RestfulApiMethod::GET, HttpRequestData{}));
    // The throwing handler was subscribed first and ran first, so the second one was not reached.
    // The exception itself stays inside the delivery and does not come out of request.
    EXPECT_EQ(after, 0);
}

TEST(HttpClientBase, AsyncDeliveryReachesSubscriberAddedBeforeTheJobRuns)
{
    LoopbackClient client;
    client.next.result = 200;
    std::atomic<std::uint32_t> deliveredId{0};
    std::thread::id deliveredOn;
    std::uint32_t id = 0;
    {
        // While this object lives the delivery cannot run, so the subscription surely comes after
        // the request and before the delivery. The inner scope ends before the wait, which could
        // otherwise not succeed.
        WorkersHeld held;
        ASSERT_TRUE(held.held());
        id = client.request(RestfulApiMethod::GET, HttpRequestData{});
        client.subscribe([&](const HttpResponse& r) {
            // Stored before the atomic id. The test thread reads it only after it has seen a
            // non-zero id, so this plain variable needs no lock.
            deliveredOn = std::this_thread::get_id();
            deliveredId = r.requestId;
        });
    }
    ASSERT_TRUE(v2x_test::wait_for([&] { return deliveredId.load() != 0; }, 20000));
    EXPECT_EQ(deliveredId.load(), id);
    EXPECT_TRUE(deliveredOn != std::this_thread::get_id());
}

TEST(HttpClientBase, ManyAsyncResponsesEachDeliveredOnce)
{
    LoopbackClient client;
    std::mutex m;
    // Ids run from 1 to 200, so index 0 stays unused.
    std::vector<int> count(201, 0);
    std::atomic<int> total{0};
    client.subscribe([&](const HttpResponse& r) {
        // Two workers may deliver at the same time, so the counters need the lock.
        std::lock_guard<std::mutex> g(m);
        ++count.at(r.requestId);
        // Raised after the count, so a total of 200 means that 200 deliveries have been counted.
        ++total;
    });
    for (int k = 0; k < 200; ++k)
        client.request(RestfulApiMethod::GET, HttpRequestData{});
    ASSERT_TRUE(v2x_test::wait_for([&] { return total.load() == 200; }, 20000));
    for (int k = 1; k <= 200; ++k)
        EXPECT_EQ(count[k], 1) << k;
}

TEST(HttpClientBase, DestroyedClientDropsPendingDeliveries)
{
    // Declared outside the scope below, because the handler refers to it and the final check reads
    // it after the client is gone.
    std::atomic<int> seen{0};
    {
        WorkersHeld held;
        ASSERT_TRUE(held.held());
        // Declared after held and therefore destroyed before it: the workers are released only
        // once the client is gone, with its 50 deliveries still pending.
        LoopbackClient client;
        client.subscribe([&](const HttpResponse&) { ++seen; });
        for (int k = 0; k < 50; ++k)
            client.request(RestfulApiMethod::GET, HttpRequestData{});
    }  // the client goes before any delivery could run
    std::atomic<bool> drained{false};
    // A delivery that does not happen cannot be waited for. The test waits for a job registered
    // after the 50 deliveries instead and then looks at the count.
    Scheduler::getInstance().registerJobOnce([&](std::uint32_t) { drained = true; }, 20);
    ASSERT_TRUE(v2x_test::wait_for([&] { return drained.load(); }, 20000));
    EXPECT_EQ(seen.load(), 0);
}
