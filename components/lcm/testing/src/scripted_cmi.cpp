/*
 * Plays the part of the management interface in tests: each requested job is recorded and answered
 * from a queue of scripted answers kept per service, or from the default answer when that queue is
 * empty. requestCmiJob picks the answer and hands out a request index, deliver puts the response
 * on the scheduler, and complete turns the index back into a service id and publishes. Held
 * answers wait for release, silent ones stop after the index is returned. One mutex guards queues,
 * records and counters, so answers have to be scripted before the job that should receive them.
 */
#include "lcm_testing/scripted_cmi.h"

#include <stdexcept>

namespace kovra::lcm::testing {

namespace {

constexpr std::uint32_t kProxyConnectorId = 0xa001;

// The stages for which the interface sends a request to the SCMS.
bool sendsRequest(std::uint32_t serviceId, CmiStage stage)
{
    // Proxy control gets no request index whatever its stage, so it never uses up a scripted
    // answer unless that answer throws.
    if (serviceId == kProxyConnectorId)
        return false;
    switch (stage) {
    case CmiStage::UPDATE_CTL:
    case CmiStage::ENROLL:
    case CmiStage::REQUEST_CERTIFICATE:
    case CmiStage::DOWNLOAD_CERTIFICATE:
    case CmiStage::UPDATE_CRL: return true;
    default: return false;
    }
}

}  // namespace

ScriptedAnswer ScriptedAnswer::success() { return {}; }

ScriptedAnswer ScriptedAnswer::failure(LcmResultCode result, NetworkOperationResponseCode response)
{
    ScriptedAnswer a;
    a.resultCode = result;
    a.responseCode = response;
    return a;
}

ScriptedAnswer ScriptedAnswer::held(LcmResultCode result, NetworkOperationResponseCode response)
{
    ScriptedAnswer a = failure(result, response);
    a.kind = Kind::Hold;
    return a;
}

ScriptedAnswer ScriptedAnswer::silent()
{
    ScriptedAnswer a;
    a.kind = Kind::Silent;
    return a;
}

ScriptedAnswer ScriptedAnswer::throwing(std::string text)
{
    ScriptedAnswer a;
    a.kind = Kind::Throw;
    a.error = std::move(text);
    return a;
}

ScriptedAnswer& ScriptedAnswer::after(std::uint64_t ms)
{
    delayMs = ms;
    return *this;
}

ScriptedAnswer& ScriptedAnswer::then(std::function<void()> action)
{
    apply = std::move(action);
    return *this;
}

// The object has to be owned by a shared_ptr from the start, because deliver relies on
// weak_from_this, which yields an empty pointer otherwise and would turn every delivery into a
// no-op.
std::shared_ptr<ScriptedCmi> ScriptedCmi::create(Scheduler& scheduler)
{
    return std::shared_ptr<ScriptedCmi>(new ScriptedCmi(scheduler));
}

ScriptedCmi::ScriptedCmi(Scheduler& scheduler) : Cmi(scheduler), scheduler(scheduler) {}

void ScriptedCmi::script(std::uint32_t serviceId, ScriptedAnswer answer)
{
    std::lock_guard<std::mutex> guard(lock);
    scripts[serviceId].push_back(std::move(answer));
}

void ScriptedCmi::setDefaultAnswer(ScriptedAnswer answer)
{
    std::lock_guard<std::mutex> guard(lock);
    defaultAnswer = std::move(answer);
}

std::set<std::uint32_t> ScriptedCmi::requestCmiJob(std::uint32_t serviceId, CmiStage stage)
{
    ScriptedAnswer answer;
    std::uint32_t index = 0;
    {
        std::lock_guard<std::mutex> guard(lock);
        // For a service that was never scripted, operator[] adds an empty queue, and the default
        // answer applies.
        auto& queue = scripts[serviceId];
        const bool scripted = !queue.empty();
        const ScriptedAnswer& next = scripted ? queue.front() : defaultAnswer;
        // Without a connector the interface refuses every job, proxy control included.
        if (next.kind == ScriptedAnswer::Kind::Throw) {
            // next refers to the front element of the queue, so the text is copied before
            // pop_front destroys it.
            const std::string error = next.error;
            if (scripted)
                queue.pop_front();
            asked.push_back({serviceId, stage, 0});
            changed.notify_all();
            throw std::runtime_error(error);
        }
        // Only a stage that sends a request consumes a scripted answer. Any other stage is
        // recorded with index 0 and leaves the queue as it was for the next sending stage.
        if (sendsRequest(serviceId, stage)) {
            answer = next;
            if (scripted)
                queue.pop_front();
            // Index 0 means that no request was sent, so a counter that wraps round skips it and
            // goes on at 1.
            if (++lastIndex == 0)
                lastIndex = 1;
            index = lastIndex;
            // The pair is stored before the answer can be scheduled or released, since complete
            // finds the service through it.
            setRequestPair(index, serviceId);
            if (answer.kind == ScriptedAnswer::Kind::Hold)
                held.push_back({serviceId, index, answer});
        }
        if (serviceId == kProxyConnectorId && stage == CmiStage::CONNECT_PROXY)
            proxyConnected = proxyConnects;
        else if (serviceId == kProxyConnectorId && stage == CmiStage::DISCONNECT_PROXY)
            proxyConnected = false;
        asked.push_back({serviceId, stage, index});
        changed.notify_all();
    }
    if (index == 0)
        return {};
    // Scheduling happens after the lock is let go, because complete takes the same non-recursive
    // mutex.
    if (answer.kind == ScriptedAnswer::Kind::Respond)
        deliver(index, std::move(answer));
    return {index};
}

void ScriptedCmi::deliver(std::uint32_t requestIndex, ScriptedAnswer answer)
{
    // The scheduled job holds only a weak reference, so a pending answer does not keep the object
    // alive, and one that falls due after its destruction does nothing.
    std::weak_ptr<ScriptedCmi> weak = weak_from_this();
    // Read before the call, as the lambda's capture moves answer away and the evaluation order of
    // arguments is not fixed.
    const std::uint64_t delay = answer.delayMs;
    scheduler.registerJobOnce(
        [weak, requestIndex, answer = std::move(answer)](std::uint32_t) {
            if (auto self = weak.lock())
                self->complete(requestIndex, answer);
        },
        delay);
}

void ScriptedCmi::complete(std::uint32_t requestIndex, const ScriptedAnswer& answer)
{
    // An index without a stored pair is counted as dropped and publishes nothing; its action does
    // not run either.
    const std::optional<std::uint32_t> serviceId = takeRequestPair(requestIndex);
    if (!serviceId) {
        std::lock_guard<std::mutex> guard(lock);
        ++dropped;
        changed.notify_all();
        return;
    }
    // The action runs before the response goes out, so listeners find its effects in place. Both
    // calls are made without the lock, which lets them call back into this object.
    if (answer.apply)
        answer.apply();
    publishResponse({*serviceId, convertServiceIdToCmiStage(*serviceId), answer.resultCode, answer.responseCode});
    // Counted only after publishResponse has returned.
    std::lock_guard<std::mutex> guard(lock);
    ++delivered;
    changed.notify_all();
}

void ScriptedCmi::setProxyConnects(bool connects)
{
    std::lock_guard<std::mutex> guard(lock);
    proxyConnects = connects;
}

bool ScriptedCmi::isProxyConnected()
{
    std::lock_guard<std::mutex> guard(lock);
    return proxyConnected;
}

std::vector<ScriptedCmi::Job> ScriptedCmi::jobs() const
{
    std::lock_guard<std::mutex> guard(lock);
    return asked;
}

std::size_t ScriptedCmi::jobCount(std::uint32_t serviceId) const
{
    std::lock_guard<std::mutex> guard(lock);
    std::size_t n = 0;
    for (const auto& job : asked)
        n += job.serviceId == serviceId ? 1 : 0;
    return n;
}

// Counts all jobs recorded since creation, not since the call, so it may return at once. The id
// 0xFFFFFFFF matches every service; false means the limit passed with fewer than count jobs.
bool ScriptedCmi::waitForJobs(std::size_t count, std::uint32_t serviceId, std::chrono::milliseconds limit) const
{
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, limit, [&] {
        std::size_t n = 0;
        for (const auto& job : asked)
            n += serviceId == 0xFFFFFFFFu || job.serviceId == serviceId ? 1 : 0;
        return n >= count;
    });
}

