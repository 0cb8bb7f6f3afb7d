#pragma once
// A scripted stand-in of the certificate management interface for the lifecycle tests. It keeps the
// interface's contract: a job of a stage that goes to the SCMS gets a request index and, later, one
// CmiResponse for its service, published on a scheduler worker with the stage that follows the
// service id; proxy connection control (service 0xa001) and stages that send nothing get no answer;
// clearRequestJob keeps the answers of forgotten requests from reaching any service. What each job is
// answered is scripted per service.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "cmi/cmi.h"

namespace kovra::lcm::testing {

// How one job is answered.
struct ScriptedAnswer {
    enum class Kind {
        Respond,  // answered after delayMs
        Hold,     // answered when the test releases it
        Silent,   // never answered (a lost request)
        Throw,    // requestCmiJob throws std::runtime_error with `error` (no connector installed)
    };
    Kind kind = Kind::Respond;
    LcmResultCode resultCode = LcmResultCode::SUCCESS;
    NetworkOperationResponseCode responseCode = NetworkOperationResponseCode::SUCCESS;
    std::uint64_t delayMs = 0;
    // Runs on the delivering worker just before the response is published, where the real interface
    // stores what the answer carries (next download time, request hash, ...) before a policy sees it.
    std::function<void()> apply;
    std::string error = "Scms connector was not specified.";

    static ScriptedAnswer success();
    static ScriptedAnswer failure(LcmResultCode result, NetworkOperationResponseCode response);
    static ScriptedAnswer held(LcmResultCode result = LcmResultCode::SUCCESS,
                               NetworkOperationResponseCode response = NetworkOperationResponseCode::SUCCESS);
    static ScriptedAnswer silent();
    static ScriptedAnswer throwing(std::string text = "Scms connector was not specified.");
    ScriptedAnswer& after(std::uint64_t ms);
    ScriptedAnswer& then(std::function<void()> action);
};

class ScriptedCmi : public Cmi, public std::enable_shared_from_this<ScriptedCmi> {
public:
    struct Job {
        std::uint32_t serviceId = 0;
        CmiStage stage = CmiStage::UNKNOWN;
        std::uint32_t requestIndex = 0;  // 0: nothing was sent
    };

    // Responses and delayed answers go to `scheduler`.
    static std::shared_ptr<ScriptedCmi> create(Scheduler& scheduler = Scheduler::getInstance());

    // Queues the answer to the service's next job that goes out.
    void script(std::uint32_t serviceId, ScriptedAnswer answer);
    // The answer to a job with nothing scripted (at first: success after no delay).
    void setDefaultAnswer(ScriptedAnswer answer);

    std::set<std::uint32_t> requestCmiJob(std::uint32_t serviceId, CmiStage stage) override;
    // The outcome of the proxy connector's connection jobs from now on (at first: connected).
    void setProxyConnects(bool connects);
    bool isProxyConnected() override;

    std::vector<Job> jobs() const;
    std::size_t jobCount(std::uint32_t serviceId) const;
    // Waits until at least `count` jobs of the service (every service with 0xFFFFFFFF) were asked for.
    bool waitForJobs(std::size_t count, std::uint32_t serviceId = 0xFFFFFFFFu,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

    // Answers the service's oldest held job (optionally with other codes); false when none is held.
    bool release(std::uint32_t serviceId);
    bool release(std::uint32_t serviceId, LcmResultCode result, NetworkOperationResponseCode response);
    std::size_t heldCount() const;

    // Publishes a response that no job asked for (a late, repeated or foreign answer).
    void respond(const CmiResponse& response);

    // Answers published, and answers withheld because their request had been forgotten.
    std::size_t deliveredCount() const;
    std::size_t droppedCount() const;

private:
    struct Held {
        std::uint32_t serviceId;
        std::uint32_t requestIndex;
        ScriptedAnswer answer;
    };

    explicit ScriptedCmi(Scheduler& scheduler);
    void deliver(std::uint32_t requestIndex, ScriptedAnswer answer);
    void complete(std::uint32_t requestIndex, const ScriptedAnswer& answer);

    Scheduler& scheduler;
    mutable std::mutex lock;
    mutable std::condition_variable changed;
    std::map<std::uint32_t, std::deque<ScriptedAnswer>> scripts;
    ScriptedAnswer defaultAnswer;
    std::vector<Job> asked;
    std::vector<Held> held;
    std::uint16_t lastIndex = 0;
    bool proxyConnects = true;
    bool proxyConnected = false;
    std::size_t delivered = 0;
    std::size_t dropped = 0;
};

}  // namespace kovra::lcm::testing
