#pragma once
// The transport interface of the SCMS exchange: a client takes a request record, hands back a request
// id at once and later publishes exactly one HttpResponse with that id (never as a return value).
// Whatever carries the request (HTTP through libcurl, named API calls through the download proxy),
// the result travels as the lifecycle's result pair: result code in the upper 16 bits, response code
// in the lower 16 bits.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "network/http_options.h"
#include "system_service/event.h"
#include "system_service/serializer.h"

namespace kovra::network {

enum class RestfulApiMethod : std::uint32_t {
    GET = 0,  // also every value not listed
    POST = 1,
    PUT = 2,
    DELETE = 3,
};

// Client type ids: the management interface runs proxy connection control only for the proxy client.
inline constexpr std::uint32_t kDefaultClientTypeId = 0;
inline constexpr std::uint32_t kServiceProxyClientTypeId = 0x10000;

// One request. The maps are ordered by byte-wise name comparison, and every consumer walks them in
// that order; the adders keep the first value of a name.
struct HttpRequestData {
    std::string url;  // target URL, or the API name for the proxy client
    std::string jwtToken;
    std::string contentType;
    Serializer userData;
    bool allowRedirection = true;
    std::map<std::string, std::string> requestData;  // form fields
    std::map<std::string, std::string> fileData;     // file name -> content, sent as multipart parts
    std::map<std::string, std::string> requestHeader;

    HttpRequestData& setUrl(const std::string& value);
    HttpRequestData& setJwtToken(const std::string& value);
    HttpRequestData& setContentType(const std::string& value);
    // Copies the bytes and the byte-order flag; the copy reads from its start.
    HttpRequestData& setUserData(const Serializer& value);
    HttpRequestData& setAllowRedirection(bool value);
    HttpRequestData& addRequestData(const std::string& name, const std::string& value);
    HttpRequestData& addFileData(const std::string& fileName, const std::string& content);
    HttpRequestData& addRequestHeader(const std::string& name, const std::string& value);
};

struct HttpResponseData {
    std::uint32_t result = 0;  // result pair
    std::map<std::string, std::string> headers;
    std::string body;
};

// The event argument.
struct HttpResponse {
    std::uint32_t requestId = 0;
    HttpResponseData response;
};

class HttpClientBase {
public:
    using ResponseHandler = std::function<void(const HttpResponse&)>;

    HttpClientBase() = default;
    virtual ~HttpClientBase() = default;
    HttpClientBase(const HttpClientBase&) = delete;
    HttpClientBase& operator=(const HttpClientBase&) = delete;

    // Starts one exchange; the outcome arrives as one HttpResponse with the returned id. A request that
    // could not be started produces no response (the curl client then returns 0).
    virtual std::uint32_t request(RestfulApiMethod method, const HttpRequestData& data) = 0;
    virtual void setHttpOptions(const HttpOptions& options) = 0;
    virtual HttpOptions& getHttpOptions() = 0;
    virtual void setClientTypeId(std::uint32_t id);
    virtual std::uint32_t getClientTypeId() const;
    // Handlers run with the event's lock held: they must not subscribe to or unsubscribe from this
    // client during the call.
    virtual std::uint64_t subscribe(const ResponseHandler& handler);
    virtual void unsubscribe(std::uint64_t id);

protected:
    // Delivers to every subscriber on the calling thread.
    void invokeEvent(std::uint32_t requestId, HttpResponseData&& data);
    // Delivers on a scheduler worker.
    void invokeAsyncEvent(std::uint32_t requestId, HttpResponseData&& data);

private:
    std::atomic<std::uint32_t> clientTypeId{kDefaultClientTypeId};
    Event<const HttpResponse> responseEvent;
};

}  // namespace kovra::network
