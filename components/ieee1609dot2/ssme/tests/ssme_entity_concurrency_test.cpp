// The station security management entity used from 8 threads at once: adding, verifying,
// looking up, deleting, installing revocation information and evicting memory-only certificates
// while other threads walk chains through them; a linkage CRL's seeds installed while other
// threads verify; and verifications while a storing call is stopped in its device write.
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "../../../../quern/tests/keydb_seams.h"
#include "ssme_trust_support.h"

namespace {

using namespace ssme_test;
using kovra::CertIdType;
using testpki::CertBuilder;
using testpki::CertPtr;

using EntityConcurrencyTest = TrustTest;

// Every thread works on an end-entity certificate of its own while sharing the CA, the cache and
// the revocation data. Adds, evictions and deletions therefore collide inside the entity, yet each
// thread still knows which answers it may get.
TEST_F(EntityConcurrencyTest, EightThreads)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 12;
    const auto root = CertBuilder::root().build();
    const auto ca = CertBuilder::ca(root).build();
    std::vector<CertPtr> ees;
    std::vector<testpki::Bytes> messages;
    // Certificates and signed messages are built before the threads start; afterwards the threads
    // only read them, so any clash comes from the entity and not from the builders.
    for (int i = 0; i < kThreads; ++i) {
        ees.push_back(CertBuilder::endEntity(ca).build());
        messages.push_back(testpki::SignedDataBuilder(ees.back()).build().oer);
    }
    ASSERT_EQ(ssme->addTrustAnchor(oerOf(root)), kovra::AddTrustAnchorResult::Stored);
    // The CA is kept in the store, unlike the end-entity certificates the threads add as
    // memory-only, so their chains can still reach the root while the cache is being emptied
    // around them.
    ASSERT_NE(ssme->addCertificate(oerOf(ca), false, true), 0u);
    // Memory-only certificates are evicted while others verify through them.
    ssme->certificateManager().cache().setLruCacheSize(3);

