#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_scms.h"
#include "proxy/proxy_stand_in.h"
#include "proxy/v2x_security_update_proxy.h"

using namespace Brelin::V2X::SecurityProvisioning;
using namespace std::chrono_literals;
using v2x_fake::FakeScms;
using v2x_fake::ScmsAnswer;
using Kind = stand_in::wire::CallKind;

namespace {

// Everything the stand-in reports, as text lines in arrival order, with the thread it came on.
class RecordingListener : public V2XSecurityUpdateProxyListnr {
public:
    void ErrorCallback(std::uint32_t methodId, std::uint32_t errorCode, std::uint32_t requestId) override
    {
        // The order is method, error code, request: "error 3 9 2" is error 9 for request 2. In
        // these tests method 3 goes with requestProxy and 4 with requestInternalCertificate.
        add("error " + std::to_string(methodId) + " " + std::to_string(errorCode) + " " + std::to_string(requestId));
    }
    void proxyResponse(const responseDataT& r) override
    {
        // The body is copied by range, so NUL and non-text bytes survive; an empty body leaves the
        // line ending in a space.
        add("response " + std::to_string(r.transactionID) + " " + std::to_string(r.responseCode) + " " +
            std::string(r.responseBytes.begin(), r.responseBytes.end()));
    }
    void connectionStatus(std::uint32_t handle) override { add("handle " + std::to_string(handle)); }
    void responseInternalCertificate(std::uint32_t requestId, std::uint32_t handle,
                                     const std::vector<std::uint8_t>& certificate, bool available) override
    {
        // An empty certificate leaves two spaces in a row, as in "certificate 12 9  no".
        add("certificate " + std::to_string(requestId) + " " + std::to_string(handle) + " " +
            std::string(certificate.begin(), certificate.end()) + " " + (available ? "yes" : "no"));
    }

    // Here n is the total since the listener was made, not the number of new lines, so lines that
    // came before the call count too. Returns false when the limit passes first. More than n lines
    // also satisfies it, so a test that must rule out extras has to check the size itself.
    bool waitFor(std::size_t n, std::chrono::milliseconds limit = 10s)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, limit, [&] { return m_lines.size() >= n; });
    }
    // Returns a copy, so the caller can index it while further callbacks are still adding lines.
    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    // Entry i is the thread that delivered entry i of lines(). The two are separate snapshots, so
    // compare them only once the expected lines are in.
    std::vector<std::thread::id> threads()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_threads;
    }

private:
    // Both vectors grow under one lock, which keeps their indexes matched and lets waitFor see a
    // line and its thread together.
    void add(std::string line)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(std::move(line));
        m_threads.push_back(std::this_thread::get_id());
        m_cv.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::string> m_lines;
    std::vector<std::thread::id> m_threads;
};

// The hash and request text are stored as raw characters, not decoded: "AB12" becomes four bytes.
// The two version fields keep the defaults of PayloadT, which the first test expects to reach the
// server as 1.
PayloadT payload(RequestType type, const std::string& hash, std::uint16_t iPeriod, const std::string& request,
                 std::uint16_t tid)
{
    PayloadT p;
    p.requestType = type;
    p.requestHash.assign(hash.begin(), hash.end());
    p.iPeriod = iPeriod;
    p.payloadRequest.assign(request.begin(), request.end());
    p.transactionID = tid;
    return p;
}

class StandIn : public ::testing::Test {
protected:
    // A connected stand-in with handle 7.
    void connect()
    {
        // The handle must be set before connecting, since the server's answer to the connection
        // carries it.
        scms.setHandle(7);
        ASSERT_EQ(proxy.createConnection(listener), 0);
        ASSERT_TRUE(listener->waitFor(1));
        // This line takes index 0, so after connect() the answers of a test start at index 1 and
        // every waitFor count includes it.
        ASSERT_EQ(listener->lines()[0], "handle 7");
    }
    // Runs before the fixture's members are destroyed, so the library is shut down while the
    // server and listener still exist.
    void TearDown() override { V2XSecurityUpdate_Shutdown(); }

    FakeScms scms;
    V2XSecurityUpdateProxy proxy;
    std::shared_ptr<RecordingListener> listener = std::make_shared<RecordingListener>();
};

