#pragma once
// The pieces of the next HTTP request (method, URL, headers, form fields, file parts, content type,
// bearer token), turned into one libcurl transfer at the curl global handler by `request`.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "network/curl/curl_global_handler.h"
#include "network/http_options.h"

namespace kovra::network {

enum class HttpMethod : std::uint32_t {
    GET = 0,
    POST = 1,
    DELETE = 2,
    PUT = 3,
};

// One form entry.
struct CurlData {
    static constexpr std::uint32_t kField = 0;
    static constexpr std::uint32_t kFile = 1;

    std::uint32_t kind = kField;
    std::string content;   // the field's value, or the file's content
    std::string fileName;  // for a file part: the file name sent with it (none when empty)
};

class CurlHandler {
public:
    CurlHandler();
    // Removes every transfer this handler still holds and its subscriptions at the global handler.
    ~CurlHandler();
    // Takes over headers and form entries and copies method, URL, content type and token, then clears
    // them in `other`; transfers, subscriptions and the redirect flag stay with `other`.
    CurlHandler(CurlHandler&& other) noexcept;
    CurlHandler& operator=(CurlHandler&& other) noexcept;
    CurlHandler(const CurlHandler&) = delete;
    CurlHandler& operator=(const CurlHandler&) = delete;

    CurlHandler& setHttpMethod(HttpMethod method);
    HttpMethod getHttpMethod() const { return m_httpMethod; }
    CurlHandler& setUrl(const std::string& url);
    std::string getUrl() const { return m_url; }
    CurlHandler& setAllowRedirect(bool allow);
    bool isRedirectable() const { return m_allowRedirect; }
    CurlHandler& setContentType(const std::string& value);
    const std::string& getContentType() const { return m_contentType; }
    CurlHandler& setAuthorizationToken(const std::string& token);
    const std::string& getAuthorizationToken() const { return m_authorizationToken; }

    // A name already present keeps its value.
    CurlHandler& appendHeader(const std::string& name, const std::string& value);
    CurlHandler& removeHeader(const std::string& name);
    // A name already present gets the new entry.
    CurlHandler& appendData(const std::string& name, const CurlData& entry);
    CurlHandler& removeData(const std::string& name);
    // A file part under `name`; every appended file is sent, also several under one name.
    CurlHandler& appendFile(const std::string& name, const std::string& fileName, const std::string& content);
    CurlHandler& clearHeader();
    CurlHandler& clearData();
    CurlHandler& clearContentType();
    CurlHandler& clearAuthorizationToken();
    CurlHandler& clearAll();

    const std::map<std::string, std::string>& getHeaders() const { return m_headers; }
    const std::map<std::string, CurlData>& getData() const { return m_data; }

    // Subscriptions to every finished transfer at the curl global handler.
    std::uint64_t subscribe(const std::function<void(CurlResult&)>& handler);
    void unsubscribe(std::uint64_t id);
    void keepAliveGlobalHandlder();

    // Sets up and starts one transfer with these options and returns its id; 0 when no transfer could
    // be made. Every other id gets exactly one result, also when the transfer cannot start (a missing
    // or unreadable TLS file, say): then it is reported failed with libcurl's error code.
    std::uint32_t request(const HttpOptions& options);

    // Called with each finished transfer: true (and the id is forgotten) when it is one of this
    // handler's.
    bool takeTransfer(std::uint32_t id);
    std::size_t getTransferCount();

private:
    // The TLS options of a transfer. A file they name that is missing, unreadable or named relative
    // refuses an https request (never sent without the check it asks for); a plain HTTP request goes
    // out. With verifyServer the CA file is the only trust, also for TLS reached by a redirect: no
    // file (or an empty name) trusts nothing, never the system's store.
    CURLcode applyHttpOptions(std::uint32_t id, const TlsOptions& tls, bool https);
    void moveFrom(CurlHandler& other);

    std::uint64_t m_owner;  // tags this handler's transfers at the global handler
    std::mutex m_idsMutex;
    std::set<std::uint32_t> m_curlHandleIds;
    std::map<std::string, std::string> m_headers;
    std::map<std::string, CurlData> m_data;
    std::vector<std::pair<std::string, CurlData>> m_files;
    HttpMethod m_httpMethod = HttpMethod::GET;
    std::string m_url;
    bool m_allowRedirect = true;
    std::string m_contentType;
    std::string m_authorizationToken;
    std::set<std::uint64_t> m_subscriptionIds;
};

}  // namespace kovra::network
