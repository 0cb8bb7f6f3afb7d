#pragma once
// kovra::Event<T>: subscribers of one kind of event argument, with delivery on the publisher's thread
// (invoke) or on a scheduler worker (invokeAsync).
//
// Subscribers run with the event's mutex held: they must not call this event again. Lock order: the
// event's mutex before the scheduler's. Subscription ids grow and are not handed out twice.
//
// The event's tables live in a shared state that queued deliveries reach only through a weak
// reference, so destroying an event while a delivery is queued or running is safe.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "system_service/scheduler.h"

namespace kovra {

template <typename T>
class Event {
public:
    using Subscriber = std::function<void(T&)>;

    // Asynchronous deliveries go to `scheduler` (the process's one scheduler by default).
    explicit Event(Scheduler& scheduler = Scheduler::getInstance())
        : m_scheduler(scheduler), m_state(std::make_shared<State>())
    {
    }

    ~Event()
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        for (const auto& entry : m_state->pendingArguments)
            m_scheduler.deregisterJob(entry.first);
        m_state->pendingArguments.clear();
    }

    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    std::uint64_t subscribe(const Subscriber& fn)
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        std::uint64_t id;
        do {
            id = m_state->nextId++;
        } while (m_state->subscribers.count(id) != 0);
        m_state->subscribers.emplace(id, fn);
        return id;
    }

    void unsubscribe(std::uint64_t id)
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->subscribers.erase(id);
    }

    // Calls every subscriber with arg; an exception stops the delivery and is swallowed.
    void invoke(T& arg)
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        try {
            for (auto& entry : m_state->subscribers)
                entry.second(arg);
        } catch (...) {
        }
    }

    // Calls every subscriber with arg; a subscriber's exception goes to onError (which must not
    // throw) and the remaining subscribers are still called.
    template <typename OnError>
    void invokeEach(T& arg, OnError&& onError)
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        for (auto& entry : m_state->subscribers) {
            try {
                entry.second(arg);
            } catch (const std::exception& e) {
                onError(entry.first, e.what());
            } catch (...) {
                onError(entry.first, "unknown exception");
            }
        }
    }

    // Removes every subscriber; waits for a delivery in progress.
    void unsubscribeAll()
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->subscribers.clear();
    }

    std::size_t subscriberCount()
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        return m_state->subscribers.size();
    }

    // Delivers arg on a scheduler worker; an exception from a subscriber reaches the scheduler's
    // exception callbacks.
    void invokeAsync(std::unique_ptr<T> arg)
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        std::weak_ptr<State> weak = m_state;
        const std::uint32_t jobId = m_scheduler.registerJobOnce([weak](std::uint32_t id) { deliver(weak, id); }, 0);
        if (jobId == Scheduler::kInvalidId)
            return;
        m_state->pendingArguments[jobId] = std::move(arg);
    }

private:
    struct State {
        std::mutex mutex;
        std::map<std::uint64_t, Subscriber> subscribers;
        std::unordered_map<std::uint32_t, std::unique_ptr<T>> pendingArguments;
        std::uint64_t nextId = 0;
    };

    static void deliver(const std::weak_ptr<State>& weak, std::uint32_t id)
    {
        const std::shared_ptr<State> state = weak.lock();
        if (!state)
            return;  // the event is gone
        std::lock_guard<std::mutex> lock(state->mutex);
        auto it = state->pendingArguments.find(id);
        if (it == state->pendingArguments.end())
            return;
        std::unique_ptr<T> arg = std::move(it->second);
        state->pendingArguments.erase(it);
        if (arg)
            for (auto& entry : state->subscribers)
                entry.second(*arg);
    }

    Scheduler& m_scheduler;
    std::shared_ptr<State> m_state;
};

}  // namespace kovra
