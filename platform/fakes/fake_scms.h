#pragma once
// Fake SCMS behind the proxy stand-in: an HTTP server on 127.0.0.1 that records every call the
// stand-in sends and answers from a script. Per request type a responder makes the answer (content
// builders plug in here); one-shot scripted answers go first. Answers can be delayed, repeated,
// carry another transaction id, be errors or never come; the connection can be refused, never get a
// handle, or lose it; the back end's root certificate and the CTL token are settings.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "proxy/proxy_stand_in.h"

namespace v2x_fake {

namespace scms_proxy = Brelin::V2X::SecurityProvisioning;

// One call as the server received it.
struct ScmsRequest {
    scms_proxy::stand_in::wire::CallKind kind = scms_proxy::stand_in::wire::CallKind::PROXY;
    std::uint32_t requestId = 0;
    std::uint32_t handle = 0;
    std::uint8_t certIndex = 0;
    scms_proxy::PayloadT payload;

    std::string payloadRequestText() const { return {payload.payloadRequest.begin(), payload.payloadRequest.end()}; }
    std::string requestHashText() const { return {payload.requestHash.begin(), payload.requestHash.end()}; }
};

// What goes back for one proxy or root-certificate request.
class ScmsAnswer {
public:
    // A proxy answer with this code and these bytes, echoing the request's transaction id.
    static ScmsAnswer respond(std::uint16_t responseCode, std::string bytes = {});
    // The back end's root certificate (DER) for a root-certificate request, with the request's handle.
    static ScmsAnswer certificate(std::string der, bool available = true);
    // The proxy's error report for the request's id.
    static ScmsAnswer error(std::uint32_t errorCode, std::uint32_t methodId = 3);
    // Nothing ever comes back.
    static ScmsAnswer drop();

    ScmsAnswer& after(std::chrono::milliseconds delay);
    // The answer comes this many times.
    ScmsAnswer& repeated(unsigned times);
    ScmsAnswer& withTransactionId(std::uint16_t transactionId);
    ScmsAnswer& withHandle(std::uint32_t handle);
    // After the answer, the proxy reports this connection handle (0: connection lost).
    ScmsAnswer& thenConnectionStatus(std::uint32_t handle);

    // The events the stand-in reports for request r.
    std::vector<scms_proxy::stand_in::wire::Event> events(const ScmsRequest& r) const;

private:
    enum class Kind { RESPOND, CERTIFICATE, ERROR, DROP };
    Kind m_kind = Kind::DROP;
    std::uint16_t m_code = 0;
    std::string m_bytes;
    bool m_available = true;
    std::uint32_t m_errorCode = 0;
    std::uint32_t m_methodId = 0;
    std::uint32_t m_delayMs = 0;
    unsigned m_times = 1;
    std::optional<std::uint16_t> m_transactionId;
    std::optional<std::uint32_t> m_handle;
    std::optional<std::uint32_t> m_connectionStatus;
};

class FakeScms {
public:
    using Responder = std::function<ScmsAnswer(const ScmsRequest&)>;
    using RequestType = scms_proxy::RequestType;

    // Listens on 127.0.0.1 (a free port) and points the proxy stand-in at it.
    FakeScms();
    // Stops serving; the stand-in's server setting is cleared.
    ~FakeScms();
    FakeScms(const FakeScms&) = delete;
    FakeScms& operator=(const FakeScms&) = delete;

    std::uint16_t port() const { return m_port; }
    // Stops serving: later calls find nobody listening.
    void stop();

    // Connection: the status createConnection answers, the handle reported afterwards (0: none ever)
    // and its delay; the status deleteConnection answers.
    void setConnectStatus(std::int32_t status);
    void setHandle(std::uint32_t handle, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    void setDisconnectStatus(std::int32_t status);

    // Answers: the responder of a request type (replacing the default), one-shot answers in order.
    void setResponder(RequestType type, Responder responder);
    void script(RequestType type, ScmsAnswer answer);
    void scriptRootCertificate(ScmsAnswer answer);

    // The back end's root certificate (DER) for root-certificate requests; empty: not available.
    void setRootCertificate(std::string der);
    // The JWT text the default CTL responder answers with (200); empty: 404.
    void setCtlToken(std::string token);

    std::vector<ScmsRequest> requests() const;
    // Proxy requests only, in arrival order.
    std::vector<ScmsRequest> proxyRequests() const;
    // Waits until at least n calls of the kind have arrived.
    bool waitForRequests(std::size_t n, scms_proxy::stand_in::wire::CallKind kind,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

private:
    void serve();
    void handle(int fd);
    scms_proxy::stand_in::wire::Reply answer(const ScmsRequest& r);

    int m_listenFd = -1;
    int m_wakeFd = -1;
    std::uint16_t m_port = 0;
    std::thread m_thread;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    std::vector<ScmsRequest> m_requests;
    std::int32_t m_connectStatus = 0;
    std::uint32_t m_handle = 1;
    std::uint32_t m_handleDelayMs = 0;
    std::int32_t m_disconnectStatus = 0;
    std::map<RequestType, Responder> m_responders;
    std::map<RequestType, std::deque<ScmsAnswer>> m_scripts;
    std::deque<ScmsAnswer> m_rootScripts;
    std::string m_rootDer;
    std::string m_ctlToken;
};

}  // namespace v2x_fake
