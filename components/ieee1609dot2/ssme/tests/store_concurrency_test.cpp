// The certificate store and the replay detector used from eight threads at once, under the
// ThreadSanitizer job (and AddressSanitizer in the main build): puts that evict, look-ups, erases
// and updates while records handed out earlier are still read after their certificates left
// the store; look-ups and puts while a storing call is stopped in its device write; storing calls
// on the same certificates from several threads, with memory and key database agreeing after.

#include "ssme_test_support.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include "../../../../quern/tests/keydb_seams.h"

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

// What verifications do with the store (look-ups, puts of received certificates, holds, status
// changes) goes on while a call that writes at once is stopped in its device write, also on the
// certificate being written; and the storing call's outcome is in memory once it returns.
TEST_F(ConcurrencyTest, LookupsAndPutsGoOnWhileAStoringCallWrites)
{
    const auto certs = certificateVariants(16, 7000);
    CertificateCache cache(dbPath());
    const auto idOf = [](const OctStr& oer) { return kovra::GetCertificateInfo::buildCertificateInfo(oer, false).id; };
    struct Row {
        const char* name;
        std::function<void(const OctStr&)> before;  // the certificate as the storing call finds it
        std::function<void(const OctStr&)> store;
        bool persistent;  // after the storing call
    };
    const Row rows[] = {
        {"persistWith", [&](const OctStr& oer) { cache.put(oer, false, false); },
         [&](const OctStr& oer) { cache.persistWith({oer}, kovra::KeyDB::Batch{}); }, true},
        {"putWritten", [&](const OctStr& oer) { cache.put(oer, false, false); },
         [&](const OctStr& oer) {
             auto anchor = kovra::GetCertificateInfo::buildCertificateInfo(oer, true);
             anchor.status = ResultCode::Verified;
             EXPECT_TRUE(cache.putWritten(anchor));
         },
         true},
        {"eraseWith by HashedId8", [&](const OctStr& oer) { cache.put(oer, false, true); },
         [&](const OctStr& oer) { EXPECT_TRUE(cache.eraseWith(idOf(oer), kovra::KeyDB::Batch{})); }, false},
        {"eraseWith by OER", [&](const OctStr& oer) { cache.put(oer, false, true); },
         [&](const OctStr& oer) { EXPECT_TRUE(cache.eraseWith(oer, kovra::KeyDB::Batch{})); }, false},
    };
    std::size_t next = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const OctStr& stored = certs[next++];
        const OctStr& known = certs[next++];
        const OctStr& received = certs[next++];
        row.before(stored);
        cache.put(known, false, true);
        cache.flush();
        const bool inTime = quern_test::returnsBesideHeldWrite(
            [&] { row.store(stored); },
            [&] {
                EXPECT_FALSE(cache.get(known).empty());
                EXPECT_NE(cache.put(received, false, false), 0u);
                EXPECT_NE(cache.hold(stored), 0u);
                auto infos = cache.get(stored);
                ASSERT_FALSE(infos.empty());
                infos[0].status = ResultCode::Revoked;
                cache.update(infos[0]);
                cache.release(stored);
            },
            kovra::CertificateDatabse::kDbPrefix_hashed_id_);
        EXPECT_TRUE(inTime) << "a look-up waited for the device write";
        cache.flush();
        const auto id = idOf(stored);
        EXPECT_EQ(cache.isPersistent(id), row.persistent);
        EXPECT_EQ(!cache.get(stored).empty(), row.persistent);
        bool found = false;
        rawRecord(recordKey(id), &found);
        EXPECT_EQ(found, row.persistent) << "memory and key database differ";
    }
}

// Storing calls on the same few certificates from several threads, beside the verifications'
// puts, holds and status changes: afterwards exactly the persistent certificates have records,
// and a new store over the database holds what memory holds.
TEST_F(ConcurrencyTest, StoringCallsOnTheSameCertificatesAgreeWithTheDatabase)
{
    const auto certs = certificateVariants(3, 9000);
    std::set<std::uint64_t> persistent;
    {
        CertificateCache cache(dbPath());
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                std::mt19937 random(static_cast<unsigned>(t + 11));
                for (int i = 0; i < 60; ++i) {
                    const OctStr& oer = certs[random() % certs.size()];
                    try {
                        switch ((t + i) % 5) {
                        case 0:
                            if (cache.hold(oer) != 0) {
                                cache.persistWith({oer}, kovra::KeyDB::Batch{});
                                cache.release(oer);
                            }
                            break;
                        case 1:
                            cache.eraseWith(oer, kovra::KeyDB::Batch{});
                            break;
                        case 2:
                            cache.eraseWith(cache.findHashedId8ByCertOer(oer), kovra::KeyDB::Batch{});
                            break;
                        case 3: {
                            auto anchor = kovra::GetCertificateInfo::buildCertificateInfo(oer, true);
                            anchor.status = ResultCode::Verified;
                            cache.putWritten(anchor);
                            break;
                        }
                        default: {
                            cache.hold(oer);
                            auto infos = cache.get(oer);
                            if (!infos.empty()) {
                                infos[0].status = i % 2 == 0 ? ResultCode::Revoked : ResultCode::Verified;
                                cache.update(infos[0]);
                            }
                            cache.release(oer);
                            cache.put(oer, false, false);
                        }
                        }
                    } catch (const std::invalid_argument&) {
                        // persistWith of a certificate erased between the hold and the write
                    }
                }
            });
        }
        for (auto& thread : threads)
            thread.join();
        cache.flush();
        for (const OctStr& oer : certs) {
            const auto id = kovra::GetCertificateInfo::buildCertificateInfo(oer, false).id;
            bool found = false;
            rawRecord(recordKey(id), &found);
            EXPECT_EQ(found, cache.isPersistent(id)) << "memory and key database differ";
            if (cache.isPersistent(id))
                persistent.insert(id);
        }
    }
    CertificateCache restarted(dbPath());
    for (const OctStr& oer : certs) {
        const auto id = kovra::GetCertificateInfo::buildCertificateInfo(oer, false).id;
        EXPECT_EQ(restarted.exists(id), persistent.count(id) != 0);
    }
}

