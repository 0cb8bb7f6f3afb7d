#pragma once
// Completes an execution of a policy that asks no one outside: a response of the service's own id,
// delivered to the service from a scheduler worker once the execution has returned. A delivery that
// finds the execution still inside the policy puts itself back on the scheduler instead of waiting for
// the service's lock, so it never holds a worker while the execution works.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "cmi/cmi_types.h"
#include "lcm_service/lcm_service.h"

namespace kovra::lcm {

struct OwnResponseState;

class OwnResponse {
public:
    explicit OwnResponse(LcmService& service);
    // Withdraws a pending delivery and waits for one under way.
    ~OwnResponse();
    OwnResponse(const OwnResponse&) = delete;
    OwnResponse& operator=(const OwnResponse&) = delete;

    // Marks the policy's execution as running for as long as it lives.
    class Execution {
    public:
        explicit Execution(OwnResponse& owner);
        ~Execution();
        Execution(const Execution&) = delete;
        Execution& operator=(const Execution&) = delete;

    private:
        OwnResponseState& state;
    };

    // Schedules the delivery; false (nothing scheduled) while one is pending.
    bool post(const CmiResponse& response);
    // Removes a pending delivery. Safe under the service's policy lock.
    void withdraw();
    bool pending() const;

private:
    std::shared_ptr<OwnResponseState> state;
};

}  // namespace kovra::lcm
