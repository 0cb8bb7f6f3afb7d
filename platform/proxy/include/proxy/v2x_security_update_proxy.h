#pragma once
// Stand-in for the integrator's certificate-download proxy library: the calls and records the
// security library relies on. The real library carries the SCMS traffic over SOME/IP; this one
// sends each call as one HTTP request to a server on the loopback interface (the fake SCMS in
// tests, see proxy/proxy_stand_in.h) and reports what the server answers through the listener,
// always from the library's own threads and never from inside a call.

#include <cstdint>
#include <memory>
#include <vector>

namespace Brelin::V2X::SecurityProvisioning {

enum class RequestType : std::uint32_t {
    CTL = 0,
    PSEUDONYM_REQUEST = 1,
    PSEUDONYM_DOWNLOAD = 2,
    CRL = 3,
};

// 0: accepted. Other values say why not (see proxy/proxy_stand_in.h).
using V2XSecurityProvisioningWrapper_StatusCode = std::int32_t;

struct PayloadT {
    std::uint8_t apiVersion = 1;
    std::uint8_t payloadVersion = 1;
    RequestType requestType = RequestType::CTL;
    std::vector<std::uint8_t> requestHash;
    std::uint16_t iPeriod = 0;
    std::vector<std::uint8_t> payloadRequest;
    std::uint16_t transactionID = 0;  // low 16 bits of the request id
};

struct responseDataT {
    std::vector<std::uint8_t> responseBytes;
    std::uint16_t reserved = 0;
    std::uint16_t responseCode = 0;  // HTTP-like
    std::uint16_t transactionID = 0;  // echoed from the request's payload
};

// Called from the library's threads, concurrently with the caller's own calls.
class V2XSecurityUpdateProxyListnr {
public:
    virtual void ErrorCallback(std::uint32_t methodId, std::uint32_t errorCode, std::uint32_t requestId) = 0;
    virtual void proxyResponse(const responseDataT& response) = 0;
    // 0: not connected.
    virtual void connectionStatus(std::uint32_t handle) = 0;
    // The back end's root certificate (DER).
    virtual void responseInternalCertificate(std::uint32_t requestId, std::uint32_t handle,
                                             const std::vector<std::uint8_t>& certificate, bool available) = 0;
    virtual ~V2XSecurityUpdateProxyListnr() = default;
};

// Every instance drives the process's one connection.
class V2XSecurityUpdateProxy {
public:
    V2XSecurityUpdateProxy() = default;
    V2XSecurityUpdateProxy(const V2XSecurityUpdateProxy&) = delete;
    V2XSecurityUpdateProxy& operator=(const V2XSecurityUpdateProxy&) = delete;

    // Accepted (0): the handle follows through listener->connectionStatus.
    V2XSecurityProvisioningWrapper_StatusCode createConnection(std::shared_ptr<V2XSecurityUpdateProxyListnr> listener);
    // Done (0): connectionStatus(0) follows.
    V2XSecurityProvisioningWrapper_StatusCode deleteConnection();
    // The answer comes through responseInternalCertificate with the same request id, a failure through
    // ErrorCallback.
    V2XSecurityProvisioningWrapper_StatusCode requestInternalCertificate(std::uint32_t requestId, std::uint32_t handle,
                                                                         std::uint8_t certIndex);
    // The answer comes through proxyResponse with the payload's transaction id, a failure through
    // ErrorCallback.
    V2XSecurityProvisioningWrapper_StatusCode requestProxy(std::uint32_t requestId, std::uint32_t handle,
                                                           const PayloadT& payload);
};

// Stops the library: its threads end, pending answers are dropped, the connection is gone. A later
// createConnection starts it again.
void V2XSecurityUpdate_Shutdown();

}  // namespace Brelin::V2X::SecurityProvisioning