TEST_F(StandIn, ProxyRequestsReachTheServerExactlyAndAnswersComeBackOnTheLibrarysThread)
{
    connect();
    // The literal is split because "\xff7a" would read as one overlong hex escape. The explicit
    // length keeps the leading NUL, giving the bytes 00 ff 37 61.
    const std::string binary("\x00\xff" "7a", 4);
    scms.script(RequestType::PSEUDONYM_DOWNLOAD, ScmsAnswer::respond(200, binary));
    scms.script(RequestType::CRL, ScmsAnswer::respond(503, "busy"));
    // 65537 does not fit in 16 bits and would arrive as 1 if the request id were cut down. The
    // answer is matched by the transaction id, which is 1 here.
    EXPECT_EQ(proxy.requestProxy(65537, 7, payload(RequestType::PSEUDONYM_DOWNLOAD, "AB12", 361, "", 1)), 0);
    EXPECT_EQ(proxy.requestProxy(3, 7, payload(RequestType::CRL, "", 0, "", 3)), 0);
    ASSERT_TRUE(listener->waitFor(3));

    const auto calls = scms.proxyRequests();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].requestId, 65537u);
    EXPECT_EQ(calls[0].handle, 7u);
    EXPECT_EQ(calls[0].payload.apiVersion, 1);
    EXPECT_EQ(calls[0].payload.payloadVersion, 1);
    EXPECT_EQ(calls[0].payload.requestType, RequestType::PSEUDONYM_DOWNLOAD);
    EXPECT_EQ(calls[0].requestHashText(), "AB12");
    EXPECT_EQ(calls[0].payload.iPeriod, 361);
    EXPECT_EQ(calls[0].payload.transactionID, 1);
    EXPECT_EQ(calls[1].payload.requestType, RequestType::CRL);

    const auto lines = listener->lines();
    EXPECT_EQ(lines[1], "response 1 200 " + binary);
    EXPECT_EQ(lines[2], "response 3 503 busy");
    // This covers the connection callback as well as the two answers.
    for (const auto& id : listener->threads())
        EXPECT_NE(id, std::this_thread::get_id());
}

TEST_F(StandIn, ScriptedErrorsDelaysRepeatsAndDrops)
{
    connect();
    // Scripted answers of one type are used up in order, one per request: request 1 is delayed, 2
    // fails, 3 gets nothing and 4 is answered twice.
    scms.script(RequestType::CTL, ScmsAnswer::respond(200, "late").after(500ms));
    scms.script(RequestType::CTL, ScmsAnswer::error(9));
    scms.script(RequestType::CTL, ScmsAnswer::drop());
    scms.script(RequestType::CTL, ScmsAnswer::respond(200, "twice").repeated(2).withTransactionId(77));
    const auto start = std::chrono::steady_clock::now();
    for (std::uint16_t id = 1; id <= 4; ++id)
        proxy.requestProxy(id, 7, payload(RequestType::CTL, "", 0, "", id));
    // Five lines are the handle, one error, two copies of the repeated answer and the delayed one.
    ASSERT_TRUE(listener->waitFor(5));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
    // Counts the dropped request too: it reached the server although no answer came.
    ASSERT_TRUE(scms.waitForRequests(4, Kind::PROXY));
    std::this_thread::sleep_for(50ms);  // nothing more may come
    const auto lines = listener->lines();
    ASSERT_EQ(lines.size(), 5u);
    // the delayed answer comes last
    EXPECT_EQ(lines[1], "error 3 9 2");
    // The scripted transaction id 77 replaces the 4 that the request carried.
    EXPECT_EQ(lines[2], "response 77 200 twice");
    EXPECT_EQ(lines[3], "response 77 200 twice");
    EXPECT_EQ(lines[4], "response 1 200 late");
}

