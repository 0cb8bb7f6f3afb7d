// The management interface end to end: CmiImpl -> SCMS connector -> proxy client -> proxy stand-in
// -> fake SCMS over loopback HTTP, whose back end answers the station's real requests with YD/T 3957
// material of the test PKI. The interface works on the real secure data service, end-entity
// material and CRL entity, as the station builds them.
#include <gtest/gtest.h>

#include <fstream>

#include "../../../../ieee1609dot2/ssme/tests/ssme_trust_support.h"
#include "cmi/cmi_impl.h"
#include "cmi/scms_connector.h"
#include "cmi_pki_support.h"
#include "fake_scms_pki.hpp"
#include "network_proxy/service_proxy_client.h"
#include "proxy/proxy_stand_in.h"
#include "quern/time_util.h"
#include "scms_back_end.h"
#include "station_services_fixture.h"
#include "test_support.hpp"

using namespace kovra;
using namespace kovra::lcm;
using ssme_test::oct;
using ssme_test::oerOf;
using v2x_fake::FakeScms;
using RequestType = Brelin::V2X::SecurityProvisioning::RequestType;

namespace {

class CmiScmsTest : public cmi_test::StationServicesTest {
protected:
    void SetUp() override
    {
        StationServicesTest::SetUp();
        startFreshStation();
        v2x_test::write_file(dir / "root.tls", v2x_fake::ScmsPki::get().file("root.pem"));
        v2x_test::write_file(dir / "brelin.json", "{\"connectionWaitTimeout\": 5}");
        scms.setRootCertificate(v2x_fake::ScmsPki::get().file("root.der"));
        scms.setHandle(7);
        backEnd = std::make_unique<v2x_fake::ScmsBackEnd>(scms);

        cmi = std::make_unique<CmiImpl>(*repository, config, profiles, *secureData, *ssme, *endEntity, *crls);
        auto client = std::make_unique<network::ServiceProxyClient>(dir / "brelin.json", db);
        client->setHttpOptions(network::HttpOptions{});
        cmi->setScmsConnector(std::make_unique<ScmsConnector>(std::move(client)));
        responses.attach(*cmi);
        // the proxy connection through the interface's own control job: no response follows
        EXPECT_TRUE(cmi->requestCmiJob(0xa001, CmiStage::CONNECT_PROXY).empty());
    }
    void TearDown() override
    {
        cmi.reset();
        brelin::brelinSecurityUpdateShutdown();
        stopServices(Handles::Clear);
        TrustTest::TearDown();
    }

    IValueHandler& iValues() { return IValueHandler::instance(*KeyDB::inst(ssme_test::dbPath())); }

    // Runs a job and waits for the response of its service.
    CmiResponse run(std::uint32_t service, CmiStage stage)
    {
        const std::size_t before = responses.count();
        EXPECT_EQ(cmi->requestCmiJob(service, stage).size(), 1u);
        return responses.waitFor(before, std::chrono::seconds(30),
                                 [&](const CmiResponse& r) { return r.serviceId == service; });
    }

    v2x_test::TempDir dir{"cmi_scms"};
    FakeScms scms;
    std::unique_ptr<v2x_fake::ScmsBackEnd> backEnd;
    std::unique_ptr<CmiImpl> cmi;
    cmi_test::Responses responses;
};

}  // namespace

