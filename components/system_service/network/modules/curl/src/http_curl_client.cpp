/*
 * Offers the curl handler as an HTTP client that answers by event. request() fills the one shared
 * handler from the request data under a mutex and returns the transfer id; onCurlResult() later
 * picks out this client's results, folds status and curl error into one number and raises the
 * event with that id. Relative TLS file names are resolved against a directory fixed at
 * construction.
 */
#include "network/curl/http_curl_client.h"

#include <filesystem>

#include "network/tls_files.h"
#include "quern/logger.h"
#include "quern/security_service_result_code.h"

namespace kovra::network {

namespace {

// Taken once, so that a later change of the working directory moves nothing; a directory that
// cannot be made absolute stays relative, and its files are refused.
std::string absoluteDir(const std::string& dir)
{
    std::error_code ec;
    // From a working directory /srv, "certs" becomes "/srv/certs". An empty name stays empty,
    // which resolved() takes as no directory.
    const std::filesystem::path path = dir.empty() ? std::filesystem::path() : std::filesystem::absolute(dir, ec);
    return ec ? dir : path.lexically_normal().string();
}

HttpOptions resolved(const HttpOptions& options, const std::string& dir)
{
    // Without a directory the names stay as given, and readTlsFile() then refuses relative ones.
    return dir.empty() ? options : resolveTlsFiles(options, dir);
}

// Which file decides the server's trust, said once when the client starts and when its options come.
void logTrustFile(const HttpOptions& options)
{
    if (options.tls.verifyServer)
        KOVRA_LOG_INFO("TLS trust file of the HTTPS client: {}",
                       options.tls.caCertPath.empty() ? std::string("(none)") : options.tls.caCertPath);
}

}  // namespace

HttpCurlClient::HttpCurlClient() : HttpCurlClient(std::string()) {}

HttpCurlClient::HttpCurlClient(const std::string& tlsFileDir) : m_tlsFileDir(absoluteDir(tlsFileDir))
{
    // The callback holds this, so the client must stay at its address until the destructor
    // unsubscribes.
    curlSubscriptionId = curlHandler.subscribe([this](CurlResult& result) { onCurlResult(result); });
    curlHandler.keepAliveGlobalHandlder();
    logTrustFile(resolved(httpOptions, m_tlsFileDir));
}

HttpCurlClient::~HttpCurlClient()
{
    // after this no delivery reaches the client; the handler then drops its transfers
    curlHandler.unsubscribe(curlSubscriptionId);
}

// An HTTP status sits in the low 16 bits, an error in the high 16. Status 404 without a curl error
// gives 404; curl error 28 gives (NetworkErrorUnknown + 28) << 16, even if a status had arrived.
std::uint32_t HttpCurlClient::toResultPair(const CurlResult& result)
{
    if (result.errorCode == CURLE_OK && result.responseCode > 0 && result.responseCode <= 0xFFFF)
        return static_cast<std::uint32_t>(result.responseCode);
    constexpr auto unknown = static_cast<std::uint32_t>(SecurityServiceResultCode::NetworkErrorUnknown);
    std::uint32_t code = unknown;
    // A curl code outside the known range leaves the plain unknown error, as does a missing status
    // without a curl error.
    if (result.errorCode > CURLE_OK && result.errorCode < CURL_LAST)
        code += static_cast<std::uint32_t>(result.errorCode);
    return code << 16;
}

void HttpCurlClient::onCurlResult(CurlResult& result)
{
    if (!curlHandler.takeTransfer(result.requestId))
        return;  // another client's transfer
    HttpResponseData data;
    data.result = toResultPair(result);
    // Copied and not moved, because the same record goes on to the other subscribers.
    data.headers = result.headers;
    data.body = result.body;
    if (result.errorCode != CURLE_OK)
        KOVRA_LOG_WARN("HTTP request({}) failed: {}", result.requestId,
                       curl_easy_strerror(static_cast<CURLcode>(result.errorCode)));
    invokeEvent(result.requestId, std::move(data));
}

std::uint32_t HttpCurlClient::request(RestfulApiMethod method, const HttpRequestData& data)
{
    KOVRA_LOG_ENTRY();
    // Held until the transfer is started, since two requests filling curlHandler at once would mix
    // their headers and data.
    std::lock_guard<std::mutex> lock(m_requestMutex);
    // Otherwise the token, headers and files of the previous request would be sent again.
    curlHandler.clearAll();
    switch (method) {
    case RestfulApiMethod::POST: curlHandler.setHttpMethod(HttpMethod::POST); break;
    case RestfulApiMethod::PUT: curlHandler.setHttpMethod(HttpMethod::PUT); break;
    case RestfulApiMethod::DELETE: curlHandler.setHttpMethod(HttpMethod::DELETE); break;
    default: curlHandler.setHttpMethod(HttpMethod::GET); break;
    }
    curlHandler.setUrl(data.url).setContentType(data.contentType).setAllowRedirect(data.allowRedirection);
    if (!data.jwtToken.empty())
        curlHandler.setAuthorizationToken(data.jwtToken);
    for (const auto& [name, value] : data.requestHeader)
        curlHandler.appendHeader(name, value);
    for (const auto& [name, value] : data.requestData)
        curlHandler.appendData(name, CurlData{CurlData::kField, value, {}});
    // The files share the field name "file" and differ by file name.
    for (const auto& [fileName, content] : data.fileData)
        curlHandler.appendFile("file", fileName, content);
    return curlHandler.request(resolved(httpOptions, m_tlsFileDir));
}

// Takes effect from the next request; transfers already started keep their settings.
void HttpCurlClient::setHttpOptions(const HttpOptions& options)
{
    std::lock_guard<std::mutex> lock(m_requestMutex);
    httpOptions = options;
    logTrustFile(resolved(httpOptions, m_tlsFileDir));
}

HttpOptions& HttpCurlClient::getHttpOptions() { return httpOptions; }

}  // namespace kovra::network