TEST_F(StandIn, DefaultResponders)
{
    connect();
    scms.setCtlToken("a.b.c");
    proxy.requestProxy(1, 7, payload(RequestType::CTL, "", 0, "", 1));
    proxy.requestProxy(2, 7, payload(RequestType::PSEUDONYM_REQUEST, "", 0, "00ff", 2));
    scms.setResponder(RequestType::CRL, [](const v2x_fake::ScmsRequest& r) {
        return ScmsAnswer::respond(200, "crl for " + std::to_string(r.requestId));
    });  // set before the CRL request is made, so it answers it
    proxy.requestProxy(3, 7, payload(RequestType::CRL, "", 0, "", 3));
    ASSERT_TRUE(listener->waitFor(4));
    const auto lines = listener->lines();
    EXPECT_EQ(lines[1], "response 1 200 a.b.c");
    // With no script or responder set for this type, the server answers 404 with an empty body,
    // hence the trailing space.
    EXPECT_EQ(lines[2], "response 2 404 ");
    EXPECT_EQ(lines[3], "response 3 200 crl for 3");
    EXPECT_EQ(scms.proxyRequests()[1].payloadRequestText(), "00ff");
}

TEST_F(StandIn, RootCertificateRequests)
{
    connect();
    scms.setRootCertificate("DER");
    proxy.requestInternalCertificate(11, 7, 1);
    // Request 11 must reach the server before the next answer is scripted, so that 11 gets the
    // default certificate and 12 the scripted one.
    ASSERT_TRUE(scms.waitForRequests(1, Kind::INTERNAL_CERTIFICATE));
    scms.scriptRootCertificate(ScmsAnswer::certificate("", false).withHandle(9));
    proxy.requestInternalCertificate(12, 7, 200);
    ASSERT_TRUE(listener->waitFor(3));
    const auto lines = listener->lines();
    EXPECT_EQ(lines[1], "certificate 11 7 DER yes");
    // The handle 9 comes from the scripted answer, not from the request, which used 7.
    EXPECT_EQ(lines[2], "certificate 12 9  no");
    const auto calls = scms.requests();
    // The connection itself is recorded as the first call, so the certificate requests are at
    // indexes 1 and 2.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].kind, Kind::INTERNAL_CERTIFICATE);
    EXPECT_EQ(calls[1].certIndex, 1);
    EXPECT_EQ(calls[2].certIndex, 200);
}

TEST_F(StandIn, ConnectionOutcomes)
{
    // refused by the server
    scms.setConnectStatus(17);
    // The server's status is passed through as the return value. The listener hears nothing of it:
    // its first line below is "handle 5".
    EXPECT_EQ(proxy.createConnection(listener), 17);
    EXPECT_EQ(proxy.createConnection(nullptr), stand_in::kStatusBadArgument);

    // accepted, handle after a delay; then lost; then deleted
    scms.setConnectStatus(0);
    scms.setHandle(5, 100ms);
    const auto start = std::chrono::steady_clock::now();
    // Success only means the server accepted; the handle follows later through the listener, so a
    // caller must wait for it before making requests.
    ASSERT_EQ(proxy.createConnection(listener), 0);
    ASSERT_TRUE(listener->waitFor(1));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    // Handle 0 sent after the answer ends the connection, so three lines are due: the handle, the
    // response and "handle 0".
    scms.script(RequestType::CRL, ScmsAnswer::respond(200, "x").thenConnectionStatus(0));
    proxy.requestProxy(1, 5, payload(RequestType::CRL, "", 0, "", 1));
    ASSERT_TRUE(listener->waitFor(3));
    // no connection now: refused on the spot, reported as an error, the server never sees it
    EXPECT_EQ(proxy.requestProxy(2, 5, payload(RequestType::CRL, "", 0, "", 2)), stand_in::kStatusNotConnected);
    ASSERT_TRUE(listener->waitFor(4));
    EXPECT_EQ(proxy.deleteConnection(), 0);
    ASSERT_TRUE(listener->waitFor(5));
    const auto lines = listener->lines();
    EXPECT_EQ(lines[0], "handle 5");
    EXPECT_EQ(lines[1], "response 1 200 x");
    EXPECT_EQ(lines[2], "handle 0");
    EXPECT_EQ(lines[3], "error 3 1 2");
    EXPECT_EQ(lines[4], "handle 0");
    // Only request 1 was sent on; request 2 was turned down locally.
    EXPECT_EQ(scms.proxyRequests().size(), 1u);
}

