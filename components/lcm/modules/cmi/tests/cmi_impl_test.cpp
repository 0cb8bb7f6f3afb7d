// The management interface of this profile against a hand-answered HTTP client and a scripted SCMS
// message layer: the request of each stage, the routing of answers to their services, the state
// reset on 414/415, the CRL road and the revocation check of the station's own certificates, and
// clearRequestJob racing arriving answers.
#include "cmi/cmi_impl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "../../../../ieee1609dot2/ssme/tests/ssme_trust_support.h"
#include "cert_util/ivalue_handler.h"
#include "cmi/cmi_stage_handler.h"
#include "cmi/scms_connector.h"
#include "cmi_test_support.h"
#include "quern/time_util.h"
#include "repository/lcm_repository.h"
#include "zel_config/config.h"
#include "profile/profile_cache.h"

using namespace kovra;
using namespace kovra::lcm;
using cmi_test::ManualClient;
using network::RestfulApiMethod;

namespace {

// Both halves report success. AnswersReachTheirServiceWithTheOutcomeOfApplyingThem also compares
// against this value to decide whether an answer should have got as far as the parser.
constexpr std::uint32_t kOk = packingLcmResultPair(LcmResultCode::SUCCESS, NetworkOperationResponseCode::SUCCESS);

// The SCMS message layer as the test scripts it; every call is counted.
class ScriptedProcessor : public CmiAsnProcessorBase {
public:
    // Operations that no test here scripts return an empty value. The scripted ones return a
    // public field that a test can set before it sends the request.
    OctStr generateEnrollmentCsr(const std::string&) override { return {}; }
    OctStr generateAuthCertProvisioning(EeCertType, ProvisionType, const CertInfo&, const CertInfo&) override
    {
        // The default "REQ" turns up again as the octet_stream field of the certificate request,
        // which ties the generated bytes to what is sent.
        return request;
    }
    OctStr generateAuthCertDownload(const CertInfo&, const CertInfo&, const OctStr&, std::uint16_t) override { return {}; }
    CtlParseResult parseCtl(CmiStage, const OctStr& body) override
    {
        bodies.push_back(body);
        return ctl;
    }
    OctParseResult parseCertFromEcaResponse(const OctStr&) override { return {}; }
    OctParseResult parseRaProvisionResponse(const OctStr& body) override
    {
        // The body is recorded before the throw, so a parse that fails still counts as one that
        // was reached.
        bodies.push_back(body);
        if (throwOnParse)
            throw std::runtime_error("broken");
        return result;
    }
    OctParseResult parseCertFromAcaResponse(const OctStr&) override { return {}; }
    OctParseResult parseCertificateZipOer(const OctStr& body, std::uint16_t iValue) override
    {
        bodies.push_back(body);
        // Keeps the i-value passed with the batch, so a test can compare it with the one that was
        // due when the request was made.
        batchIValues.push_back(iValue);
        return result;
    }
    OctParseResult parseCrlResponse(const OctStr& body) override
    {
        bodies.push_back(body);
        return crl;
    }
    OctParseResult extractCertFromAcaResponse(const OctStr&, std::uint32_t, std::uint32_t) override { return {}; }

