#pragma once
// kovra::lcm::Cmi: the certificate management interface as the lifecycle services and their policies
// see it. A policy asks for the job of a stage on behalf of its service id; the answer comes later as
// a CmiResponse, published on a scheduler worker to every subscriber (each service keeps those with
// its own id). The interface remembers which request index belongs to which service, so that
// clearRequestJob can keep the answers of forgotten requests from reaching any service.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>

#include "cmi/cmi_types.h"
#include "system_service/event.h"

namespace kovra::lcm {

class Cmi {
public:
    using ResponseHandler = std::function<void(const CmiResponse&)>;

    // Responses are delivered on `scheduler` (the process's one scheduler by default).
    explicit Cmi(Scheduler& scheduler = Scheduler::getInstance());
    virtual ~Cmi();
    Cmi(const Cmi&) = delete;
    Cmi& operator=(const Cmi&) = delete;

    // Starts the job of a stage for a service; the indices of the requests that went out.
    virtual std::set<std::uint32_t> requestCmiJob(std::uint32_t serviceId, CmiStage stage) = 0;
    // Whether the proxy connection is up after the proxy connector's CONNECT_PROXY job: that job gives
    // no request index and no response, so its outcome is asked for here. An interface without proxy
    // control has nothing to connect and answers true.
    virtual bool isProxyConnected();

    // Handlers run on a scheduler worker with the response event's lock held: they must not subscribe
    // or unsubscribe during the call. An unknown id is ignored.
    std::uint64_t subscribe(const ResponseHandler& handler);
    void unsubscribe(std::uint64_t id);

    // Pairs a request index with the service that asked (a later pairing of the index wins).
    void setRequestPair(std::uint32_t requestIndex, std::uint32_t serviceId);
    // Forgets every pending request: their answers reach no service.
    void clearRequestJob();

protected:
    // The service of a pending request, removed from the pending ones; none when it was forgotten or
    // never paired.
    std::optional<std::uint32_t> takeRequestPair(std::uint32_t requestIndex);
    bool isRequestPending(std::uint32_t requestIndex) const;
    // Publishes a response to every subscriber on a scheduler worker, after this call has returned.
    void publishResponse(const CmiResponse& response);

private:
    Event<const CmiResponse> responseEvent;
    mutable std::mutex mutex;
    std::unordered_map<std::uint32_t, std::uint32_t> requestPairs;
};

}  // namespace kovra::lcm
