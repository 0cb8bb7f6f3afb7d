#pragma once
// Settings and codes of the proxy stand-in (what the real library would take from its own
// configuration), and the messages it exchanges with its server.
//
// Each call is one HTTP/1.1 POST of a JSON object to "/call" on the server; the reply (200, JSON)
// carries the call's status and the events the stand-in then reports to the listener, each after
// its delay:
//   call:   {"kind": "create" | "delete" | "proxy" | "internalCertificate", "requestId": n, "handle": n,
//            "certIndex": n, "payload": {"apiVersion": n, "payloadVersion": n, "requestType": n,
//            "requestHash": hex, "iPeriod": n, "payloadRequest": hex, "transactionID": n}}
//   reply:  {"status": n, "events": [{"delayMs": n, "type": "connectionStatus", "handle": n},
//            {"type": "proxyResponse", "responseCode": n, "transactionID": n, "responseBytes": hex},
//            {"type": "error", "methodId": n, "errorCode": n, "requestId": n},
//            {"type": "internalCertificate", "requestId": n, "handle": n, "certificate": hex,
//             "available": b}]}

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "proxy/v2x_security_update_proxy.h"

namespace Brelin::V2X::SecurityProvisioning::stand_in {

// Status codes of the calls besides 0; a server may answer its own.
inline constexpr V2XSecurityProvisioningWrapper_StatusCode kStatusNoServer = 1;       // no server configured
inline constexpr V2XSecurityProvisioningWrapper_StatusCode kStatusUnreachable = 2;    // no valid reply
inline constexpr V2XSecurityProvisioningWrapper_StatusCode kStatusNotConnected = 3;   // no connection, or another handle
inline constexpr V2XSecurityProvisioningWrapper_StatusCode kStatusBadArgument = 4;

// Method ids and error codes of ErrorCallback raised by the stand-in itself.
inline constexpr std::uint32_t kMethodCreateConnection = 1;
inline constexpr std::uint32_t kMethodDeleteConnection = 2;
inline constexpr std::uint32_t kMethodRequestProxy = 3;
inline constexpr std::uint32_t kMethodRequestInternalCertificate = 4;
inline constexpr std::uint32_t kErrorNotConnected = 1;
inline constexpr std::uint32_t kErrorUnreachable = 2;

// The server's address: loopback only ("127.0.0.1", "::1" or "localhost"); false and unchanged for
// any other host. Until set, the environment variable V2X_PROXY_SERVER ("host:port") is read at each
// call.
bool setServer(const std::string& host, std::uint16_t port);
void clearServer();

// Test knob: requestProxy and requestInternalCertificate carry the call at once and report the
// answers due at once on the caller's thread, before they return (off by default). A caller that
// holds a lock its listener takes must not use it.
void setInlineDelivery(bool on);

namespace wire {

enum class CallKind { CREATE, DELETE, PROXY, INTERNAL_CERTIFICATE };

struct Call {
    CallKind kind = CallKind::PROXY;
    std::uint32_t requestId = 0;
    std::uint32_t handle = 0;
    std::uint8_t certIndex = 0;
    PayloadT payload;
};

enum class EventType { CONNECTION_STATUS, PROXY_RESPONSE, ERROR, INTERNAL_CERTIFICATE };

struct Event {
    EventType type = EventType::PROXY_RESPONSE;
    std::uint32_t delayMs = 0;
    std::uint32_t handle = 0;
    responseDataT response;
    std::uint32_t methodId = 0;
    std::uint32_t errorCode = 0;
    std::uint32_t requestId = 0;
    std::vector<std::uint8_t> certificate;
    bool available = false;
};

struct Reply {
    V2XSecurityProvisioningWrapper_StatusCode status = 0;
    std::vector<Event> events;
};

// Decoders take hostile text: anything malformed, out of range or of the wrong type gives nothing.
std::string encodeCall(const Call& call);
std::optional<Call> decodeCall(const std::string& text);
std::string encodeReply(const Reply& reply);
std::optional<Reply> decodeReply(const std::string& text);

// Longest delay a reply may ask for (ms) and most events in one reply.
inline constexpr std::uint32_t kMaxDelayMs = 600000;
inline constexpr std::size_t kMaxEvents = 64;

}  // namespace wire

}  // namespace Brelin::V2X::SecurityProvisioning::stand_in
