#pragma once
// kovra::lcm::ScmsConnectorBase / ScmsConnector: the management interface's one way to the back end.
// The connector owns one HTTP client, turns each ScmsRequestData into a request record, keeps the
// request's type and user data under a 16-bit request index until its answer comes, and publishes
// the matched answer (ScmsResponseData) synchronously to its subscribers on the thread that
// delivered it, with the connector's lock held.
//
// Request indices are unique among the pending requests and never 0: an index is the low 16 bits
// of the client's request id when that is free, else the next free one. Answers are matched by the
// client's full request id, so an old answer can never be taken for a newer request.
//
// Lock order: the connector's lock, then its response event's lock; subscribers run with both held
// and must not call back into the connector.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include "cmi/cmi_types.h"
#include "network/http_client_base.h"
#include "system_service/event.h"

namespace kovra::lcm {

class ScmsConnectorBase {
public:
    using ResponseHandler = std::function<void(const ScmsResponseData&)>;
    // Runs under the connector's lock once the request is pending, before any answer can be matched.
    using SentHandler = std::function<void(std::uint16_t requestIndex)>;

    // Starts with the library's HTTPS client on the station's lifecycle folder (its TLS files).
    explicit ScmsConnectorBase(const std::string& lcmFolder);
    // Starts with the given client (none allowed).
    explicit ScmsConnectorBase(std::unique_ptr<network::HttpClientBase> client);
    virtual ~ScmsConnectorBase();
    ScmsConnectorBase(const ScmsConnectorBase&) = delete;
    ScmsConnectorBase& operator=(const ScmsConnectorBase&) = delete;

    // Installs a client (none allowed) and hands back the previous one. Answers of the old client
    // are no longer received.
    virtual std::unique_ptr<network::HttpClientBase> setHttpClient(std::unique_ptr<network::HttpClientBase> client);
    // Sends a request; its index, or 0 when the client could not start it (no answer will come).
    // Throws std::runtime_error "Http client was not specified." without a client.
    virtual std::uint16_t request(ScmsRequestType type, const ScmsRequestData& data);
    std::uint16_t request(ScmsRequestType type, const ScmsRequestData& data, const SentHandler& sent);
    // Fills the request record; the method to send it with.
    virtual network::RestfulApiMethod onRequest(ScmsRequestType type, const ScmsRequestData& data,
                                                network::HttpRequestData& record) = 0;
    // Sees a matched answer before it is published.
    virtual void onResponse(ScmsResponseData& data);

    std::uint64_t subscribe(const ResponseHandler& handler);
    void unsubscribe(std::uint64_t id);
    // Forgets a pending request: its answer is dropped. An unknown index changes nothing.
    void dropRequest(std::uint16_t requestIndex);
    // Drops the requests whose indices `take` returns; `take` runs under the connector's lock.
    void dropRequestsFrom(const std::function<std::vector<std::uint16_t>()>& take);
    void onHttpResponse(const network::HttpResponse& response);

    // The installed client (none only while it is being replaced); valid until the next setHttpClient.
    // Takes no lock, so an answer's subscriber may ask for it.
    network::HttpClientBase* getHttpClient();
    std::size_t pendingCount() const;

private:
    struct Pending {
        std::uint16_t index = 0;
        ScmsRequestType type = ScmsRequestType::UNKNOWN;
        Serializer userData;
    };

    std::uint16_t allocateIndexLocked(std::uint32_t clientId);
    void dropLocked(std::uint16_t requestIndex);

    std::unique_ptr<network::HttpClientBase> m_client;
    std::atomic<network::HttpClientBase*> m_clientView{nullptr};
    mutable std::mutex m_mutex;
    Event<const ScmsResponseData> m_responseEvent;
    std::uint64_t m_subscriptionId = ~0ULL;
    std::unordered_map<std::uint32_t, Pending> m_pending;  // by the client's request id
    std::set<std::uint16_t> m_indicesInUse;
    std::uint16_t m_lastIndex = 0;
};

// The connector of this SCMS profile: every request goes through the certificate-download proxy.
class ScmsConnector : public ScmsConnectorBase {
public:
    // Replaces the HTTPS client by the proxy client of the station's lifecycle folder and key
    // database folder; a proxy client that cannot be built fails the
    // construction with SecurityServiceException NetworkErrorProxy "ServiceProxy createConnection failed".
    ScmsConnector(const std::string& lcmFolder, const std::string& keyDbFolder);
    // With a client of the caller's (tests, other transports).
    explicit ScmsConnector(std::unique_ptr<network::HttpClientBase> client);
    ~ScmsConnector() override;

    // URL = the API name, headers and data fields in name order; POST when there are data fields.
    network::RestfulApiMethod onRequest(ScmsRequestType type, const ScmsRequestData& data,
                                        network::HttpRequestData& record) override;
};

}  // namespace kovra::lcm
