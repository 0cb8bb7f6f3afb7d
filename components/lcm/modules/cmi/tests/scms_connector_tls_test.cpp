// The library's HTTPS client as the SCMS connector builds it, under the default configuration, against
// a real HTTPS server on loopback: the trust file "root.tls" comes from the lifecycle folder beside the
// configuration file, never from the working directory.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <vector>

#include "cmi/scms_connector.h"
#include "loopback_servers.h"
#include "test_support.h"
#include "zel_config/config_holder.h"

using namespace kovra;
using namespace kovra::lcm;

namespace {

// 153 + libcurl's error code, in the upper half of the result pair.
constexpr std::uint32_t failed(CURLcode code) { return (153u + static_cast<std::uint32_t>(code)) << 16; }

// The connector over its own HTTPS client, sending each request as a GET to its URL.
class Connector : public ScmsConnectorBase {
public:
    explicit Connector(const std::string& lcmFolder) : ScmsConnectorBase(lcmFolder)
    {
        subscribe([this](const ScmsResponseData& data) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_answers.push_back(data);
            m_cv.notify_all();
        });
    }
    network::RestfulApiMethod onRequest(ScmsRequestType, const ScmsRequestData& data,
                                        network::HttpRequestData& record) override
    {
        record.setUrl(data.url);
        return network::RestfulApiMethod::GET;
    }
    // The result pair of the answer to a request to url.
    std::uint32_t resultOf(const std::string& url)
    {
        ScmsRequestData data;
        data.url = url;
        const std::uint16_t index = request(ScmsRequestType::RETRIEVE_CONFIG, data);
        EXPECT_NE(index, 0u);
        std::unique_lock<std::mutex> lock(m_mutex);
        const auto mine = [&] {
            for (const auto& answer : m_answers)
                if (answer.requestIndex == index)
                    return true;
            return false;
        };
        if (!m_cv.wait_for(lock, std::chrono::seconds(60), mine))
            throw std::runtime_error("no answer");
        for (const auto& answer : m_answers)
            if (answer.requestIndex == index)
                return answer.resultPair;
        return 0;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<ScmsResponseData> m_answers;
};

class ConnectorTls : public curl_test::LoopbackTest {
protected:
    void TearDown() override
    {
        config::GlobalConfigHolder::getInstance().update([](config::SecurityServicesConfig& held) { held = {}; });
        LoopbackTest::TearDown();
    }
};

TEST_F(ConnectorTls, TheTrustFileComesFromTheConfigurationsFolderNeverTheWorkingDirectory)
{
    v2x_test::TempDir etc{"connector_etc"}, cwd{"connector_cwd"};
    // Planted where a relative "lcm" of the working directory would find it: it trusts the server.
    v2x_test::make_dirs(cwd / "lcm");
    std::filesystem::copy_file(servers->pki("ca.pem"), cwd / "lcm/root.tls");
    v2x_test::WorkingDirectory here(cwd.path());

    auto& holder = config::GlobalConfigHolder::getInstance();
    holder.update([](config::SecurityServicesConfig& held) { held = {}; });
    EXPECT_FALSE(holder.loadOrCreate(etc / "zel.conf"));  // missing: the defaults are written there
    const auto held = holder.snapshot();
    const config::LcmConfig& lcm = held->lcm;
    ASSERT_EQ(lcm.lcmBasePath, "lcm");
    ASSERT_TRUE(lcm.http.tls.verifyServer);
    ASSERT_EQ(lcm.http.tls.caCertPath, "root.tls");

    const std::string url = servers->url("https", "/echo");
    const auto resultWith = [&](const std::string& trustFile) {
        std::filesystem::remove(etc / "lcm/root.tls");
        if (!trustFile.empty()) {
            v2x_test::make_dirs(etc / "lcm");
            std::filesystem::copy_file(servers->pki(trustFile), etc / "lcm/root.tls");
        }
        quern_test::CapturedLog log(spdlog::level::info);
        Connector connector(lcm.lcmFolder());
        connector.getHttpClient()->setHttpOptions(lcm.http);  // as the lifecycle core does at start
        EXPECT_NE(log.text().find("TLS trust file of the HTTPS client: " + etc / "lcm/root.tls"), std::string::npos)
            << log.text();
        return connector.resultOf(url);
    };
    EXPECT_EQ(resultWith(""), failed(CURLE_SSL_CACERT_BADFILE));
    EXPECT_EQ(resultWith("otherca.pem"), failed(CURLE_PEER_FAILED_VERIFICATION));
    EXPECT_EQ(resultWith("ca.pem"), 200u);
}

}  // namespace
