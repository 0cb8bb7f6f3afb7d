/*
 * Checks the LRU cache's eviction order, replacement, removal and use from several threads, first
 * with short fixed sequences and then against a model. The fixed sequences settle what counts as a
 * use: get and put make an entry the most recent, contains and peek leave the order alone. The
 * model test drives the cache and a std::list with the same random operations and compares answers
 * and sizes, so a wrong eviction or a lost entry shows up as a mismatch.
 */
#include "cryptofunction/lru_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace kovra {
namespace {

TEST(LruCache, EvictsLeastRecentlyUsed) {
    LruCache<std::string, int> cache(2);
    cache.put("a", 1);
    cache.put("b", 2);
    EXPECT_EQ(cache.get("a"), 1);  // a is now the most recent
    cache.put("c", 3);
    EXPECT_FALSE(cache.contains("b"));
    EXPECT_TRUE(cache.contains("a"));
    EXPECT_TRUE(cache.contains("c"));
}

TEST(LruCache, ContainsIsNoUse) {
    LruCache<std::string, int> cache(2);
    cache.put("a", 1);
    cache.put("b", 2);
    // If this look-up counted as a use, b would be the oldest at the next put and would go instead
    // of a.
    EXPECT_TRUE(cache.contains("a"));
    cache.put("c", 3);
    EXPECT_FALSE(cache.contains("a"));
    EXPECT_EQ(cache.get("b"), 2);
}

TEST(LruCache, ReplaceRemoveClear) {
    LruCache<uint64_t, uint64_t> cache(2);
    cache.put(1, 10);
    cache.put(2, 20);
    cache.put(1, 11);  // full, existing key: replaced, nothing evicted
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_EQ(cache.get(1), 11u);
    EXPECT_EQ(cache.get(2), 20u);
    // Key 7 was never stored: removing an absent key must change nothing, just as the second clear
    // below must accept an empty cache.
    cache.remove(7);
    cache.remove(1);
    EXPECT_FALSE(cache.get(1).has_value());
    cache.clear();
    cache.clear();
    EXPECT_EQ(cache.size(), 0u);
    // With capacity 0 a put keeps nothing, not even the entry just handed in.
    LruCache<int, int> none(0);
    none.put(1, 1);
    EXPECT_FALSE(none.contains(1));
}

TEST(LruCache, PutReportsTheDroppedEntryPeekIsNoUse) {
    LruCache<std::string, int> cache(2);
    EXPECT_FALSE(cache.put("a", 1).has_value());
    EXPECT_FALSE(cache.put("b", 2).has_value());
    EXPECT_FALSE(cache.put("a", 3).has_value());  // replaced: a most recent, nothing dropped
    EXPECT_EQ(cache.peek("b"), 2);                 // no use: b stays the oldest
    EXPECT_FALSE(cache.peek("z").has_value());
    const auto dropped = cache.put("c", 4);
    ASSERT_TRUE(dropped.has_value());
    EXPECT_EQ(dropped->first, "b");
    EXPECT_EQ(dropped->second, 2);
    EXPECT_EQ(cache.peek("a"), 3);
}

TEST(LruCache, SharedValueOutlivesEvictionAcrossThreads) {
    LruCache<int, std::shared_ptr<std::string>> cache(8);
    cache.put(0, std::make_shared<std::string>("kept"));
    auto held = cache.get(0);
    ASSERT_TRUE(held.has_value());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&cache, t] {
            for (int i = 0; i < 2000; ++i) {
                // Each thread has its own key range (thread 2 uses 20000 to 21999), so the right
                // value for a key is known without any locking here. Thread 0 also stores key 0
                // again, yet the pointer held from before must still read "kept".
                const int key = t * 10000 + i;
                cache.put(key, std::make_shared<std::string>(std::to_string(key)));
                // A miss is allowed, since the other threads may have pushed the entry out or this
                // thread removed it; a hit must carry its own key's text.
                auto v = cache.get(key - 3);
                if (v) {
                    EXPECT_EQ(**v, std::to_string(key - 3));
                }
                cache.contains(key);
                if (i % 7 == 0) cache.remove(key - 1);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_FALSE(cache.contains(0));
    EXPECT_EQ(**held, "kept");
    EXPECT_LE(cache.size(), 8u);
}

// Every answer against a plain list kept in order of use, over long random runs: with a hash that
// sends many keys to one place (so that look-ups walk past others and removals move them back)
// and with a good one, capacities small and large enough to grow the index several times.
struct FewPlaces {
    // The keys drawn below are never negative, so the result is 0 to 4: 3, 8 and 13 all give 3.
    std::size_t operator()(int key) const { return static_cast<std::size_t>(key % 5); }
};

// The seed fixes the whole run, so a failing step can be reproduced. A failed ASSERT leaves only
// this function; the caller goes on with its next run.
template <typename Hash>
void matchesAPlainList(uint64_t capacity, int keys, int steps, unsigned seed) {
    LruCache<int, int, Hash> cache(capacity);
    std::list<std::pair<int, int>> model;  // most recent last
    const auto at = [&](int key) {
        return std::find_if(model.begin(), model.end(), [&](const auto& e) { return e.first == key; });
    };
    std::mt19937 random(seed);
    for (int step = 0; step < steps; ++step) {
        const int key = static_cast<int>(random() % static_cast<unsigned>(keys));
        const auto found = at(key);
        switch (random() % 6) {
        case 0:
        case 1: {
            const int value = step;
            std::optional<std::pair<int, int>> dropped;
            // A known key is taken out and appended again, so replacing drops nothing even when
            // full. With capacity 2 and order 1, 2, putting 1 gives 2, 1, and putting 3 then drops
            // 2.
            if (found != model.end()) {
                model.erase(found);
            } else if (capacity > 0 && model.size() >= capacity) {
                dropped = model.front();
                model.pop_front();
            }
            if (capacity > 0) model.emplace_back(key, value);
            ASSERT_EQ(cache.put(key, value), dropped) << "step " << step;
            break;
        }
        case 2: {
            std::optional<int> expected;
            if (found != model.end()) {
                expected = found->second;
                model.splice(model.end(), model, found);
            }
            ASSERT_EQ(cache.get(key), expected) << "step " << step;
            break;
        }
        // The model's order stays untouched here; a cache that moved the entry would disagree at a
        // later eviction.
        case 3:
            ASSERT_EQ(cache.peek(key), found != model.end() ? std::optional<int>(found->second) : std::nullopt);
            ASSERT_EQ(cache.contains(key), found != model.end());
            break;
        case 4:
            if (found != model.end()) model.erase(found);
            cache.remove(key);
            break;
        default:
            // Reached on about one step in 3000, which leaves the cache time to fill between
            // clears.
            if (random() % 500 == 0) {
                model.clear();
                cache.clear();
            }
            break;
        }
        ASSERT_EQ(cache.size(), model.size()) << "step " << step;
    }
    // The sizes already match, so finding each model entry also shows that the cache holds no
    // extra ones.
    for (const auto& [key, value] : model) EXPECT_EQ(cache.peek(key), value);
}

TEST(LruCache, AnswersAsAPlainListInOrderOfUse) {
    const struct {
        // The last case has fewer keys than capacity, so it grows without ever evicting.
        uint64_t capacity;
        int keys;
    } cases[] = {{1, 3}, {3, 8}, {7, 40}, {64, 200}, {1000, 3000}, {5000, 4000}};
    unsigned seed = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << ", keys " << c.keys);
        matchesAPlainList<FewPlaces>(c.capacity, c.keys, c.capacity >= 1000 ? 8000 : 20000, seed++);
        matchesAPlainList<std::hash<int>>(c.capacity, c.keys, 40000, seed++);
    }
}

}  // namespace
}  // namespace kovra
