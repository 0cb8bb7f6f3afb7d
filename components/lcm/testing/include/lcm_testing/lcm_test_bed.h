#pragma once
// Everything a lifecycle service needs for a test, over the real lifecycle repository in a temporary
// directory: a scheduler (on a clock the test moves, or the process scheduler with its two workers), the
// stage handler, a configuration and the scripted management interface. Services are built as the
// lifecycle core builds them and registered in the process's service controller; their finish events
// are collected. The destructor clears the controller and puts the library clock back.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cmi/cmi_stage_handler.h"
#include "lcm_service/lcm_service.h"
#include "lcm_service/service_policy.h"
#include "lcm_testing/recording_policy.h"
#include "lcm_testing/scripted_cmi.h"
#include "repository/lcm_repository.h"
#include "test_support.hpp"
#include "zel_config/config.h"

namespace kovra::lcm::testing {

class LcmTestBed {
public:
    enum class Clock {
        Manual,   // a scheduler of its own on a clock that only advance() moves (two workers)
        Process,  // the process scheduler on real time (two workers)
    };
    using MakePolicy = std::function<std::unique_ptr<ServicePolicy>(PolicyGenParams&)>;

    explicit LcmTestBed(Clock clock = Clock::Manual);
    ~LcmTestBed();
    LcmTestBed(const LcmTestBed&) = delete;
    LcmTestBed& operator=(const LcmTestBed&) = delete;

    Scheduler& scheduler() { return *sched; }
    // Manual clock: moves the scheduler's clock and the library clock on by `step` and waits until the
    // jobs due by then have been handed to the workers.
    void advance(std::chrono::milliseconds step);
    // Waits for a few passes of the scheduler's monitor (everything due has been handed out).
    void settle();

    // The record the lifecycle core starts every service from: the id, and the stored last updated time.
    LcmServiceInfo serviceInfo(std::uint32_t id);
    // Builds, registers (the service becomes STOPPED) and returns a service with the policy `make` builds.
    LcmService& addService(std::uint32_t id, const MakePolicy& make);
    LcmService& addService(const LcmServiceInfo& info, const MakePolicy& make);
    // The same with a recording policy; `setup` may set its answers before the service is registered.
    RecordingPolicy& addRecordingService(std::uint32_t id,
                                         const std::function<void(RecordingPolicy&)>& setup = nullptr);
    RecordingPolicy& addRecordingService(const LcmServiceInfo& info,
                                         const std::function<void(RecordingPolicy&)>& setup = nullptr);

    // Finish events of every service added here, in the order they arrived.
    std::vector<PolicyEventArg> finishEvents() const;
    bool waitForFinishEvents(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

private:
    // The key database of the bed's directory is the process's one: closed before and after.
    struct FreshKeyDb {
        FreshKeyDb();
        ~FreshKeyDb();
    } freshKeyDb;

public:
    v2x_test::TempDir dir{"lcm_test"};

private:
    std::atomic<std::uint64_t> clockUs{1'000'000'000};  // microseconds of the manual clock
    std::uint64_t libraryClockMs = 0;                   // advanced but not yet moved on the library clock
    long libraryOffset = 0;                             // the library clock's offset to put back
    std::unique_ptr<Scheduler> ownScheduler;
    Scheduler* sched = nullptr;

public:
    LcmRepository repository;
    CmiStageHandler stageHandler{repository};
    config::LcmConfig config;
    std::shared_ptr<ScriptedCmi> cmi;

private:
    void collect(PolicyEventArg& arg);

    mutable std::mutex eventLock;
    mutable std::condition_variable eventArrived;
    std::vector<PolicyEventArg> events;
};

}  // namespace kovra::lcm::testing