    // Threads count surprises here instead of asserting on the spot, and the total is checked once
    // after the join.
    std::atomic<int> unexpected{0};
    std::vector<std::thread> threads;
    const OctStr craca = oct(ca->hashedId3());
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const CertPtr& ee = ees[static_cast<std::size_t>(t)];
            const OctStr oer = oerOf(ee);
            for (int round = 0; round < kRounds; ++round) {
                if (ssme->addCertificate(oer, false, false) == 0)
                    ++unexpected;
                const Verify v = ssme->verifyCertificate(oer, kAny, oct(messages[static_cast<std::size_t>(t)]));
                // Evicted by another thread between the two calls: not found.
                if (v != Verify::Verified && v != Verify::UnsupportedCriticalInformationFields)
                    ++unexpected;
                // The certificate may have been evicted, so an empty result is fine; returning a
                // different certificate for this identifier is not.
                const auto info = ssme->getCertificateInfo(CertIdType::HASHED_ID_10, oct(ee->hashedId10()));
                for (const auto& entry : info.certificateInfos)
                    if (entry.certificate != oer)
                        ++unexpected;
                // Staggers the installs: thread 1 does it in rounds 1, 5 and 9, thread 2 in rounds
                // 2, 6 and 10, so revocation data changes while other threads are verifying.
                if (round % 4 == t % 4)
                    ssme->addRevocationInfo(kovra::CRLType::FULL, 1, craca, now() - 60, now() + 3600);
                // Happens in rounds 0, 5 and 10 and hits the thread's own certificate, which the
                // next round adds again. Deleting another thread's certificate would make that
                // thread's results unpredictable.
                if (round % 5 == 0)
                    ssme->deleteCertificate(CertIdType::CERTIFICATE, oer);
                (void)ssme->checkIssuerCertRevocation({oer});
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_EQ(statusOf(ca), Status::Verified);
    // A certificate the threads never saw, added and verified afterwards, shows that the entity
    // still works after the contention.
    const auto late = CertBuilder::endEntity(ca).build();
    ASSERT_NE(ssme->addCertificate(oerOf(late), false, true), 0u);
    EXPECT_EQ(verify(late), Verify::Verified);
}

// The values of a CRL's seeds are computed outside the entity's lock and installed under it
// while other threads verify and look up certificates.
TEST_F(EntityConcurrencyTest, LinkageSeedsInstallWhileOthersVerify)
{
    constexpr std::uint32_t kLinkageSeries = 20;
    const auto root = CertBuilder::root().build();
    const auto pca = CertBuilder::ca(root).build();
    // The SCMS vectors: two authorities, period 0, j = 8 gives 688ACF70E25EC01F32.
    const auto revoked = CertBuilder::pseudonym(pca)
                             .crlSeries(kLinkageSeries)
                             .id(testpki::CertId::linkage(0, testpki::unhex("688ACF70E25EC01F32")))
                             .build();
    ASSERT_EQ(ssme->addTrustAnchor(oerOf(root)), kovra::AddTrustAnchorResult::Stored);
    add({pca, revoked});
    std::vector<CertPtr> ees;
    for (int i = 0; i < 3; ++i)
        ees.push_back(CertBuilder::endEntity(pca).build());

    // Enough seeds to keep the computation busy while the readers run. The first 199 are filler
    // with two periods of four values each; the last is replaced below by the published seeds.
    std::vector<kovra::LinkageSeeds> seeds(200);
    for (std::size_t k = 0; k < seeds.size(); ++k) {
        auto& info = seeds[k].info;
        info.iMax = 1;
        info.jMax = 4;
        info.laId1 = oct(testpki::unhex("8E09"));
        info.laId2 = oct(testpki::unhex("59CE"));
        // Sixteen octets that repeat the index. It goes no higher than 199, and the second seed no
        // higher than 200, so the narrowing to one octet loses nothing and the seeds stay
        // distinct.
        info.linkageSeed1 = oct(testpki::Bytes(16, static_cast<std::uint8_t>(k)));
        info.linkageSeed2 = oct(testpki::Bytes(16, static_cast<std::uint8_t>(k + 1)));
    }
    // iMax stays 1 from the loop, while jMax rises from 4 to 9 because the revoked certificate's
    // value is at j = 8 and four values would not reach it.
    seeds.back().info.jMax = 9;
    seeds.back().info.linkageSeed1 = oct(testpki::unhex("4840ED221502D9AB6786BF68FBA9F210"));
    seeds.back().info.linkageSeed2 = oct(testpki::unhex("6B71A7EB5755F16E89981D2189A6DAEA"));

    const OctStr craca = oct(pca->hashedId3());
    std::atomic<bool> installed{false};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> readers;
    for (const auto& ee : ees)
        readers.emplace_back([&, ee] {
            const OctStr oer = oerOf(ee);
            // At least 20 rounds, and more until the install has returned. Whichever side is
            // faster, the readers are still running while the seeds go in.
            for (int round = 0; round < 20 || !installed; ++round) {
                if (ssme->addCertificate(oer, false, false) == 0 || verify(ee) != Verify::Verified)
                    ++unexpected;
                (void)ssme->getRevocationInfoStatus(kLinkageSeries, craca);
            }
        });
    const auto answers = ssme->addIndividualLinkageBasedRevocations(craca, kLinkageSeries, seeds);
    // Set after the call has returned, since it is what lets the readers stop.
    installed = true;
    for (auto& r : readers)
        r.join();
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_EQ(answers, std::vector<bool>(seeds.size(), true));
    // 199 seeds with 4 values in 2 periods make 1592, and the last adds 9 in 2 periods, 18: 1610
    // in total, so no seed was dropped or cut short.
    EXPECT_EQ(ssme->revocationChecker().linkageValueCount(), 199u * 4 * 2 + 9 * 2);
    ssme->addRevocationInfo(kovra::CRLType::FULL, kLinkageSeries, craca, now() - 60, now() + 3600);
    // The published seeds were last in the list, so this verdict also shows that the end of the
    // batch took effect.
    EXPECT_EQ(verify(revoked), Verify::Revoked);
}

// A received certificate is added and a chain verified while a storing call of the entity is stopped
// in its device write: verifications never wait for the device. What the storing call answers is
// in the store once it returns.
TEST_F(EntityConcurrencyTest, VerificationsGoOnWhileTheStoreWrites)
{
    const auto root = CertBuilder::root().build();
    const auto ca = CertBuilder::ca(root).build();
    const auto known = CertBuilder::endEntity(ca).build();
    ASSERT_EQ(ssme->addTrustAnchor(oerOf(root)), kovra::AddTrustAnchorResult::Stored);
    ASSERT_NE(ssme->addCertificate(oerOf(ca), false, true), 0u);
    add({known});
    // Verified once before any write is held, so a failure inside the loop can be put down to the
    // held write and not to the chain.
    ASSERT_EQ(verify(known), Verify::Verified);
    kovra::KeyDB::Batch others;
    others.put("verifications-beside-a-write", "x");
    // One way of writing to the store: before prepares the certificate, store is the call that
    // gets stopped in its write and returns whether it succeeded, and after is the status expected
    // once it has finished.
    struct Row {
        const char* name;
        std::function<void(const CertPtr&)> before;
        std::function<bool(const CertPtr&)> store;
        Status after;  // of the stored certificate
    };
    const Row rows[] = {
        {"a certificate kept", [](const CertPtr&) {},
         [&](const CertPtr& c) { return ssme->addCertificate(oerOf(c), false, true) != 0; }, Status::NotYetVerified},
        {"a certificate kept, from octets the caller keeps", [](const CertPtr&) {},
         [&](const CertPtr& c) {
             // A named string that outlives the call, where the row above hands over a temporary;
             // both ways of passing the octets must behave alike.
             const OctStr octets = oerOf(c);
             return ssme->addCertificate(octets, false, true) != 0;
         },
         Status::NotYetVerified},
        {"a received certificate kept with other records", [&](const CertPtr& c) { add({c}); },
         [&](const CertPtr& c) {
             // The call gives no result to test, so the row answers true and leaves the proof to
             // the status check after it.
             ssme->persistCertificatesWith({oerOf(c)}, others);
             return true;
         },
         Status::NotYetVerified},
        {"a deletion with other records",
         [&](const CertPtr& c) { ASSERT_NE(ssme->addCertificate(oerOf(c), false, true), 0u); },
         [&](const CertPtr& c) {
             // The certificate was kept by the preparing step, so not finding it afterwards is the
             // work of this deletion.
             return ssme->deleteCertificateWith(kovra::CertIdType::CERTIFICATE, oerOf(c), kovra::IdSource::Data,
                                               others);
         },
         Status::CertificateNotFound},
        {"a trust anchor", [](const CertPtr&) {},
         [&](const CertPtr& c) { return ssme->addTrustAnchor(oerOf(c)) == kovra::AddTrustAnchorResult::Stored; },
         Status::Verified},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The expected status doubles as the selector: the trust anchor row is the one that ends
        // as Verified, and it needs a root, while the others need an end entity under the CA.
        // Fresh certificates per row keep one row's result from passing for another's.
        const CertPtr stored = row.after == Status::Verified ? CertBuilder::root().build() : CertBuilder::endEntity(ca).build();
        const CertPtr received = CertBuilder::endEntity(ca).build();
        row.before(stored);
        bool answer = false;
        // The first callable is the storing call, the second the work that has to finish while
        // that call's write is held. The result tells whether it finished in time; answer is read
        // after both are done.
        const bool inTime = quern_test::returnsBesideHeldWrite(
            [&] { answer = row.store(stored); },
            [&] {
                EXPECT_EQ(verify(known), Verify::Verified);
                EXPECT_NE(ssme->addCertificate(oerOf(received), false, false), 0u);
                // This certificate was added a moment ago and has not been verified before, so its
                // check can't be answered from an earlier result as the one for known might be.
                EXPECT_EQ(verify(received), Verify::Verified);
                EXPECT_EQ(statusOf(ca), Status::Verified);
            },
            kovra::CertificateDatabse::kDbPrefix_hashed_id_);
        EXPECT_TRUE(inTime) << "a verification waited for the device write";
        EXPECT_TRUE(answer);
        EXPECT_EQ(statusOf(stored), row.after);
    }
}

}  // namespace
