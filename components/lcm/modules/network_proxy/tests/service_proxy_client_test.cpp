// The client end to end: client -> proxy stand-in -> fake SCMS over loopback HTTP -> listener ->
// HttpResponse on a scheduler worker.

#include "network_proxy/service_proxy_client.h"

#include <filesystem>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "../../../../system_service/tests/workers_held.h"
#include "fake_scms.h"
#include "network_proxy/proxy_repository.h"
#include "proxy/proxy_stand_in.h"
#include "proxy_test_support.h"
#include "test_support.h"
#include "zel_config/config_holder.h"

using namespace proxy_test;
using namespace kovra::network;
using Brelin::V2X::SecurityProvisioning::RequestType;
using v2x_fake::FakeScms;
using v2x_fake::ScmsAnswer;
using Kind = Brelin::V2X::SecurityProvisioning::stand_in::wire::CallKind;

namespace {

// Opens two parts of the client to the tests: the request id counter, and the error path, whose
// outcomes are noted before the base class handles them. Comparing errorsSeen() with the published
// outcomes shows whether an error was raised at all, not just whether it was delivered.
class TestClient : public ServiceProxyClient {
public:
    using ServiceProxyClient::ServiceProxyClient;
    // The counter holds the last id given out, so the next request gets value + 1: after 65534 the
    // next id is 65535.
    void setRequestIdCounter(std::uint32_t value) { requestIdCounter = value; }
    // Every error outcome, recorded on the thread that ends the request (before its delivery).
    void errorCallback(std::uint32_t requestId, std::uint32_t resultPair) override
    {
        {
            std::lock_guard<std::mutex> lock(errorsMutex);
            // The body is a fixed text put in here; the callback itself receives just the id and
            // the result pair.
            errors.push_back({requestId, resultPair, "some_ip_error"});
        }
        // The inner scope has released errorsMutex by this point, so the base class does its
        // delivery without this lock held.
        ServiceProxyClient::errorCallback(requestId, resultPair);
    }
    std::vector<Outcome> errorsSeen()
    {
        // The list is copied under the lock, because errors may be added from another thread while
        // a test looks at its copy.
        std::lock_guard<std::mutex> lock(errorsMutex);
        return errors;
    }

private:
    std::mutex errorsMutex;
    std::vector<Outcome> errors;
};

// Builds a request in which the URL is the plain API name, such as "download_crl", and the fields
// are its named parameters, such as "octet_stream" or "i_value".
HttpRequestData api(const std::string& name, std::map<std::string, std::string> fields = {})
{
    HttpRequestData data;
    data.setUrl(name);
    for (const auto& [k, v] : fields)
        data.addRequestData(k, v);
    return data;
}

// The outcome published for the request id ("<none>" when there is none).
Outcome find(const std::vector<Outcome>& list, std::uint32_t id)
{
    // The first match wins, so a second outcome for the same id stays hidden here. Tests that care
    // about duplicates also check the size of the list or compare it whole.
    for (const Outcome& o : list)
        if (o.requestId == id)
            return o;
    return {id, 0, "<none>"};
}

// Joins a client to the fake back end. SetUp prepares the store, the trust file and the back end's
// material; a test then calls make(), scripts answers, sends requests and waits on outcomes, which
// is filled from the client's subscription. Tests that change the trust file or the handle do so
// before the client is made or connected.
class ProxyClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        store = freshProxyStore();
        writeFile(dir / "root.tls", pki().file("root.pem"));  // the provisioned root
        scms.setRootCertificate(pki().file("root.der"));
        scms.setCtlToken(pki().file("ctl_good.jwt"));
    }
    void TearDown() override
    {
        // The client goes first, since its subscriber writes into this fixture's outcomes. Inline
        // delivery is a switch outside the fixture and would otherwise carry over into the next
        // test.
        client.reset();
        Brelin::V2X::SecurityProvisioning::stand_in::setInlineDelivery(false);
        kovra::brelin::brelinSecurityUpdateShutdown();
    }

    // A client whose responses are recorded, connected (handle 7) unless told otherwise.
    void make(const std::string& config = "{\"connectionWaitTimeout\": 2}", std::uint32_t timeOut = 0,
              bool connect = true)
    {
        // The settings file has to exist before the client is constructed. It lies in the same
        // folder as root.tls, which is where the client looks for its trust file.
        writeFile(dir / "brelin.json", config);
        client = std::make_unique<TestClient>(dir / "brelin.json", store);
        HttpOptions options;
        options.timeOut = timeOut;
        // A timeOut of 1 means one second, which is why tests sleep 1500 ms to get past it. With 0
        // no time-out is configured, yet requests are still guarded by one.
        client->setHttpOptions(options);
        client->subscribe([this](const HttpResponse& r) {
            outcomes.add({r.requestId, r.response.result, r.response.body});
        });
        if (connect) {
            // ASSERT_TRUE needs a function returning void, so make() hands the client over through
            // the member and not as a result.
            scms.setHandle(7);
            ASSERT_TRUE(client->createProxyConnection());
        }
    }

    v2x_test::TempDir dir{"proxy_client"};
    FakeScms scms;
    Outcomes outcomes;
    std::unique_ptr<TestClient> client;
    std::string store;  // the key database folder of the listener's store
};

