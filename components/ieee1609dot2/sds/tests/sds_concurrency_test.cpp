// The handle store and the signer used from several threads at once: handle numbers stay
// distinct, stored or made in memory, and every message carries one whole station position even
// while it changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "../../ssme/tests/ssme_test_support.h"
#include "sds/standard_signer.h"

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

}  // namespace
