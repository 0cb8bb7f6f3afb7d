#pragma once
// Shared by the trust-decision tests: a station security management entity on an emptied key
// database, test-PKI certificates (made with OpenSSL outside the library) as octet strings, and a
// chain whose region is held two levels up with the ways its holder leaves the store.

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "quern/time_util.h"
#include "ssme/station_security_management_entity.h"
#include "ssme_test_support.h"
#include "testpki/testpki.hpp"

namespace ssme_test {

using kovra::StationSecurityManagementEntity;
using Status = kovra::GetCertificateInfo::ResultCode;
using Verify = kovra::VerifyCertificate::ResultCode;

inline OctStr oct(const testpki::Bytes& b)
{
    return OctStr(b.data(), static_cast<OctStr::size_type>(b.size()));
}

inline OctStr oerOf(const testpki::CertPtr& c)
{
    return oct(c->oer);
}

inline std::uint64_t idOf(const testpki::CertPtr& c)
{
    return kovra::v2x_base::convertHashedId8ToInt(oct(c->hashedId8()));
}

constexpr std::uint32_t kAny = kovra::StandardCertificateManager::kAnyChainLength;

// root -> caA (5 km circle) -> caB (no region) -> end entity, for the region walk.
struct RegionChain {
    testpki::CertPtr root, caA, caB, ee;
};

inline const testpki::Region kCity = testpki::Region::circle({310000000, 1210000000}, 5000);
inline const testpki::Region kAway = testpki::Region::circle({320000000, 1210000000}, 1000);  // 111 km off

inline RegionChain regionChain(std::optional<testpki::Region> eeRegion)
{
    RegionChain c;
    c.root = testpki::CertBuilder::root().build();
    c.caA = testpki::CertBuilder::ca(c.root).region(kCity).build();
    c.caB = testpki::CertBuilder::ca(c.caA).build();
    c.ee = testpki::CertBuilder::endEntity(c.caB).region(eeRegion).build();
    return c;
}

// How a memory-only certificate leaves the store.
enum class Removal { Deleted, Evicted };
inline const char* removalName(Removal r)
{
    return r == Removal::Deleted ? "deleted" : "evicted";
}

class TrustTest : public StoreTest {
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        ssme = std::make_unique<StationSecurityManagementEntity>(dbPath());
    }
    void TearDown() override { ssme.reset(); }

    std::uint32_t now() const { return kovra::getTime32(); }

    // An emptied store and a new entity over it, for a test that loops over cases.
    void freshStore()
    {
        ssme.reset();
        StoreTest::SetUp();
        ssme = std::make_unique<StationSecurityManagementEntity>(dbPath());
    }
    // Fills the list of recent certificates so that all but the two kept in use (used after each
    // addition) leave it.
    void evictAllBut(const testpki::CertPtr& a, const testpki::CertPtr& b)
    {
        for (const OctStr& filler : certificateVariants(kovra::CertificateCache::kDefaultLruCapacity)) {
            ASSERT_NE(ssme->addCertificate(filler, false, false), 0u);
            ASSERT_NE(statusOf(a), Status::CertificateNotFound);
            ASSERT_NE(statusOf(b), Status::CertificateNotFound);
        }
    }

    // `gone` leaves the store; by eviction, while `a` and `b` are kept in use.
    void remove(const testpki::CertPtr& gone, Removal how, const testpki::CertPtr& a, const testpki::CertPtr& b)
    {
        if (how == Removal::Deleted)
            ASSERT_TRUE(ssme->deleteCertificate(idOf(gone)));
        else
            evictAllBut(a, b);
        ASSERT_EQ(statusOf(gone), Status::CertificateNotFound);
    }

    Status statusOf(const testpki::CertPtr& c) const
    {
        return ssme->getCertificateInfo(kovra::CertIdType::CERTIFICATE, oerOf(c)).resultCode;
    }
    Verify verify(const testpki::CertPtr& c, std::uint32_t maxChain = kAny, const testpki::Bytes& spdu = {})
    {
        return ssme->verifyCertificate(oerOf(c), maxChain, oct(spdu));
    }
    // Stores the certificates as received ones (not verified, memory only).
    void add(std::initializer_list<testpki::CertPtr> certs)
    {
        for (const auto& c : certs)
            ASSERT_NE(ssme->addCertificate(oerOf(c), false, false), 0u);
    }

    std::unique_ptr<StationSecurityManagementEntity> ssme;
};

}  // namespace ssme_test