TEST_F(ProxyClient, ConfigurationFile)
{
    {
        quern_test::CapturedLog log(spdlog::level::warn);
        TestClient plain(dir / "missing.json", store);
        // A file that cannot be read is not an error for the caller: the constructor logs a
        // warning and goes on with the defaults checked below.
        EXPECT_NE(log.text().find("Faild to read config json file from path(" + (dir / "missing.json") + ")"),
                  std::string::npos);
        EXPECT_EQ(plain.getClientTypeId(), 0x10000u);
        EXPECT_EQ(plain.getRequestInternalCertIdx(), 1u);
        // the checks are on unless the file turns them off
        EXPECT_FALSE(plain.getSkipConnectionHandleCheck());
        EXPECT_FALSE(plain.getSkipVerifyTRMSCertChain());
        EXPECT_FALSE(plain.getSkipRequestInternalCertificate());
        EXPECT_NE(plain.getProxyListener(), nullptr);
    }
    // The unknown key "other" is there to show that it is ignored. The index 300 is kept whole in
    // the settings, although it does not fit into 8 bits.
    writeFile(dir / "b.json", R"({"requestInternalCertIdx": 300, "skipConnectionHandleCheck": true,
        "skipVerifyTRMSCertChain": true, "skipRequestInternalCertificate": true, "other": 1})");
    {
        quern_test::CapturedLog log(spdlog::level::warn);
        TestClient set(dir / "b.json", store);
        EXPECT_EQ(set.getRequestInternalCertIdx(), 300u);
        EXPECT_TRUE(set.getSkipConnectionHandleCheck());
        EXPECT_TRUE(set.getSkipVerifyTRMSCertChain());
        EXPECT_TRUE(set.getSkipRequestInternalCertificate());
        EXPECT_NE(log.text().find("test use only"), std::string::npos);
    }
    writeFile(dir / "c.json", "[]");
    // An empty array counts as no settings and leaves the default index 1, whereas the array with
    // an element in the loop below is refused.
    EXPECT_EQ(TestClient(dir / "c.json", store).getRequestInternalCertIdx(), 1u);
    // A document of the wrong shape, or a known key with a value of the wrong type, makes the
    // constructor throw. A number is not taken for a switch, nor a string for the index.
    for (const char* bad : {"[1]", "\"text\"", "{\"skipVerifyTRMSCertChain\": 1}", "{\"requestInternalCertIdx\": \"1\"}"}) {
        writeFile(dir / "d.json", bad);
        EXPECT_THROW(TestClient(dir / "d.json", store), nlohmann::json::type_error) << bad;
    }
}

