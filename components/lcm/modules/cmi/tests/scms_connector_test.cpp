/*
 * Drives the SCMS connector without a network, over a client whose ids the tests script and whose
 * answers they deliver by hand. A request goes through the connector to that client, and answer()
 * sends the reply back through the connector to the subscriber, which appends it to a list.
 * Answers are delivered on the test's own thread and the list is read straight afterwards without
 * lock or wait, so the tests depend on publishing being finished when answer() returns. Ids must
 * be scripted before the requests that use them.
 */
#include "cmi/scms_connector.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "cmi_test_support.h"
#include "test_support.h"

using namespace kovra;
using namespace kovra::lcm;
using cmi_test::ManualClient;
using network::RestfulApiMethod;

namespace {

// The connector owns the client, and the raw pointer is kept only to script and inspect it. The
// subscriber captures this, so a fixture must stay where it was built.
struct Fixture {
    Fixture()
    {
        auto owned = std::make_unique<ManualClient>();
        client = owned.get();
        connector = std::make_unique<ScmsConnector>(std::move(owned));
        connector->subscribe([this](const ScmsResponseData& d) { published.push_back(d); });
    }
    ManualClient* client;
    std::unique_ptr<ScmsConnector> connector;
    std::vector<ScmsResponseData> published;
};

ScmsRequestData requestOf(const std::string& url, std::map<std::string, std::string> fields = {})
{
    ScmsRequestData d;
    d.url = url;
    d.requestData = std::move(fields);
    d.headers = {{"b", "2"}, {"a", "1"}};
    return d;
}

}  // namespace

