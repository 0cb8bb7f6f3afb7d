#include "cryptofunction/lru_cache.h"

#include <gtest/gtest.h>

#include <memory>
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
    cache.remove(7);
    cache.remove(1);
    EXPECT_FALSE(cache.get(1).has_value());
    cache.clear();
    cache.clear();
    EXPECT_EQ(cache.size(), 0u);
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
                const int key = t * 10000 + i;
                cache.put(key, std::make_shared<std::string>(std::to_string(key)));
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

}  // namespace
}  // namespace kovra