// The default settings file "brelin.json", and the trust file beside it, lie in the lifecycle folder
// of the configuration file's directory; one planted in the working directory is never read.
TEST_F(ProxyClient, TheDefaultSettingsComeFromTheConfigurationsFolderNeverTheWorkingDirectory)
{
    v2x_test::TempDir etc{"proxy_etc"}, cwd{"proxy_cwd"};
    v2x_test::make_dirs(cwd / "lcm");
    v2x_test::make_dirs(etc / "lcm");
    // The planted file differs from the right one in both checked values, 666 against 300 and a
    // switch set against one left out, so reading it by mistake fails the test.
    writeFile(cwd / "lcm/brelin.json", R"({"requestInternalCertIdx": 666, "skipVerifyTRMSCertChain": true})");
    writeFile(etc / "lcm/brelin.json", R"({"requestInternalCertIdx": 300})");
    auto& holder = kovra::config::GlobalConfigHolder::getInstance();
    // The configuration holder is shared by the whole process. Its lifecycle section is put back
    // to defaults here so that an earlier folder cannot leak in, and again at the end so that this
    // one does not leak out.
    holder.update([](kovra::config::SecurityServicesConfig& held) { held.lcm = kovra::config::LcmConfig{}; });
    {
        v2x_test::WorkingDirectory here(cwd.path());
        EXPECT_FALSE(holder.loadOrCreate(etc / "zel.conf"));  // missing: written with the defaults
        quern_test::CapturedLog log(spdlog::level::info);
        // The path is built from the folder that the loaded configuration reports, while the
        // working directory is the one with the planted file. A relative folder would therefore
        // lead to the wrong settings.
        TestClient defaulted(holder.snapshot()->lcm.lcmFolder() + "/brelin.json", store);
        EXPECT_EQ(defaulted.getRequestInternalCertIdx(), 300u);
        EXPECT_FALSE(defaulted.getSkipVerifyTRMSCertChain());
        EXPECT_NE(log.text().find("Trust file of the proxy's back end: " + etc / "lcm/root.tls"), std::string::npos)
            << log.text();
    }
    holder.update([](kovra::config::SecurityServicesConfig& held) { held.lcm = kovra::config::LcmConfig{}; });
}

TEST_F(ProxyClient, EveryApiNameReachesTheBackEndAsItsPayload)
{
    // 257 is 0x101, so its low 8 bits are 1. That is the certIndex expected at the end of this
    // test, while a full index would show up as 257.
    make(R"({"requestInternalCertIdx": 257})");
    scms.script(RequestType::PSEUDONYM_REQUEST, ScmsAnswer::respond(200, "ack"));
    // The explicit length keeps the trailing zero byte in the answer; the outcome below must hold
    // all four bytes, so the body may not be handled as a C string.
    scms.script(RequestType::PSEUDONYM_DOWNLOAD, ScmsAnswer::respond(200, std::string("zip\0", 4)));
    scms.script(RequestType::CRL, ScmsAnswer::respond(200, "crl"));
    EXPECT_EQ(client->request(RestfulApiMethod::POST, api("retrieve_config")), 1u);
    EXPECT_EQ(client->request(RestfulApiMethod::GET, api("retrieve_config_only_ctl")), 2u);
    EXPECT_EQ(client->request(RestfulApiMethod::POST, api("request_cert", {{"octet_stream", "0A1B2C"}})), 3u);
    EXPECT_EQ(client->request(RestfulApiMethod::POST,
                              api("download_cert", {{"octet_stream", "ABCD"}, {"i_value", "7"}})),
              4u);
    EXPECT_EQ(client->request(RestfulApiMethod::GET, api("download_crl")), 5u);
    ASSERT_TRUE(outcomes.waitFor(5));

    const auto list = outcomes.list();
    const std::uint32_t ok = pairOf(LcmResultCode::SUCCESS, 200);
    // For a trust list the outcome carries the payload taken out of the token, not the token the
    // back end sent. The other answers are passed on as they came.
    EXPECT_EQ(find(list, 1), (Outcome{1, ok, ctlPayload()}));
    EXPECT_EQ(find(list, 2), (Outcome{2, ok, ctlPayload()}));
    EXPECT_EQ(find(list, 3), (Outcome{3, ok, "ack"}));
    EXPECT_EQ(find(list, 4), (Outcome{4, ok, std::string("zip\0", 4)}));
    EXPECT_EQ(find(list, 5), (Outcome{5, ok, "crl"}));

    // what the back end received, request by request
    std::map<std::uint16_t, v2x_fake::ScmsRequest> byTid;
    for (const auto& r : scms.proxyRequests()) {
        // The transaction id is the low 16 bits of the request id, and it is what an answer is
        // matched by. For the small ids here the two are equal.
        EXPECT_EQ(r.requestId & 0xFFFFu, r.payload.transactionID);
        EXPECT_EQ(r.handle, 7u);
        EXPECT_EQ(r.payload.apiVersion, 1);
        EXPECT_EQ(r.payload.payloadVersion, 1);
        byTid[r.payload.transactionID] = r;
    }
    // The map is keyed by transaction id, so five entries mean five different ids; a repeated id
    // would have overwritten one.
    ASSERT_EQ(byTid.size(), 5u);
    struct Expected {
        RequestType type;
        const char* hash;
        std::uint16_t iPeriod;
        const char* request;
    };
    // Row tid - 1 belongs to the request with that id. The same field "octet_stream" ends up in
    // different places: as the payload for "request_cert", but as the hash for "download_cert",
    // where "i_value" becomes iPeriod.
    const Expected expected[] = {{RequestType::CTL, "", 0, ""},
                                 {RequestType::CTL, "", 0, ""},
                                 {RequestType::PSEUDONYM_REQUEST, "", 0, "0A1B2C"},
                                 {RequestType::PSEUDONYM_DOWNLOAD, "ABCD", 7, ""},
                                 {RequestType::CRL, "", 0, ""}};
    for (std::uint16_t tid = 1; tid <= 5; ++tid) {
        const auto& r = byTid[tid];
        const Expected& e = expected[tid - 1];
        EXPECT_EQ(r.payload.requestType, e.type) << tid;
        EXPECT_EQ(r.requestHashText(), e.hash) << tid;
        EXPECT_EQ(r.payload.iPeriod, e.iPeriod) << tid;
        EXPECT_EQ(r.payloadRequestText(), e.request) << tid;
    }
    // "retrieve_config" asked for the root certificate first, with the index's low 8 bits
    std::vector<v2x_fake::ScmsRequest> roots;
    for (const auto& r : scms.requests())
        if (r.kind == Kind::INTERNAL_CERTIFICATE)
            roots.push_back(r);
    // One root request for two trust list downloads: "retrieve_config_only_ctl" does not ask for a
    // root. The request that was made carries id 1, the id of the "retrieve_config" it serves.
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_EQ(roots[0].requestId, 1u);
    EXPECT_EQ(roots[0].handle, 7u);
    EXPECT_EQ(roots[0].certIndex, 1);
}

