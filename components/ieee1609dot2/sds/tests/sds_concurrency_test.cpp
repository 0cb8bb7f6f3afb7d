// The handle store and the signer used from several threads at once: handle numbers stay
// distinct, stored or made in memory, and every message carries one whole station position even
// while it changes; signing with a caller's certificate and key while a call that stores or
// deletes handles is stopped in its device write; handles stored and deleted from several threads
// while others sign, with memory and key database agreeing after.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "../../../../quern/tests/keydb_seams.h"
#include "sds/standard_signer.h"
#include "sds_test_support.h"

namespace {

using kovra::OctStr;
using kovra::ThreeDLocation;

class SdsConcurrencyTest : public ssme_test::StoreTest {};

TEST_F(SdsConcurrencyTest, SigningHandlesAndLocationTogether)
{
    kovra::StationSecurityManagementEntity ssme(ssme_test::dbPath());
    kovra::StandardCmhManager cmhs(ssme, ssme_test::dbPath());
    kovra::StandardSigner signer(ssme, cmhs);
    const std::uint32_t self = cmhs.cmhNew();
    cmhs.cmhGenerateKeyPair(self, kovra::PubkeyAlgorithmType::ecdsaNistP256withSha256, true);

    const ThreeDLocation a{100, 200, 1};
    const ThreeDLocation b{-300, -400, 2};
    std::atomic<bool> signing{true};
    std::vector<ThreeDLocation> seen;
    std::vector<std::vector<std::uint32_t>> created(2);

    std::thread signerThread([&] {
        kovra::Profile profile;
        for (int i = 0; i < 60; ++i) {
            const auto r = signer.signData(self, OctStr{1, 2, 3}, kovra::DataType::RAW_DATA, {}, 0x20, 0,
                                           kovra::SignerIdentifierType::SELF, false, 0, profile, "",
                                           kovra::SignData::CountryInspectionType::COUNTRY_DB, false);
            ASSERT_EQ(r.resultCode, kovra::SignData::ResultCode::SUCCESS);
            kovra::asn::AsnHolder<v2xasn::ASN1C_Ieee1609Dot2Data, v2xasn::ASN1T_Ieee1609Dot2Data> m(r.signedData);
            const auto& loc = m.data().content.u.signedData->tbsData.headerInfo.generationLocation;
            seen.push_back({loc.latitude, loc.longitude, loc.elevation});
        }
        signing = false;
    });
    std::thread locationThread([&] {
        for (int i = 0; signing; ++i)
            signer.setLocation(i % 2 == 0 ? a : b);
    });
    // One thread makes stored handles, the other makes them in memory and stores every second one.
    std::vector<std::thread> handleThreads;
    for (std::size_t t = 0; t < created.size(); ++t)
        handleThreads.emplace_back([&cmhs, &mine = created[t], inMemory = t == 1] {
            for (int i = 0; i < 15; ++i) {
                const std::uint32_t h = inMemory ? cmhs.cmhNewInMemory() : cmhs.cmhNew();
                cmhs.cmhGenerateKeyPair(h, kovra::PubkeyAlgorithmType::ecdsaNistP256withSha256, true);
                mine.push_back(h);
                if (inMemory && i % 2 == 0)
                    cmhs.cmhPersist(h);
                if (i % 3 == 0)
                    cmhs.cmhDelete(h);
            }
        });
    signerThread.join();
    locationThread.join();
    for (auto& t : handleThreads)
        t.join();

    for (const auto& loc : seen)
        EXPECT_TRUE(loc == a || loc == b || loc == ThreeDLocation{}) << loc.latitude << " " << loc.longitude;
    std::set<std::uint32_t> all;
    for (const auto& mine : created) {
        EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
        all.insert(mine.begin(), mine.end());
    }
    EXPECT_EQ(all.size(), 30u);
    EXPECT_EQ(all.count(self), 0u);
}

using HandleConcurrencyTest = sds_test::HandleTest;
using sds_test::keyDb;
using sds_test::oct;
using sds_test::oerOf;

// What signing with a caller's certificate and key does with the handle store (a handle in memory,
// its certificate and key attached and checked, the handle read, signed with and deleted) goes on
// while a call that makes, stores or deletes handles is stopped in its device write.
TEST_F(HandleConcurrencyTest, SigningGoesOnWhileHandlesAreWritten)
{
    const auto p = pki();
    kovra::StandardSigner signer(*ssme, *cmhs);
    const auto callers = testpki::CertBuilder::endEntity(p.ca).build();
    // A handle in memory holding a certificate and key of its own, as an insertion builds it.
    const auto inMemory = [&](const testpki::CertPtr& cert) {
        const std::uint32_t h = cmhs->cmhNewInMemory();
        EXPECT_TRUE(cmhs->cmhStoreCertificateAndKey(h, oerOf(cert), oct(cert->key.privateKey()), true));
        return h;
    };
    struct Row {
        const char* name;
        std::function<std::function<void()>()> prepare;  // the storing call
    };
    const Row rows[] = {
        {"cmhPersist",
         [&] {
             const std::uint32_t h = inMemory(testpki::CertBuilder::endEntity(p.ca).build());
             return std::function<void()>([&, h] {
                 cmhs->cmhPersist(h);
                 EXPECT_EQ(cmhs->cmhGetStatus(h), kovra::CmhStatus::KEY_AND_CERTIFICATE);
             });
         }},
        {"cmhDeleteWith",
         [&] {
             const auto cert = testpki::CertBuilder::endEntity(p.ca).build();
             const std::uint32_t h = inMemory(cert);
             cmhs->cmhPersist(h);
             return std::function<void()>([&, h, cert] {
                 EXPECT_TRUE(cmhs->cmhDeleteWith({h}, [&](const kovra::KeyDB::Batch& records) {
                     return ssme->deleteCertificateWith(kovra::CertIdType::CERTIFICATE, oerOf(cert),
                                                       kovra::IdSource::Data, records);
                 }));
                 EXPECT_THROW(cmhs->cmhGet(h), std::exception);
             });
         }},
        {"cmhNew", [&] { return std::function<void()>([&] { cmhs->cmhNew(); }); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto store = row.prepare();
        const bool inTime = quern_test::returnsBesideHeldWrite(store, [&] {
            const std::uint32_t h = inMemory(callers);
            const auto signedData = signer.signData(h, OctStr{1, 2, 3}, kovra::DataType::RAW_DATA, {}, 0x20, 0,
                                                    kovra::SignerIdentifierType::CERTIFICATE, false, 0,
                                                    kovra::Profile{}, "",
                                                    kovra::SignData::CountryInspectionType::COUNTRY_DB, false);
            EXPECT_EQ(signedData.resultCode, kovra::SignData::ResultCode::SUCCESS);
            cmhs->cmhDelete(h);
        });
        EXPECT_TRUE(inTime) << "signing waited for the device write";
    }
}

// Threads storing and deleting handles with the same certificate and with certificates of their
// own, beside threads signing with a caller's certificate and key: every answer is what the store
// holds afterwards, and a new handle store over the database reads the same.
TEST_F(HandleConcurrencyTest, HandlesStoredAndDeletedBesideSigning)
{
    const auto p = pki();
    kovra::StandardSigner signer(*ssme, *cmhs);
    const auto shared = testpki::CertBuilder::endEntity(p.ca).build();
    std::vector<testpki::CertPtr> own;
    for (int t = 0; t < 3; ++t)
        own.push_back(testpki::CertBuilder::endEntity(p.ca).build());
    std::mutex mutex;
    std::set<std::uint32_t> stored;  // answered stored and not deleted
    std::atomic<int> unexpected{0};
    std::atomic<bool> storing{true};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 8; ++i) {
                const auto& cert = i % 2 == 0 ? shared : own[static_cast<std::size_t>(t)];
                const std::uint32_t h = cmhs->cmhNewInMemory();
                if (!cmhs->cmhStoreCertificateAndKey(h, oerOf(cert), oct(cert->key.privateKey()), true)) {
                    ++unexpected;
                    cmhs->cmhDelete(h);
                    continue;
                }
                cmhs->cmhPersist(h);
                if (i % 3 == 0) {
                    // The handle alone: its certificate stays for the other handles that use it.
                    cmhs->cmhDeleteWith({h}, [](const kovra::KeyDB::Batch& records) {
                        kovra::KeyDB::inst("")->write(records, true);
                        return true;
                    });
                    continue;
                }
                std::lock_guard<std::mutex> lock(mutex);
                stored.insert(h);
            }
        });
    std::thread signing([&] {
        while (storing) {
            const std::uint32_t h = cmhs->cmhNewInMemory();
            if (!cmhs->cmhStoreCertificateAndKey(h, oerOf(own[0]), oct(own[0]->key.privateKey()), true) ||
                signer.signData(h, OctStr{1}, kovra::DataType::RAW_DATA, {}, 0x20, 0,
                                kovra::SignerIdentifierType::CERTIFICATE, false, 0, kovra::Profile{}, "",
                                kovra::SignData::CountryInspectionType::COUNTRY_DB, false)
                        .resultCode != kovra::SignData::ResultCode::SUCCESS)
                ++unexpected;
            cmhs->cmhDelete(h);
        }
    });
    for (auto& thread : threads)
        thread.join();
    storing = false;
    signing.join();
    EXPECT_EQ(unexpected.load(), 0);
    std::set<std::uint32_t> recorded;
    for (const auto& [rest, value] : keyDb()->getPrefix("cmh:"))
        recorded.insert(kovra::handleFromRecordKey(rest));
    EXPECT_EQ(recorded, stored);
    kovra::StandardCmhManager restarted(*ssme, ssme_test::dbPath());
    for (const std::uint32_t h : stored) {
        const auto cmh = restarted.cmhGet(h);
        EXPECT_EQ(cmh.status, kovra::CmhStatus::KEY_AND_CERTIFICATE);
        EXPECT_TRUE(restarted.cmhHasPrivateKey(h));
        EXPECT_EQ(ssme->getCertificateInfo(kovra::CertIdType::CERTIFICATE, cmh.certificate).resultCode,
                  kovra::GetCertificateInfo::ResultCode::Verified);
    }
}

}  // namespace
