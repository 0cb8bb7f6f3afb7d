// Bounded map that forgets the least recently used entry first. One lock per cache (none with
// `NoLock`, for an owner that holds its own around each call); every operation is O(1) on
// average. `contains` and `peek` do not count as use.
//
// The entries live in one array, linked in order of use by their indices, and an open-addressed
// index finds them: once the cache has grown, putting, using and dropping entries take nothing
// from the heap. Such a table is consulted once per message received, by every receiving thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "quern/short_lock.h"

namespace kovra {

// For a cache whose owner serialises every call itself.
struct NoLock {
    void lock() {}
    void unlock() {}
};

template <typename K, typename V, typename Hash = std::hash<K>, typename Lock = ShortLock>
class LruCache {
public:
    // A capacity of 0 keeps nothing.
    explicit LruCache(uint64_t capacity) : capacity_(capacity < kMostEntries ? capacity : kMostEntries) {}

    LruCache(const LruCache&) = delete;
    LruCache& operator=(const LruCache&) = delete;

    // The entry dropped to make room, if one was.
    std::optional<std::pair<K, V>> put(const K& key, const V& value) {
        std::lock_guard<Lock> lock(mutex_);
        if (capacity_ == 0) return std::nullopt;
        if (slots_.empty()) grow();
        const std::size_t h = hash_(key);
        std::size_t slot = find(key, h);
        if (slots_[slot] != kNone) {
            nodes_[slots_[slot]].value = value;
            makeNewest(slots_[slot]);
            return std::nullopt;
        }
        std::optional<std::pair<K, V>> dropped;
        if (count_ >= capacity_) {
            const uint32_t oldest = oldest_;
            unindex(oldest);
            dropped.emplace(std::move(nodes_[oldest].key), std::move(nodes_[oldest].value));
            release(oldest);
            slot = find(key, h);  // the removal may have moved entries
        } else if ((count_ + 1) * 2 > slots_.size()) {
            grow();
            slot = find(key, h);
        }
        uint32_t at = free_;
        if (at != kNone) {
            nodes_[at].key = key;
            nodes_[at].value = value;
            free_ = nodes_[at].newer;
        } else {
            nodes_.push_back(Node{key, value});  // raises before anything is linked
            at = static_cast<uint32_t>(nodes_.size() - 1);
        }
        Node& node = nodes_[at];
        node.hash = h;
        node.older = newest_;
        node.newer = kNone;
        (newest_ != kNone ? nodes_[newest_].newer : oldest_) = at;
        newest_ = at;
        slots_[slot] = at;
        ++count_;
        return dropped;
    }

    std::optional<V> get(const K& key) {
        std::lock_guard<Lock> lock(mutex_);
        const uint32_t at = lookUp(key);
        if (at == kNone) return std::nullopt;
        makeNewest(at);
        return nodes_[at].value;
    }

    std::optional<V> peek(const K& key) const {
        std::lock_guard<Lock> lock(mutex_);
        const uint32_t at = lookUp(key);
        if (at == kNone) return std::nullopt;
        return nodes_[at].value;
    }

    bool contains(const K& key) const {
        std::lock_guard<Lock> lock(mutex_);
        return lookUp(key) != kNone;
    }

    void remove(const K& key) {
        std::lock_guard<Lock> lock(mutex_);
        const uint32_t at = lookUp(key);
        if (at == kNone) return;
        unindex(at);
        release(at);
    }

    void clear() {
        std::lock_guard<Lock> lock(mutex_);
        std::vector<Node>().swap(nodes_);
        std::vector<uint32_t>().swap(slots_);
        free_ = oldest_ = newest_ = kNone;
        count_ = 0;
    }

    uint64_t size() const {
        std::lock_guard<Lock> lock(mutex_);
        return count_;
    }

private:
    static constexpr uint32_t kNone = UINT32_MAX;
    static constexpr uint64_t kMostEntries = uint64_t{1} << 30;  // indices and the index's size stay in range

    struct Node {
        K key{};
        V value{};
        std::size_t hash = 0;
        uint32_t older = kNone;  // free entries are chained through `newer`
        uint32_t newer = kNone;
    };

    // Spreads the hash over the index (a key's hash may be the key itself).
    std::size_t home(std::size_t h) const {
        return static_cast<std::size_t>((static_cast<uint64_t>(h) * 0x9E3779B97F4A7C15ULL) >> 32) &
               (slots_.size() - 1);
    }

    // The slot holding the key, or the empty slot where it would go. The index is never full.
    std::size_t find(const K& key, std::size_t h) const {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = home(h);; i = (i + 1) & mask) {
            const uint32_t at = slots_[i];
            if (at == kNone || (nodes_[at].hash == h && nodes_[at].key == key)) return i;
        }
    }

    uint32_t lookUp(const K& key) const {
        if (count_ == 0) return kNone;
        return slots_[find(key, hash_(key))];
    }

    void grow() {
        std::vector<uint32_t> bigger(slots_.empty() ? 16 : slots_.size() * 2, kNone);
        bigger.swap(slots_);
        const std::size_t mask = slots_.size() - 1;
        for (uint32_t at = oldest_; at != kNone; at = nodes_[at].newer) {
            std::size_t i = home(nodes_[at].hash);
            while (slots_[i] != kNone) i = (i + 1) & mask;
            slots_[i] = at;
        }
    }

    // Takes the entry out of the index, moving back the entries after it that the gap would hide.
    void unindex(uint32_t at) {
        const std::size_t mask = slots_.size() - 1;
        std::size_t gap = home(nodes_[at].hash);
        while (slots_[gap] != at) gap = (gap + 1) & mask;
        slots_[gap] = kNone;
        for (std::size_t i = (gap + 1) & mask; slots_[i] != kNone; i = (i + 1) & mask) {
            const std::size_t want = home(nodes_[slots_[i]].hash);
            // Stays when its home lies cyclically within (gap, i].
            const bool stays = gap < i ? (want > gap && want <= i) : (want > gap || want <= i);
            if (stays) continue;
            slots_[gap] = slots_[i];
            slots_[i] = kNone;
            gap = i;
        }
    }

    void unlink(uint32_t at) {
        Node& node = nodes_[at];
        (node.newer != kNone ? nodes_[node.newer].older : newest_) = node.older;
        (node.older != kNone ? nodes_[node.older].newer : oldest_) = node.newer;
    }

    void makeNewest(uint32_t at) {
        if (newest_ == at) return;
        unlink(at);
        Node& node = nodes_[at];
        node.older = newest_;
        node.newer = kNone;
        nodes_[newest_].newer = at;
        newest_ = at;
    }

    // Unlinks the entry and lets go of what it holds at once (a key object's last reference, say).
    void release(uint32_t at) {
        unlink(at);
        Node& node = nodes_[at];
        node.key = K{};
        node.value = V{};
        node.older = kNone;
        node.newer = free_;
        free_ = at;
        --count_;
    }

    const uint64_t capacity_;
    std::vector<Node> nodes_;
    std::vector<uint32_t> slots_;  // indices into nodes_, kNone where empty; a power of two, at most half full
    uint32_t free_ = kNone;
    uint32_t oldest_ = kNone;
    uint32_t newest_ = kNone;
    uint64_t count_ = 0;
    [[no_unique_address]] Hash hash_{};
    mutable Lock mutex_;
};

}  // namespace kovra