TEST_F(ProxyClient, CtlAnswersAreAuthenticatedAgainstTheStoredRoot)
{
    make();
    scms.setCtlToken("");
    scms.script(RequestType::CTL, ScmsAnswer::respond(200, pki().file("ctl_good.jwt")));
    client->request(RestfulApiMethod::POST, api("retrieve_config"));  // root pinned and stored, CTL accepted
    // The wait fixes the order: the later calls fetch no root themselves and are checked against
    // the one this request has stored.
    ASSERT_TRUE(outcomes.waitFor(1));
    const char* refused[] = {"ctl_tampered", "ctl_foreign", "ctl_bad_x5c"};
    for (const char* token : refused)
        scms.script(RequestType::CTL, ScmsAnswer::respond(200, pki().file(std::string(token) + ".jwt")));
    for (int k = 0; k < 3; ++k)
        client->request(RestfulApiMethod::POST, api("retrieve_config_only_ctl"));
    ASSERT_TRUE(outcomes.waitFor(4));
    const auto list = outcomes.list();
    EXPECT_EQ(find(list, 1), (Outcome{1, pairOf(LcmResultCode::SUCCESS, 200), ctlPayload()}));
    // The response half stays 200 because the HTTP exchange succeeded; the failure is in the
    // result code. The body is empty, so refused content does not reach the subscriber.
    for (std::uint32_t id = 2; id <= 4; ++id)
        EXPECT_EQ(find(list, id), (Outcome{id, pairOf(LcmResultCode::TRMS_VERIFICATION_ERROR, 200), ""}));
}

TEST_F(ProxyClient, NoProvisionedRootNoCtl)
{
    // SetUp has already written the trust file, so it is removed before make() constructs the
    // client.
    std::remove((dir / "root.tls").c_str());
    make();
    client->request(RestfulApiMethod::POST, api("retrieve_config"));
    client->request(RestfulApiMethod::POST, api("retrieve_config_only_ctl"));
    ASSERT_TRUE(outcomes.waitFor(2));
    const auto list = outcomes.list();
    EXPECT_EQ(find(list, 1), (Outcome{1, pairOf(LcmResultCode::TRMS_VERIFICATION_ERROR, 200), ""}));
    // The second request fails for a different reason than the first: it asks for no root, and the
    // refused one was not stored, so there is nothing to check the list against.
    EXPECT_EQ(find(list, 2), (Outcome{2, pairOf(LcmResultCode::TRMS_VERIFICATION_ERROR, 200), ""}));
    EXPECT_FALSE(kovra::proxy::ProxyRepository(kovra::test::keyDbDir()).isRcaPemExist());
    // the refused root ended its request: no CTL download followed for it
    for (const auto& r : scms.proxyRequests())
        EXPECT_NE(r.requestId, 1u);
}

