// Signing requests on two threads while a batch is expanded and loaded and pseudonyms change:
// every answer is a handle of the batch (or "no certificate" before the first fill), never a torn
// table or a handle of an unfinished load.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ee_test_support.h"
#include "quern/exception.h"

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
    ASSERT_TRUE(m.loadPseudonymCertificate(i, 0));
    for (int k = 0; k < 10; ++k)
        EXPECT_TRUE(m.shuffle());
    while (answers.load() < 20)
        std::this_thread::yield();
    done = true;
    for (auto& s : signers)
        s.join();
    std::set<std::uint32_t> batchHandles;
    for (const auto& e : std::vector<testpki::BatchEntry>(batch.entries.begin(), batch.entries.begin() + 4))
        for (const std::uint32_t h : m.getSignCmhFromHashedId8(oct(e.cert->hashedId8())))
            batchHandles.insert(h);
    ASSERT_EQ(batchHandles.size(), 4u);
    for (const auto& list : seen)
        for (const std::uint32_t h : list)
            ASSERT_EQ(batchHandles.count(h), 1u) << h;
}

}  // namespace
}  // namespace ee_test
