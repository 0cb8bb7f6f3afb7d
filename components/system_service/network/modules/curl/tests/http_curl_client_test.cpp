#include "network/curl/http_curl_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "loopback_servers.h"
#include "test_support.h"

using kovra::network::HttpCurlClient;
using kovra::network::HttpRequestData;
using kovra::network::HttpResponse;
using kovra::network::HttpResponseData;
using kovra::network::RestfulApiMethod;
using kovra::network::curl::CurlGlobalHandler;
using json = nlohmann::json;

namespace {

// 153 + libcurl's error code, in the upper half of the result pair.
constexpr std::uint32_t failed(CURLcode code) { return (153u + static_cast<std::uint32_t>(code)) << 16; }

using Responses = curl_test::Received<HttpResponse, HttpCurlClient>;

// What the echo path saw.
struct Echo {
    std::string method;
    std::string path;
    json headers;
    std::string body;

    explicit Echo(const HttpResponseData& r)
    {
        const json j = json::parse(r.body);
        method = j.at("method");
        path = j.at("path");
        headers = j.at("headers");
        const std::string hex = j.at("body_hex");
        const auto bytes = v2x_test::unhex(hex);
        body.assign(bytes.begin(), bytes.end());
    }
    // Values of a header (name in any case).
    std::vector<std::string> header(const std::string& name) const
    {
        std::vector<std::string> out;
        for (const auto& h : headers) {
            std::string n = h.at(0);
            if (std::equal(n.begin(), n.end(), name.begin(), name.end(),
                           [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
                out.push_back(h.at(1));
        }
        return out;
    }
};

class HttpCurlClientTest : public curl_test::LoopbackTest {
protected:
    void SetUp() override
    {
        client = std::make_unique<HttpCurlClient>();
        responses = std::make_unique<Responses>(*client);
        client->getHttpOptions().tls.verifyServer = false;
    }
    void TearDown() override
    {
        responses.reset();
        client.reset();
        expectNothingLeft();
    }

    HttpResponseData send(RestfulApiMethod method, const HttpRequestData& data)
    {
        const std::uint32_t id = client->request(method, data);
        EXPECT_NE(id, 0u);
        return responses->waitFor(id).response;
    }
    HttpResponseData get(const std::string& url) { return send(RestfulApiMethod::GET, HttpRequestData().setUrl(url)); }
    kovra::network::TlsOptions& tls() { return client->getHttpOptions().tls; }

    std::unique_ptr<HttpCurlClient> client;
    std::unique_ptr<Responses> responses;
};

TEST(CurlHandlerTest, MovingTakesTheRequestPiecesAndClearsThem)
{
    using kovra::network::CurlData;
    using kovra::network::CurlHandler;
    using kovra::network::HttpMethod;
    CurlHandler a;
    a.setHttpMethod(HttpMethod::PUT).setUrl("http://h/x").setAllowRedirect(false).setContentType("text/plain");
    a.setAuthorizationToken("t").appendData("f", CurlData{CurlData::kField, "1", {}});
    a.appendHeader("Content-Type", "ignored");  // the first value stays

    CurlHandler b(std::move(a));
    EXPECT_EQ(b.getHttpMethod(), HttpMethod::PUT);
    EXPECT_EQ(b.getUrl(), "http://h/x");
    EXPECT_TRUE(b.isRedirectable());
    EXPECT_EQ(b.getContentType(), "text/plain");
    EXPECT_EQ(b.getAuthorizationToken(), "t");
    EXPECT_EQ(b.getHeaders().at("Content-Type"), "text/plain");
    EXPECT_EQ(b.getHeaders().at("Authorization"), "Bearer t");
    EXPECT_EQ(b.getData().at("f").content, "1");
    EXPECT_TRUE(a.getHeaders().empty());
    EXPECT_TRUE(a.getData().empty());
    EXPECT_TRUE(a.getContentType().empty());
    EXPECT_TRUE(a.getAuthorizationToken().empty());
    EXPECT_FALSE(a.isRedirectable());

    b.clearAll();
    EXPECT_TRUE(b.getHeaders().empty());
    EXPECT_TRUE(b.getContentType().empty());
}

TEST_F(HttpCurlClientTest, MethodsQueryAndFormFields)
{
    EXPECT_EQ(client->getClientTypeId(), 0u);
    struct Case {
        RestfulApiMethod method;
        std::string path;
        std::vector<std::pair<std::string, std::string>> fields;
        std::string wantMethod;
        std::string wantBody;
    } cases[] = {
        // GET: URL unchanged, no body
        {RestfulApiMethod::GET, "/echo?x=1", {{"y", "2"}}, "GET", ""},
        {static_cast<RestfulApiMethod>(9), "/echo", {{"y", "2"}}, "GET", ""},
        // the URL's query joins the fields; a field of the same name wins
        {RestfulApiMethod::POST, "/echo?x=1", {{"y", "2"}}, "POST", "x=1&y=2"},
        {RestfulApiMethod::POST, "/echo?x=1", {{"x", "5"}}, "POST", "x=5"},
        {RestfulApiMethod::POST, "/echo", {}, "POST", ""},
        {RestfulApiMethod::PUT, "/echo", {{"a", "1"}, {"b", "2"}}, "PUT", "a=1&b=2"},
        {RestfulApiMethod::DELETE, "/echo", {{"a", "1"}}, "DELETE", "a=1"},
        // a value cannot add or split fields
        {RestfulApiMethod::POST, "/echo", {{"v", "a&b=c d"}}, "POST", "v=a%26b%3Dc%20d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wantMethod + " " + c.path + " " + c.wantBody);
        HttpRequestData data;
        data.setUrl(servers->url("http", c.path));
        for (const auto& [name, value] : c.fields)
            data.addRequestData(name, value);
        const HttpResponseData r = send(c.method, data);
        ASSERT_EQ(r.result, 200u);
        const Echo echo(r);
        EXPECT_EQ(echo.method, c.wantMethod);
        EXPECT_EQ(echo.path, c.path);
        EXPECT_EQ(echo.body, c.wantBody);
    }
}

TEST_F(HttpCurlClientTest, RequestHeadersNeverReplaceContentTypeOrBearerToken)
{
    // empty content type: no Content-Type goes out at all
    auto r = send(RestfulApiMethod::POST, HttpRequestData().setUrl(servers->url("http", "/echo")).addRequestData("a", "1"));
    EXPECT_TRUE(Echo(r).header("Content-Type").empty());

    r = send(RestfulApiMethod::POST, HttpRequestData()
                                         .setUrl(servers->url("http", "/echo"))
                                         .setContentType("application/json")
                                         .setJwtToken("tok.en")
                                         .addRequestHeader("Content-Type", "text/evil")
                                         .addRequestHeader("Authorization", "Basic evil")
                                         .addRequestHeader("X-Extra", "yes"));
    Echo echo(r);
    EXPECT_EQ(echo.header("Content-Type"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(echo.header("Authorization"), std::vector<std::string>{"Bearer tok.en"});
    EXPECT_EQ(echo.header("X-Extra"), std::vector<std::string>{"yes"});

    // without a token the caller's Authorization header is sent
    r = send(RestfulApiMethod::GET,
             HttpRequestData().setUrl(servers->url("http", "/echo")).addRequestHeader("Authorization", "Basic x"));
    EXPECT_EQ(Echo(r).header("Authorization"), std::vector<std::string>{"Basic x"});
}

TEST_F(HttpCurlClientTest, ResponsesKeepStatusHeadersAndBinaryBody)
{
    HttpResponseData r = get(servers->url("http", "/binary"));
    EXPECT_EQ(r.result, 200u);
    EXPECT_EQ(r.body, std::string("a\0b\0\xff", 5));
    ASSERT_EQ(r.headers.count("X-Test"), 1u);
    EXPECT_EQ(r.headers.at("X-Test"), " one\r\n");

    // an HTTP error is the status itself, result code 0
    r = get(servers->url("http", "/status/404"));
    EXPECT_EQ(r.result, 404u);
    EXPECT_EQ(r.body, "status 404");
    EXPECT_EQ(get(servers->url("http", "/status/503")).result, 503u);
}

TEST_F(HttpCurlClientTest, RedirectsAtMostFiveAndNoneWhenNotAllowed)
{
    HttpResponseData r = get(servers->url("http", "/redirect/5"));
    ASSERT_EQ(r.result, 200u);
    EXPECT_EQ(Echo(r).path, "/redirect/0");

    EXPECT_EQ(get(servers->url("http", "/redirect/6")).result, failed(CURLE_TOO_MANY_REDIRECTS));

    r = send(RestfulApiMethod::GET,
             HttpRequestData().setUrl(servers->url("http", "/redirect/1")).setAllowRedirection(false));
    EXPECT_EQ(r.result, 302u);
    EXPECT_EQ(r.headers.at("Location"), " /redirect/0\r\n");
}

TEST_F(HttpCurlClientTest, TransportFailuresCarryTheirOwnCode)
{
    EXPECT_EQ(get(servers->refusedUrl()).result, failed(CURLE_COULDNT_CONNECT));

    client->getHttpOptions().timeOut = 1;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(get(servers->url("http", "/slow/8000")).result, failed(CURLE_OPERATION_TIMEDOUT));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(7));  // not the server's 8 s
}

TEST_F(HttpCurlClientTest, TlsServerAuthentication)
{
    const std::string ca = servers->pki("ca.pem");
    constexpr std::uint32_t kAnyTlsFailure = 0;  // refused, whichever way the host's trust store is set up
    struct Case {
        const char* name;
        std::string server;
        bool verify;
        std::string caPath;
        std::uint32_t want;
    } cases[] = {
        {"trusted", "https", true, ca, 200u},
        {"the system's trust store does not know the test CA", "https", true, "", kAnyTlsFailure},
        {"issued by another CA", "untrusted", true, ca, failed(CURLE_PEER_FAILED_VERIFICATION)},
        {"issued for another host", "wronghost", true, ca, failed(CURLE_PEER_FAILED_VERIFICATION)},
        {"missing CA file", "https", true, servers->pki("missing.pem"), failed(CURLE_SSL_CACERT_BADFILE)},
        {"unreadable CA file", "https", true, servers->dir().path(), failed(CURLE_SSL_CACERT_BADFILE)},
        {"verification switched off", "untrusted", false, ca, 200u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tls().verifyServer = c.verify;
        tls().caCertPath = c.caPath;
        const std::uint32_t result = get(servers->url(c.server, "/echo")).result;
        if (c.want == kAnyTlsFailure) {
            EXPECT_NE(result >> 16, 0u);
            EXPECT_EQ(result & 0xFFFF, 0u);
        } else {
            EXPECT_EQ(result, c.want);
        }
    }
}

TEST_F(HttpCurlClientTest, MutualTls)
{
    tls().verifyServer = true;
    tls().caCertPath = servers->pki("ca.pem");
    const std::string url = servers->url("mtls", "/echo");

    // without a client certificate the server refuses the connection
    const std::uint32_t refused = get(url).result;
    EXPECT_NE(refused >> 16, 0u);
    EXPECT_EQ(refused & 0xFFFF, 0u);

    tls().verifyClient = true;
    tls().clientCertPath = servers->pki("client.pem");
    tls().clientPrivateKeyPath = servers->pki("client.key");
    EXPECT_EQ(get(url).result, 200u);

    // a missing or unreadable client file refuses the request; nothing is sent without it
    tls().clientPrivateKeyPath = "";
    EXPECT_EQ(get(url).result, failed(CURLE_SSL_CERTPROBLEM));
    tls().clientPrivateKeyPath = servers->pki("client.key");
    tls().clientCertPath = servers->dir().path();
    EXPECT_EQ(get(url).result, failed(CURLE_SSL_CERTPROBLEM));
}

TEST_F(HttpCurlClientTest, MultipartSendsEveryFileAndField)
{
    const auto r = send(RestfulApiMethod::POST, HttpRequestData()
                                                    .setUrl(servers->url("http", "/echo"))
                                                    .addRequestData("kind", "batch")
                                                    .addFileData("a.bin", std::string("first\0file", 10))
                                                    .addFileData("b.bin", "second file"));
    ASSERT_EQ(r.result, 200u);
    const Echo echo(r);
    ASSERT_EQ(echo.header("Content-Type").size(), 1u);
    EXPECT_EQ(echo.header("Content-Type")[0].rfind("multipart/form-data; boundary=", 0), 0u);
    for (const std::string& part : {std::string("name=\"file\"; filename=\"a.bin\""), std::string("first\0file", 10),
                                    std::string("name=\"file\"; filename=\"b.bin\""), std::string("second file"),
                                    std::string("name=\"kind\""), std::string("batch")})
        EXPECT_NE(echo.body.find(part), std::string::npos) << part;
}

TEST_F(HttpCurlClientTest, VerboseLogNeverShowsTheBearerToken)
{
    quern_test::CapturedLog log(spdlog::level::info);
    client->getHttpOptions().activateCurlLog = true;
    const auto r = send(RestfulApiMethod::GET,
                        HttpRequestData().setUrl(servers->url("http", "/echo")).setJwtToken("s3cret.jwt.value"));
    EXPECT_EQ(Echo(r).header("Authorization"), std::vector<std::string>{"Bearer s3cret.jwt.value"});
    const std::string text = log.text();
    EXPECT_NE(text.find("> GET /echo"), std::string::npos) << text;
    EXPECT_NE(text.find("Authorization: [redacted]"), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
}

TEST_F(HttpCurlClientTest, DestroyingAClientWithRequestsInFlightReleasesThem)
{
    client->request(RestfulApiMethod::GET, HttpRequestData().setUrl(servers->url("http", "/slow/1000")));
    client->request(RestfulApiMethod::GET, HttpRequestData().setUrl(servers->url("http", "/echo")));
    responses.reset();
    client.reset();
    EXPECT_EQ(CurlGlobalHandler::getInstance().getCurlHandleCount(), 0u);
}

// Many requests from many threads over several clients: each is answered exactly once, by the client
// that sent it, with its own answer.
TEST_F(HttpCurlClientTest, ConcurrentRequestsAreEachAnsweredOnceByTheirClient)
{
    constexpr int kClients = 4;
    constexpr int kThreads = 8;
    constexpr int kPerThread = 25;
    std::vector<std::unique_ptr<HttpCurlClient>> clients;
    std::vector<std::unique_ptr<Responses>> answers;
    for (int c = 0; c < kClients; ++c) {
        clients.push_back(std::make_unique<HttpCurlClient>());
        answers.push_back(std::make_unique<Responses>(*clients.back()));
    }
    // request number -> (client, id the client gave)
    std::vector<std::pair<int, std::uint32_t>> issued(kThreads * kPerThread);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < kPerThread; ++k) {
                const int n = t * kPerThread + k;
                const int c = (t + k) % kClients;
                const std::string url = servers->url("http", "/echo?n=" + std::to_string(n));
                issued[n] = {c, clients[c]->request(RestfulApiMethod::GET, HttpRequestData().setUrl(url))};
            }
        });
    }
    for (auto& th : threads)
        th.join();

    std::vector<int> seen(issued.size(), 0);
    std::size_t total = 0;
    for (int c = 0; c < kClients; ++c) {
        std::size_t mine = 0;
        for (const auto& entry : issued)
            mine += entry.first == c ? 1 : 0;
        ASSERT_TRUE(answers[c]->waitForCount(mine)) << "client " << c;
        for (const HttpResponse& r : answers[c]->all()) {
            ASSERT_EQ(r.response.result, 200u);
            const std::string path = Echo(r.response).path;
            const int n = std::stoi(path.substr(path.find("n=") + 2));
            ++seen[n];
            EXPECT_EQ(issued[n].first, c) << "answer of request " << n << " went to another client";
            EXPECT_EQ(issued[n].second, r.requestId) << "request " << n;
        }
        total += answers[c]->all().size();
    }
    EXPECT_EQ(total, issued.size());
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int s) { return s == 1; }));

    // no answer comes twice and nothing is left behind
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    total = 0;
    for (int c = 0; c < kClients; ++c)
        total += answers[c]->all().size();
    EXPECT_EQ(total, issued.size());
    expectNothingLeft();
}

}  // namespace