TEST_F(StandIn, WrongHandleAndUnreachableServer)
{
    connect();
    // Any handle but the current one is treated like no connection: the call returns a status and
    // the listener also gets error code 1.
    EXPECT_EQ(proxy.requestProxy(4, 8, payload(RequestType::CTL, "", 0, "", 4)), stand_in::kStatusNotConnected);
    EXPECT_EQ(proxy.requestInternalCertificate(5, 0, 1), stand_in::kStatusNotConnected);
    ASSERT_TRUE(listener->waitFor(3));
    scms.stop();
    // The call still returns 0, because the failure to reach the server is found afterwards and
    // reported as error code 2. createConnection below returns its failure directly.
    EXPECT_EQ(proxy.requestProxy(6, 7, payload(RequestType::CTL, "", 0, "", 6)), 0);
    ASSERT_TRUE(listener->waitFor(4));
    const auto lines = listener->lines();
    EXPECT_EQ(lines[1], "error 3 1 4");
    EXPECT_EQ(lines[2], "error 4 1 5");
    EXPECT_EQ(lines[3], "error 3 2 6");
    EXPECT_EQ(proxy.createConnection(listener), stand_in::kStatusUnreachable);
}

TEST_F(StandIn, NoServerConfigured)
{
    stand_in::clearServer();
    EXPECT_EQ(proxy.createConnection(listener), stand_in::kStatusNoServer);
    EXPECT_FALSE(stand_in::setServer("10.0.0.1", 80));
    EXPECT_FALSE(stand_in::setServer("127.0.0.1", 0));
    // The variable is read when connecting, so a change takes effect on the next createConnection
    // of the same proxy.
    setenv("V2X_PROXY_SERVER", ("127.0.0.1:" + std::to_string(scms.port())).c_str(), 1);
    EXPECT_EQ(proxy.createConnection(listener), 0);
    // The loopback rule holds for the variable too: another host counts as no server configured.
    setenv("V2X_PROXY_SERVER", ("192.0.2.1:" + std::to_string(scms.port())).c_str(), 1);
    EXPECT_EQ(proxy.createConnection(listener), stand_in::kStatusNoServer);
    // The environment belongs to the whole process, so it is cleared for later tests. The checks
    // above are EXPECT, not ASSERT, so a failure still gets here.
    unsetenv("V2X_PROXY_SERVER");
}

TEST_F(StandIn, ShutdownDropsPendingAnswersAndStartsAgain)
{
    connect();
    scms.script(RequestType::CTL, ScmsAnswer::respond(200, "never").after(3000ms));
    proxy.requestProxy(1, 7, payload(RequestType::CTL, "", 0, "", 1));
    // Makes sure the answer is really pending at shutdown, not a request still on its way.
    ASSERT_TRUE(scms.waitForRequests(1, Kind::PROXY));
    const auto start = std::chrono::steady_clock::now();
    V2XSecurityUpdate_Shutdown();
    // Well below the 3000 ms delay, so shutdown cannot have waited for the answer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms);
    // the connection is gone with it
    EXPECT_EQ(proxy.requestProxy(2, 7, payload(RequestType::CTL, "", 0, "", 2)), stand_in::kStatusNotConnected);
    ASSERT_EQ(proxy.createConnection(listener), 0);
    ASSERT_TRUE(listener->waitFor(2));
    // The exact list shows that neither the dropped answer nor an error for request 2 was
    // delivered: after shutdown there was no listener to tell.
    EXPECT_EQ(listener->lines(), (std::vector<std::string>{"handle 7", "handle 7"}));
}

