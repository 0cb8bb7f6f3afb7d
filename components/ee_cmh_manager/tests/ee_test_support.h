#pragma once
// Shared by the end-entity material tests: a YD/T 3957 SM2 chain of the test PKI (root as trust
// anchor, ica, pca, aca), a library clock set into a chosen week, and a test-side certificate
// authority that builds pseudonym batches from the station's public caterpillar and expansion keys
// with its own butterfly arithmetic and SM2 encryption (OpenSSL, outside the library).

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "../../ieee1609dot2/sds/tests/sds_test_support.h"
#include "cert_util/cert_util.h"
#include "cert_util/ivalue_handler.h"
#include "ee_cmh_manager/ee_cmh_manager.h"
#include "repository/lcm_repository.h"
#include "quern/exception.h"
#include "quern/keydb.h"
#include "quern/time_util.h"
#include "testpki/testpki.hpp"

namespace ee_test {

using kovra::EeCmhManager;
using kovra::KeyType;
using kovra::OctStr;
using sds_test::bytesOf;
using sds_test::keyDb;
using sds_test::oct;
using sds_test::oerOf;
using sds_test::sec1;
using testpki::appendBatchRecord;
using testpki::Bytes;
using testpki::CertBuilder;
using testpki::CertPtr;
using testpki::Curve;
using testpki::Duration;
using testpki::Key;

// A week well inside the validity of the test chain, which starts a day before the run: even the
// week two before it (the earliest any test uses) starts after the current one, never in the past.
inline std::uint16_t testWeek()
{
    static const std::uint16_t week = static_cast<std::uint16_t>(kovra::time32ToIvalue(kovra::getTime32()) + 3);
    return week;
}

inline std::uint32_t weekStart(std::uint32_t i)
{
    return kovra::iValueToTime32(static_cast<unsigned short>(i));
}

// Moves the library clock to the Time32 t.
inline void setClock(std::uint32_t t)
{
    kovra::setBaseTime(kovra::time32Totime(t));
}

constexpr std::uint64_t kPsidA = 111;
constexpr std::uint64_t kPsidB = 112;

inline std::size_t handleRecords()
{
    return keyDb()->getPrefix("cmh:").size();
}

inline std::size_t storedKeys()
{
    return keyDb()->getPrefix(kovra::KeyDB::kKeyPrefix).size();
}

inline bool handleExists(kovra::StandardCmhManager& cmhs, std::uint32_t h)
{
    try {
        cmhs.cmhGetStatus(h);
        return true;
    } catch (const kovra::SysException&) {
        return false;
    }
}

// Removes what the end-entity material keeps in the key database besides handles and certificates.
inline void clearEeRecords()
{
    auto db = keyDb();
    for (const std::string key : {"enrollment_cmh", "excluded_cmhs", "sign_caterpillar_cmh", "ecies_caterpillar_cmh",
                                  "sign_expansion_key", "ecies_expansion_key"})
        db->del(key);
    for (const std::string prefix : {"pseudonym_cert_zip_oer_", "application_cert_zip_oer_"})
        for (const auto& [rest, value] : db->getPrefix(prefix))
            db->del(prefix + rest);
    auto& iValues = kovra::IValueHandler::instance(*db);
    iValues.clearIList(kovra::IValueType::LOADED);
    iValues.clearIList(kovra::IValueType::DOWNLOADED);
}

struct YdtChain {
    CertPtr root, ica, pca, aca;
};

inline const YdtChain& chain()
{
    static const YdtChain c = [] {
        YdtChain y;
        y.root = CertBuilder::root(Curve::Sm2, testpki::Standard::Ydt).seed("ee/root").build();
        y.ica = CertBuilder::ca(y.root).name("ica").seed("ee/ica").build();
        y.pca = CertBuilder::ca(y.ica).name("pca").seed("ee/pca").build();
        y.aca = CertBuilder::endEntity(y.pca).name("aca").seed("ee/aca").build();
        return y;
    }();
    return c;
}

// A pseudonym (or application) certificate template of week i for the PSIDs.
inline CertBuilder pseudonymOf(std::uint32_t i, std::vector<std::uint64_t> psids = {kPsidA, kPsidB},
                               Duration d = Duration::hours(169))
{
    std::vector<testpki::PsidSsp> permissions;
    for (auto p : psids)
        permissions.push_back({p, std::nullopt});
    return CertBuilder::pseudonym(chain().pca).validity(weekStart(i), d).appPermissions(permissions);
}

// The station's butterfly public keys as a certificate authority sees them.
inline testpki::ButterflyKeys butterflyKeysOf(EeCmhManager& m)
{
    const auto sign = m.getCaterpillarCmhFromDb(KeyType::SIGN, true).second;
    const auto enc = m.getCaterpillarCmhFromDb(KeyType::ECIES, true).second;
    return {Key::fromPublic(Curve::Sm2, sec1(sign)), bytesOf(m.getExpansionKeyFromDb(KeyType::SIGN)),
            Key::fromPublic(Curve::Sm2, sec1(enc)), bytesOf(m.getExpansionKeyFromDb(KeyType::ECIES))};
}

constexpr std::uint32_t kGenerationTime = 1000;

struct Batch {
    std::vector<testpki::BatchEntry> entries;  // as downloaded: encrypted responses, then ".info"
    std::vector<Bytes> plaintexts;             // what the test CA encrypted, per j
    Bytes stored;                              // the records as the batch record holds them
};

// The download of week i (count responses) opened as the management interface opens it (each
// member with the cocoon key of (i, j)) and stored under the week's batch record. Each opened
// response must be exactly what the test CA encrypted.
inline Batch storeBatch(EeCmhManager& m, std::uint16_t i, std::uint32_t count, const CertBuilder& tmpl)
{
    Batch b;
    b.entries = testpki::pseudonymBatch(tmpl, chain().aca, butterflyKeysOf(m), i, count, weekStart(i) + 86400,
                                        Bytes(8, 7), kGenerationTime, std::string("batch/") + std::to_string(i));
    for (std::uint32_t j = 0; j < count; ++j) {
        const auto& e = b.entries[j];
        b.plaintexts.push_back(testpki::acaCertResponse(e.cert, e.cert->keyOffset, kGenerationTime));
        const OctStr opened = m.acaDecryptOer(oct(e.data), i, static_cast<std::uint16_t>(j));
        EXPECT_EQ(bytesOf(opened), b.plaintexts.back()) << "j = " << j;
        appendBatchRecord(b.stored, bytesOf(opened));
    }
    kovra::lcm::LcmRepository(ssme_test::dbPath()).setPcZipOer(i, oct(b.stored));
    return b;
}

class EeTest : public sds_test::HandleTest {
protected:
    void SetUp() override
    {
        HandleTest::SetUp();
        clearEeRecords();
        setClock(weekStart(testWeek()) + 3600);
        ASSERT_EQ(ssme->addTrustAnchor(oerOf(chain().root)), kovra::AddTrustAnchorResult::Stored);
        ASSERT_NE(ssme->addCertificate(oerOf(chain().ica), false, false), 0u);
        ASSERT_NE(ssme->addCertificate(oerOf(chain().pca), false, false), 0u);
    }
    void TearDown() override
    {
        ee.reset();
        clearEeRecords();
        kovra::setBaseTime(static_cast<long>(std::time(nullptr)));
        HandleTest::TearDown();
    }

    EeCmhManager& make(std::uint32_t certType = 1, std::uint16_t window = 3, bool bundle = false)
    {
        ee.reset();
        ee = std::make_unique<EeCmhManager>(ssme_test::dbPath(), *cmhs, *ssme, certType, window, bundle);
        return *ee;
    }

    // A restart of the station: the manager and the stores go, the certificate store last (its
    // pending writes written), the key database is opened again and new ones open on it.
    EeCmhManager& restart()
    {
        ee.reset();
        cmhs.reset();
        ssme.reset();
        kovra::KeyDB::reset();
        ssme = std::make_unique<kovra::StationSecurityManagementEntity>(ssme_test::dbPath());
        cmhs = std::make_unique<kovra::StandardCmhManager>(*ssme, ssme_test::dbPath());
        return make();
    }

    // A handle holding the certificate and its private key, made without the manager.
    std::uint32_t certified(const CertPtr& cert) { return certifiedHandle(cert); }

    std::unique_ptr<EeCmhManager> ee;
};

}  // namespace ee_test
