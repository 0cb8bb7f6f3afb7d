// The certificate store and the replay detector used from eight threads at once, under the
// ThreadSanitizer job (and AddressSanitizer in the main build): puts that evict, look-ups, erases
// and updates while records handed out earlier are still read after their certificates left
// the store.

#include "ssme_test_support.h"

#include <atomic>
#include <random>
#include <thread>

#include "ssme/certificate_cache.h"
#include "ssme/replay_detector.h"

namespace {

using namespace ssme_test;
using kovra::CertificateCache;
using kovra::GetCertificateInfo::ResultCode;

constexpr int kThreads = 8;

using ConcurrencyTest = StoreTest;

TEST_F(ConcurrencyTest, PutGetEvictEraseFromEightThreads)
{
    const auto certs = certificateVariants(48);
    CertificateCache cache(dbPath());
    cache.setLruCacheSize(12);
    std::atomic<int> failures{0};

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t + 1));
            std::vector<CertificateCache::CertificateInfo> held;  // kept past eviction
            for (int i = 0; i < 300; ++i) {
                const OctStr& oer = certs[random() % certs.size()];
                const bool persist = random() % 8 == 0;
                const auto id = cache.put(oer, false, persist);
                if (id == 0) {
                    ++failures;
                    continue;
                }
                for (auto& info : cache.get(id))
                    held.push_back(std::move(info));
                switch (random() % 6) {
                case 0:
                    cache.erase(oer);
                    break;
                case 1:
                    cache.erase(id);
                    break;
                case 2: {
                    auto list = cache.get(oer);
                    if (!list.empty()) {
                        list[0].status = ResultCode::Verified;
                        cache.update(list[0]);
                    }
                    break;
                }
                case 3:
                    cache.get(static_cast<std::uint32_t>(id & 0xFFFFFF));
                    cache.findHashedId8ByCertOer(oer);
                    break;
                case 4:
                    if (!held.empty() && held.back().decodedCertificate)
                        cache.findHashedId8ByCert(*held.back().decodedCertificate);
                    break;
                default:
                    cache.exists(id);
                    cache.getAllHashedId8();
                    break;
                }
                if (held.size() > 64)
                    held.erase(held.begin(), held.begin() + 32);
            }
            // Every record held is still whole, whatever happened to its certificate meanwhile.
            for (const auto& info : held) {
                if (!info.decodedCertificate || info.decodedCertificate->toBeSigned.validityPeriod.start != info.startTime ||
                    info.hashedId8.size() != 8)
                    ++failures;
            }
        });
    }
    std::thread resizer([&] {
        for (int i = 0; i < 50; ++i) {
            cache.setLruCacheSize(static_cast<std::uint64_t>(4 + i % 10));
            cache.getLruCacheSize();
            std::this_thread::yield();
        }
        cache.setLruCacheSize(12);
    });
    for (auto& th : threads)
        th.join();
    resizer.join();

    EXPECT_EQ(failures.load(), 0);
    cache.flush();
    EXPECT_LE(cache.getLruCacheSize(), 12u);
    // Memory and key database agree: exactly the persistent certificates have records.
    for (const auto& oer : certs) {
        const auto id = cache.findHashedId8ByCertOer(oer);
        bool found = false;
        rawRecord(recordKey(id != 0 ? id : kovra::GetCertificateInfo::buildCertificateInfo(oer, false).id), &found);
        EXPECT_EQ(found, id != 0 && cache.isPersistent(id));
    }
}

// A call holding a certificate finds it for as long as it holds it, while another thread erases
// it and puts it back for keeps: the holder's certificate decides, not the store's entry.
TEST_F(ConcurrencyTest, AHolderFindsItsCertificateWhileAnotherThreadErasesAndPutsIt)
{
    const auto certs = certificateVariants(1);
    const OctStr& oer = certs[0];
    CertificateCache cache(dbPath());
    const auto id = cache.put(oer, false, true);
    ASSERT_NE(id, 0u);
    std::atomic<bool> done{false};
    std::atomic<int> missing{0};
    std::thread churn([&] {
        while (!done) {
            cache.eraseWith(id, kovra::KeyDB::Batch{});
            cache.put(oer, false, true);
        }
    });
    for (int i = 0; i < 300; ++i) {
        if (cache.hold(oer) != id) {
            ++missing;
            continue;
        }
        for (int look = 0; look < 5; ++look)
            if (cache.get(oer).empty())
                ++missing;
        cache.release(oer);
    }
    done = true;
    churn.join();
    EXPECT_EQ(missing.load(), 0);
    EXPECT_TRUE(cache.exists(oer));
}

TEST_F(ConcurrencyTest, ClearWhileOthersWork)
{
    const auto certs = certificateVariants(16, 5000);
    CertificateCache cache(dbPath());
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads - 1; ++t) {
        threads.emplace_back([&, t] {
            for (std::size_t i = 0; !stop; ++i) {
                const auto& oer = certs[(i + static_cast<std::size_t>(t)) % certs.size()];
                cache.put(oer, false, i % 2 == 0);
                cache.get(oer);
                if (i % 5 == 0)
                    cache.erase(oer);
            }
        });
    }
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(cache.clear());
    stop = true;
    for (auto& th : threads)
        th.join();
    cache.flush();
}

TEST(ReplayConcurrency, OneOfManySimultaneousCopiesPasses)
{
    // Eight threads present the same accepted signature at once: exactly one is fresh.
    kovra::StandardReplayDetector detector(64);
    for (std::uint64_t round = 0; round < 20; ++round) {
        const kovra::StandardReplayDetector::ReplayDetectionKey roundKey{round + 1, 0xAABBCC};
        std::atomic<int> fresh{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&] {
                if (!detector.detectReplay(0, roundKey, ~0ull))
                    ++fresh;
            });
        for (auto& th : threads)
            th.join();
        EXPECT_EQ(fresh.load(), 1);
    }
}

}  // namespace
