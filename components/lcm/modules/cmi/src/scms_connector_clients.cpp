// The connectors' real transports: the library's HTTPS client and the certificate-download proxy.
#include "cmi/scms_connector.h"

#include "cmi/cmi_asn_processor.h"
#include "network/curl/http_curl_client.h"
#include "network_proxy/service_proxy_client.h"
#include "quern/exception.h"
#include "quern/logger.h"

namespace kovra::lcm {

namespace {

// The HTTPS client carries every answer the message layer accepts.
static_assert(network::curl::TransferLimits{}.maxBodySize >= CmiAsnProcessor::kMaxArchiveSize + (64u << 10));

std::unique_ptr<network::HttpClientBase> makeProxyClient(const std::string& lcmFolder, const std::string& keyDbFolder)
{
    try {
        return std::make_unique<network::ServiceProxyClient>(lcmFolder + "/brelin.json", keyDbFolder);
    } catch (const SysException&) {
        throw SecurityServiceException("ScmsConnector", __LINE__, "ServiceProxy createConnection failed",
                                       SecurityServiceResultCode::NetworkErrorProxy);
    }
}

}  // namespace

// The HTTPS client takes its TLS files from the lifecycle's folder, where the proxy client finds its
// own.
ScmsConnectorBase::ScmsConnectorBase(const std::string& lcmFolder)
    : ScmsConnectorBase(std::make_unique<network::HttpCurlClient>(lcmFolder))
{
}

ScmsConnector::ScmsConnector(const std::string& lcmFolder, const std::string& keyDbFolder)
    : ScmsConnectorBase(makeProxyClient(lcmFolder, keyDbFolder))
{
    KOVRA_LOG_ENTRY();
}

}  // namespace kovra::lcm
