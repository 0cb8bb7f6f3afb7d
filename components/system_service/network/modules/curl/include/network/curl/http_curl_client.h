#pragma once
// The HTTP client over libcurl. Each request becomes one transfer at the curl global handler; its
// outcome comes back as one HttpResponse on a scheduler worker, with the result pair:
//   the HTTP status of the answer (result code 0) when one arrived: 200, 404, ...;
//   otherwise 153 + libcurl's error code in the upper half and 0 in the lower half (the security
//   services' network error codes: refused connection, time-out, TLS failure, ...).
//
// Relative TLS file names of the options (the default trust file "root.tls" among them) are taken
// from the directory the client was built with, never from the process's working directory; a
// client built without one refuses them.

#include <cstdint>
#include <mutex>
#include <string>

#include "network/curl/curl_handler.h"
#include "network/http_client_base.h"

namespace kovra::network {

class HttpCurlClient : public HttpClientBase {
public:
    HttpCurlClient();
    explicit HttpCurlClient(const std::string& tlsFileDir);
    ~HttpCurlClient() override;

    // Safe to call from several threads; 0 when no transfer could be made.
    std::uint32_t request(RestfulApiMethod method, const HttpRequestData& data) override;
    void setHttpOptions(const HttpOptions& options) override;
    // Changing the options in place must not overlap a request.
    HttpOptions& getHttpOptions() override;

    // The result pair of a finished transfer.
    static std::uint32_t toResultPair(const CurlResult& result);

private:
    void onCurlResult(CurlResult& result);

    const std::string m_tlsFileDir;  // absolute; empty: none
    std::mutex m_requestMutex;  // one request at a time builds on the handler
    CurlHandler curlHandler;
    HttpOptions httpOptions;
    std::uint64_t curlSubscriptionId = ~0ULL;
};

}  // namespace kovra::network