    OctStr request = OctStr("REQ", 3);
    CtlParseResult ctl;
    OctParseResult result;
    OctParseResult crl;
    bool throwOnParse = false;
    std::vector<OctStr> bodies;
    std::vector<std::uint16_t> batchIValues;
};

// Builds a CmiImpl on a real repository, scheduler and ssme, with the network, message layer,
// secure storage, end entity and CRL store replaced by fakes. A test sends a job, answers it by
// hand through http and waits for the response that the scheduler's threads deliver.
class CmiImplTest : public ssme_test::TrustTest {
protected:
    // The function handed to the scheduler returns the same number at each call, so nothing in the
    // scheduler that reads it sees time move.
    CmiImplTest() : sched([] { return 1'000'000'000ULL; }) {}

    void SetUp() override
    {
        TrustTest::SetUp();
        sched.setJobTimeout(1);
        sched.setThreadPoolSize(2);
        sched.start();
        // The repository and the i-value lists live in the database at the same path, so both are
        // emptied here. Otherwise an i-value marked by an earlier test could change which one is
        // due next.
        repository = std::make_unique<LcmRepository>(ssme_test::dbPath());
        repository->deleteAll();
        iValues().clearIList(IValueType::LOADED);
        iValues().clearIList(IValueType::DOWNLOADED);
        cmi = std::make_unique<CmiImpl>(*repository, config, profiles, secureData, *ssme, endEntity, crls, sched);
        auto owned = std::make_unique<ScriptedProcessor>();
        // The raw pointer is taken before the move, because the unique_ptr is empty afterwards.
        // The object then belongs to cmi, so processor may be used as long as cmi keeps it.
        processor = owned.get();
        cmi->setAsnProcessor(std::move(owned));
        auto client = std::make_unique<ManualClient>();
        // Same pattern as the processor, one level deeper: the connector owns the client and cmi
        // owns the connector. Replacing the connector leaves http unusable.
        http = client.get();
        cmi->setScmsConnector(std::make_unique<ScmsConnector>(std::move(client)));
        responses.attach(*cmi);
    }
    void TearDown() override
    {
        // cmi was built on the repository and the scheduler, so it goes first, then the scheduler
        // stops, and the repository is released when neither needs it.
        cmi.reset();
        sched.stop(100);
        repository.reset();
        TrustTest::TearDown();
    }

    // Looks the handler up at each call through the KeyDB of the test database, so the tests see
    // the same lists that the code under test changes.
    IValueHandler& iValues() { return IValueHandler::instance(*KeyDB::inst(ssme_test::dbPath())); }

    // Waits for the n-th response (judged by count, no wall-clock bound that a busy machine breaks).
    CmiResponse nthResponse(std::size_t n) { return responses.waitFor(n - 1, std::chrono::seconds(20)); }
    std::size_t responseCount() { return responses.count(); }
    // The answer to the last request sent.
    CmiResponse answerLast(std::uint32_t pair, const std::string& body = "body")
    {
        const auto sent = http->requests();
        // The count is read before answering, since the response may arrive on another thread at
        // once. Read afterwards, it could already include that response and the wait would be for
        // one that never comes. With 2 responses so far, this waits for the third. No other
        // response may be outstanding at this point.
        const std::size_t before = responseCount();
        http->answer(sent.back().id, pair, body);
        return nthResponse(before + 1);
    }

    Scheduler sched;
    // Tests change this after cmi has been built and expect the next job to follow the change, so
    // cmi must go on reading this object and not a copy.
    config::LcmConfig config;
    ProfileCache profiles;
    cmi_test::ScriptedSecureData secureData;
    cmi_test::RecordingEndEntity endEntity;
    cmi_test::RecordingCrls crls;
    std::unique_ptr<LcmRepository> repository;
    std::unique_ptr<CmiImpl> cmi;
    // Not owned; set in SetUp and valid while cmi holds the object.
    ScriptedProcessor* processor = nullptr;
    ManualClient* http = nullptr;
    cmi_test::Responses responses;
};

}  // namespace

// Runs the stages that send something through a table, comparing URL, form fields and method, then
// checks that the remaining stages leave the request count untouched.
TEST_F(CmiImplTest, EachStageSendsItsCallAndOtherStagesSendNothing)
{
    // The hash has a zero byte in third place. The explicit length of 8 here and in the expected
    // field shows that the binary value is sent whole and not cut off at the zero.
    repository->setRequestHash(OctStr("\x01\x02\x00\xff\x05\x06\x07\x08", 8));
    // Read before the requests go out. No batch is answered in this test, so the download row must
    // still use this same i-value.
    const std::uint16_t iValue = iValues().getToBeDownloadedIValue();
    struct Row {
        std::uint32_t service;
        CmiStage stage;
        std::string url;
        std::map<std::string, std::string> fields;
        RestfulApiMethod method;
    };
    const std::vector<Row> rows = {
        {0xa000, CmiStage::UPDATE_CTL, "retrieve_config_only_ctl", {}, RestfulApiMethod::GET},
        {0xa000, CmiStage::ENROLL, "retrieve_config", {}, RestfulApiMethod::GET},
        {0xb000, CmiStage::REQUEST_CERTIFICATE, "request_cert", {{"octet_stream", "REQ"}}, RestfulApiMethod::POST},
        {0xc000,
         CmiStage::DOWNLOAD_CERTIFICATE,
         "download_cert",
         {{"octet_stream", std::string("\x01\x02\x00\xff\x05\x06\x07\x08", 8)}, {"i_value", std::to_string(iValue)}},
         RestfulApiMethod::POST},
        {0xd000, CmiStage::UPDATE_CRL, "download_crl", {}, RestfulApiMethod::GET},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url);
        const auto indices = cmi->requestCmiJob(row.service, row.stage);
        ASSERT_EQ(indices.size(), 1u);
        // The request is read without waiting, so requestCmiJob must have handed it to the client
        // before it returns.
        const auto sent = http->requests().back();
        EXPECT_EQ(sent.data.url, row.url);
        EXPECT_EQ(sent.data.requestData, row.fields);
        EXPECT_EQ(sent.method, row.method);
    }
    // i_value in decimal, without leading zeros
    EXPECT_EQ(http->requests()[3].data.requestData.at("i_value").front() == '0', iValue == 0);

