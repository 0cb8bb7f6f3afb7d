/*
 * Sends typed requests through an HTTP client and brings each answer back under a 16-bit index.
 * request lets onRequest fill the HTTP record, sends it and files a pending entry under the
 * client's id; onHttpResponse takes that entry out and passes the answer to onResponse, then to
 * the subscribers. One mutex guards the client, the pending entries and the indices, and is held
 * during those calls, so handlers must not call back into methods that lock it.
 */
#include "cmi/scms_connector.h"

#include <stdexcept>

#include "quern/logger.h"

namespace kovra::lcm {


ScmsConnectorBase::ScmsConnectorBase(std::unique_ptr<network::HttpClientBase> client)
{
    setHttpClient(std::move(client));
}

ScmsConnectorBase::~ScmsConnectorBase()
{
    KOVRA_LOG_TRACE("~ScmsConnectorBase");
    // Taking the client out first ensures that no answer is still being delivered when the maps
    // are cleared. The client is then destroyed before the lock is taken.
    std::unique_ptr<network::HttpClientBase> old = setHttpClient(nullptr);
    old.reset();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pending.clear();
    m_indicesInUse.clear();
}

std::unique_ptr<network::HttpClientBase> ScmsConnectorBase::setHttpClient(std::unique_ptr<network::HttpClientBase> client)
{
    KOVRA_LOG_ENTRY();
    // Both (un)subscriptions outside the connector's lock: a client's delivery holds its event's lock
    // while it waits for ours.
    const std::uint64_t newSubscription =
        client ? client->subscribe([this](const network::HttpResponse& r) { onHttpResponse(r); }) : ~0ULL;
    std::uint64_t oldSubscription = ~0ULL;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        oldSubscription = m_subscriptionId;
        if (client)
            m_subscriptionId = newSubscription;
        // From here on client is the previous one, which is what the test below and the return
        // value refer to; the caller becomes its owner.
        std::swap(m_client, client);
        // A copy of the pointer that getHttpClient reads without the mutex, so it can also be
        // called from a handler that runs under the lock.
        m_clientView = m_client.get();
    }
    // Once this returns, no delivery of the old client is running.
    if (client)
        client->unsubscribe(oldSubscription);
    return client;
}

std::uint16_t ScmsConnectorBase::request(ScmsRequestType type, const ScmsRequestData& data)
{
    return request(type, data, SentHandler{});
}

std::uint16_t ScmsConnectorBase::request(ScmsRequestType type, const ScmsRequestData& data, const SentHandler& sent)
{
    KOVRA_LOG_ENTRY();
    // Held from sending until the entry is filed. An answer that arrives at once on another thread
    // waits in onHttpResponse; without the lock it would find no entry and be ignored.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_client)
        throw std::runtime_error("Http client was not specified.");
    network::HttpRequestData record;
    record.setContentType("application/octet-stream");
    const network::RestfulApiMethod method = onRequest(type, data, record);
    const std::uint32_t clientId = m_client->request(method, record);
    if (clientId == 0)
        return 0;  // the client started nothing and answers nothing
    if (m_pending.count(clientId) != 0) {
        // The client gave an id that is still pending: its answers cannot be told apart.
        KOVRA_LOG_WARN("Request id({}) of the client is already pending; its answer is dropped.", clientId);
        return 0;
    }
    const std::uint16_t index = allocateIndexLocked(clientId);
    Serializer userData = data.userData;
    userData.seek(0);
    m_pending.emplace(clientId, Pending{index, type, std::move(userData)});
    m_indicesInUse.insert(index);
    // Runs before the lock is released, so the caller can note the index before any answer to it
    // is delivered.
    if (sent)
        sent(index);
    return index;
}

