#pragma once
// kovra::ProxyListener: the receiver of everything the download proxy reports to one station's
// client: the connection handle, answers, errors and the back end's root certificate. It keeps the
// requests in flight (by 16-bit transaction id, with the full request id they belong to), checks the
// root certificate against the provisioned one and keeps it in the proxy repository of the station's
// key database, verifies the JSON Web Token of every CTL answer against it, and hands each outcome to
// the client's handlers as a result pair under the full request id.
//
// Lock order: listenerMutex before the client's locks; the transaction table and the handle have
// leaf locks of their own.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "network/network_util_jwt.h"
#include "network_proxy/proxy_repository.h"
#include "proxy/v2x_security_update_proxy.h"

namespace kovra {

class ProxyListener : public Brelin::V2X::SecurityProvisioning::V2XSecurityUpdateProxyListnr {
public:
    using RequestType = Brelin::V2X::SecurityProvisioning::RequestType;
    using UpdateCtlHandler = std::function<void(std::uint32_t requestId)>;
    using ResponseHandler =
        std::function<void(std::uint32_t requestId, std::uint32_t resultPair, const std::vector<std::uint8_t>& bytes)>;
    using ErrorHandler = std::function<void(std::uint32_t requestId, std::uint32_t resultPair)>;

    ProxyListener(const std::string& dbPath, bool skipConnectionHandleCheck, bool skipVerifyTRMSCertChain,
                  bool skipRequestInternalCertificate);
    ~ProxyListener() override;
    ProxyListener(const ProxyListener&) = delete;
    ProxyListener& operator=(const ProxyListener&) = delete;

    // An empty handler clears it; a running handler finishes before it is replaced.
    void setUpdateCtlCallback(UpdateCtlHandler handler);
    void setResponseCallback(ResponseHandler handler);
    void setErrorCallback(ErrorHandler handler);
    // The three handlers of one client at once; clearCallbacks(owner) empties them only while they are
    // still that client's (a client going away leaves a newer client's handlers in place).
    void setCallbacks(const void* owner, UpdateCtlHandler updateCtl, ResponseHandler response, ErrorHandler error);
    void clearCallbacks(const void* owner);
    // The station's end: the handlers, the requests in flight and the store go; whatever the proxy
    // reports afterwards is dropped. The proxy library may hold the listener longer than that.
    void close();

    std::uint32_t getHandle() const;
    // Waits until done(handle) holds, stop() says so (checked on every wake-up) or the limit passes;
    // true when done(handle) holds.
    bool waitForHandle(const std::function<bool(std::uint32_t)>& done, const std::function<bool()>& stop,
                       std::chrono::milliseconds limit);
    // Wakes every waitForHandle to check its stop condition.
    void wakeHandleWaiters();

    // Registers a request in flight: its transaction id is the low 16 bits of requestId; a new
    // request replaces whatever an older one left under the same transaction id.
    void updateTransactionMap(std::uint16_t transactionId, RequestType type, std::uint32_t requestId);
    // Ends the request if it is still in flight (time-out, nothing sent): true when it was, so that
    // exactly one outcome is published for it.
    bool removeTransaction(std::uint32_t requestId);

    // The CTL token's content, checked against the stored root unless skip.
    std::optional<network::DecodedJwt> processJwt(const std::string& token, bool skipVerification);

    // The provisioned root: a PEM file of trusted certificates. A root certificate the proxy delivers
    // is taken only when it is the stored one or is signed by one of these (or by the stored,
    // verified root).
    void setTrustAnchorFile(const std::string& path);

    void ErrorCallback(std::uint32_t methodId, std::uint32_t errorCode, std::uint32_t requestId) override;
    void proxyResponse(const Brelin::V2X::SecurityProvisioning::responseDataT& response) override;
    void connectionStatus(std::uint32_t handle) override;
    void responseInternalCertificate(std::uint32_t requestId, std::uint32_t handle,
                                     const std::vector<std::uint8_t>& certificate, bool available) override;

private:
    struct Transaction {
        RequestType type;
        std::uint32_t requestId;
    };

    // The request of a transaction id, taken out of the table.
    std::optional<Transaction> takeTransaction(std::uint16_t transactionId);
    std::optional<Transaction> findTransaction(std::uint32_t requestId);
    // Pins of the root certificate: the stored verified root (unless it was taken without the chain
    // check) and the trust-anchor file's certificates.
    std::vector<std::string> trustAnchors();
    // Whether a PEM is a root (self-signed) whose key is pinned.
    bool pinnedRoot(const std::string& pem);
    // The stored verified root this listener may use; empty when none. A root taken while the chain
    // check was off is checked against the pins first once the check is on.
    std::string usableStoredRoot();
    void refuseRoot(std::uint32_t requestId);

    const bool skipConnectionHandleCheck;
    const bool skipVerifyTRMSCertChain;
    const bool skipRequestInternalCertificate;
    std::unique_ptr<proxy::ProxyRepository> repository;
    UpdateCtlHandler updateCtlHandler;
    ResponseHandler responseHandler;
    ErrorHandler errorHandler;
    const void* callbackOwner = nullptr;
    std::mutex listenerMutex;

    std::mutex transactionMutex;
    std::map<std::uint16_t, Transaction> transactionMap;

    std::mutex handleMutex;
    std::condition_variable handleChanged;
    std::atomic<std::uint32_t> connectionHandle{0};

    std::mutex trustMutex;
    std::string trustAnchorFile;
};

}  // namespace kovra
