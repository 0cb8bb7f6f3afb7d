#pragma once
// Shared by the identity-change and hand-off tests: a station security management entity with
// test-PKI certificates (made with OpenSSL outside the library), a profile cache with one PSID,
// and crypto material that the test steers.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "../../../components/ieee1609dot2/ssme/tests/ssme_trust_support.h"
#include "kovrav2x/identity_change.h"
#include "kovrav2x/library_clock.h"
#include "profile/profile_cache.h"

namespace facade_test {

using kovra::OctStr;
using ssme_test::oerOf;
using testpki::CertBuilder;
using testpki::CertPtr;

constexpr std::uint32_t kPsid = 32;
constexpr std::uint32_t kLifetime = 77;

// Signing handles per PSID over a set of certificates; shuffle moves every PSID to the next one.
class FakeMaterial : public kovra::IdentityMaterial {
public:
    std::vector<std::uint32_t> getAllPsid() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return psids;
    }
    // The lifetime is recorded before the lookup, so a call that ends in the exception still shows
    // up in lifetimes.
    std::uint32_t getCmh(std::uint32_t psid, std::uint32_t lifetime) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        lifetimes.push_back(lifetime);
        const auto it = current.find(psid);
        if (it == current.end())
            throw std::runtime_error("no handle for the PSID");
        return it->second;
    }
    OctStr cmhGetCertificate(std::uint32_t cmh) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return certificates.at(cmh);
    }
    void loadCmhFromDb(std::uint32_t lifetime) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        loads.push_back(lifetime);
        // Only the certificates are swapped; current keeps its handles, so a replacement without
        // one of them makes cmhGetCertificate throw. An empty replacement leaves the set as it is.
        if (!replacementAfterLoad.empty())
            certificates = replacementAfterLoad;
    }
    bool shuffle() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++shuffles;
        if (!shuffleWorks || certificates.size() < 2)
            return false;
        for (auto& [psid, cmh] : current) {
            // The next higher handle is taken, and the highest wraps to the lowest: with
            // certificates 3, 5 and 9, handle 5 becomes 9 and 9 becomes 3.
            auto next = certificates.upper_bound(cmh);
            cmh = next == certificates.end() ? certificates.begin()->first : next->first;
        }
        return true;
    }

    // Held inside each method only; a test that touches the public fields while another thread
    // uses the object must lock it itself.
    std::mutex m_mutex;
    std::vector<std::uint32_t> psids;
    std::map<std::uint32_t, std::uint32_t> current;  // psid -> cmh
    std::map<std::uint32_t, OctStr> certificates;    // cmh -> certificate
    std::map<std::uint32_t, OctStr> replacementAfterLoad;
    std::vector<std::uint32_t> lifetimes;
    std::vector<std::uint32_t> loads;
    int shuffles = 0;
    bool shuffleWorks = true;
};

inline kovra::Profile profileFor(std::uint32_t psid, std::uint32_t lifetime)
{
    kovra::Profile p;
    p.securityProfileIdentification.name = "p" + std::to_string(psid);
    p.securityProfileIdentification.psids = {psid};
    p.sending.signedSPDULifetime = lifetime;
    return p;
}

// The raw bytes of the identifier, not hexadecimal text: fit for comparing, not for printing.
inline std::string idOf(const CertPtr& c)
{
    const auto id = c->hashedId8();
    return std::string(id.begin(), id.end());
}

class StationTest : public ssme_test::TrustTest {
protected:
    // A derived SetUp calls this first, since ssme, ca and the profile are ready only afterwards.
    void SetUp() override
    {
        TrustTest::SetUp();
        root = CertBuilder::root().build();
        ca = CertBuilder::ca(root).build();
        ASSERT_EQ(ssme->addTrustAnchor(oerOf(root)), kovra::AddTrustAnchorResult::Stored);
        ASSERT_NE(ssme->addCertificate(oerOf(ca), false, true), 0u);
        profiles.add(profileFor(kPsid, kLifetime));
    }
    void TearDown() override
    {
        kovra::shiftTime(0, kovra::Duration::SECONDS);
        TrustTest::TearDown();
    }

    // A pseudonym certificate valid from start for the given time, stored as verified.
    CertPtr storedPseudonym(std::uint32_t start, testpki::Duration length = testpki::Duration::hours(169))
    {
        // The default of 169 hours is a week and one hour, so certificates started 7 * 86400 s
        // apart overlap by 3600 s.
        auto cert = CertBuilder::pseudonym(ca).validity(start, length).build();
        EXPECT_NE(ssme->addCertificate(oerOf(cert), true, false), 0u);
        return cert;
    }

    CertPtr root, ca;
    kovra::ProfileCache profiles;
};

}  // namespace facade_test
