#include "cmi/cmi.h"

#include "quern/logger.h"

namespace kovra::lcm {

Cmi::Cmi(Scheduler& scheduler) : responseEvent(scheduler) {}

Cmi::~Cmi() = default;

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
    std::lock_guard<std::mutex> lock(mutex);
    requestPairs.clear();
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

void Cmi::publishResponse(const CmiResponse& response)
{
    responseEvent.invokeAsync(std::make_unique<const CmiResponse>(response));
}

}  // namespace kovra::lcm