// Storing calls on one certificate run one after the other, every time: while one is stopped
// inside its device write, another on the same certificate (started then, each writing a record
// beside) does not reach its own write; let go, both finish in that order, and memory and the key
// database agree.
TEST_F(ConcurrencyTest, AStoringCallWaitsForTheOneInItsWrite)
{
    const auto certs = certificateVariants(3, 8000);
    CertificateCache cache(dbPath());
    const auto idOf = [](const OctStr& oer) { return kovra::GetCertificateInfo::buildCertificateInfo(oer, false).id; };
    kovra::KeyDB::Batch beside;
    beside.put("a-record-beside", "x");
    const auto persist = [&](const OctStr& oer) {
        ASSERT_NE(cache.hold(oer), 0u);
        cache.persistWith({oer}, beside);
        cache.release(oer);
    };
    const auto anchor = [&](const OctStr& oer) {
        auto info = kovra::GetCertificateInfo::buildCertificateInfo(oer, true);
        info.status = ResultCode::Verified;
        EXPECT_TRUE(cache.putWritten(info));
    };
    struct Row {
        const char* name;
        bool storedBefore;
        std::function<void(const OctStr&)> first;
        std::function<void(const OctStr&)> second;
        bool persistent;  // after both
    };
    const Row rows[] = {
        {"a persist, then an erase", false, persist,
         [&](const OctStr& oer) { EXPECT_TRUE(cache.eraseWith(oer, beside)); }, false},
        {"an erase, then a persist", true, [&](const OctStr& oer) { EXPECT_TRUE(cache.eraseWith(idOf(oer), beside)); },
         persist, true},
        {"an anchor's write, then an erase", false, anchor,
         [&](const OctStr& oer) { EXPECT_TRUE(cache.eraseWith(idOf(oer), beside)); }, false},
    };
    std::size_t next = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const OctStr& oer = certs[next++];
        if (row.storedBefore)
            cache.put(oer, false, true);
        cache.flush();
        std::mutex mutex;
        std::condition_variable changed;
        std::thread::id holder;
        bool held = false;
        bool released = false;
        bool overtaken = false;
        kovra::KeyDB::setSeam([&](kovra::KeyDB::Access access, const std::string&) {
            if (access == kovra::KeyDB::Access::Read)
                return kovra::KeyDB::Fate::Go;
            std::unique_lock<std::mutex> lock(mutex);
            if (std::this_thread::get_id() == holder && !released) {
                held = true;
                changed.notify_all();
                changed.wait(lock, [&] { return released; });
            } else if (held && !released) {
                overtaken = true;
                changed.notify_all();
            }
            return kovra::KeyDB::Fate::Go;
        });
        std::thread first([&] {
            {
                std::lock_guard<std::mutex> lock(mutex);
                holder = std::this_thread::get_id();
            }
            row.first(oer);
        });
        {
            std::unique_lock<std::mutex> lock(mutex);
            ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return held; }));
        }
        std::thread second([&] { row.second(oer); });
        {
            // A second call that does not wait reaches its write in far less on the busiest machine.
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait_for(lock, std::chrono::seconds(2), [&] { return overtaken; });
            EXPECT_FALSE(overtaken) << "a storing call wrote while another on its certificate was in its write";
            released = true;
        }
        changed.notify_all();
        first.join();
        second.join();
        kovra::KeyDB::setSeam({});
        cache.flush();
        const auto id = idOf(oer);
        EXPECT_EQ(cache.isPersistent(id), row.persistent);
        bool found = false;
        rawRecord(recordKey(id), &found);
        EXPECT_EQ(found, row.persistent) << "memory and key database differ";
    }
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