TEST_F(StandIn, InlineDeliveryAnswersBeforeTheCallReturns)
{
    connect();
    stand_in::setInlineDelivery(true);
    scms.script(RequestType::CRL, ScmsAnswer::respond(200, "now"));
    scms.script(RequestType::CRL, ScmsAnswer::respond(200, "later").after(100ms));
    EXPECT_EQ(proxy.requestProxy(1, 7, payload(RequestType::CRL, "", 0, "", 1)), 0);
    // Read without waitFor on purpose, since waiting would hide a late delivery.
    EXPECT_EQ(listener->lines().size(), 2u);  // already there
    // The delayed answer is not delivered inline although the mode is on; it comes later on the
    // library's thread.
    EXPECT_EQ(proxy.requestProxy(2, 7, payload(RequestType::CRL, "", 0, "", 2)), 0);
    // Switched off before the next ASSERT, which could end the test early and leave the mode on.
    stand_in::setInlineDelivery(false);
    ASSERT_TRUE(listener->waitFor(3));
    const auto lines = listener->lines();
    const auto threads = listener->threads();
    EXPECT_EQ(lines[1], "response 1 200 now");
    EXPECT_EQ(threads[1], std::this_thread::get_id());
    EXPECT_EQ(lines[2], "response 2 200 later");
    EXPECT_NE(threads[2], std::this_thread::get_id());
}

TEST(StandInWire, HostileRepliesAreRefused)
{
    using stand_in::wire::decodeReply;
    // Many entries sit just past a limit: 4294967296 is one over 32 bits, 65536 one over 16 bits,
    // and 600001 one over the longest delay accepted below. "abc" has an odd number of digits,
    // while "+f" and " f" are forms strtol would read as numbers but are not two hex digits.
    const char* bad[] = {
        "",
        "[]",
        "{\"status\":\"0\"}",
        "{\"status\":4294967296}",
        "{\"events\":{}}",
        "{\"events\":[1]}",
        "{\"events\":[{\"type\":\"nope\"}]}",
        "{\"events\":[{\"type\":\"proxyResponse\",\"responseBytes\":\"abc\"}]}",
        "{\"events\":[{\"type\":\"proxyResponse\",\"responseBytes\":\"zz\"}]}",
        "{\"events\":[{\"type\":\"proxyResponse\",\"responseBytes\":\"+f\"}]}",
        "{\"events\":[{\"type\":\"proxyResponse\",\"responseBytes\":\" f\"}]}",
        "{\"events\":[{\"type\":\"proxyResponse\",\"responseBytes\":\"0x\"}]}",
        "{\"events\":[{\"type\":\"proxyResponse\",\"responseCode\":65536}]}",
        "{\"events\":[{\"type\":\"proxyResponse\",\"transactionID\":-1}]}",
        "{\"events\":[{\"type\":\"connectionStatus\",\"delayMs\":600001}]}",
        "{\"events\":[{\"type\":\"internalCertificate\",\"available\":1}]}",
        "{\"events\":[{\"type\":\"error\",\"requestId\":1.5}]}",
    };
    for (const char* text : bad)
        EXPECT_FALSE(decodeReply(text)) << text;
    // Builds a reply of 65 events, with a comma before each but the first; a reply that long is
    // refused as a whole.
    std::string many = "{\"events\":[";
    for (int k = 0; k < 65; ++k)
        many += std::string(k ? "," : "") + "{\"type\":\"connectionStatus\"}";
    EXPECT_FALSE(decodeReply(many + "]}"));

    // Takes extreme values through encode and decode: a negative status, the largest 32-bit
    // request id, the bytes 0 and 255, and the longest delay.
    stand_in::wire::Reply reply;
    reply.status = -3;
    stand_in::wire::Event e;
    e.type = stand_in::wire::EventType::INTERNAL_CERTIFICATE;
    e.requestId = 4294967295u;
    e.certificate = {0, 1, 255};
    e.available = true;
    e.delayMs = 600000;
    reply.events.push_back(e);
    const auto back = decodeReply(stand_in::wire::encodeReply(reply));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->status, -3);
    ASSERT_EQ(back->events.size(), 1u);
    EXPECT_EQ(back->events[0].requestId, 4294967295u);
    EXPECT_EQ(back->events[0].certificate, e.certificate);
    EXPECT_TRUE(back->events[0].available);

    // Hex digits are taken in either case, and the fields left out do not make the event invalid.
    const auto upper = decodeReply("{\"events\":[{\"type\":\"proxyResponse\",\"responseBytes\":\"0aFf\"}]}");
    ASSERT_TRUE(upper);
    EXPECT_EQ(upper->events[0].response.responseBytes, (std::vector<std::uint8_t>{0x0a, 0xff}));
}

}  // namespace
