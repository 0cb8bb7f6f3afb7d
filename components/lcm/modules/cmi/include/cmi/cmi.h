#pragma once
// kovra::lcm::Cmi: the certificate management interface as the lifecycle services and their policies
// see it. A policy asks for the job of a stage on behalf of its service id; the answer comes later as
// a CmiResponse, published on a scheduler worker to every subscriber (each service keeps those with
// its own id). The interface remembers which request index belongs to which service, so that
// clearRequestJob can keep the answers of forgotten requests from reaching any service.
//
// With an SCMS connector installed, requests go out through it and its answers come back through
// onScmsResponse. A request is paired with its service while the connector still holds its lock,
// so an answer can never arrive before its pairing. Locks: the connector's, then the interface's
// (the answer path and clearRequestJob both take them in this order); no lock of the interface is
// held while a policy runs, and nothing is published from within requestCmiJob.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "cmi/cmi_types.h"
#include "quern/octstr.h"
#include "system_service/event.h"

namespace kovra::lcm {

class ScmsConnectorBase;
class CanonicalKey;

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

    // Takes the connector and hands back the previous one. Call before any job runs (no lock).
    std::unique_ptr<ScmsConnectorBase> setScmsConnector(std::unique_ptr<ScmsConnectorBase> connector);
    ScmsConnectorBase* getScmsConnector() const { return connector.get(); }

    // Handlers run on a scheduler worker with the response event's lock held: they must not subscribe
    // or unsubscribe during the call. An unknown id is ignored.
    std::uint64_t subscribe(const ResponseHandler& handler);
    void unsubscribe(std::uint64_t id);

    // Pairs a request index with the service that asked (a later pairing of the index wins).
    void setRequestPair(std::uint32_t requestIndex, std::uint32_t serviceId);
    // Forgets every pending request: their answers reach no service (the connector drops them).
    void clearRequestJob();
    // The connector forgets the request; its pairing stays until clearRequestJob.
    void dropRequest(std::uint16_t requestIndex);

    // An answer of the connector: the paired service gets the response built from it.
    void onScmsResponse(const ScmsResponseData& data);

    // The station's canonical key (set once by the lifecycle core before use). Without one the
    // operations answer empty (and 0).
    void setCanonicalKey(std::unique_ptr<CanonicalKey> key);
    OctStr genCanonicalKey();
    std::pair<std::string, OctStr> getCanonicalInfo();
    std::uint32_t importCanonicalPrivateKey();

protected:
    // The response of a service to an answer; the base takes the answer's result pair as it is.
    // An exception makes the answer a failure (INVALID_RESPONSE) for the service.
    virtual CmiResponse onScmsResponseReceived(std::uint32_t serviceId, const ScmsResponseData& data);
    // The response of a service with the stage of the service id and the unpacked pair.
    static CmiResponse buildCmiResponse(std::uint32_t serviceId, std::uint32_t resultPair);

    // Sends through the connector and pairs the index with the service under the connector's lock;
    // the index, or none when nothing went out. Throws "Scms connector was not specified."
    std::optional<std::uint16_t> sendRequest(std::uint32_t serviceId, ScmsRequestType type, const ScmsRequestData& data);

    // The service of a pending request, removed from the pending ones; none when it was forgotten or
    // never paired.
    std::optional<std::uint32_t> takeRequestPair(std::uint32_t requestIndex);
    bool isRequestPending(std::uint32_t requestIndex) const;
    // Publishes a response to every subscriber on a scheduler worker, after this call has returned.
    void publishResponse(const CmiResponse& response);
    // The same from a one-shot scheduler job: safe where the caller may hold a policy's lock (a
    // delivery in progress holds the response event's lock while it waits for that policy's lock).
    void publishResponseLater(const CmiResponse& response);

    // Removes the connector (waits for an answer being delivered); derived classes call it first in
    // their destructor, so no answer reaches a half-destroyed object.
    void detachScmsConnector();

private:
    struct LaterState;

    Scheduler& scheduler;
    Event<const CmiResponse> responseEvent;
    mutable std::mutex mutex;
    std::unordered_map<std::uint32_t, std::uint32_t> requestPairs;
    std::unique_ptr<ScmsConnectorBase> connector;
    std::uint64_t connectorSubscription = ~0ULL;
    std::shared_ptr<LaterState> later;
    std::unique_ptr<CanonicalKey> canonicalKey;
};

}  // namespace kovra::lcm
