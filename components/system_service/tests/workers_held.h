#pragma once
// Holds every worker of the process scheduler until destroyed (or released), so that jobs falling
// due meanwhile wait in its queue. The jobs share their state with this object: they may end after
// it is gone.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "system_service/scheduler.h"

class WorkersHeld {
public:
    // held() tells whether every worker was taken within the limit.
    explicit WorkersHeld(std::chrono::milliseconds limit = std::chrono::seconds(60))
    {
        auto& scheduler = kovra::Scheduler::getInstance();
        const std::uint32_t workers = scheduler.getThreadPoolSize();
        for (std::uint32_t k = 0; k < workers; ++k)
            scheduler.registerJobOnce(
                [state = m_state](std::uint32_t) {
                    std::unique_lock<std::mutex> lock(state->m);
                    ++state->running;
                    state->cv.notify_all();
                    state->cv.wait(lock, [&] { return state->released; });
                },
                0);
        std::unique_lock<std::mutex> lock(m_state->m);
        m_held = m_state->cv.wait_for(lock, limit, [&] { return m_state->running == workers; });
    }
    ~WorkersHeld() { release(); }
    WorkersHeld(const WorkersHeld&) = delete;
    WorkersHeld& operator=(const WorkersHeld&) = delete;

    bool held() const { return m_held; }
    void release()
    {
        std::lock_guard<std::mutex> lock(m_state->m);
        m_state->released = true;
        m_state->cv.notify_all();
    }

private:
    struct State {
        std::mutex m;
        std::condition_variable cv;
        std::uint32_t running = 0;
        bool released = false;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
    bool m_held = false;
};