// Each client has a listener of its own, made with its own file's switches: a client made after
// one whose file set a check of the back end the other way answers as its own file says, as the
// process's first client would. Nothing is provisioned; the back end's root is self-signed, and one
// trust list is signed under that root, another not signed at all.
TEST_F(ProxyClient, EachClientChecksTheBackEndAsItsOwnFileSays)
{
    std::remove((dir / "root.tls").c_str());
    const std::string unsignedPayload = "unsigned ctl";
    struct Row {
        const char* skip;  // the switch
        const char* api;
        std::string token;
        const char* refusal;  // the error line of a client that keeps the check
        std::string taken;    // what a client without the check takes
    };
    // Each row pairs a switch with the API that depends on it. The first list is properly signed
    // but its root is not provisioned; the second token ends in a dot with an empty signature
    // part, so it passes just where the check is off.
    const Row rows[] = {
        {"skipVerifyTRMSCertChain", "retrieve_config", pki().file("ctl_good.jwt"), "No provisioned root certificate",
         ctlPayload()},
        {"skipRequestInternalCertificate", "retrieve_config_only_ctl",
         "eyJhbGciOiJub25lIn0." + kovra::base64EncStr(unsignedPayload) + ".", "Failed to get RCA PEM!", unsignedPayload},
    };
    const auto settings = [](const char* skip, bool set) {
        // Gives for example {"connectionWaitTimeout": 2, "skipVerifyTRMSCertChain": true}. The
        // switch is written out even when false, so both clients state their own setting.
        return std::string(R"({"connectionWaitTimeout": 2, ")") + skip + (set ? R"(": true})" : R"(": false})");
    };
    for (const Row& row : rows) {
        for (const bool laterChecks : {true, false}) {
            SCOPED_TRACE(std::string(row.skip) + (laterChecks ? ": set, then clear" : ": clear, then set"));
            // A root stored in an earlier round could satisfy the check under test, so the records
            // are emptied before both clients are made.
            store = freshProxyStore();
            scms.setCtlToken(row.token);
            // This client sends no request. It is made and dropped so that a switch kept outside
            // the client would still have its value when the second client is made with the
            // opposite one.
            make(settings(row.skip, laterChecks));
            client.reset();
            outcomes.clear();
            // Capturing begins after the first client is gone, so a refusal line in the log
            // belongs to the second.
            quern_test::CapturedLog log(spdlog::level::err);
            make(settings(row.skip, !laterChecks));
            client->request(RestfulApiMethod::POST, api(row.api));
            ASSERT_TRUE(outcomes.waitFor(1));
            if (laterChecks) {
                // The id is 1 in every round, because the counter belongs to the client and starts
                // anew with it.
                EXPECT_EQ(outcomes.list()[0], (Outcome{1, pairOf(LcmResultCode::TRMS_VERIFICATION_ERROR, 200), ""}));
                EXPECT_NE(log.text().find(row.refusal), std::string::npos) << log.text();
            } else {
                EXPECT_EQ(outcomes.list()[0], (Outcome{1, pairOf(LcmResultCode::SUCCESS, 200), row.taken}));
            }
            client.reset();
        }
    }
}