TEST(ScmsConnector, RequestsCarryTheirFieldsAndTheMethodFollowsThem)
{
    struct Row {
        std::string url;
        std::map<std::string, std::string> fields;
        RestfulApiMethod method;
    };
    // The explicit length keeps all three bytes; without it the leading zero byte would end the
    // literal and leave an empty string.
    const std::string binary("\x00\xff\x01", 3);
    // Rows without fields expect GET, rows with fields POST. The loop sends them all as
    // DOWNLOAD_CERT, so the request type can't be what decides the method.
    const std::vector<Row> rows = {
        {"retrieve_config", {}, RestfulApiMethod::GET},
        {"download_crl", {}, RestfulApiMethod::GET},
        {"request_cert", {{"octet_stream", binary}}, RestfulApiMethod::POST},
        {"download_cert", {{"octet_stream", binary}, {"i_value", "3424"}}, RestfulApiMethod::POST},
    };
    Fixture f;
    for (const Row& row : rows)
        f.connector->request(ScmsRequestType::DOWNLOAD_CERT, requestOf(row.url, row.fields));
    const auto sent = f.client->requests();
    ASSERT_EQ(sent.size(), rows.size());
    for (std::size_t k = 0; k < rows.size(); ++k) {
        SCOPED_TRACE(rows[k].url);
        EXPECT_EQ(sent[k].method, rows[k].method);
        EXPECT_EQ(sent[k].data.url, rows[k].url);
        EXPECT_EQ(sent[k].data.contentType, "application/octet-stream");
        EXPECT_EQ(sent[k].data.requestData, rows[k].fields);
        EXPECT_EQ(sent[k].data.requestHeader, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
    }
}

TEST(ScmsConnector, AnswersAreMatchedByTheClientsIdAndCarryTheRequestIndex)
{
    Fixture f;
    // (client id, the index the request gets): the low 16 bits while free, else the next free one,
    // never 0.
    f.client->nextIds({0x10005, 0x20005, 0x30000, 7});
    ScmsRequestData first = requestOf("download_cert", {{"i_value", "1"}});
    // Stored before sending and read back from the published answer below, to show that user data
    // stays with its own request.
    first.userData.serialize(static_cast<unsigned int>(0xA1B2C3D4u));
    EXPECT_EQ(f.connector->request(ScmsRequestType::DOWNLOAD_CERT, first), 5);
    EXPECT_EQ(f.connector->request(ScmsRequestType::REQUEST_CERT, requestOf("request_cert")), 6);
    EXPECT_EQ(f.connector->request(ScmsRequestType::DOWNLOAD_CRL, requestOf("download_crl")), 7);
    EXPECT_EQ(f.connector->request(ScmsRequestType::RETRIEVE_CONFIG, requestOf("retrieve_config")), 8);
    EXPECT_EQ(f.connector->pendingCount(), 4u);

    // The second request is answered first, so matching by sending order would publish index 5
    // here instead of 6.
    f.client->answer(0x20005, packingLcmResultPair(LcmResultCode::SUCCESS, NetworkOperationResponseCode::SUCCESS), "B");
    f.client->answer(0x10005, 0x0BBA0000, "A");
    f.client->answer(0x10005, 200, "again");  // answered already: dropped
    f.client->answer(0x99999, 200, "stray");
    // Four answers went in; the repeated one and the one with an unknown id add nothing.
    ASSERT_EQ(f.published.size(), 2u);
    EXPECT_EQ(f.published[0].requestIndex, 6u);
    EXPECT_EQ(f.published[0].requestType, ScmsRequestType::REQUEST_CERT);
    EXPECT_EQ(f.published[0].body, "B");
    EXPECT_EQ(f.published[1].requestIndex, 5u);
    EXPECT_EQ(f.published[1].requestType, ScmsRequestType::DOWNLOAD_CERT);
    EXPECT_EQ(f.published[1].resultPair, 0x0BBA0000u);
    EXPECT_EQ(f.published[1].headers, (std::map<std::string, std::string>{{"h", "v"}}));
    unsigned int back = 0;
    f.published[1].userData.deserialize(back);
    EXPECT_EQ(back, 0xA1B2C3D4u);  // read from its start
    // Indexes 7 and 8 are still waiting.
    EXPECT_EQ(f.connector->pendingCount(), 2u);

    // a freed index is handed out again
    f.client->nextIds({0x40005});
    EXPECT_EQ(f.connector->request(ScmsRequestType::DOWNLOAD_CERT, requestOf("download_cert")), 5);
}

TEST(ScmsConnector, DroppedRequestsAreNotPublished)
{
    Fixture f;
    // Has to exist before the requests, at debug level, to catch the messages checked below; the
    // pattern %v keeps just the message text.
    quern_test::CapturedLog log(spdlog::level::debug, "%v");
    f.client->nextIds({0x10005, 0x10006});
    const auto a = f.connector->request(ScmsRequestType::DOWNLOAD_CRL, requestOf("download_crl"));
    f.connector->request(ScmsRequestType::DOWNLOAD_CRL, requestOf("download_crl"));
    // Dropping goes by the request index, here 5, and not by the client's id 0x10005.
    f.connector->dropRequest(a);
    f.connector->dropRequest(4711);  // not pending: nothing changes
    EXPECT_EQ(f.connector->pendingCount(), 1u);
    f.client->answer(0x10005, 200, "late body");
    EXPECT_TRUE(f.published.empty());
    // The late answer is logged under the client's id: 65541 is 0x10005.
    EXPECT_NE(log.text().find("SCMS Response was dropped by user. Contents body(late body) of req_idx(65541) is ignored."), std::string::npos);
    // The drop is logged even for an index that was not pending.
    EXPECT_NE(log.text().find("Request index(4711) dropped"), std::string::npos);
    f.client->answer(0x10006, 200);
    EXPECT_EQ(f.published.size(), 1u);
}

TEST(ScmsConnector, WithoutAClientNothingIsSentAndAClientThatStartsNothingLeavesNothingPending)
{
    Fixture f;
    // An id of 0 tells the connector that the client started nothing. It passes 0 on, which can't
    // be mistaken for a request because no request gets index 0.
    f.client->nextIds({0});
    EXPECT_EQ(f.connector->request(ScmsRequestType::DOWNLOAD_CRL, requestOf("download_crl")), 0);
    EXPECT_EQ(f.connector->pendingCount(), 0u);

    // Ownership of the previous client comes back to the caller; f.client stays valid only while
    // old holds it.
    auto old = f.connector->setHttpClient(nullptr);
    EXPECT_EQ(old.get(), f.client);
    // Caught by hand because the message is checked as well as the type.
    try {
        f.connector->request(ScmsRequestType::DOWNLOAD_CRL, requestOf("download_crl"));
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Http client was not specified.");
    }
    // the old client's answers no longer arrive
    static_cast<ManualClient*>(old.get())->answer(1, 200);
    EXPECT_TRUE(f.published.empty());
}
