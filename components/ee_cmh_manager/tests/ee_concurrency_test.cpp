// Signing requests on two threads while a batch is expanded and loaded and pseudonyms change:
// every answer is a handle of the batch (or "no certificate" before the first fill), never a torn
// table or a handle of an unfinished load; the station's own certificates, read meanwhile as the
// management interface reads them, are the batch's. A fill from another thread in the middle of a
// batch that then fails takes none of its handles, and a certificate another call stores meanwhile
// stays stored.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ee_test_support.h"
#include "quern/exception.h"
#include "test_support.h"

namespace ee_test {
namespace {

TEST_F(EeTest, SigningRequestsDuringALoadAndPseudonymChanges)
{
    auto& m = make();
    const std::uint16_t i = testWeek();
    const Batch batch = storeBatch(m, i, 4, pseudonymOf(i));
    std::atomic<bool> done{false};
    std::atomic<int> answers{0};
    std::vector<std::uint32_t> seen[2];
    std::vector<std::thread> signers;
    for (int t = 0; t < 2; ++t)
        signers.emplace_back([&, t] {
            while (!done.load()) {
                try {
                    seen[t].push_back(m.getCmh(static_cast<std::uint32_t>(kPsidA), 0));
                    ++answers;
                } catch (const kovra::SysException&) {
                    // no certificate yet
                }
            }
        });
    std::set<OctStr> issued;
    for (std::size_t j = 0; j < 4; ++j)
        issued.insert(oerOf(batch.entries[j].cert));
    std::atomic<int> strangers{0};
    std::thread reader([&] {
        while (!done.load())
            for (const OctStr& c : m.getEeCertificatesFromDb())
                strangers += static_cast<int>(issued.count(c) == 0);
    });
    ASSERT_TRUE(m.loadPseudonymCertificate(i, 0));
    for (int k = 0; k < 10; ++k)
        EXPECT_TRUE(m.shuffle());
    while (answers.load() < 20)
        std::this_thread::yield();
    done = true;
    for (auto& s : signers)
        s.join();
    reader.join();
    EXPECT_EQ(strangers.load(), 0);
    const std::vector<OctStr> after = m.getEeCertificatesFromDb();
    EXPECT_EQ(std::set<OctStr>(after.begin(), after.end()), issued);
    std::set<std::uint32_t> batchHandles;
    for (const auto& e : std::vector<testpki::BatchEntry>(batch.entries.begin(), batch.entries.begin() + 4))
        for (const std::uint32_t h : m.getSignCmhFromHashedId8(oct(e.cert->hashedId8())))
            batchHandles.insert(h);
    ASSERT_EQ(batchHandles.size(), 4u);
    for (const auto& list : seen)
        for (const std::uint32_t h : list)
            ASSERT_EQ(batchHandles.count(h), 1u) << h;
}

// The signing handle of PSID A, or 0 when there is none.
std::uint32_t signingHandle(EeCmhManager& m)
{
    try {
        return m.getCmh(static_cast<std::uint32_t>(kPsidA), 0);
    } catch (const kovra::SysException&) {
        return 0;
    }
}

// The batch of week i with its third record's key value off by one: the expansion has attached
// the first two records when it finds out.
Batch storeFailingBatch(EeCmhManager& m, std::uint16_t i)
{
    Batch good = storeBatch(m, i, 3, pseudonymOf(i));
    Bytes offByOne = good.entries[2].cert->keyOffset;
    offByOne.back() ^= 1;
    Bytes broken;
    appendBatchRecord(broken, good.plaintexts[0]);
    appendBatchRecord(broken, good.plaintexts[1]);
    appendBatchRecord(broken, testpki::acaCertResponse(good.entries[2].cert, offByOne, kGenerationTime));
    kovra::lcm::LcmRepository(ssme_test::dbPath()).setPcZipOer(i, oct(broken));
    return good;
}

// The third record of the batch holds a key that is not its certificate's: the expansion has
// attached the first two when it finds out, and a fill on another thread (a certificate inserted
// by hand, an identity change) runs right then. It takes none of the batch's handles, which are
// stored only with the whole batch: signing never gets one of them, and the same week's batch
// loaded later is what it gets.
TEST_F(EeTest, AFillDuringAFailingBatchKeepsNoRemovedHandle)
{
    auto& m = make();
    const std::uint16_t i = testWeek();
    const Batch good = storeFailingBatch(m, i);

    std::uint32_t takenDuringTheBatch = 0;
    {
        quern_test::OnLogLine midway("key pair not matched", [&] {
            std::thread other([&] {
                m.loadCmhFromDb(0);
                takenDuringTheBatch = signingHandle(m);
            });
            other.join();
        });
        EXPECT_FALSE(m.loadPseudonymCertificate(i, 0));
        ASSERT_TRUE(midway.fired());
    }
    EXPECT_EQ(takenDuringTheBatch, 0u);
    EXPECT_EQ(signingHandle(m), 0u);
    m.loadCmhFromDb(0);
    EXPECT_EQ(signingHandle(m), 0u);

    kovra::lcm::LcmRepository(ssme_test::dbPath()).setPcZipOer(i, oct(good.stored));
    ASSERT_TRUE(m.loadPseudonymCertificate(i, 0));
    std::set<std::uint32_t> batchHandles;
    for (std::size_t j = 0; j < 3; ++j)
        for (const std::uint32_t h : m.getSignCmhFromHashedId8(oct(good.entries[j].cert->hashedId8())))
            batchHandles.insert(h);
    EXPECT_EQ(batchHandles.size(), 3u);
    EXPECT_EQ(batchHandles.count(signingHandle(m)), 1u);
}

// A certificate that another call stores while a batch is expanded stays stored when the batch
// then fails, also after a restart: the batch lets go only of what it brought in and nobody stored
// since. The other call runs on a thread of its own when the expansion reads the signing
// caterpillar handle for the third record, which fails.
TEST_F(EeTest, ACertificateStoredBesideAFailingBatchStays)
{
    auto& m = make();
    const std::uint16_t i = testWeek();
    const Batch good = storeFailingBatch(m, i);
    const CertPtr& kept = good.entries[0].cert;
    const std::thread::id loader = std::this_thread::get_id();
    int reads = 0;
    std::uint64_t storedBeside = 0;
    kovra::KeyDB::setSeam([&](kovra::KeyDB::Access access, const std::string& key) {
        if (access == kovra::KeyDB::Access::Read && key == kovra::BkeModule::kSignCaterpillarKey &&
            std::this_thread::get_id() == loader && ++reads == 3) {
            std::thread other([&] { storedBeside = ssme->addCertificate(oerOf(kept), false, true); });
            other.join();
        }
        return kovra::KeyDB::Fate::Go;
    });
    const bool loadedBatch = m.loadPseudonymCertificate(i, 0);
    kovra::KeyDB::setSeam({});
    EXPECT_FALSE(loadedBatch);
    ASSERT_NE(storedBeside, 0u);

    const auto expectKept = [&](EeCmhManager& station) {
        EXPECT_NE(statusOf(kept), ssme_test::Status::CertificateNotFound);
        EXPECT_EQ(statusOf(good.entries[1].cert), ssme_test::Status::CertificateNotFound);
        EXPECT_EQ(signingHandle(station), 0u);
    };
    expectKept(m);
    expectKept(restart());
}

// A certificate inserted by hand while a batch is expanded joins the tables at once, and the
// batch's fill keeps it beside the batch. The insertion runs on a thread of its own when the
// expansion reads the signing caterpillar handle for the second record.
TEST_F(EeTest, AHandleTakenDuringABatchLoadStaysBesideTheBatch)
{
    auto& m = make();
    const std::uint16_t i = testWeek();
    const Batch batch = storeBatch(m, i, 3, pseudonymOf(i, {kPsidA}));
    const std::thread::id loader = std::this_thread::get_id();
    int reads = 0;
    std::uint32_t byHand = 0;
    EeCmhManager::CmhSet duringTheBatch;
    kovra::KeyDB::setSeam([&](kovra::KeyDB::Access access, const std::string& key) {
        if (access == kovra::KeyDB::Access::Read && key == kovra::BkeModule::kSignCaterpillarKey &&
            std::this_thread::get_id() == loader && ++reads == 2) {
            std::thread other([&] {
                byHand = certified(pseudonymOf(i, {kPsidB}).build());
                m.takeCmhs({byHand}, 0);
                duringTheBatch = m.getEeCmhs(static_cast<std::uint32_t>(kPsidB));
            });
            other.join();
        }
        return kovra::KeyDB::Fate::Go;
    });
    const bool loaded = m.loadPseudonymCertificate(i, 0);
    kovra::KeyDB::setSeam({});
    ASSERT_TRUE(loaded);
    ASSERT_NE(byHand, 0u);
    EXPECT_EQ(duringTheBatch, EeCmhManager::CmhSet{byHand});
    EXPECT_EQ(m.getEeCmhs(static_cast<std::uint32_t>(kPsidB)), EeCmhManager::CmhSet{byHand});
    EXPECT_EQ(m.getEeCmhs(static_cast<std::uint32_t>(kPsidA)).size(), 3u);
}

}  // namespace
}  // namespace ee_test
