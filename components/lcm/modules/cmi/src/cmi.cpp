#include "cmi/cmi.h"

#include <exception>
#include <vector>

#include "cmi/canonical_key.h"
#include "cmi/scms_connector.h"
#include "quern/logger.h"

namespace kovra::lcm {

// The state of the one-shot publishing jobs: outlives the interface, which clears `owner` when it goes.
struct Cmi::LaterState {
    std::mutex mutex;
    Cmi* owner = nullptr;
    std::set<std::uint32_t> jobs;
};

Cmi::Cmi(Scheduler& scheduler) : scheduler(scheduler), responseEvent(scheduler), later(std::make_shared<LaterState>())
{
    later->owner = this;
}

Cmi::~Cmi()
{
    detachScmsConnector();
    std::lock_guard<std::mutex> lock(later->mutex);
    for (std::uint32_t id : later->jobs)
        scheduler.deregisterJob(id);
    later->jobs.clear();
    later->owner = nullptr;
}

void Cmi::setCanonicalKey(std::unique_ptr<CanonicalKey> key) { canonicalKey = std::move(key); }

OctStr Cmi::genCanonicalKey() { return canonicalKey ? canonicalKey->genCanonicalKey() : OctStr(); }

std::pair<std::string, OctStr> Cmi::getCanonicalInfo()
{
    return canonicalKey ? canonicalKey->getCanonicalInfo() : std::pair<std::string, OctStr>{};
}

std::uint32_t Cmi::importCanonicalPrivateKey()
{
    return canonicalKey ? canonicalKey->importCanonicalPrivateKey() : 0;
}

std::unique_ptr<ScmsConnectorBase> Cmi::setScmsConnector(std::unique_ptr<ScmsConnectorBase> next)
{
    if (connector)
        connector->unsubscribe(connectorSubscription);
    if (next)
        connectorSubscription = next->subscribe([this](const ScmsResponseData& data) { onScmsResponse(data); });
    std::swap(connector, next);
    return next;
}

void Cmi::detachScmsConnector()
{
    std::unique_ptr<ScmsConnectorBase> old = setScmsConnector(nullptr);
    old.reset();
}

bool Cmi::isProxyConnected() { return true; }

std::uint64_t Cmi::subscribe(const ResponseHandler& handler) { return responseEvent.subscribe(handler); }

void Cmi::unsubscribe(std::uint64_t id) { responseEvent.unsubscribe(id); }

void Cmi::setRequestPair(std::uint32_t requestIndex, std::uint32_t serviceId)
{
    std::lock_guard<std::mutex> lock(mutex);
    requestPairs[requestIndex] = serviceId;
}

void Cmi::clearRequestJob()
{
    KOVRA_LOG_ENTRY();
    auto takeAll = [this] {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::uint16_t> indices;
        indices.reserve(requestPairs.size());
        for (const auto& pair : requestPairs)
            indices.push_back(static_cast<std::uint16_t>(pair.first));
        requestPairs.clear();
        return indices;
    };
    if (connector)
        connector->dropRequestsFrom(takeAll);  // under the connector's lock: no answer slips between
    else
        takeAll();
}

void Cmi::dropRequest(std::uint16_t requestIndex)
{
    if (connector)
        connector->dropRequest(requestIndex);
}

std::optional<std::uint16_t> Cmi::sendRequest(std::uint32_t serviceId, ScmsRequestType type, const ScmsRequestData& data)
{
    if (!connector)
        throw std::runtime_error("Scms connector was not specified.");
    const std::uint16_t index =
        connector->request(type, data, [this, serviceId](std::uint16_t sent) { setRequestPair(sent, serviceId); });
    KOVRA_LOG_TRACE("Requested idx: {}", index);
    if (index == 0)
        return std::nullopt;
    return index;
}

std::optional<std::uint32_t> Cmi::takeRequestPair(std::uint32_t requestIndex)
{
    std::lock_guard<std::mutex> lock(mutex);
    auto it = requestPairs.find(requestIndex);
    if (it == requestPairs.end())
        return std::nullopt;
    const std::uint32_t serviceId = it->second;
    requestPairs.erase(it);
    return serviceId;
}

bool Cmi::isRequestPending(std::uint32_t requestIndex) const
{
    std::lock_guard<std::mutex> lock(mutex);
    return requestPairs.count(requestIndex) != 0;
}

void Cmi::onScmsResponse(const ScmsResponseData& data)
{
    const std::optional<std::uint32_t> serviceId = takeRequestPair(data.requestIndex);
    if (!serviceId)
        return;
    CmiResponse response;
    try {
        response = onScmsResponseReceived(*serviceId, data);
    } catch (const std::exception& e) {
        // The service waits for this answer: it learns of the failure instead of waiting forever.
        KOVRA_LOG_ERROR("Failed to process the response of service {:#x}. Reason: {}", *serviceId, e.what());
        response = buildCmiResponse(*serviceId, data.resultPair);
        response.resultCode = LcmResultCode::INVALID_RESPONSE;
    } catch (...) {
        KOVRA_LOG_ERROR("Failed to process the response of service {:#x}.", *serviceId);
        response = buildCmiResponse(*serviceId, data.resultPair);
        response.resultCode = LcmResultCode::INVALID_RESPONSE;
    }
    publishResponse(response);
}

CmiResponse Cmi::onScmsResponseReceived(std::uint32_t serviceId, const ScmsResponseData& data)
{
    return buildCmiResponse(serviceId, data.resultPair);
}

CmiResponse Cmi::buildCmiResponse(std::uint32_t serviceId, std::uint32_t resultPair)
{
    KOVRA_LOG_TRACE("Service id: {}", serviceId);
    CmiResponse response;
    response.serviceId = serviceId;
    response.stage = convertServiceIdToCmiStage(serviceId);
    const LcmResultPair pair = unpackingLcmResultPair(resultPair);
    response.resultCode = pair.first;
    response.responseCode = pair.second;
    return response;
}

void Cmi::publishResponse(const CmiResponse& response)
{
    responseEvent.invokeAsync(std::make_unique<const CmiResponse>(response));
}

void Cmi::publishResponseLater(const CmiResponse& response)
{
    std::lock_guard<std::mutex> lock(later->mutex);
    std::weak_ptr<LaterState> weak = later;
    const std::uint32_t id = scheduler.registerJobOnce(
        [weak, response](std::uint32_t jobId) {
            const std::shared_ptr<LaterState> state = weak.lock();
            if (!state)
                return;
            std::lock_guard<std::mutex> stateLock(state->mutex);
            state->jobs.erase(jobId);
            if (state->owner)
                state->owner->publishResponse(response);
        },
        0);
    if (id != Scheduler::kInvalidId)
        later->jobs.insert(id);
}

}  // namespace kovra::lcm
