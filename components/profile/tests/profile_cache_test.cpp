/*
 * Pins down how the profile cache numbers its entries, decides which profile answers for a PSID,
 * and treats its default profile. The default sits at index 1 and added profiles count up from 2,
 * while their PSIDs are also gathered into the default's own set. Each test builds its own cache,
 * so the tests are independent, but within a test the expected indexes depend on the order of the
 * calls.
 */
#include "profile/profile_cache.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using kovra::Profile;
using kovra::ProfileCache;
using Psids = std::set<std::uint32_t>;

// Replaces the PSIDs 32 and 38 that a fresh Profile starts with, so a test sees only the ones it
// lists; the other members keep their defaults.
Profile named(const std::string& name, Psids psids)
{
    Profile p;
    p.securityProfileIdentification.name = name;
    p.securityProfileIdentification.psids = std::move(psids);
    return p;
}

TEST(ProfileCache, BuiltInDefault)
{
    ProfileCache cache;
    const Profile& d = cache.getDefaultProfile();
    EXPECT_EQ(d.securityProfileIdentification.name, "SDEE_ID_LCM");
    // Differs from a plain Profile{}, which carries 32 and 38: the cache's default starts with no
    // PSIDs and collects them as profiles are added.
    EXPECT_TRUE(d.securityProfileIdentification.psids.empty());
    EXPECT_EQ(d.securityProfileIdentification.securityProfileVersion, "IEEE Std 1609.2a-2017");
    EXPECT_EQ(d.securityProfileIdentification.otherConsiderations,
              "A description of the conditions under which this security profile is to be used.\n");
    EXPECT_TRUE(d.sending.signedDataInPayload);
    EXPECT_FALSE(d.sending.setExpiryTimeInSecurityHeaders);
    EXPECT_EQ(d.sending.signWithFastVerification, kovra::SignWithFastVerificationType::no);
    EXPECT_EQ(d.sending.p2pcdFlavor, kovra::P2pcdFlavorType::inlineFlavor);
    EXPECT_EQ(d.sending.simpleSignerIdentifierPolicy.minimumInterCertTime, 450u);
    EXPECT_TRUE(d.sending.simpleSignerIdentifierPolicy.exceptions);
    EXPECT_EQ(d.receiving.validityPeriod, 30u);
    EXPECT_TRUE(d.receiving.relevance.certificateExpiry);
    EXPECT_EQ(d.securityManagement.signingKeyAlgorithm, kovra::PubkeyAlgorithmType::ecsigSm2256withSm3);
    EXPECT_EQ(d.securityManagement.encryptionAlgorithm, kovra::PubkeyAlgorithmType::ecencSm2256);
    EXPECT_EQ(d.securityManagement.implicitOrExplicitCertificate,
              kovra::ImplicitOrExplicitCertificateType::explicitCert);
    EXPECT_EQ(d.securityManagement.ecPointFormat, kovra::EcPointFormatType::compressed);
    EXPECT_TRUE(cache.getAllPsids().empty());
    EXPECT_FALSE(cache.hasPsid(32));
    EXPECT_TRUE(cache.exists(1));
    EXPECT_FALSE(cache.find(2).has_value());
    // A missing PSID throws here, while the find functions report a miss with an empty optional.
    EXPECT_THROW(cache.getProfileByPsid(32), std::out_of_range);
}

TEST(ProfileCache, FirstProfileKeepsAPsid)
{
    ProfileCache cache;
    EXPECT_EQ(cache.add(named("P", {32})), 2u);
    // Q also claims 32, which P already holds. Q is still stored and gets index 3, but it answers
    // only for 38.
    EXPECT_EQ(cache.add(named("Q", {32, 38})), 3u);
    EXPECT_EQ(cache.getProfileByPsid(32).securityProfileIdentification.name, "P");
    EXPECT_EQ(cache.getProfileByPsid(38).securityProfileIdentification.name, "Q");
    EXPECT_EQ(cache.findProfileByPsid(38)->get().securityProfileIdentification.name, "Q");
    EXPECT_EQ(cache.getDefaultProfile().securityProfileIdentification.psids, (Psids{32, 38}));
    EXPECT_EQ(cache.getAllPsids(), (Psids{32, 38}));
}