TEST_F(ProxyClient, ErrorsTimeOutsAndRefusals)
{
    make("{\"connectionWaitTimeout\": 2}", 1);
    // The three scripted answers are used up in order, one per request: an HTTP error, a proxy
    // error and silence.
    scms.script(RequestType::CRL, ScmsAnswer::respond(503, "busy"));
    scms.script(RequestType::CRL, ScmsAnswer::error(42));
    scms.script(RequestType::CRL, ScmsAnswer::drop());
    for (int k = 0; k < 3; ++k)
        client->request(RestfulApiMethod::GET, api("download_crl"));
    ASSERT_TRUE(outcomes.waitFor(3));
    const auto list = outcomes.list();
    EXPECT_EQ(find(list, 1), (Outcome{1, pairOf(LcmResultCode::NETWORK_ERROR_SCMS, 503), "busy"}));
    // The back end's error number 42 is not passed on: the response half is 0. With the 503 above,
    // both the status and the body reach the subscriber.
    EXPECT_EQ(find(list, 2), (Outcome{2, pairOf(LcmResultCode::SOME_IP_ERROR, 0), "some_ip_error"}));
    // No answer came here, so the 408 is set on the client's side when the one-second time-out
    // ends the request.
    EXPECT_EQ(find(list, 3),
              (Outcome{3, pairOf(LcmResultCode::NETWORK_ERROR_CONNECTION_TIMEOUT, 408), "some_ip_error"}));

    // names outside the table and malformed fields: raised, nothing published
    EXPECT_THROW(client->request(RestfulApiMethod::GET, api("nope")), std::out_of_range);
    EXPECT_THROW(client->request(RestfulApiMethod::GET, api("download_cert", {{"octet_stream", "AB"}})),
                 std::out_of_range);
    EXPECT_THROW(client->request(RestfulApiMethod::GET, api("download_cert", {{"octet_stream", "AB"}, {"i_value", "x"}})),
                 std::invalid_argument);
    // 65536 is one above the largest value of the 16-bit period, so it is refused and not cut down
    // to 0. The text "x" above fails earlier, because it is not a number.
    EXPECT_THROW(
        client->request(RestfulApiMethod::GET, api("download_cert", {{"octet_stream", "AB"}, {"i_value", "65536"}})),
        std::out_of_range);
    EXPECT_THROW(client->request(RestfulApiMethod::GET, api("request_cert")), std::out_of_range);
    std::this_thread::sleep_for(1500ms);  // past the time-out: nothing was armed for them
    EXPECT_EQ(outcomes.list().size(), 3u);
    // Still three requests at the back end: the refused calls threw before anything was sent.
    EXPECT_EQ(scms.proxyRequests().size(), 3u);
}

TEST_F(ProxyClient, NoTimeOutConfiguredStillGuardsEveryRequest)
{
    make();
    scms.script(RequestType::CRL, ScmsAnswer::drop());
    quern_test::CapturedLog log(spdlog::level::debug);
    client->request(RestfulApiMethod::GET, api("download_crl"));
    // The registration is checked in the log instead of waiting for the time-out to pass. The
    // comma after the id keeps "ReqID: 1" from matching 10 or 11.
    EXPECT_NE(log.text().find("Timeout job for the request proxy registered. ReqID: 1,"), std::string::npos);
}

TEST_F(ProxyClient, NotConnected)
{
    scms.setHandle(0);  // the proxy accepts but never reports a handle
    // The connect step in make() is left out because it would set handle 7 and demand success. The
    // setting of 1 bounds how long createProxyConnection() waits for a handle.
    make("{\"connectionWaitTimeout\": 1}", 0, false);
    EXPECT_FALSE(client->createProxyConnection());
    EXPECT_FALSE(client->isConnected());
    client->request(RestfulApiMethod::GET, api("download_crl"));
    client->request(RestfulApiMethod::POST, api("retrieve_config"));
    ASSERT_TRUE(outcomes.waitFor(2));
    const auto list = outcomes.list();
    // A request without a connection does not throw; it ends with an error outcome, so the
    // subscriber still hears of it.
    EXPECT_EQ(find(list, 1), (Outcome{1, pairOf(LcmResultCode::SOME_IP_ERROR, 0), "some_ip_error"}));
    EXPECT_EQ(find(list, 2), (Outcome{2, pairOf(LcmResultCode::SOME_IP_ERROR, 0), "some_ip_error"}));
    EXPECT_TRUE(scms.proxyRequests().empty());

    // refused outright
    scms.setConnectStatus(3);
    EXPECT_FALSE(client->createProxyConnection());
}

TEST_F(ProxyClient, SkippedHandleCheckSendsAndTheProxyRefuses)
{
    // With the handle check skipped, the client passes the request on although it has no
    // connection. The second switch leaves out the root request that "retrieve_config" would
    // otherwise make first.
    make(R"({"skipConnectionHandleCheck": true, "skipRequestInternalCertificate": true})", 0, false);
    client->request(RestfulApiMethod::POST, api("retrieve_config"));
    ASSERT_TRUE(outcomes.waitFor(1));
    EXPECT_EQ(outcomes.list()[0], (Outcome{1, pairOf(LcmResultCode::SOME_IP_ERROR, 0), "some_ip_error"}));
    EXPECT_TRUE(scms.requests().empty());  // no root-certificate request, and nothing reached the back end
}

