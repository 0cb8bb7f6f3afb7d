// Bounded map that forgets the least recently used entry first. One mutex per
// cache; every operation is O(1) on average. `contains` and `peek` do not count as use.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "quern/short_lock.h"

namespace kovra {

template <typename K, typename V, typename Hash = std::hash<K>>
class LruCache {
public:
    // A capacity of 0 keeps nothing.
    explicit LruCache(uint64_t capacity) : capacity_(capacity) {}

    LruCache(const LruCache&) = delete;
    LruCache& operator=(const LruCache&) = delete;

    // The entry dropped to make room, if one was.
    std::optional<std::pair<K, V>> put(const K& key, const V& value) {
        std::lock_guard<ShortLock> lock(mutex_);
        if (capacity_ == 0) return std::nullopt;
        auto it = index_.find(key);
        if (it != index_.end()) {
            it->second.first = value;
            recency_.splice(recency_.end(), recency_, it->second.second);
            return std::nullopt;
        }
        std::optional<std::pair<K, V>> dropped;
        if (index_.size() >= capacity_) {
            auto oldest = index_.find(recency_.front());
            dropped.emplace(oldest->first, std::move(oldest->second.first));
            index_.erase(oldest);
            recency_.pop_front();
        }
        recency_.push_back(key);
        index_.emplace(key, std::make_pair(value, std::prev(recency_.end())));
        return dropped;
    }

    std::optional<V> get(const K& key) {
        std::lock_guard<ShortLock> lock(mutex_);
        auto it = index_.find(key);
        if (it == index_.end()) return std::nullopt;
        recency_.splice(recency_.end(), recency_, it->second.second);
        return it->second.first;
    }

    std::optional<V> peek(const K& key) const {
        std::lock_guard<ShortLock> lock(mutex_);
        auto it = index_.find(key);
        if (it == index_.end()) return std::nullopt;
        return it->second.first;
    }

    bool contains(const K& key) const {
        std::lock_guard<ShortLock> lock(mutex_);
        return index_.find(key) != index_.end();
    }

    void remove(const K& key) {
        std::lock_guard<ShortLock> lock(mutex_);
        auto it = index_.find(key);
        if (it == index_.end()) return;
        recency_.erase(it->second.second);
        index_.erase(it);
    }

    void clear() {
        std::lock_guard<ShortLock> lock(mutex_);
        index_.clear();
        recency_.clear();
    }

    uint64_t size() const {
        std::lock_guard<ShortLock> lock(mutex_);
        return index_.size();
    }

private:
    const uint64_t capacity_;
    std::unordered_map<K, std::pair<V, typename std::list<K>::iterator>, Hash> index_;
    std::list<K> recency_;
    mutable ShortLock mutex_;
};

}  // namespace kovra
