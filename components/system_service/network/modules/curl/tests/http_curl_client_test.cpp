/*
 * Tests the HTTP client end to end over loopback servers: request building, redirects, TLS,
 * transfer limits, logging and concurrency. A request goes out through a client, which returns an
 * id, and the answer is collected from the receiver attached to that client. The 32-bit result
 * holds an HTTP status in its lower half or a transport failure code in its upper half. Echo turns
 * the server's JSON reply back into the request as it arrived, while WatchedOptions records what
 * the transfer was configured with. Clients share one global handler, so its limits and option
 * watcher must be put back after use.
 */
#include "network/curl/http_curl_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "loopback_servers.h"
#include "test_support.h"

using kovra::network::HttpCurlClient;
using kovra::network::HttpRequestData;
using kovra::network::HttpResponse;
using kovra::network::HttpResponseData;
using kovra::network::RestfulApiMethod;
using kovra::network::curl::CurlOptionSet;
using kovra::network::curl::CurlGlobalHandler;
using json = nlohmann::json;

namespace {

// 153 + libcurl's error code, in the upper half of the result pair.
constexpr std::uint32_t failed(CURLcode code) { return (153u + static_cast<std::uint32_t>(code)) << 16; }

using Responses = curl_test::Received<HttpResponse, HttpCurlClient>;

// The options set on the easy handles of transfers while this lives.
class WatchedOptions {
public:
    // The registered callback holds the address of this object, so the object must stay where it
    // is until the destructor has removed the callback.
    WatchedOptions()
    {
        CurlGlobalHandler::getInstance().setOptionWatcher([this](const CurlOptionSet& set) {
            // Options may be set on a different thread from the one that reads them, so both sides
            // take the lock.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_sets.push_back(set);
        });
    }
    // Without this the handler would go on calling into a destroyed object.
    ~WatchedOptions() { CurlGlobalHandler::getInstance().setOptionWatcher({}); }
    // A copy would not be registered itself, yet its destructor would remove the original's
    // callback.
    WatchedOptions(const WatchedOptions&) = delete;
    WatchedOptions& operator=(const WatchedOptions&) = delete;

    // The last value the transfer was given for the option (none when it was never set).
    std::optional<CurlOptionSet> last(std::uint32_t id, CURLoption option)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::optional<CurlOptionSet> found;
        // Runs to the end without a break so that the latest entry wins. The copy it returns stays
        // valid after the lock is released.
        for (const auto& set : m_sets)
            if (set.id == id && set.option == option)
                found = set;
        return found;
    }

private:
    std::mutex m_mutex;
    std::vector<CurlOptionSet> m_sets;
};

// What the echo path saw.
struct Echo {
    std::string method;
    // Includes the query string, as in "/echo?x=1".
    std::string path;
    // A list of name and value pairs and not an object, so a header sent twice shows up twice.
    json headers;
    std::string body;

