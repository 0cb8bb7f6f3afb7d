#pragma once
// Shared by the trust-decision tests: a station security management entity on an emptied key
// database, and test-PKI certificates (made with OpenSSL outside the library) as octet strings.

#include <gtest/gtest.h>

#include <memory>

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
