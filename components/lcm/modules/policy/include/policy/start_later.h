#pragma once
// Starting another lifecycle service from a policy. A policy runs under its own service's lock, and
// starting or stopping a service runs that service's policy under its lock: done directly, two
// policies that start each other (configuration and request, for instance) could each hold their
// own lock and wait for the other's. So the start runs on a scheduler job, outside every policy lock.

#include <cstdint>
#include <functional>

#include "lcm_service/lcm_service.h"

namespace kovra::lcm {

enum class StartMode {
    Start,    // start when STOPPED
    Restart,  // stop first unless STOPPED, then start
};

// Called from the job when the start failed: the service, or null when it is not registered.
using StartFailure = std::function<void(std::uint16_t id, LcmService* service)>;

// Starts the service of `id` from a job on `scheduler`; `failed` (may be empty) runs when it did not start.
void startLater(Scheduler& scheduler, std::uint16_t id, StartMode mode, StartFailure failed = nullptr);

}  // namespace kovra::lcm