    // Throws if the body is not the echo JSON, which is why several tests assert a 200 result
    // first.
    explicit Echo(const HttpResponseData& r)
    {
        const json j = json::parse(r.body);
        method = j.at("method");
        path = j.at("path");
        headers = j.at("headers");
        // The body travels as hex so that arbitrary bytes survive JSON: "x=5" arrives as 783d35.
        const std::string hex = j.at("body_hex");
        const auto bytes = v2x_test::unhex(hex);
        body.assign(bytes.begin(), bytes.end());
    }
    // Values of a header (name in any case).
    std::vector<std::string> header(const std::string& name) const
    {
        // Collects every match, so an empty list means the header was not sent and two entries
        // mean it was sent twice.
        std::vector<std::string> out;
        for (const auto& h : headers) {
            std::string n = h.at(0);
            // The form with both end iterators also compares lengths, so a name that is just a
            // prefix of another does not match.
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
        // Server verification is on by default; it is switched off here so that tests not
        // concerned with TLS need no CA file.
        client->getHttpOptions().tls.verifyServer = false;
    }
    void TearDown() override
    {
        // The receiver refers to the client and has to go first. The check for leftovers comes
        // last, when the client has given up its transfers.
        responses.reset();
        client.reset();
        expectNothingLeft();
    }

    // Blocks until the answer is there, so consecutive calls never overlap. An id of 0 means the
    // request was not accepted.
    HttpResponseData send(RestfulApiMethod method, const HttpRequestData& data)
    {
        const std::uint32_t id = client->request(method, data);
        EXPECT_NE(id, 0u);
        return responses->waitFor(id).response;
    }
    HttpResponseData get(const std::string& url) { return send(RestfulApiMethod::GET, HttpRequestData().setUrl(url)); }
    // Refers to the client's live options: a change applies to requests made afterwards, which
    // lets a test go through several TLS setups with one client.
    kovra::network::TlsOptions& tls() { return client->getHttpOptions().tls; }

    std::unique_ptr<HttpCurlClient> client;
    // Declared after the client so that default destruction, which runs in reverse, also drops the
    // receiver first.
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
    // setContentType has already filled this header, and appending does not overwrite an existing
    // entry.
    a.appendHeader("Content-Type", "ignored");  // the first value stays

    CurlHandler b(std::move(a));
    EXPECT_EQ(b.getHttpMethod(), HttpMethod::PUT);
    EXPECT_EQ(b.getUrl(), "http://h/x");
    EXPECT_TRUE(b.isRedirectable());
    EXPECT_EQ(b.getContentType(), "text/plain");
    EXPECT_EQ(b.getAuthorizationToken(), "t");
    EXPECT_EQ(b.getHeaders().at("Content-Type"), "text/plain");
    // The token is stored bare; the "Bearer " prefix appears only in the header built from it.
    EXPECT_EQ(b.getHeaders().at("Authorization"), "Bearer t");
    EXPECT_EQ(b.getData().at("f").content, "1");
    // The source is inspected after the move on purpose: C++ alone promises little about a
    // moved-from object, so the emptiness is pinned here.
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
    // The path is compared as well as the body, because query fields are copied into the body
    // while the URL itself stays as given. For "/echo?x=1" with a field x=5, the server sees the
    // path "/echo?x=1" and the body "x=5". A method value outside the enum is sent as GET.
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
        // An ASSERT, since parsing a failed answer as an echo would throw.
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
    // For a POST with a body libcurl adds a form content type of its own, so its absence has to be
    // brought about actively.
    EXPECT_TRUE(Echo(r).header("Content-Type").empty());

    r = send(RestfulApiMethod::POST, HttpRequestData()
                                         .setUrl(servers->url("http", "/echo"))
                                         .setContentType("application/json")
                                         .setJwtToken("tok.en")
                                         .addRequestHeader("Content-Type", "text/evil")
                                         .addRequestHeader("Authorization", "Basic evil")
                                         .addRequestHeader("X-Extra", "yes"));
    Echo echo(r);
    // Comparing the whole list also proves that the header went out once, not once from the setter
    // and once more from the extra headers.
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
    // Header values are kept raw, including the space after the colon and the line ending.
    EXPECT_EQ(r.headers.at("X-Test"), " one\r\n");

    // an HTTP error is the status itself, result code 0
    r = get(servers->url("http", "/status/404"));
    // The upper half stays 0 because the transfer itself succeeded, so the result equals the plain
    // status and the body is still delivered.
    EXPECT_EQ(r.result, 404u);
    EXPECT_EQ(r.body, "status 404");
    EXPECT_EQ(get(servers->url("http", "/status/503")).result, 503u);
}

TEST_F(HttpCurlClientTest, RedirectsAtMostFiveAndNoneWhenNotAllowed)
{
    // The number in the path counts the hops left: 5 needs five redirects to reach 0 and just
    // fits, while 6 needs one too many.
    HttpResponseData r = get(servers->url("http", "/redirect/5"));
    ASSERT_EQ(r.result, 200u);
    EXPECT_EQ(Echo(r).path, "/redirect/0");

    // Worked example of the failure code: CURLE_TOO_MANY_REDIRECTS is 47, so the result is (153 +
    // 47) << 16 = 13107200, with a lower half of 0.
    EXPECT_EQ(get(servers->url("http", "/redirect/6")).result, failed(CURLE_TOO_MANY_REDIRECTS));

    r = send(RestfulApiMethod::GET,
             HttpRequestData().setUrl(servers->url("http", "/redirect/1")).setAllowRedirection(false));
    // The redirect itself becomes the answer, so the caller can read its Location and decide.
    EXPECT_EQ(r.result, 302u);
    EXPECT_EQ(r.headers.at("Location"), " /redirect/0\r\n");
}

TEST_F(HttpCurlClientTest, TransportFailuresCarryTheirOwnCode)
{
    // CURLE_COULDNT_CONNECT is 7, which gives 160 << 16 = 10485760.
    EXPECT_EQ(get(servers->refusedUrl()).result, failed(CURLE_COULDNT_CONNECT));

    // Counted in seconds. The elapsed time is checked too, with room for a slow machine but below
    // the 8 s the server would take.
    client->getHttpOptions().timeOut = 1;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(get(servers->url("http", "/slow/8000")).result, failed(CURLE_OPERATION_TIMEDOUT));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(7));  // not the server's 8 s
}

