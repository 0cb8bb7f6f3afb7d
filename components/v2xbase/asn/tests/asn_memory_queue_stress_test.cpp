// Codec pool under concurrent acquire, release and resizing.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "v2xbase/asn/asn_memory_queue.h"

using kovra::AsnMemoryQueue;

TEST(AsnMemoryQueueStress, EightThreadsAcquireAndReleaseWhileThePoolIsResized)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 100000;
    // Kept small against eight users so that threads often meet an empty or a full pool as well as
    // a partly filled one.
    constexpr std::uint32_t kMax = 16;
    AsnMemoryQueue& pool = AsnMemoryQueue::getInstance();
    pool.setMemoryQueueMaxSize(kMax);
    ASSERT_TRUE(pool.setElementSize(kMax));

    std::atomic<bool> done{false};
    std::atomic<int> dirty{0};
    std::thread resizer([&] {
        std::uint32_t target = 0;
        while (!done.load()) {
            pool.resize(target);
            // Steps through 0, 5, 10, 15, 3, 8 and so on; as 5 and 17 share no factor, all sizes
            // from 0 to 16 come up before the cycle repeats.
            target = (target + 5) % (kMax + 1);
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> users;
    for (int t = 0; t < kThreads; ++t) {
        users.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                auto codec = pool.acquire();
                auto& allocator = codec->getAllocator();
                if (allocator.getContext()->heap().liveBlocks() != 0)
                    dirty.fetch_add(1);
                allocator.allocateBytes(16);  // the next user must find it emptied
                // A full pool leaves the codec in the local pointer, which then destroys it at the
                // end of the round.
                pool.release(std::move(codec));
            }
        });
    }
    for (auto& u : users)
        u.join();
    // Set after the users have joined, so resizing goes on during all their rounds.
    done = true;
    resizer.join();

    EXPECT_EQ(dirty.load(), 0);
    // The resizer may have grown the pool to its own target, never beyond the maximum.
    EXPECT_LE(pool.getAvailableCount(), kMax);
    // With all threads joined the count is stable; taking exactly that many codecs must bring it
    // to zero.
    const std::uint32_t waiting = pool.getAvailableCount();
    std::vector<std::unique_ptr<kovra::asn::AsnCodec>> all;
    for (std::uint32_t i = 0; i < waiting; ++i)
        all.push_back(pool.acquire());
    EXPECT_EQ(pool.getAvailableCount(), 0u);
    pool.clear();
}
