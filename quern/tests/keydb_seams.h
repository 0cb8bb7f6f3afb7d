#pragma once
// Seams of the process's key database for tests of what a failing device or a power cut leaves,
// and of what a call writes.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quern/exception.h"
#include "quern/keydb.h"

namespace quern_test {

// The answer of a write to the key database: whether it said stored (it raised otherwise).
inline bool stored(const std::function<void()>& write)
{
    try {
        write();
        return true;
    } catch (const kovra::SysException&) {
        return false;
    }
}

// Cuts the writes and deletions from now on off at the k-th of them (0 the first), from any
// thread; look-ups go on. A failing device (Fail) fails that one; a power cut (Lose) loses it and
// every one after.
inline kovra::KeyDB::Seam cutOffAt(std::size_t k, kovra::KeyDB::Fate fate)
{
    const auto seen = std::make_shared<std::atomic<std::size_t>>(0);
    return [seen, k, fate](kovra::KeyDB::Access access, const std::string&) {
        if (access == kovra::KeyDB::Access::Read)
            return kovra::KeyDB::Fate::Go;
        const std::size_t index = (*seen)++;
        if (fate == kovra::KeyDB::Fate::Fail)
            return index == k ? fate : kovra::KeyDB::Fate::Go;
        return index >= k ? fate : kovra::KeyDB::Fate::Go;
    };
}

// What reaches the key database while it lives, from any thread: the key of each write and
// deletion, and "sync" for each sync of the database's log.
class WriteLog {
public:
    WriteLog()
    {
        kovra::KeyDB::setSeam([this](kovra::KeyDB::Access access, const std::string& key) {
            if (access != kovra::KeyDB::Access::Read) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_events.push_back(key);
            }
            return kovra::KeyDB::Fate::Go;
        });
        kovra::KeyDB::setSyncObserver([this](const std::string&) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_events.push_back("sync");
        });
    }
    ~WriteLog()
    {
        kovra::KeyDB::setSeam({});
        kovra::KeyDB::setSyncObserver({});
    }
    WriteLog(const WriteLog&) = delete;
    WriteLog& operator=(const WriteLog&) = delete;

    std::vector<std::string> events()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_events;
};

// Stops a storing call inside its device write: the next write or deletion that the armed thread
// makes (of a key beginning with `prefix`) waits in the key database until release(), while every
// other access, from any thread, goes on. Released when it goes, at the latest.
class HeldWrite {
public:
    explicit HeldWrite(std::string prefix = "") : m_prefix(std::move(prefix))
    {
        kovra::KeyDB::setSeam([this](kovra::KeyDB::Access access, const std::string& key) {
            if (access == kovra::KeyDB::Access::Read || key.compare(0, m_prefix.size(), m_prefix) != 0)
                return kovra::KeyDB::Fate::Go;
            std::unique_lock<std::mutex> lock(m_mutex);
            if (m_armed != std::this_thread::get_id() || m_released)
                return kovra::KeyDB::Fate::Go;
            m_held = true;
            m_cv.notify_all();
            m_cv.wait(lock, [this] { return m_released; });
            return kovra::KeyDB::Fate::Go;
        });
    }
    ~HeldWrite()
    {
        release();
        kovra::KeyDB::setSeam({});
    }
    HeldWrite(const HeldWrite&) = delete;
    HeldWrite& operator=(const HeldWrite&) = delete;

    // The calling thread's next write is held.
    void arm()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_armed = std::this_thread::get_id();
    }
    // Whether the armed thread reached its write within the time.
    bool waitHeld(std::chrono::seconds within = std::chrono::seconds(60))
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, within, [this] { return m_held; });
    }
    void release()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_released = true;
        }
        m_cv.notify_all();
    }

private:
    std::string m_prefix;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::thread::id m_armed;
    bool m_held = false;
    bool m_released = false;
};

// Whether `road` returns while `store`, run on a thread of its own, is held inside its first write
// (of a key beginning with `prefix`): false also when `store` reaches no write within a minute.
// The time allowed is generous: a call that waits for nothing returns in far less on the busiest
// machine. Both calls have returned when this does.
template <typename Store, typename Road>
bool returnsBesideHeldWrite(Store&& store, Road&& road, const std::string& prefix = "",
                            std::chrono::seconds within = std::chrono::seconds(30))
{
    HeldWrite held(prefix);
    std::thread storing([&] {
        held.arm();
        store();
    });
    bool inTime = false;
    if (held.waitHeld()) {
        std::mutex mutex;
        std::condition_variable cv;
        bool returned = false;
        std::thread reading([&] {
            road();
            std::lock_guard<std::mutex> lock(mutex);
            returned = true;
            cv.notify_all();
        });
        {
            std::unique_lock<std::mutex> lock(mutex);
            inTime = cv.wait_for(lock, within, [&] { return returned; });
        }
        held.release();
        reading.join();
    }
    held.release();
    storing.join();
    return inTime;
}

}  // namespace quern_test
