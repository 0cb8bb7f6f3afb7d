// Drives the C99 lifecycle program against the fake SCMS: the driver runs the fake (its back end
// answers the station's real requests with test-PKI material), writes a "zel.conf" whose lifecycle
// points at it, and reads what the fake received once the program has ended.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "c_station_support.h"
#include "facade_config_support.h"
#include "fake_scms_pki.hpp"
#include "scms_back_end.h"
#include "test_support.hpp"
#include "zel_config/config_holder.h"

namespace {

using RequestType = v2x_fake::FakeScms::RequestType;

class LcmApi : public ::testing::Test {
protected:
    void SetUp() override
    {
        const auto& pki = v2x_fake::ScmsPki::get();
        const std::string lcmDir = dir / "lcm";
        v2x_test::make_dirs(lcmDir);
        v2x_test::write_file(lcmDir + "/root.tls", pki.file("root.pem"));
        v2x_test::write_file(lcmDir + "/brelin.json", "{\"connectionWaitTimeout\": 5}");
        scms.setRootCertificate(pki.file("root.der"));
        scms.setHandle(7);
        backEnd = std::make_unique<v2x_fake::ScmsBackEnd>(scms);
        // the trust list's certificates, which the program looks up in the store
        std::string anchors;
        for (const auto& cert : {backEnd->root, backEnd->ca, backEnd->pca}) {
            const testpki::Bytes id = cert->hashedId8();
            anchors.append(id.begin(), id.end());
        }
        v2x_test::write_file(dir / "anchors.id", anchors);

        // The batch's certificates are for PSID 111.
        auto cfg = facade_test::softwareConfig(dir.path(), R"({"securityProfileIdentification": {"name": "batch", "psids": [111]}})");
        c_station::scmsLifecycle(cfg, lcmDir);
        if (const char* level = std::getenv("C_API_LOG_LEVEL")) {
            kovra::LogConfig log;
            log.level = level;
            cfg.logs.push_back(log);
        }
        ASSERT_TRUE(kovra::config::saveConfigInFile(cfg, dir / "zel.conf"));
    }

    // Runs the program on a scenario; its output comes with a failure.
    std::string run(const std::string& scenario)
    {
        const std::string log = dir / (scenario + ".log");
        const char* asan = std::getenv("ASAN_OPTIONS");
        const std::string command = "ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") +
                                    ":fast_unwind_on_malloc=0 V2X_PROXY_SERVER=127.0.0.1:" +
                                    std::to_string(scms.port()) + " " + LCM_PROGRAM +
                                    " " + dir.path() + " " + scenario + " > " + log + " 2>&1";
        const int status = std::system(command.c_str());
        const std::string output = v2x_test::read_text(log);
        EXPECT_TRUE(WIFEXITED(status)) << output;
        EXPECT_EQ(WEXITSTATUS(status), 0) << output;
        EXPECT_NE(output.find("0 failed checks"), std::string::npos) << output;
        return output;
    }

    std::size_t rootCertificateRequests() const
    {
        std::size_t n = 0;
        for (const auto& r : scms.requests())
            n += r.kind == v2x_fake::scms_proxy::stand_in::wire::CallKind::INTERNAL_CERTIFICATE ? 1 : 0;
        return n;
    }

    std::size_t requestsOf(RequestType type) const
    {
        std::size_t n = 0;
        for (const auto& r : scms.proxyRequests())
            n += r.payload.requestType == type ? 1 : 0;
        return n;
    }

    v2x_test::TempDir dir{"lcm_api"};
    v2x_fake::FakeScms scms;
    std::unique_ptr<v2x_fake::ScmsBackEnd> backEnd;
};

TEST_F(LcmApi, EnrolsSignsRestartsAndEnrolsAgainAfterAHardReset)
{
    const std::string output = run("enrol");
    const auto seen = backEnd->seen();
    // one trust list, one request and one download per enrolment; the restart asked for nothing
    EXPECT_EQ(seen.requests, 2u) << output;
    EXPECT_EQ(seen.downloads, 2u) << output;
    EXPECT_EQ(requestsOf(RequestType::CTL), 2u) << output;
    EXPECT_EQ(seen.issued.size(), 20u);
    // the security state was never shown as authorised before it was
    const auto firstFour = output.find("seen state 4");
    ASSERT_NE(firstFour, std::string::npos) << output;
    EXPECT_EQ(output.rfind("seen state 7", firstFour), std::string::npos) << output;
}

TEST_F(LcmApi, ARestartPastTheNextDownloadTimeRefreshesTheTrustListOnly)
{
    // the connection comes late enough for the restarted program to subscribe before any request
    scms.setHandle(7, std::chrono::milliseconds(500));
    const std::string output = run("refresh");
    // the enrolment's configuration (root certificate and trust list), then the trust list alone
    EXPECT_EQ(requestsOf(RequestType::CTL), 2u) << output;
    EXPECT_EQ(rootCertificateRequests(), 1u) << output;
    EXPECT_EQ(backEnd->seen().requests, 1u) << output;
}

TEST_F(LcmApi, AnUnverifiableTrustListStopsTheEnrolment)
{
    scms.setCtlToken(v2x_fake::ScmsPki::get().file("ctl_tampered.jwt"));
    const std::string output = run("badctl");
    EXPECT_EQ(requestsOf(RequestType::PSEUDONYM_REQUEST), 0u) << output;
    EXPECT_NE(output.find("seen result 2001"), std::string::npos) << output;
}

TEST_F(LcmApi, ATimedOutTrustListIsRetriedThenGivenUp)
{
    // the first try and the one retry the configuration allows
    for (int k = 0; k < 2; ++k)
        scms.script(RequestType::CTL, v2x_fake::ScmsAnswer::respond(408));
    const std::string output = run("timeout");
    EXPECT_EQ(requestsOf(RequestType::CTL), 2u) << output;
    EXPECT_EQ(requestsOf(RequestType::PSEUDONYM_REQUEST), 0u) << output;
}

TEST_F(LcmApi, ADownloadAnswered414StartsTheRequestOver)
{
    backEnd->failNext(RequestType::PSEUDONYM_DOWNLOAD, 414);
    // the configuration after the reset is held back while the program reads what the reset left
    const testpki::Bytes ctl = backEnd->ctl();
    const std::string token =
        v2x_fake::ScmsPki::get().signedToken(std::string(reinterpret_cast<const char*>(ctl.data()), ctl.size()));
    scms.script(RequestType::CTL, v2x_fake::ScmsAnswer::respond(200, token));
    scms.script(RequestType::CTL, v2x_fake::ScmsAnswer::respond(200, token).after(std::chrono::seconds(3)));
    const std::string output = run("reset414");
    // the request made again and answered
    EXPECT_EQ(requestsOf(RequestType::CTL), 2u) << output;
    EXPECT_EQ(backEnd->seen().requests, 2u) << output;
    EXPECT_EQ(backEnd->seen().downloads, 1u) << output;
}

}  // namespace