// Lets go the oldest held answer of the service. It still passes through deliver, so a delay set
// with after starts counting now.
bool ScriptedCmi::release(std::uint32_t serviceId)
{
    ScriptedAnswer answer;
    std::uint32_t index = 0;
    {
        std::lock_guard<std::mutex> guard(lock);
        for (auto it = held.begin(); it != held.end(); ++it) {
            if (it->serviceId != serviceId)
                continue;
            answer = std::move(it->answer);
            index = it->requestIndex;
            held.erase(it);
            break;
        }
    }
    if (index == 0)
        return false;
    deliver(index, std::move(answer));
    return true;
}

// Rewrites the codes of the same entry that release(serviceId) will pick, the first match, and
// keeps its delay and action. The inner block ends the lock because the other overload takes it
// again.
bool ScriptedCmi::release(std::uint32_t serviceId, LcmResultCode result, NetworkOperationResponseCode response)
{
    {
        std::lock_guard<std::mutex> guard(lock);
        for (auto& h : held) {
            if (h.serviceId != serviceId)
                continue;
            h.answer.resultCode = result;
            h.answer.responseCode = response;
            break;
        }
    }
    return release(serviceId);
}

std::size_t ScriptedCmi::heldCount() const
{
    std::lock_guard<std::mutex> guard(lock);
    return held.size();
}

// Publishes directly, without a request index, and leaves the delivered and dropped counts alone.
void ScriptedCmi::respond(const CmiResponse& response) { publishResponse(response); }

std::size_t ScriptedCmi::deliveredCount() const
{
    std::lock_guard<std::mutex> guard(lock);
    return delivered;
}

std::size_t ScriptedCmi::droppedCount() const
{
    std::lock_guard<std::mutex> guard(lock);
    return dropped;
}

}  // namespace kovra::lcm::testing
