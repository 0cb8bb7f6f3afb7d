#pragma once
// A policy for lifecycle tests: it records every call its service makes and answers as the test says.
// By default an execution asks the interface for the job of the service's stage and waits for the
// response; a response publishes the finish event and answers SUSPENDED after (SUCCESS, 200), else
// RETRYING.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "lcm_service/service_policy.h"

namespace kovra::lcm::testing {

class RecordingPolicy : public ServicePolicy {
public:
    using Execute = std::function<bool(RecordingPolicy&, const LcmServiceInfo&, std::uint32_t)>;
    using Finish = std::function<NextServiceStatus(RecordingPolicy&, const LcmServiceInfo&, const CmiResponse&)>;

    explicit RecordingPolicy(PolicyGenParams& params);

    // Set before the service starts.
    Execute execute;
    Finish finish;

    void onRegistered(const LcmServiceInfo& info) override;
    void onDeregistered(const LcmServiceInfo& info) override;
    void onStarted(const LcmServiceInfo& info) override;
    void onStopped(const LcmServiceInfo& info) override;
    bool onExecuted(const LcmServiceInfo& info, std::uint32_t executionCount) override;
    NextServiceStatus onFinish(const LcmServiceInfo& info, const CmiResponse& response) override;

    // Asks the interface for the job of the service's own stage.
    void requestOwnStage();
    // The default answer to a response, with its finish event.
    NextServiceStatus finishByCodes(const LcmServiceInfo& info, const CmiResponse& response);

    // "registered", "started", "executed", "finish", "stopped", "deregistered" in call order.
    std::vector<std::string> calls() const;
    std::size_t count(const std::string& call) const;
    bool waitForCount(const std::string& call, std::size_t n,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    // The record each call was given, in call order.
    std::vector<LcmServiceInfo> infos() const;
    std::vector<CmiResponse> responses() const;

    using ServicePolicy::cmi;
    using ServicePolicy::config;
    using ServicePolicy::repository;
    using ServicePolicy::service;
    using ServicePolicy::stageHandler;

private:
    void record(const char* call, const LcmServiceInfo& info);

    mutable std::mutex lock;
    mutable std::condition_variable changed;
    std::vector<std::string> callList;
    std::vector<LcmServiceInfo> infoList;
    std::vector<CmiResponse> responseList;
};

}  // namespace kovra::lcm::testing