TEST_F(HttpCurlClientTest, TlsServerAuthentication)
{
    const std::string ca = servers->pki("ca.pem");
    // The cases run on one client, so each sets both verification and CA path and inherits nothing
    // from the case before. A CA file that cannot be used gives a different code from a
    // certificate that fails the check. The directory passed as a CA file stands for a path that
    // exists but cannot be read as one.
    struct Case {
        const char* name;
        std::string server;
        bool verify;
        std::string caPath;
        std::uint32_t want;
    } cases[] = {
        {"trusted", "https", true, ca, 200u},
        // nothing is trusted, the system's CA store neither
        {"no CA file", "https", true, "", failed(CURLE_SSL_CACERT_BADFILE)},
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
        EXPECT_EQ(get(servers->url(c.server, "/echo")).result, c.want);
    }
}

// With server verification on, the configured CA file is all a server is checked against: the
// system's CA file and CA directory are switched off (libcurl's built-in CA directory cannot be
// planted by a test, so this is pinned on the options the transfer is given).
TEST_F(HttpCurlClientTest, ServerVerificationSwitchesTheSystemCaStoreOff)
{
    struct Case {
        const char* name;
        bool verify;
        std::uint32_t want;
    } cases[] = {
        {"verification on", true, 200u},
        {"verification off", false, 200u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tls().verifyServer = c.verify;
        tls().caCertPath = servers->pki("ca.pem");
        // Created anew for each case and before the request: ids are reused, so entries of an
        // earlier case could otherwise be taken for this one's, and options set during request()
        // would be missed.
        WatchedOptions options;
        const std::uint32_t id =
            client->request(RestfulApiMethod::GET, HttpRequestData().setUrl(servers->url("https", "/echo")));
        ASSERT_NE(id, 0u);
        const auto caPath = options.last(id, CURLOPT_CAPATH);
        const auto caFile = options.last(id, CURLOPT_CAINFO);
        const auto caBlob = options.last(id, CURLOPT_CAINFO_BLOB);
        const auto peer = options.last(id, CURLOPT_SSL_VERIFYPEER);
        const auto host = options.last(id, CURLOPT_SSL_VERIFYHOST);
        EXPECT_EQ(responses->waitFor(id).response.result, c.want);
        // The optionals must be known to hold a value before they are dereferenced below.
        ASSERT_TRUE(peer && host);
        EXPECT_EQ(peer->number, c.verify ? 1 : 0);
        // For libcurl, 2 means that the certificate must match the host name; 0 turns that check
        // off.
        EXPECT_EQ(host->number, c.verify ? 2 : 0);
        if (c.verify) {
            // "Set to null" and "never set" are different here. An option that was never set
            // leaves libcurl's built-in default in force, so both paths must have been set
            // explicitly to null, with the CA handed over as a blob in memory.
            ASSERT_TRUE(caPath && caFile && caBlob);
            EXPECT_TRUE(caPath->null);
            EXPECT_TRUE(caFile->null);
            EXPECT_FALSE(caBlob->null);
        } else {
            EXPECT_FALSE(caBlob);
        }
    }
}

// The default trust file "root.tls" (any relative name) belongs to the client's directory. One
// planted in the working directory is never used.
TEST_F(HttpCurlClientTest, TheTrustFileComesFromTheClientsDirectoryNeverTheWorkingDirectory)
{
    // Declared before the object that changes the working directory, so the directories outlive
    // it.
    v2x_test::TempDir cwd{"curl_cwd"}, lcm{"curl_lcm"};
    // A valid CA file under exactly the default name: a client that resolved "root.tls" against
    // the working directory would succeed below and fail the test.
    std::filesystem::copy_file(servers->pki("ca.pem"), cwd / "root.tls");
    v2x_test::WorkingDirectory here(cwd.path());
    const std::string url = servers->url("https", "/echo");
    // Uses the client's default options, checked first, so that the name of the trust file is not
    // set by the test. The receiver is local and is gone before the client it refers to.
    const auto resultOf = [&](HttpCurlClient& c) {
        Responses answers(c);
        EXPECT_EQ(c.getHttpOptions().tls.caCertPath, "root.tls");
        EXPECT_TRUE(c.getHttpOptions().tls.verifyServer);
        const std::uint32_t id = c.request(RestfulApiMethod::GET, HttpRequestData().setUrl(url));
        return answers.waitFor(id).response.result;
    };
    {
        HttpCurlClient noDirectory;
        EXPECT_EQ(resultOf(noDirectory), failed(CURLE_SSL_CACERT_BADFILE));
    }
    {
        HttpCurlClient emptyDirectory(lcm.path());
        EXPECT_EQ(resultOf(emptyDirectory), failed(CURLE_SSL_CACERT_BADFILE));
    }
    // The same file in the client's directory makes the request succeed, which shows that the
    // earlier failures came from the location and not from the certificate.
    std::filesystem::copy_file(servers->pki("ca.pem"), lcm / "root.tls");
    HttpCurlClient configured(lcm.path());
    EXPECT_EQ(resultOf(configured), 200u);
}

// Every transfer is bounded, whatever the options say: these run with no time-out of the caller's.
class TransferLimitsTest : public HttpCurlClientTest {
protected:
    void SetUp() override
    {
        // Must run first, because it creates the client whose options are checked next.
        HttpCurlClientTest::SetUp();
        // With a caller's time-out set, a transfer could end for that reason and the tests would
        // not show that the limits work.
        ASSERT_EQ(client->getHttpOptions().timeOut, 0u);
    }
    void TearDown() override
    {
        // The limits belong to the shared handler and not to the client, so a shortened value
        // would otherwise apply to later tests.
        CurlGlobalHandler::getInstance().setTransferLimits(kovra::network::curl::TransferLimits{});
        HttpCurlClientTest::TearDown();
    }
};

TEST_F(TransferLimitsTest, ABodyLongerThanTheLimitEndsTheTransferAndIsDropped)
{
    // a certificate batch at the message layer's cap, with room for its framing
    constexpr std::size_t kLargestAnswer = (4u << 20) + (64u << 10);
    constexpr std::size_t kHuge = 64u << 20;
    ASSERT_GE(CurlGlobalHandler::getInstance().getTransferLimits().maxBodySize, kLargestAnswer);
    // A refused transfer must deliver an empty body and not the part received before the limit was
    // hit, hence size 0 with each failure.
    struct Case {
        std::string path;
        std::uint32_t want;
        std::size_t size;
    } cases[] = {
        {"/bytes/" + std::to_string(kLargestAnswer), 200u, kLargestAnswer},
        {"/chunked/" + std::to_string(kLargestAnswer), 200u, kLargestAnswer},
        {"/bytes/" + std::to_string(kHuge), failed(CURLE_FILESIZE_EXCEEDED), 0},
        // refused on its declared length: no byte of the body comes
        {"/declared/" + std::to_string(kHuge), failed(CURLE_FILESIZE_EXCEEDED), 0},
        // no length declared: stopped at the limit
        {"/chunked/" + std::to_string(kHuge), failed(CURLE_FILESIZE_EXCEEDED), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const HttpResponseData r = get(servers->url("http", c.path));
        EXPECT_EQ(r.result, c.want);
        EXPECT_EQ(r.body.size(), c.size);
    }
}

// A client that sets nothing gets the production bounds: 8 MiB of body, 30 s to connect, and at
// least 100 bytes a second over any 60 s.
TEST_F(TransferLimitsTest, AClientThatSetsNothingGetsTheProductionBounds)
{
    // Has to exist before the request, since the options are recorded as they are set.
    WatchedOptions options;
    const std::uint32_t id =
        client->request(RestfulApiMethod::GET, HttpRequestData().setUrl(servers->url("http", "/echo")));
    ASSERT_NE(id, 0u);
    EXPECT_EQ(responses->waitFor(id).response.result, 200u);
    const struct {
        CURLoption option;
        long long value;
    } bounds[] = {
        {CURLOPT_MAXFILESIZE_LARGE, 8 * 1024 * 1024},
        {CURLOPT_CONNECTTIMEOUT, 30},
        {CURLOPT_LOW_SPEED_LIMIT, 100},
        {CURLOPT_LOW_SPEED_TIME, 60},
    };
    for (const auto& b : bounds) {
        SCOPED_TRACE(b.option);
        const auto set = options.last(id, b.option);
        // Separates an option that was never set from one set to the wrong number.
        ASSERT_TRUE(set);
        EXPECT_EQ(set->number, b.value);
    }
}

// The body limit is exact: a body of the limit is delivered whole, one byte more is refused, with
// its length declared or not.
TEST_F(TransferLimitsTest, ABodyOfTheLimitIsDeliveredAndOneByteMoreIsNot)
{
    const std::size_t limit = CurlGlobalHandler::getInstance().getTransferLimits().maxBodySize;
    // Pins the limit at 8388608 bytes, so the refused cases below ask for 8388609.
    ASSERT_EQ(limit, 8u << 20);
    struct Case {
        std::string path;
        std::uint32_t want;
        std::size_t size;
    } cases[] = {
        {"/bytes/" + std::to_string(limit), 200u, limit},
        {"/chunked/" + std::to_string(limit), 200u, limit},
        {"/bytes/" + std::to_string(limit + 1), failed(CURLE_FILESIZE_EXCEEDED), 0},
        {"/chunked/" + std::to_string(limit + 1), failed(CURLE_FILESIZE_EXCEEDED), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const HttpResponseData r = get(servers->url("http", c.path));
        EXPECT_EQ(r.result, c.want);
        EXPECT_EQ(r.body.size(), c.size);
    }
}

TEST_F(TransferLimitsTest, PeersThatSayNothingOrDripAreCutOff)
{
    // Fields not changed here keep their defaults, among them the minimum speed of 100 bytes per
    // second. Shorter times let the test finish in seconds where the production values would take
    // up to a minute per case.
    kovra::network::curl::TransferLimits limits;
    limits.connectTimeoutSeconds = 1;
    limits.lowSpeedSeconds = 1;
    CurlGlobalHandler::getInstance().setTransferLimits(limits);
    // The silent peer is stopped by the connect limit, because the TLS handshake counts as part of
    // connecting. The other two connect normally and fall to the speed limit: the slow answer
    // sends nothing for 20 s, and the drip delivers one byte per 500 ms, about 2 bytes per second
    // against the required 100.
    struct Case {
        const char* name;
        std::string url;
    } cases[] = {
        {"a TLS handshake that never comes", servers->silentUrl()},
        {"an answer that takes 20 s", servers->url("http", "/slow/20000")},
        {"an answer of a byte every half second", servers->url("http", "/drip/500")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(get(c.url).result, failed(CURLE_OPERATION_TIMEDOUT));
    }
}

TEST_F(HttpCurlClientTest, MutualTls)
{
    tls().verifyServer = true;
    tls().caCertPath = servers->pki("ca.pem");
    const std::string url = servers->url("mtls", "/echo");

    // without a client certificate the server refuses the connection
    const std::uint32_t refused = get(url).result;
    // Checks just the shape of a transport failure, a filled upper half and no HTTP status, and
    // leaves open which libcurl code is reported.
    EXPECT_NE(refused >> 16, 0u);
    EXPECT_EQ(refused & 0xFFFF, 0u);

    tls().verifyClient = true;
    tls().clientCertPath = servers->pki("client.pem");
    tls().clientPrivateKeyPath = servers->pki("client.key");
    EXPECT_EQ(get(url).result, 200u);

    // a missing or unreadable client file refuses the request; nothing is sent without it
    tls().clientPrivateKeyPath = "";
    // CURLE_SSL_CERTPROBLEM is 58, so the result is 211 << 16. The certificate path is still valid
    // here, which makes the empty key path the sole cause.
    EXPECT_EQ(get(url).result, failed(CURLE_SSL_CERTPROBLEM));
    // The key is restored before the certificate path is broken, so again a single setting is at
    // fault.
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
    // rfind with position 0 tests for a prefix. The boundary after it is generated and cannot be
    // compared.
    EXPECT_EQ(echo.header("Content-Type")[0].rfind("multipart/form-data; boundary=", 0), 0u);
    // Looks for the parts one by one and not for a complete body, since the boundary between them
    // is not known. Both files go out under the same field name "file" and differ by filename.
    for (const std::string& part : {std::string("name=\"file\"; filename=\"a.bin\""), std::string("first\0file", 10),
                                    std::string("name=\"file\"; filename=\"b.bin\""), std::string("second file"),
                                    std::string("name=\"kind\""), std::string("batch")})
        EXPECT_NE(echo.body.find(part), std::string::npos) << part;
}

TEST_F(HttpCurlClientTest, VerboseLogNeverShowsTheBearerToken)
{
    // Must be in place before the request, or the lines of the transfer would not be captured.
    quern_test::CapturedLog log(spdlog::level::info);
    client->getHttpOptions().activateCurlLog = true;
    const auto r = send(RestfulApiMethod::GET,
                        HttpRequestData().setUrl(servers->url("http", "/echo")).setJwtToken("s3cret.jwt.value"));
    // The server still receives the real token, so the redaction concerns the log text alone.
    EXPECT_EQ(Echo(r).header("Authorization"), std::vector<std::string>{"Bearer s3cret.jwt.value"});
    const std::string text = log.text();
    EXPECT_NE(text.find("> GET /echo"), std::string::npos) << text;
    EXPECT_NE(text.find("Authorization: [redacted]"), std::string::npos) << text;
    // Searches for the first part of the token, so a partly printed one would be found too.
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
}

TEST_F(HttpCurlClientTest, DestroyingAClientWithRequestsInFlightReleasesThem)
{
    client->request(RestfulApiMethod::GET, HttpRequestData().setUrl(servers->url("http", "/slow/1000")));
    client->request(RestfulApiMethod::GET, HttpRequestData().setUrl(servers->url("http", "/echo")));
    // Neither answer is awaited, so at least the 1000 ms transfer is expected to be still running.
    // The count is read right after the reset, so destroying the client must release its handles
    // before it returns. TearDown resets both pointers again, which does nothing on empty ones.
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
    // Declared after the clients, so the receivers are destroyed before the clients they refer to.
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
                // Numbers run from 0 to 199 without overlap. For t = 2 and k = 3, n is 53 and the
                // client is (2 + 3) % 4 = 1, so every thread moves across all clients.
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
        // The number of answers this client has to receive; with these constants it is 50 for each
        // of the four.
        std::size_t mine = 0;
        for (const auto& entry : issued)
            mine += entry.first == c ? 1 : 0;
        ASSERT_TRUE(answers[c]->waitForCount(mine)) << "client " << c;
        for (const HttpResponse& r : answers[c]->all()) {
            ASSERT_EQ(r.response.result, 200u);
            const std::string path = Echo(r.response).path;
            // The number travels in the URL and comes back in the echo: "/echo?n=53" yields 53.
            // This ties an answer to its request without relying on the id, which is checked
            // separately.
            const int n = std::stoi(path.substr(path.find("n=") + 2));
            ++seen[n];
            EXPECT_EQ(issued[n].first, c) << "answer of request " << n << " went to another client";
            EXPECT_EQ(issued[n].second, r.requestId) << "request " << n;
        }
        total += answers[c]->all().size();
    }
    EXPECT_EQ(total, issued.size());
    // The total alone would also match if one answer came twice and another was lost; the count
    // per request rules that out.
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int s) { return s == 1; }));

    // no answer comes twice and nothing is left behind
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    total = 0;
    for (int c = 0; c < kClients; ++c)
        total += answers[c]->all().size();
    EXPECT_EQ(total, issued.size());
    // Called while the clients still exist, so finished transfers must have been released on their
    // own and not by a client's destruction.
    expectNothingLeft();
}

}  // namespace
