// The station security management entity used from 8 threads at once: adding, verifying,
// looking up, deleting, installing revocation information and evicting memory-only certificates
// while other threads walk chains through them.
#include <atomic>
#include <thread>
#include <vector>

#include "ssme_trust_support.h"

namespace {

using namespace ssme_test;
using kovra::CertIdType;
using testpki::CertBuilder;
using testpki::CertPtr;

using EntityConcurrencyTest = TrustTest;

TEST_F(EntityConcurrencyTest, EightThreads)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 12;
    const auto root = CertBuilder::root().build();
    const auto ca = CertBuilder::ca(root).build();
    std::vector<CertPtr> ees;
    std::vector<testpki::Bytes> messages;
    for (int i = 0; i < kThreads; ++i) {
        ees.push_back(CertBuilder::endEntity(ca).build());
        messages.push_back(testpki::SignedDataBuilder(ees.back()).build().oer);
    }
    ASSERT_EQ(ssme->addTrustAnchor(oerOf(root)), kovra::AddTrustAnchorResult::Stored);
    ASSERT_NE(ssme->addCertificate(oerOf(ca), false, true), 0u);
    // Memory-only certificates are evicted while others verify through them.
    ssme->certificateManager().cache().setLruCacheSize(3);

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
                const auto info = ssme->getCertificateInfo(CertIdType::HASHED_ID_10, oct(ee->hashedId10()));
                for (const auto& entry : info.certificateInfos)
                    if (entry.certificate != oer)
                        ++unexpected;
                if (round % 4 == t % 4)
                    ssme->addRevocationInfo(kovra::CRLType::FULL, 1, craca, now() - 60, now() + 3600);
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
    const auto late = CertBuilder::endEntity(ca).build();
    ASSERT_NE(ssme->addCertificate(oerOf(late), false, true), 0u);
    EXPECT_EQ(verify(late), Verify::Verified);
}

}  // namespace
