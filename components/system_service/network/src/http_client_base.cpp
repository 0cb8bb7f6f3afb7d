/*
 * Builds requests through chained setters and passes responses from derived clients to their
 * subscribers. Each setter changes the request in place and returns it; setters for single values
 * overwrite, while those that fill a map keep the first value given for a name. A derived client
 * reports an answer through invokeEvent or invokeAsyncEvent, and both go to the handlers
 * registered with subscribe.
 */
#include "network/http_client_base.h"

namespace kovra::network {

HttpRequestData& HttpRequestData::setUrl(const std::string& value)
{
    url = value;
    return *this;
}

HttpRequestData& HttpRequestData::setJwtToken(const std::string& value)
{
    jwtToken = value;
    return *this;
}

HttpRequestData& HttpRequestData::setContentType(const std::string& value)
{
    contentType = value;
    return *this;
}

HttpRequestData& HttpRequestData::setUserData(const Serializer& value)
{
    // Built anew from byte order and bytes alone, so that reading starts at position 0 wherever
    // the source's read position stands.
    Serializer copy(value.littleEndian());
    copy.bytes() = value.bytes();
    userData = std::move(copy);
    return *this;
}

HttpRequestData& HttpRequestData::setAllowRedirection(bool value)
{
    allowRedirection = value;
    return *this;
}

HttpRequestData& HttpRequestData::addRequestData(const std::string& name, const std::string& value)
{
    // emplace leaves an existing entry alone: "01AB" and then "FF" under one name keeps "01AB".
    requestData.emplace(name, value);
    return *this;
}

HttpRequestData& HttpRequestData::addFileData(const std::string& fileName, const std::string& content)
{
    fileData.emplace(fileName, content);
    return *this;
}

HttpRequestData& HttpRequestData::addRequestHeader(const std::string& name, const std::string& value)
{
    requestHeader.emplace(name, value);
    return *this;
}

void HttpClientBase::setClientTypeId(std::uint32_t id) { clientTypeId = id; }

std::uint32_t HttpClientBase::getClientTypeId() const { return clientTypeId; }

std::uint64_t HttpClientBase::subscribe(const ResponseHandler& handler) { return responseEvent.subscribe(handler); }

void HttpClientBase::unsubscribe(std::uint64_t id) { responseEvent.unsubscribe(id); }

void HttpClientBase::invokeEvent(std::uint32_t requestId, HttpResponseData&& data)
{
    const HttpResponse response{requestId, std::move(data)};
    responseEvent.invoke(response);
}

void HttpClientBase::invokeAsyncEvent(std::uint32_t requestId, HttpResponseData&& data)
{
    // The response moves to the heap because it has to outlive this call; the pointer hands over
    // its ownership.
    responseEvent.invokeAsync(std::make_unique<const HttpResponse>(HttpResponse{requestId, std::move(data)}));
}

}  // namespace kovra::network