TEST_F(ProxyClient, RequestIdsBeyond16BitsTimeOutNever)
{
    make("{\"connectionWaitTimeout\": 2}", 1);
    client->setRequestIdCounter(65534);
    for (std::uint32_t id = 65535; id <= 65537; ++id) {
        // The body repeats the full id, so an answer given to the wrong request would show. The
        // answer to 65536 comes back with transaction id 0 and must still end request 65536.
        scms.script(RequestType::CRL, ScmsAnswer::respond(200, std::to_string(id)));
        EXPECT_EQ(client->request(RestfulApiMethod::GET, api("download_crl")), id);
    }
    ASSERT_TRUE(outcomes.waitFor(3));
    std::this_thread::sleep_for(1500ms);  // past the time-out
    const auto list = outcomes.list();
    ASSERT_EQ(list.size(), 3u);
    for (std::uint32_t id = 65535; id <= 65537; ++id)
        EXPECT_EQ(find(list, id), (Outcome{id, pairOf(LcmResultCode::SUCCESS, 200), std::to_string(id)}));
    std::vector<std::uint16_t> tids;
    for (const auto& r : scms.proxyRequests())
        tids.push_back(r.payload.transactionID);
    // The low 16 bits of 65535, 65536 and 65537 are 65535, 0 and 1.
    EXPECT_EQ(tids, (std::vector<std::uint16_t>{65535, 0, 1}));
}

TEST_F(ProxyClient, EachRequestGetsExactlyOneOutcome)
{
    make("{\"connectionWaitTimeout\": 2}", 1);
    // This answer comes at 1.8 s, after the 1 s time-out has ended the request. The three outcomes
    // are there after about 1 s, and the sleep of 1.5 s reaches to about 2.5 s, so the late answer
    // falls inside the test.
    scms.script(RequestType::CRL, ScmsAnswer::respond(200, "late").after(1800ms));
    scms.script(RequestType::CRL, ScmsAnswer::respond(200, "twice").repeated(2));
    // 999 belongs to no open request, so the answer is discarded and request 3 runs into its
    // time-out.
    scms.script(RequestType::CRL, ScmsAnswer::respond(200, "stray").withTransactionId(999));
    for (int k = 0; k < 3; ++k)
        client->request(RestfulApiMethod::GET, api("download_crl"));
    ASSERT_TRUE(outcomes.waitFor(3));
    std::this_thread::sleep_for(1500ms);  // the late answer has come meanwhile
    const auto list = outcomes.list();
    ASSERT_EQ(list.size(), 3u);
    const std::uint32_t timedOut = pairOf(LcmResultCode::NETWORK_ERROR_CONNECTION_TIMEOUT, 408);
    EXPECT_EQ(find(list, 1), (Outcome{1, timedOut, "some_ip_error"}));
    EXPECT_EQ(find(list, 2), (Outcome{2, pairOf(LcmResultCode::SUCCESS, 200), "twice"}));
    EXPECT_EQ(find(list, 3), (Outcome{3, timedOut, "some_ip_error"}));
}

// The time-out falls due while the answer is on its way (its job queued behind busy workers): the
// answer ends the request, and the time-out job, when it runs, ends nothing and publishes nothing.
TEST_F(ProxyClient, ATimeOutDueAsTheAnswerArrivesPublishesNothing)
{
    make("{\"connectionWaitTimeout\": 2}", 1);
    // The back end stays silent, because the test delivers the answer itself at the chosen moment.
    scms.script(RequestType::CRL, ScmsAnswer::drop());
    auto& scheduler = kovra::Scheduler::getInstance();
    std::uint32_t timeoutJob = kovra::Scheduler::kInvalidId;
    {
        // While this object lives the scheduler's workers are occupied, so a job that falls due is
        // queued but cannot run.
        WorkersHeld busy;
        ASSERT_TRUE(busy.held());
        {
            quern_test::CapturedLog log(spdlog::level::debug);
            ASSERT_EQ(client->request(RestfulApiMethod::GET, api("download_crl")), 1u);
            std::smatch m;
            const std::string text = log.text();
            // The job id is not returned by request(), so it is read from the debug line that
            // registers the time-out.
            ASSERT_TRUE(std::regex_search(text, m, std::regex("request proxy registered. ReqID: 1, JobID: (\\d+)")));
            timeoutJob = static_cast<std::uint32_t>(std::stoul(m[1]));
        }
        ASSERT_TRUE(scms.waitForRequests(1, Kind::PROXY));
        // Waits until the time-out is due and handed over for running. An answer delivered earlier
        // would not meet the overlap this test is about.
        ASSERT_TRUE(v2x_test::wait_for([&] { return scheduler.isJobProcessing(timeoutJob); }, 20000));
        Brelin::V2X::SecurityProvisioning::responseDataT answer;
        answer.transactionID = 1;
        answer.responseCode = 200;
        answer.responseBytes = {'l', 'a', 't', 'e'};
        // Delivered on the test's own thread, since the workers are held. The request is therefore
        // ended before the time-out job gets its turn.
        client->getProxyListener()->proxyResponse(answer);
    }
    ASSERT_TRUE(outcomes.waitFor(1));
    // The workers are free again, and the time-out job has to be finished before the checks;
    // otherwise an empty error list would prove nothing.
    ASSERT_TRUE(v2x_test::wait_for([&] { return !scheduler.isJobRegistered(timeoutJob); }, 20000));
    EXPECT_TRUE(client->errorsSeen().empty());
    EXPECT_EQ(outcomes.list(), (std::vector<Outcome>{{1, pairOf(LcmResultCode::SUCCESS, 200), "late"}}));
}

