// The connectors' real transports: the library's HTTPS client and the certificate-download proxy.
#include "cmi/scms_connector.h"

#include "network/curl/http_curl_client.h"
#include "network_proxy/service_proxy_client.h"
#include "quern/exception.h"
#include "quern/logger.h"

namespace kovra::lcm {

namespace {

std::unique_ptr<network::HttpClientBase> makeProxyClient()
{
    try {
        return std::make_unique<network::ServiceProxyClient>();
    } catch (const SysException&) {
        throw SecurityServiceException("ScmsConnector", __LINE__, "ServiceProxy createConnection failed",
                                       SecurityServiceResultCode::NetworkErrorProxy);
    }
}

}  // namespace

ScmsConnectorBase::ScmsConnectorBase() : ScmsConnectorBase(std::make_unique<network::HttpCurlClient>()) {}

ScmsConnector::ScmsConnector() : ScmsConnectorBase(makeProxyClient())
{
    KOVRA_LOG_ENTRY();
}

}  // namespace kovra::lcm
