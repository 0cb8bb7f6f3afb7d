#pragma once
// Seams of the process's key database for tests of what a failing device or a power cut leaves,
// and of what a call writes.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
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

}  // namespace quern_test