TEST_F(ProxyClient, AnAnswerBeforeTheRequestReturnsLeavesNoTimeOut)
{
    make("{\"connectionWaitTimeout\": 2}", 1);
    // The answer now arrives inside the call to request(), which is the case where a time-out
    // could be left behind for a request that has already ended.
    Brelin::V2X::SecurityProvisioning::stand_in::setInlineDelivery(true);
    scms.script(RequestType::CRL, ScmsAnswer::respond(200, "at once"));
    client->request(RestfulApiMethod::GET, api("download_crl"));
    ASSERT_TRUE(outcomes.waitFor(1));
    // Past the one-second time-out: a job left armed would by now have added a second outcome to
    // the list.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(outcomes.list(), (std::vector<Outcome>{{1, pairOf(LcmResultCode::SUCCESS, 200), "at once"}}));
}

TEST_F(ProxyClient, DisconnectAndShutdownLoseNoRequest)
{
    make("{\"connectionWaitTimeout\": 2}", 1);
    scms.script(RequestType::CRL, ScmsAnswer::drop());
    client->request(RestfulApiMethod::GET, api("download_crl"));
    // The request must be under way at the back end before the connection is removed, or this
    // would merely repeat the unconnected case.
    ASSERT_TRUE(scms.waitForRequests(1, Kind::PROXY));
    EXPECT_TRUE(client->removeProxyConnection());
    EXPECT_FALSE(client->isConnected());
    ASSERT_TRUE(outcomes.waitFor(1));
    // SOME_IP_ERROR with 0, and not the 408 of a time-out, shows that removing the connection
    // itself ended the request.
    EXPECT_EQ(outcomes.list()[0], (Outcome{1, pairOf(LcmResultCode::SOME_IP_ERROR, 0), "some_ip_error"}));
    EXPECT_TRUE(scms.waitForRequests(1, Kind::DELETE));

    // the proxy library stops with an answer pending: the request still ends, by its time-out
    ASSERT_TRUE(client->createProxyConnection());
    // The answer is set for 3 s and the time-out for 1 s, and the library is shut down in between,
    // so the time-out is what ends the request.
    scms.script(RequestType::CRL, ScmsAnswer::respond(200, "never").after(3000ms));
    client->request(RestfulApiMethod::GET, api("download_crl"));
    // The count runs over the whole test and includes the dropped request above, hence 2.
    ASSERT_TRUE(scms.waitForRequests(2, Kind::PROXY));
    kovra::brelin::brelinSecurityUpdateShutdown();
    ASSERT_TRUE(outcomes.waitFor(2));
    EXPECT_EQ(outcomes.list()[1],
              (Outcome{2, pairOf(LcmResultCode::NETWORK_ERROR_CONNECTION_TIMEOUT, 408), "some_ip_error"}));
}

TEST_F(ProxyClient, DestructionEndsAConnectionWaitPromptly)
{
    scms.setHandle(0);
    // With handle 0 the wait would last its full 60 seconds, so finishing within 10 shows that
    // destruction cut it short.
    make("{\"connectionWaitTimeout\": 60}", 0, false);
    // Starts as true, so the false checked at the end must have come from createProxyConnection().
    std::atomic<bool> result{true};
    std::thread waiter([&] { result = client->createProxyConnection(); });
    ASSERT_TRUE(scms.waitForRequests(1, Kind::CREATE));
    std::this_thread::sleep_for(100ms);  // inside the wait by now
    const auto start = std::chrono::steady_clock::now();
    client.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    // The thread is joined before result is read, so the call has returned and stored its value.
    waiter.join();
    EXPECT_FALSE(result);
}

}  // namespace