TEST(ProfileCache, ProfileNamedLikeTheDefaultIsRefusedButUsesAnIndex)
{
    ProfileCache cache;
    // The refusal returns 0, yet index 2 is used up, which is why P below gets 3.
    EXPECT_EQ(cache.add(named("SDEE_ID_LCM", {5})), 0u);
    EXPECT_FALSE(cache.hasPsid(5));
    EXPECT_TRUE(cache.getDefaultProfile().securityProfileIdentification.psids.empty());
    EXPECT_EQ(cache.add(named("P", {1})), 3u);

    // A second cache, so numbering starts again at 2. An empty name is not the default's name and
    // is accepted.
    ProfileCache fresh;
    EXPECT_EQ(fresh.add(Profile{}), 2u);  // empty name, PSIDs 32 and 38
    EXPECT_EQ(fresh.getAllPsids(), (Psids{32, 38}));
    EXPECT_TRUE(fresh.hasPsid(38));
}

TEST(ProfileCache, SetDefaultProfile)
{
    ProfileCache cache;
    cache.add(named("P", {32, 38}));
    Profile lcm = named("SDEE_ID_LCM", {16});
    lcm.receiving.validityPeriod = 99;
    cache.setDefaultProfile(lcm);
    // The new default's 16 is joined with the 32 and 38 gathered from P, while other members, such
    // as the validity period, come from the new profile.
    EXPECT_EQ(cache.getDefaultProfile().securityProfileIdentification.psids, (Psids{16, 32, 38}));
    EXPECT_EQ(cache.getDefaultProfile().receiving.validityPeriod, 99u);
    // Being in the default's set is not enough: 16 belongs to no added profile, so the lookup does
    // not know it.
    EXPECT_FALSE(cache.hasPsid(16));

    quern_test::CapturedLog log;
    // A default with another name is ignored with a debug message, so the validity period stays at
    // the 99 set above.
    cache.setDefaultProfile(named("OTHER", {7}));
    EXPECT_NE(log.text().find("debug The lcm profile name is different. Please check if the value of lcm profile name is "
                             "'SDEE_ID_LCM'"),
              std::string::npos);
    EXPECT_EQ(cache.getDefaultProfile().receiving.validityPeriod, 99u);
}

TEST(ProfileCache, RemoveAndRemoveAll)
{
    ProfileCache cache;
    std::uint32_t p = cache.add(named("P", {32}));
    cache.add(named("Q", {40}));
    cache.remove(p);
    // Removing an index that was not handed out must be harmless.
    cache.remove(77);
    EXPECT_FALSE(cache.hasPsid(32));
    EXPECT_FALSE(cache.findProfileByPsid(32).has_value());
    EXPECT_THROW(cache.getProfileByPsid(32), std::out_of_range);
    // 32 no longer leads to a profile but is still listed, because removing a profile does not
    // shrink the gathered set.
    EXPECT_EQ(cache.getAllPsids(), (Psids{32, 40}));

    cache.removeAll();
    EXPECT_TRUE(cache.getAllPsids().empty());
    EXPECT_EQ(cache.getDefaultProfile().securityProfileIdentification.name, "SDEE_ID_LCM");
    EXPECT_FALSE(cache.exists(2));
    // removeAll also resets the numbering, so R gets 2 again, where P was before.
    EXPECT_EQ(cache.add(named("R", {1})), 2u);

    cache.remove(1);  // the default is not protected
    EXPECT_THROW(cache.getDefaultProfile(), std::out_of_range);
    // Adding fails too while the default entry is absent; removeAll then puts the built-in default
    // back.
    EXPECT_THROW(cache.add(named("S", {2})), std::out_of_range);
    cache.removeAll();
    EXPECT_NO_THROW(cache.getDefaultProfile());
}

}  // namespace
