#pragma once
// kovra::network::ServiceProxyClient: the transport through which every SCMS request travels, as a
// named API call of the certificate-download proxy. Each request gets an id, a guard against a lost
// answer (a one-shot time-out job registered before the request goes out) and exactly one published
// outcome (HttpResponse on a scheduler worker): the answer, the proxy's error, not connected, or the
// time-out. The answers arrive at the client's own ProxyListener, made with the client's switches
// and on its station's key database and closed with it, which hands them back here.
//
// "brelin.json" (optional keys): "requestInternalCertIdx" (1), "skipConnectionHandleCheck",
// "skipVerifyTRMSCertChain", "skipRequestInternalCertificate" (false: the checks are on; true is for
// tests and is warned about), "connectionWaitTimeout" (seconds a connection attempt waits for its
// handle, 10).
//
// Lock order: connectionMutex, then timeoutJobMutex; the listener's lock before timeoutJobMutex.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "network/http_client_base.h"
#include "network_proxy/proxy_listener.h"
#include "proxy/v2x_security_update_proxy.h"

namespace kovra::network {

class ServiceProxyClient : public HttpClientBase {
public:
    using RequestType = Brelin::V2X::SecurityProvisioning::RequestType;

    // Time-out of a request when the options say 0 (no limit): every request ends.
    static constexpr std::uint32_t kDefaultTimeOutSeconds = 60;

    // The settings file (the station's "brelin.json" in its lifecycle folder) and the station's key
    // database folder, where the client's listener keeps its store.
    ServiceProxyClient(const std::string& configPath, const std::string& keyDbFolder);
    ~ServiceProxyClient() override;

    std::uint32_t request(RestfulApiMethod method, const HttpRequestData& data) override;
    // The CA file of the TLS options ("caCertPath", relative to the configuration's folder) holds the
    // provisioned root certificates the back end's root is pinned to.
    void setHttpOptions(const HttpOptions& options) override;
    HttpOptions& getHttpOptions() override;

    // True once the proxy reported a connection handle (or the handle check is off); false when the
    // proxy refused, no handle came in time, or the client is being destroyed.
    bool createProxyConnection();
    // Requests still in flight end with the not-connected error.
    bool removeProxyConnection();
    bool isConnected() const;

    void ctlDownload(std::uint32_t requestId);
    void requestTrmsCertificate(std::uint32_t requestId);
    void requestPseudonymCertificate(std::uint32_t requestId, const HttpRequestData& data);
    void downloadPseudonymCertificate(std::uint32_t requestId, const HttpRequestData& data);
    void downloadCrl(std::uint32_t requestId);

    virtual void requestToProxy(RequestType type, std::uint32_t requestId, const std::vector<std::uint8_t>& requestHash,
                                std::uint32_t iPeriod, const std::vector<std::uint8_t>& payloadRequest);
    // Publishes the error pair (0 publishes nothing) with the body "some_ip_error".
    virtual void errorCallback(std::uint32_t requestId, std::uint32_t resultPair);
    void responseCallback(std::uint32_t requestId, std::uint32_t resultPair, const std::vector<std::uint8_t>& bytes);

    void registerTimeoutJobBy(std::uint32_t requestId);
    void deregisterTimeoutJobBy(std::uint32_t requestId);

    ProxyListener* getProxyListener() const;

    std::uint32_t getRequestInternalCertIdx() const { return requestInternalCertIdx; }
    bool getSkipConnectionHandleCheck() const { return skipConnectionHandleCheck; }
    bool getSkipVerifyTRMSCertChain() const { return skipVerifyTRMSCertChain; }
    bool getSkipRequestInternalCertificate() const { return skipRequestInternalCertificate; }

protected:
    std::uint32_t requestIdCounter = 0;  // the last id handed out; changes under connectionMutex

private:
    struct JobGuard;

    void readConfig(const std::string& path);
    void onTimeout(std::uint32_t requestId);
    // The proxy turned the request down at once: it ends as not connected.
    void refused(std::uint32_t requestId, std::int32_t status);
    // Hands the options' CA file (relative to the folder of "brelin.json") to the listener and logs it.
    void useTrustAnchorFile(const HttpOptions& options);

    std::map<std::string, RequestType> apiRequestTypes;
    std::uint32_t requestInternalCertIdx = 1;
    bool skipConnectionHandleCheck = false;
    bool skipVerifyTRMSCertChain = false;
    bool skipRequestInternalCertificate = false;
    std::uint32_t connectionWaitTimeout = 10;
    std::string configDir;
    HttpOptions httpOptions;
    std::mutex optionsMutex;
    std::mutex connectionMutex;
    std::mutex timeoutJobMutex;
    std::map<std::uint32_t, std::uint32_t> timeoutJobs;
    std::atomic<bool> running{true};
    std::shared_ptr<ProxyListener> listener;
    std::shared_ptr<JobGuard> jobGuard;
};

}  // namespace kovra::network

namespace kovra::brelin {

// Stops the proxy library (the C interface's shutdown).
void brelinSecurityUpdateShutdown();

}  // namespace kovra::brelin
