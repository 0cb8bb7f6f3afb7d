/*
 * Logs each callback from the service under one mutex, then answers through the test's execute or
 * finish function if set, or by default behaviour. Waiting tests are woken by record, and the
 * getters return copies, so a test can inspect them while workers go on recording.
 */
#include "lcm_testing/recording_policy.h"

#include <algorithm>

#include "cmi/cmi.h"

namespace kovra::lcm::testing {

RecordingPolicy::RecordingPolicy(PolicyGenParams& params) : ServicePolicy(params) {}

void RecordingPolicy::record(const char* call, const LcmServiceInfo& info)
{
    // Both lists grow under the same lock, so entry i of infos() belongs to entry i of calls().
    std::lock_guard<std::mutex> guard(lock);
    callList.emplace_back(call);
    infoList.push_back(info);
    changed.notify_all();
}

void RecordingPolicy::onRegistered(const LcmServiceInfo& info) { record("registered", info); }
void RecordingPolicy::onDeregistered(const LcmServiceInfo& info) { record("deregistered", info); }
void RecordingPolicy::onStarted(const LcmServiceInfo& info) { record("started", info); }
void RecordingPolicy::onStopped(const LcmServiceInfo& info) { record("stopped", info); }

bool RecordingPolicy::onExecuted(const LcmServiceInfo& info, std::uint32_t executionCount)
{
    // Recorded before the work is done, so a test can wait for "executed" while the execute
    // function is still blocked.
    record("executed", info);
    if (execute)
        return execute(*this, info, executionCount);
    requestOwnStage();
    return true;
}

NextServiceStatus RecordingPolicy::onFinish(const LcmServiceInfo& info, const CmiResponse& response)
{
    {
        // The response is stored before "finish" is recorded, so a test that waited for "finish"
        // also finds it in responses(). The inner scope frees the mutex first; record locks it
        // again and would otherwise deadlock.
        std::lock_guard<std::mutex> guard(lock);
        responseList.push_back(response);
    }
    record("finish", info);
    if (finish)
        return finish(*this, info, response);
    return finishByCodes(info, response);
}

// The returned request indexes are not kept, and an exception from the interface passes through to
// the caller of onExecuted.
void RecordingPolicy::requestOwnStage() { cmi->requestCmiJob(serviceId, convertServiceIdToCmiStage(serviceId)); }

NextServiceStatus RecordingPolicy::finishByCodes(const LcmServiceInfo& info, const CmiResponse& response)
{
    // Both codes must be good: a SUCCESS result with a failed response code still gives RETRYING.
    const bool good = response.resultCode == LcmResultCode::SUCCESS &&
                      response.responseCode == NetworkOperationResponseCode::SUCCESS;
    const NextServiceStatus next = good ? NextServiceStatus::SUSPENDED : NextServiceStatus::RETRYING;
    // The event goes out before the return, so subscribers hear of the next status before the
    // service receives it.
    invokeEvent(info, response, next);
    return next;
}

std::vector<std::string> RecordingPolicy::calls() const
{
    std::lock_guard<std::mutex> guard(lock);
    return callList;
}

std::size_t RecordingPolicy::count(const std::string& call) const
{
    std::lock_guard<std::mutex> guard(lock);
    return static_cast<std::size_t>(std::count(callList.begin(), callList.end(), call));
}

bool RecordingPolicy::waitForCount(const std::string& call, std::size_t n, std::chrono::milliseconds limit) const
{
    std::unique_lock<std::mutex> guard(lock);
    // n is a total since construction: after one "executed", waiting for the next needs n = 2.
    return changed.wait_for(guard, limit, [&] {
        return static_cast<std::size_t>(std::count(callList.begin(), callList.end(), call)) >= n;
    });
}

std::vector<LcmServiceInfo> RecordingPolicy::infos() const
{
    std::lock_guard<std::mutex> guard(lock);
    return infoList;
}

std::vector<CmiResponse> RecordingPolicy::responses() const
{
    std::lock_guard<std::mutex> guard(lock);
    return responseList;
}

}  // namespace kovra::lcm::testing
