#include "policy/own_response.h"

#include "quern/logger.h"

namespace kovra::lcm {

struct OwnResponseState {
    explicit OwnResponseState(LcmService& service) : service(service) {}

    LcmService& service;
    std::atomic<bool> executing{false};
    std::atomic<std::uint64_t> ticket{0};  // of the pending delivery; 0: none
    std::uint64_t lastTicket = 0;
    std::atomic<std::uint32_t> jobId{Scheduler::kInvalidId};  // its latest job, for withdrawal
    // Held by a delivery while it runs and by the destructor, never under the service's policy lock.
    std::mutex delivering;
    bool alive = true;
};

namespace {

void schedule(const std::shared_ptr<OwnResponseState>& state, std::uint64_t ticket, const CmiResponse& response)
{
    std::weak_ptr<OwnResponseState> weak = state;
    state->jobId = state->service.getScheduler().registerJobOnce(
        [weak, ticket, response](std::uint32_t) {
            std::shared_ptr<OwnResponseState> self = weak.lock();
            if (!self)
                return;
            std::lock_guard<std::mutex> guard(self->delivering);
            if (!self->alive || self->ticket.load() != ticket)
                return;
            if (self->executing) {
                schedule(self, ticket, response);  // comes back once the execution has returned
                return;
            }
            // No longer pending: the answer may start the next execution at once, which posts again.
            std::uint64_t expected = ticket;
            if (!self->ticket.compare_exchange_strong(expected, 0))
                return;
            self->service.onCmiResponsed(response);
        },
        0);
}

}  // namespace

OwnResponse::Execution::Execution(OwnResponse& owner) : state(*owner.state) { state.executing = true; }
OwnResponse::Execution::~Execution() { state.executing = false; }

OwnResponse::OwnResponse(LcmService& service) : state(std::make_shared<OwnResponseState>(service)) {}

OwnResponse::~OwnResponse()
{
    withdraw();
    std::lock_guard<std::mutex> guard(state->delivering);
    state->alive = false;
}

bool OwnResponse::post(const CmiResponse& response)
{
    if (pending())
        return false;
    const std::uint64_t ticket = ++state->lastTicket;
    state->ticket = ticket;
    schedule(state, ticket, response);
    return true;
}

void OwnResponse::withdraw()
{
    // A job that fires anyway finds no ticket and delivers nothing.
    state->ticket = 0;
    const std::uint32_t id = state->jobId.exchange(Scheduler::kInvalidId);
    if (id != Scheduler::kInvalidId)
        state->service.getScheduler().deregisterJob(id);
}

bool OwnResponse::pending() const { return state->ticket.load() != 0; }

}  // namespace kovra::lcm