    const std::size_t sentBefore = http->requests().size();
    for (CmiStage stage : {CmiStage::UPDATE_RCA, CmiStage::UPDATE_TRCL, CmiStage::UNKNOWN, CmiStage::CONNECT_PROXY})
        EXPECT_TRUE(cmi->requestCmiJob(0xa000, stage).empty());
    // proxy connection control needs the proxy client; without one there is nothing to connect
    EXPECT_TRUE(cmi->requestCmiJob(0xa001, CmiStage::CONNECT_PROXY).empty());
    // Without a proxy client the connection counts as up, even though the connect job above
    // returned no index.
    EXPECT_TRUE(cmi->isProxyConnected());
    EXPECT_EQ(http->requests().size(), sentBefore);
}

// When the message layer yields no request, the caller gets no job index, but a FAILURE response
// is still published. Code waiting for the outcome of the stage is therefore not left hanging.
TEST_F(CmiImplTest, AnEmptyCertificateRequestIsNotSentAndFailsTheJob)
{
    processor->request = OctStr();
    EXPECT_TRUE(cmi->requestCmiJob(0xb000, CmiStage::REQUEST_CERTIFICATE).empty());
    EXPECT_TRUE(http->requests().empty());
    const CmiResponse r = nthResponse(1);
    EXPECT_EQ(r.serviceId, 0xb000u);
    EXPECT_EQ(r.stage, CmiStage::REQUEST_CERTIFICATE);
    EXPECT_EQ(r.resultCode, LcmResultCode::FAILURE);
}

TEST_F(CmiImplTest, WithoutAConnectorAJobThrows)
{
    cmi->setScmsConnector(nullptr);
    // Caught by hand and not with EXPECT_THROW, so that the message text can be compared too.
    try {
        cmi->requestCmiJob(0xd000, CmiStage::UPDATE_CRL);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Scms connector was not specified.");
    }
}

TEST_F(CmiImplTest, AnswersReachTheirServiceWithTheOutcomeOfApplyingThem)
{
    // pair and body are what the client answers, script prepares the parser's outcome, and
    // expected and response are the two codes that must be published.
    struct Row {
        std::uint32_t service;
        CmiStage stage;
        std::uint32_t pair;
        std::string body;
        std::function<void()> script;
        LcmResultCode expected;
        NetworkOperationResponseCode response;
    };
    // Returns a function that fills the map when its row runs. The clear drops what an earlier row
    // left, so the outcome depends on these two entries alone. In the first row RCA succeeds and
    // CA fails verification, and the CA code becomes the result.
    const auto ctlOf = [this](LcmResultCode first, LcmResultCode second) {
        return [this, first, second] {
            processor->ctl.clear();
            processor->ctl[DownloadedCertType::RCA].code = first;
            processor->ctl[DownloadedCertType::CA].code = second;
        };
    };
    const auto resultOf = [this](LcmResultCode code) { return [this, code] { processor->result.code = code; }; };
    const std::vector<Row> rows = {
        // a configuration job answers ENROLL whatever stage started it; first non-zero code of the map
        {0xa000, CmiStage::UPDATE_CTL, kOk, "ctl", ctlOf(LcmResultCode::SUCCESS, LcmResultCode::VERIFICATION_FAILED),
         LcmResultCode::VERIFICATION_FAILED, NetworkOperationResponseCode::SUCCESS},
        {0xa000, CmiStage::ENROLL, kOk, "ctl", ctlOf(LcmResultCode::SUCCESS, LcmResultCode::SUCCESS), LcmResultCode::SUCCESS,
         NetworkOperationResponseCode::SUCCESS},
        {0xb000, CmiStage::REQUEST_CERTIFICATE, kOk, "ack", resultOf(LcmResultCode::INVALID_RESPONSE),
         LcmResultCode::INVALID_RESPONSE, NetworkOperationResponseCode::SUCCESS},
        {0xc000, CmiStage::DOWNLOAD_CERTIFICATE, kOk, "zip", resultOf(LcmResultCode::FAILED_TO_LOAD_CERTIFICATE),
         LcmResultCode::FAILED_TO_LOAD_CERTIFICATE, NetworkOperationResponseCode::SUCCESS},
        // an empty body is no answer, whatever the service
        {0xb000, CmiStage::REQUEST_CERTIFICATE, kOk, "", resultOf(LcmResultCode::SUCCESS), LcmResultCode::INVALID_RESPONSE,
         NetworkOperationResponseCode::SUCCESS},
        // a transport failure is passed on as it came
        {0xd000, CmiStage::UPDATE_CRL, packingLcmResultPair(LcmResultCode::NETWORK_ERROR_UNKNOWN, NetworkOperationResponseCode::UNKNOWN),
         "", [] {}, LcmResultCode::NETWORK_ERROR_UNKNOWN, NetworkOperationResponseCode::UNKNOWN},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(static_cast<std::uint32_t>(row.stage));
        row.script();
        const std::size_t parsedBefore = processor->bodies.size();
        ASSERT_EQ(cmi->requestCmiJob(row.service, row.stage).size(), 1u);
        const CmiResponse r = answerLast(row.pair, row.body);
        EXPECT_EQ(r.serviceId, row.service);
        // The expected stage is derived from the service and not taken from the row, because the
        // UPDATE_CTL row comes back under the stage of service 0xa000.
        EXPECT_EQ(r.stage, convertServiceIdToCmiStage(row.service));
        EXPECT_EQ(r.resultCode, row.expected);
        EXPECT_EQ(r.responseCode, row.response);
        // The parser must be reached once, with the exact bytes, for a successful non-empty
        // answer. For an empty body or a transport failure the count must not move, so the
        // published code cannot come from the script.
        if (!row.body.empty() && row.pair == kOk) {
            ASSERT_EQ(processor->bodies.size(), parsedBefore + 1);
            EXPECT_EQ(processor->bodies.back(), OctStr(row.body.data(), static_cast<OctStr::size_type>(row.body.size())));
        } else {
            EXPECT_EQ(processor->bodies.size(), parsedBefore);
        }
    }
    // a successful batch marks the i-value it was stored under as downloaded
    processor->result.code = LcmResultCode::SUCCESS;
    // Noted before the download, because success adds it to the DOWNLOADED list, and the handler
    // may then name a different one as due.
    const std::uint16_t iValue = iValues().getToBeDownloadedIValue();
    cmi->requestCmiJob(0xc000, CmiStage::DOWNLOAD_CERTIFICATE);
    EXPECT_EQ(answerLast(kOk, "zip").resultCode, LcmResultCode::SUCCESS);
    EXPECT_EQ(processor->batchIValues.back(), iValue);
    EXPECT_EQ(iValues().readIList(IValueType::DOWNLOADED).count(iValue), 1u);
    // a non-empty answer for the automatic update is a failure
    EXPECT_EQ(cmi->processProxyResponse(0xe000, {kOk, {}, "x"}), LcmResultCode::FAILURE);
}

TEST_F(CmiImplTest, AnExceptionWhileApplyingAnAnswerIsPublishedAsAFailure)
{
    // The exception must not escape from the thread that applies the answer. It is turned into an
    // INVALID_RESPONSE for the same service, which also ends the wait in answerLast.
    processor->throwOnParse = true;
    cmi->requestCmiJob(0xb000, CmiStage::REQUEST_CERTIFICATE);
    const CmiResponse r = answerLast(kOk, "ack");
    EXPECT_EQ(r.serviceId, 0xb000u);
    EXPECT_EQ(r.resultCode, LcmResultCode::INVALID_RESPONSE);
}

// Fills the stored state, answers with one of two response codes and checks what is wiped and what
// survives. Both codes cause the same reset and differ in the request time of service 0xb000.
TEST_F(CmiImplTest, RequestHashAndIdentityFailuresResetTheLifecycleStateOnly)
{
    struct Row {
        std::uint32_t service;
        CmiStage stage;
        NetworkOperationResponseCode code;
        // Whether the last-updated time of 0xb000 is non-zero after the reset. It is the case for
        // PSEUDO_VIN_NOT_EXISTS, while INCORRECT_REQUEST_HASH leaves it at 0.
        bool requestTimeSet;
    };
    const std::vector<Row> rows = {
        {0xc000, CmiStage::DOWNLOAD_CERTIFICATE, NetworkOperationResponseCode::PSEUDO_VIN_NOT_EXISTS, true},
        {0xb000, CmiStage::REQUEST_CERTIFICATE, NetworkOperationResponseCode::INCORRECT_REQUEST_HASH, false},
    };
    // A trust anchor stored before the resets; it must still be verified after both of them.
    const auto root = testpki::CertBuilder::root(testpki::Curve::Sm2).build();
    ASSERT_EQ(ssme->addTrustAnchor(ssme_test::oerOf(root)), AddTrustAnchorResult::Stored);
    CmiStageHandler stages(*repository);
    cmi->setStageHandler(&stages);
    // With this set, the reset also loads the bundle key again, which the count at the end of the
    // test relies on.
    config.bootstrapTest.loadBundleKey = true;
    for (const Row& row : rows) {
        SCOPED_TRACE(static_cast<std::uint32_t>(row.code));
        // The state is filled again for each row, because the previous row has wiped it. The time
        // of 0xb000 goes back to 0 as well, so that a non-zero value can only come from the
        // current row.
        repository->setNextDlTime(1234);
        repository->setCertRequested(true);
        repository->setCrlRetryCount(3);
        repository->setRequestHash(OctStr("12345678", 8));
        repository->setLastUpdatedTime(0xb000, 0);
        repository->setCanonicalCmh(77);
        stages.setStatus(CmiStage::ENROLL, CmiInstallStatus::INSTALLED);
        stages.setStatus(CmiStage::CONNECT_PROXY, CmiInstallStatus::INSTALLED);
        iValues().appendIValue(IValueType::DOWNLOADED, 500);
        iValues().appendIValue(IValueType::LOADED, 500);
        // The counter runs on over both rows, so the check is for an increase of one and not for a
        // fixed value.
        const int clearedBefore = endEntity.cleared;

        cmi->requestCmiJob(row.service, row.stage);
        const CmiResponse r = answerLast(packingLcmResultPair(LcmResultCode::NETWORK_ERROR_SCMS, row.code), "");
        EXPECT_EQ(r.responseCode, row.code);  // published as received
        EXPECT_EQ(r.resultCode, LcmResultCode::NETWORK_ERROR_SCMS);
        // These checks follow the response without a further wait, so the reset has to be finished
        // before the response is published. Publishing first would let a listener see the old
        // state.
        EXPECT_EQ(repository->getNextDlTime(), 0u);
        EXPECT_FALSE(repository->isCertRequested());
        EXPECT_EQ(repository->getCrlRetryCount(), 0u);
        EXPECT_TRUE(repository->getRequestHash().empty());
        EXPECT_EQ(stages.getStatus(CmiStage::ENROLL), CmiInstallStatus::NOT_DOWNLOADED);
        // the proxy connection stays up: the configuration can run again
        EXPECT_EQ(stages.getStatus(CmiStage::CONNECT_PROXY), CmiInstallStatus::INSTALLED);
        EXPECT_TRUE(iValues().readIList(IValueType::DOWNLOADED).empty());
        EXPECT_TRUE(iValues().readIList(IValueType::LOADED).empty());
        EXPECT_EQ(endEntity.cleared, clearedBefore + 1);
        // its trust stays; the canonical key's record goes with the handles, the canonical one among them
        EXPECT_EQ(repository->getCanonicalCmh(), 0u);
        EXPECT_EQ(statusOf(root), ssme_test::Status::Verified);
        if (row.requestTimeSet)
            EXPECT_NE(repository->getLastUpdatedTime(0xb000), 0u);
        else
            EXPECT_EQ(repository->getLastUpdatedTime(0xb000), 0u);
    }
    // One load for each of the two rows.
    EXPECT_EQ(endEntity.bundleKeysLoaded, 2);
}

TEST_F(CmiImplTest, CrlsAreStoredInOrderUntilOneIsRefused)
{
    processor->crl.values = {OctStr("c1", 2), OctStr("c2", 2), OctStr("c3", 2)};
    // The second store call is refused. The fake records the refused CRL as well, so c1 and c2 are
    // listed, while c3 is missing because storing stops at the refusal.
    crls.refuseAt = 2;
    cmi->requestCmiJob(0xd000, CmiStage::UPDATE_CRL);
    EXPECT_EQ(answerLast(kOk, "crl").resultCode, LcmResultCode::FAILURE);
    EXPECT_EQ(crls.stored, (std::vector<OctStr>{OctStr("c1", 2), OctStr("c2", 2)}));

    crls.stored.clear();
    // 0 means that nothing is refused. The second run stores all three, so it starts again at c1
    // and does not carry on after the point of refusal.
    crls.refuseAt = 0;
    cmi->requestCmiJob(0xd000, CmiStage::UPDATE_CRL);
    EXPECT_EQ(answerLast(kOk, "crl").resultCode, LcmResultCode::SUCCESS);
    EXPECT_EQ(crls.stored.size(), 3u);
}

// The check fails when the station has certificates and none of them is still valid. One valid
// certificate is enough to pass, and so is having none to check.
TEST_F(CmiImplTest, OwnCertificatesRevokedByACrlStopTheStation)
{
    // root -> ca -> two pseudonym certificates of the station (handles 1 and 2)
    const auto root = testpki::CertBuilder::root(testpki::Curve::Sm2).build();
    const auto ca = testpki::CertBuilder::ca(root).build();
    const auto a = testpki::CertBuilder::endEntity(ca).build();
    const auto b = testpki::CertBuilder::endEntity(ca).build();
    ASSERT_EQ(ssme->addTrustAnchor(ssme_test::oerOf(root)), AddTrustAnchorResult::Stored);
    add({ca, a, b});
    // 0x21 gets no handles, so the walk over the PSIDs also meets one with nothing to check.
    endEntity.psids = {0x20, 0x21};
    endEntity.cmhs[0x20] = {1, 2, 3};
    secureData.status = {{1, 2}, {2, 2}, {3, 1}};  // 3 holds no certificate
    secureData.certificates = {{1, ssme_test::oerOf(a)}, {2, ssme_test::oerOf(b)}};
    EXPECT_TRUE(cmi->validateCertChain());

    // Revokes one certificate under its issuer's id and CRL series 1, then records a CRL period
    // from 60 s ago to 600 s ahead, so that the revocation information covers the present. A
    // failed ASSERT leaves just this lambda, and the test goes on.
    const auto revoke = [&](const testpki::CertPtr& c) {
        OctStr cracaId = ssme_test::oct(ca->hashedId3());
        ASSERT_TRUE(ssme->addHashIdBasedRevocation({ssme_test::oct(c->hashedId10())}, cracaId, 1, c->end));
        ssme->addRevocationInfo(CRLType::FULL, 1, cracaId, now() - 60, now() + 600);
    };
    revoke(a);
    EXPECT_TRUE(cmi->validateCertChain());  // one still valid
    revoke(b);
    EXPECT_FALSE(cmi->validateCertChain());
    // through the CRL road
    processor->crl.values = {OctStr("c1", 2)};
    // The CRL store is a fake, so "c1" revokes nothing itself. The revocations entered above make
    // the check fail once the CRL has been stored, and its code replaces the success of storing.
    cmi->requestCmiJob(0xd000, CmiStage::UPDATE_CRL);
    EXPECT_EQ(answerLast(kOk, "crl").resultCode, LcmResultCode::CERTIFICATE_CHAIN_REVOKED);

    // Handle 3 has no certificate, so nothing is left that could be revoked and the station may go
    // on. The same holds below with no PSIDs at all.
    endEntity.cmhs[0x20] = {3};  // no handle with a certificate
    EXPECT_TRUE(cmi->validateCertChain());
    endEntity.psids.clear();
    EXPECT_TRUE(cmi->validateCertChain());
}

TEST_F(CmiImplTest, ForgottenRequestsAreNotAnswered)
{
    cmi->requestCmiJob(0xd000, CmiStage::UPDATE_CRL);
    cmi->requestCmiJob(0xb000, CmiStage::REQUEST_CERTIFICATE);
    // A copy taken before clearing, since its ids are needed to answer the two requests late. The
    // client still delivers those answers; it is cmi that must drop them.
    const auto sent = http->requests();
    cmi->clearRequestJob();
    http->answer(sent[0].id, kOk, "crl");
    http->answer(sent[1].id, kOk, "ack");
    // an answer after them shows that nothing was queued for the forgotten ones
    cmi->requestCmiJob(0xd000, CmiStage::UPDATE_CRL);
    const CmiResponse r = answerLast(kOk, "crl");
    EXPECT_EQ(r.serviceId, 0xd000u);
    // Three answers were given, but one response was published and one body parsed, so the late
    // ones were dropped before parsing.
    EXPECT_EQ(responseCount(), 1u);
    EXPECT_EQ(processor->bodies.size(), 1u);
}

TEST_F(CmiImplTest, BootstrapModeAnswersFromBundleDataWithoutSending)
{
    // In this mode a job returns no index and sends nothing, yet still publishes a response, so
    // listeners work as they do with a real answer.
    config.bootstrapTest.loadBundle = true;
    EXPECT_TRUE(cmi->requestCmiJob(0xd000, CmiStage::UPDATE_CRL).empty());
    const CmiResponse r = nthResponse(1);
    EXPECT_EQ(r.serviceId, 0xd000u);
    EXPECT_EQ(r.stage, CmiStage::UPDATE_CRL);
    // The transport half reports success although nothing was sent. The missing data shows in the
    // result code alone.
    EXPECT_EQ(r.responseCode, NetworkOperationResponseCode::SUCCESS);
    EXPECT_EQ(r.resultCode, LcmResultCode::INVALID_RESPONSE);  // no built-in data here
    cmi->requestCmiJob(0xa001, CmiStage::CONNECT_PROXY);
    const CmiResponse proxy = nthResponse(2);
    // The proxy job of 0xa001 succeeds without data, but its response carries UNKNOWN both as
    // stage and as response code. A listener has to go by the result code.
    EXPECT_EQ(proxy.stage, CmiStage::UNKNOWN);
    EXPECT_EQ(proxy.resultCode, LcmResultCode::SUCCESS);
    EXPECT_EQ(proxy.responseCode, NetworkOperationResponseCode::UNKNOWN);
    // Checked last, so it covers the CRL job and the proxy job together.
    EXPECT_TRUE(http->requests().empty());
}
