#pragma once
// Shared by the certificate store tests: the crypto facade and the program's key database (both
// from the V2X base test support), the real certificate, certificate variants made by editing a
// decoded certificate, and the store's records read straight from the key database.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../../v2xbase/tests/v2xbase_test_support.h"
#include "quern/keydb.h"
#include "quern/logger.h"
#include "ssme/certificate_database.h"
#include "v2xbase/asn/asn_holder.h"
#include "v2xbase/v2xbase.h"

namespace ssme_test {

using kovra::OctStr;
using v2xbase_test::dataFile;
using v2xbase_test::sha256;
using v2xbase_test::sha384;
using v2xbase_test::startCrypto;

// Octets of another byte container (the test PKI's).
template <typename Bytes>
OctStr oct(const Bytes& b)
{
    return OctStr(b.data(), static_cast<OctStr::size_type>(b.size()));
}

// The self-signed trust-list-manager certificate: HashedId8 E7A4B2B045E7ACF9, SHA-384.
inline OctStr realCertificate()
{
    return dataFile("vectors/real/E7A4B2B045E7ACF9.oer");
}

inline constexpr std::uint64_t kRealId = 0xE7A4B2B045E7ACF9ull;

// `count` distinct certificates: the real one with validity starts base, base + 1, ... (their
// signatures no longer match, which the store does not look at).
inline std::vector<OctStr> certificateVariants(std::size_t count, std::uint32_t base = 1000)
{
    std::vector<OctStr> out;
    kovra::asn::AsnHolder<v2xasn::ASN1C_Certificate, v2xasn::ASN1T_CertificateBase> holder(realCertificate());
    for (std::size_t i = 0; i < count; ++i) {
        holder.data().toBeSigned.validityPeriod.start = base + static_cast<std::uint32_t>(i);
        out.push_back(holder.getCodec().encodeGrowing<v2xasn::ASN1C_Certificate, v2xasn::ASN1T_CertificateBase>(
            holder.data()));
    }
    return out;
}

// The program's one key database (opened by the crypto facade's start).
inline std::shared_ptr<kovra::KeyDB> keyDb()
{
    startCrypto();
    return kovra::KeyDB::inst(kovra::test::keyDbDir());
}

inline std::string dbPath()
{
    startCrypto();
    return kovra::test::keyDbDir();
}

// Raw value of a key; empty with found = false when absent.
inline std::string rawRecord(const std::string& key, bool* found = nullptr)
{
    int status = 0;
    std::string value = keyDb()->get(key, status);
    if (found != nullptr)
        *found = status == 0;
    return value;
}

inline std::string recordKey(std::uint64_t id)
{
    return kovra::CertificateDatabse::recordKey(id);
}

inline std::string oerKey(const OctStr& oer)
{
    return kovra::CertificateDatabse::kDbPrefix_cert_oer_ + oer.hexlify();
}

// Number of keys under both prefixes of the store.
inline std::size_t storedKeys()
{
    return keyDb()->getPrefix(kovra::CertificateDatabse::kDbPrefix_hashed_id_).size() +
           keyDb()->getPrefix(kovra::CertificateDatabse::kDbPrefix_cert_oer_).size();
}

// Every test starts from a key database without certificate records.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        startCrypto();
        kovra::CertificateDatabse(dbPath()).clear();
    }
};

}  // namespace ssme_test