TEST_F(CmiScmsTest, FromTheTrustListToAStoredBatchAndACrl)
{
    // trust list: the token checked against the pinned root, so its root becomes a trust anchor
    CmiResponse r = run(0xa000, CmiStage::ENROLL);
    EXPECT_EQ(r.serviceId, 0xa000u);
    EXPECT_EQ(r.stage, CmiStage::ENROLL);
    EXPECT_EQ(r.resultCode, LcmResultCode::SUCCESS);
    EXPECT_EQ(r.responseCode, NetworkOperationResponseCode::SUCCESS);
    EXPECT_EQ(statusOf(backEnd->root), ssme_test::Status::Verified);
    EXPECT_EQ(repository->getDownloadedCertIds(DownloadedCertType::RCA),
              (std::vector<std::uint64_t>{ssme_test::idOf(backEnd->root)}));
    EXPECT_EQ(repository->getDownloadedCertIds(DownloadedCertType::CA).size(), 2u);
    // delivered again: skipped, still a success
    EXPECT_EQ(run(0xa000, CmiStage::UPDATE_CTL).resultCode, LcmResultCode::SUCCESS);

    // the request and its acknowledgement
    const std::uint32_t before = getTime32();
    r = run(0xb000, CmiStage::REQUEST_CERTIFICATE);
    ASSERT_EQ(r.resultCode, LcmResultCode::SUCCESS);
    const auto seen = backEnd->seen();
    EXPECT_EQ(seen.requests, 1u);
    EXPECT_EQ(cmi_test::bytesOf(repository->getRequestHash()), seen.requestHash);
    EXPECT_TRUE(repository->isCertRequested());
    EXPECT_GE(repository->getNextDlTime(), before + 2);
    EXPECT_LE(repository->getNextDlTime(), getTime32() + 2);
    // a second request while one is pending is not sent
    EXPECT_TRUE(cmi->requestCmiJob(0xb000, CmiStage::REQUEST_CERTIFICATE).empty());

    // the batch of the current period, quoting the request's hash
    const std::uint16_t i = iValues().getToBeDownloadedIValue();
    r = run(0xc000, CmiStage::DOWNLOAD_CERTIFICATE);
    ASSERT_EQ(r.resultCode, LcmResultCode::SUCCESS);
    EXPECT_EQ(backEnd->seen().downloadedIValues, (std::vector<std::uint16_t>{i}));
    // opened with the station's cocoon keys and loaded: the week's handles hold the issued certificates
    EXPECT_EQ(iValues().readIList(IValueType::LOADED).count(i), 1u);
    const auto psids = eeCmh->getAllPsid();
    ASSERT_FALSE(psids.empty());
    const auto handles = eeCmh->getEeCmhs(psids.front());
    EXPECT_FALSE(handles.empty());
    std::set<std::string> issued;
    for (const auto& c : backEnd->seen().issued)
        issued.insert(oerOf(c).hexlify());
    for (std::uint32_t cmh : handles)
        EXPECT_EQ(issued.count(sds->cmhGetCertificate(cmh).hexlify()), 1u) << cmh;
    EXPECT_FALSE(repository->isCertRequested());
    EXPECT_EQ(iValues().readIList(IValueType::DOWNLOADED).count(i), 1u);
    bool stored = false;
    ssme_test::rawRecord(fmt::format("pseudonym_cert_zip_oer_{:04X}", i), &stored);
    EXPECT_TRUE(stored);

    // the station's handles now name the CA of its pseudonyms: another station's pseudonym from it
    // that claims the RA's role acknowledges nothing; the RA does
    backEnd->signAcknowledgementsWith(
        testpki::CertBuilder::pseudonym(backEnd->pca)
            .appPermissions({{{111, std::nullopt},
                              {testpki::kSecurityMgmtAid, testpki::Ssp::opaque(testpki::scmsSsp(testpki::ScmsRole::Ra))}}})
            .build());
    const OctStr requestHash = repository->getRequestHash();
    {
        quern_test::CapturedLog log;
        EXPECT_EQ(run(0xb000, CmiStage::REQUEST_CERTIFICATE).resultCode, LcmResultCode::VERIFICATION_FAILED);
        EXPECT_NE(log.text().find("issued the station's own certificates: it issues end entities only"),
                  std::string::npos);
    }
    EXPECT_FALSE(repository->isCertRequested());
    EXPECT_EQ(repository->getRequestHash(), requestHash);
    backEnd->signAcknowledgementsWith(nullptr);
    EXPECT_EQ(run(0xb000, CmiStage::REQUEST_CERTIFICATE).resultCode, LcmResultCode::SUCCESS);
    EXPECT_TRUE(repository->isCertRequested());

    // the CRL is unwrapped, checked and installed by the CRL entity, and kept in its record; one of
    // the station's certificates revoked leaves the others in use
    const auto revoked = backEnd->seen().issued.at(3);
    backEnd->revoke(revoked);
    r = run(0xd000, CmiStage::UPDATE_CRL);
    EXPECT_EQ(r.resultCode, LcmResultCode::SUCCESS);
    EXPECT_EQ(crlve->crlsInForce().size(), 1u);
    const OctStr kept = CrlveRepository(ssme_test::dbPath()).getCompositeCrl();
    ASSERT_FALSE(kept.empty());
    testpki::Decoded<v2xasn_ydt3957::ASN1T_CompositeCrl> composite(cmi_test::bytesOf(kept));
    EXPECT_EQ(composite->crl.n, 1u);
    EXPECT_EQ(statusOf(revoked), ssme_test::Status::Revoked);
    EXPECT_NE(statusOf(backEnd->seen().issued.at(4)), ssme_test::Status::Revoked);

    // a later CRL revoking every certificate of the station stops it
    for (const auto& c : backEnd->seen().issued)
        backEnd->revoke(c);
    r = run(0xd000, CmiStage::UPDATE_CRL);
    EXPECT_EQ(r.resultCode, LcmResultCode::CERTIFICATE_CHAIN_REVOKED);
    EXPECT_EQ(statusOf(backEnd->seen().issued.at(4)), ssme_test::Status::Revoked);
}