// Prefers the low 16 bits of the client's id: 0x10005 gives 5. If 5 is taken and the last index
// was 9, the search starts at 10; past 65535 it wraps and skips 0, which means no request.
std::uint16_t ScmsConnectorBase::allocateIndexLocked(std::uint32_t clientId)
{
    std::uint16_t candidate = static_cast<std::uint16_t>(clientId & 0xFFFFu);
    if (candidate == 0 || m_indicesInUse.count(candidate) != 0) {
        // There are 65535 non-zero indices. With all of them in use the loop below would never
        // end.
        if (m_indicesInUse.size() >= 0xFFFFu)
            throw std::runtime_error("No free request index.");
        candidate = m_lastIndex;
        do {
            candidate = static_cast<std::uint16_t>(candidate + 1);
        } while (candidate == 0 || m_indicesInUse.count(candidate) != 0);
    }
    m_lastIndex = candidate;
    return candidate;
}

void ScmsConnectorBase::onResponse(ScmsResponseData&) {}

std::uint64_t ScmsConnectorBase::subscribe(const ResponseHandler& handler) { return m_responseEvent.subscribe(handler); }

void ScmsConnectorBase::unsubscribe(std::uint64_t id) { m_responseEvent.unsubscribe(id); }

void ScmsConnectorBase::dropRequest(std::uint16_t requestIndex)
{
    KOVRA_LOG_DEBUG("Request index({}) dropped", requestIndex);
    std::lock_guard<std::mutex> lock(m_mutex);
    dropLocked(requestIndex);
}

// Calls take under the lock, so no answer is delivered and no request is filed between choosing
// the indices and dropping them.
void ScmsConnectorBase::dropRequestsFrom(const std::function<std::vector<std::uint16_t>()>& take)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (std::uint16_t index : take()) {
        KOVRA_LOG_DEBUG("Request index({}) dropped", index);
        dropLocked(index);
    }
}

void ScmsConnectorBase::dropLocked(std::uint16_t requestIndex)
{
    // Entries are keyed by the client's id, so an index has to be searched for. An unknown index
    // changes nothing.
    for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
        if (it->second.index == requestIndex) {
            m_indicesInUse.erase(requestIndex);
            m_pending.erase(it);
            return;
        }
    }
}

void ScmsConnectorBase::onHttpResponse(const network::HttpResponse& response)
{
    KOVRA_LOG_ENTRY();
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_pending.find(response.requestId);
    if (it == m_pending.end()) {
        KOVRA_LOG_DEBUG("SCMS Response was dropped by user. Contents body({}) of req_idx({}) is ignored.",
                        response.response.body, response.requestId);
        return;
    }
    ScmsResponseData data;
    data.requestIndex = it->second.index;
    data.requestType = it->second.type;
    data.resultPair = response.response.result;
    data.headers = response.response.headers;
    data.body = response.response.body;
    data.userData = std::move(it->second.userData);
    data.userData.seek(0);
    m_indicesInUse.erase(it->second.index);
    m_pending.erase(it);
    // Gets the data by reference and before the subscribers, so a derived class can alter what
    // they receive.
    onResponse(data);
    m_responseEvent.invoke(data);
}

network::HttpClientBase* ScmsConnectorBase::getHttpClient()
{
    return m_clientView.load();
}

std::size_t ScmsConnectorBase::pendingCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pending.size();
}

ScmsConnector::ScmsConnector(std::unique_ptr<network::HttpClientBase> client) : ScmsConnectorBase(std::move(client)) {}

ScmsConnector::~ScmsConnector() = default;

network::RestfulApiMethod ScmsConnector::onRequest(ScmsRequestType, const ScmsRequestData& data,
                                                   network::HttpRequestData& record)
{
    KOVRA_LOG_ENTRY();
    record.setUrl(data.url);
    for (const auto& [name, value] : data.headers)
        record.addRequestHeader(name, value);
    for (const auto& [name, value] : data.requestData)
        record.addRequestData(name, value);
    // Request data decides the method: with none it is a GET, with at least one entry a POST.
    return data.requestData.empty() ? network::RestfulApiMethod::GET : network::RestfulApiMethod::POST;
}

}  // namespace kovra::lcm
