#pragma once
// Holds a thread (a policy callback on a scheduler worker) at one point until the test lets it go; the
// test can wait until the thread got there.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kovra::lcm::testing {

class Pause {
public:
    void hold()
    {
        std::unique_lock<std::mutex> lock(mutex);
        arrived = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
    }
    bool waitHeld(std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, limit, [&] { return arrived; });
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool arrived = false;
    bool released = false;
};

}  // namespace kovra::lcm::testing