// A station that holds no certificate of its own, at its first enrolment and after a hard reset took
// its certificates: another station's pseudonym certificate from the trust list's pseudonym CA that
// claims the RA's role acknowledges nothing; the RA does, and the ACA's batch is stored.
TEST_F(CmiScmsTest, WithoutCertificatesOfItsOwnTheStationHearsOnlyTheRa)
{
    const auto claiming =
        testpki::CertBuilder::pseudonym(backEnd->pca)
            .appPermissions({{{111, std::nullopt},
                              {testpki::kSecurityMgmtAid, testpki::Ssp::opaque(testpki::scmsSsp(testpki::ScmsRole::Ra))}}})
            .build();
    for (const bool afterReset : {false, true}) {
        SCOPED_TRACE(afterReset ? "after a hard reset" : "first enrolment");
        if (afterReset) {
            // what a hard reset takes: the handles and keys, the i-value lists and the lifecycle records
            ASSERT_TRUE(eeCmh->cmhClear());
            ASSERT_TRUE(eeCmh->clearCache());
            ASSERT_TRUE(repository->deleteAll());
        }
        ASSERT_TRUE(endEntity->getEeCertificates().empty());
        ASSERT_EQ(run(0xa000, CmiStage::ENROLL).resultCode, LcmResultCode::SUCCESS);
        backEnd->signAcknowledgementsWith(claiming);
        {
            quern_test::CapturedLog log;
            EXPECT_EQ(run(0xb000, CmiStage::REQUEST_CERTIFICATE).resultCode, LcmResultCode::VERIFICATION_FAILED);
            EXPECT_NE(log.text().find("issues end entities only: its issue permissions allow no CA certificate below it"),
                      std::string::npos);
        }
        EXPECT_FALSE(repository->isCertRequested());
        EXPECT_TRUE(repository->getRequestHash().empty());
        backEnd->signAcknowledgementsWith(nullptr);
        EXPECT_EQ(run(0xb000, CmiStage::REQUEST_CERTIFICATE).resultCode, LcmResultCode::SUCCESS);
        EXPECT_EQ(run(0xc000, CmiStage::DOWNLOAD_CERTIFICATE).resultCode, LcmResultCode::SUCCESS);
        EXPECT_FALSE(endEntity->getEeCertificates().empty());
    }
}

TEST_F(CmiScmsTest, ErrorCodesOfTheBackEnd)
{
    struct Row {
        std::uint16_t code;
        bool resets;
    };
    const std::vector<Row> rows = {{403, false}, {408, false}, {429, false}, {4000, false}, {414, true}, {415, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.code);
        repository->setNextDlTime(99);
        backEnd->failNext(RequestType::PSEUDONYM_DOWNLOAD, row.code);
        const CmiResponse r = run(0xc000, CmiStage::DOWNLOAD_CERTIFICATE);
        EXPECT_EQ(r.stage, CmiStage::DOWNLOAD_CERTIFICATE);
        EXPECT_EQ(static_cast<std::uint16_t>(r.responseCode), row.code);
        EXPECT_EQ(r.resultCode, LcmResultCode::NETWORK_ERROR_SCMS);
        EXPECT_EQ(repository->getNextDlTime(), row.resets ? 0u : 99u);
    }
    // a download that quotes no known request hash: the back end says 414 or 415, the state resets
    repository->setNextDlTime(99);
    const CmiResponse r = run(0xc000, CmiStage::DOWNLOAD_CERTIFICATE);
    EXPECT_EQ(r.responseCode, NetworkOperationResponseCode::PSEUDO_VIN_NOT_EXISTS);
    EXPECT_EQ(repository->getNextDlTime(), 0u);
    // a known request, but the download quotes another hash
    ASSERT_EQ(run(0xa000, CmiStage::ENROLL).resultCode, LcmResultCode::SUCCESS);
    ASSERT_EQ(run(0xb000, CmiStage::REQUEST_CERTIFICATE).resultCode, LcmResultCode::SUCCESS);
    repository->setRequestHash(OctStr("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
    EXPECT_EQ(run(0xc000, CmiStage::DOWNLOAD_CERTIFICATE).responseCode, NetworkOperationResponseCode::INCORRECT_REQUEST_HASH);
    EXPECT_FALSE(repository->isCertRequested());
    EXPECT_NE(repository->getLastUpdatedTime(0xb000), 0u);
}

TEST_F(CmiScmsTest, TheProxyConnectionOutcomeIsReported)
{
    EXPECT_TRUE(cmi->isProxyConnected());
    EXPECT_TRUE(cmi->requestCmiJob(0xa001, CmiStage::DISCONNECT_PROXY).empty());
    EXPECT_FALSE(cmi->isProxyConnected());
    scms.setConnectStatus(-1);
    EXPECT_TRUE(cmi->requestCmiJob(0xa001, CmiStage::CONNECT_PROXY).empty());
    EXPECT_FALSE(cmi->isProxyConnected());
    scms.setConnectStatus(0);
    EXPECT_TRUE(cmi->requestCmiJob(0xa001, CmiStage::CONNECT_PROXY).empty());
    EXPECT_TRUE(cmi->isProxyConnected());
}
