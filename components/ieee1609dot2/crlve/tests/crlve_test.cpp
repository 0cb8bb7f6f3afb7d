// The CRL entity against CRLs it did not make: YD/T 3957 composite CRLs of the test PKI (signed with
// OpenSSL, SM2), a CRL signer under the test root, hash-id and single-seed linkage CRLs, and
// messages of the revoked certificates verified through the secure data service.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "../../../../quern/tests/keydb_seams.h"
#include "../../../../quern/tests/test_support.h"
#include "../../sds/tests/verify_road_support.h"
#include "crlve/crlve.h"
#include "quern/time_util.h"
#include "zel_config/config.h"

namespace {

using kovra::Crlve;
using kovra::OctStr;
using ResultCode = road_test::ResultCode;
using ssme_test::oct;
using ssme_test::oerOf;
using testpki::Bytes;
using testpki::CertBuilder;
using testpki::CertPtr;
using testpki::CrlBuilder;
using testpki::Curve;
using testpki::Standard;

constexpr std::uint16_t kHashSeries = 1;
constexpr std::uint16_t kLinkageSeries = 20;
constexpr std::uint64_t kAppAid = 111;

const Bytes kLa1{0x8e, 0x09};
const Bytes kLa2{0x59, 0xce};
const Bytes kSeed = testpki::unhex("4840ed221502d9ab6786bf68fba9f210");
const Bytes kSeed2 = testpki::unhex("6b71a7eb5755f16e89981d2189a6daea");

// root (trust anchor) -> ca -> end entities, all naming the root as their CRACA; the CRL signer
// under the root, its issuer being the CRACA of series 1 and 20.
struct Pki {
    CertPtr root, ca, signer, revoked, other, pseudonym, pseudonym2;
    // A CA in series 3 of the root, which no CRL here covers, and a pseudonym under it linked as
    // `pseudonym`: its messages show the linkage revocations while series 1 is overdue.
    CertPtr ca3, pseudonym3;
};

CertPtr crlSigner(const CertPtr& issuer, bool issuerIsCraca = true,
                  std::vector<std::uint16_t> series = {kHashSeries, kLinkageSeries})
{
    return CertBuilder::crlSigner(issuer)
        .appPermissions(std::vector<testpki::PsidSsp>{
            {testpki::kYdtCrlAid, testpki::Ssp::opaque(testpki::crlSsp(issuerIsCraca, series))}})
        .build();
}

Pki makePki()
{
    Pki p;
    // From a month ago, so signers of the past fit inside it.
    p.root = CertBuilder::root(Curve::Sm2, Standard::Ydt)
                 .validity(testpki::time32Now() - 30 * 86400, testpki::Duration{testpki::Duration::Years, 10})
                 .build();
    p.ca = CertBuilder::ca(p.root).build();
    p.signer = crlSigner(p.root);
    const auto member = CertBuilder::endEntity(p.ca).craca(p.root->hashedId3()).crlSeries(kHashSeries);
    p.revoked = CertBuilder(member).build();
    p.other = CertBuilder(member).build();
    // A pseudonym of period i = 2, j = 3, linked by the single seed of la 8e09 from period 0.
    const Bytes lv = testpki::linkageValue(testpki::Hash::Sm3, testpki::SymmAlg::Sm4Ccm, kLa1, kSeed, {}, {}, 0, 2, 3);
    const auto pseudonymOf = [&](const CertPtr& ca) {
        return CertBuilder::pseudonym(ca)
            .validity(testpki::time32Now() - 86400, testpki::Duration{testpki::Duration::Hours, 169})
            .id(testpki::CertId::linkage(2, lv))
            .craca(p.root->hashedId3())
            .crlSeries(kLinkageSeries)
            .build();
    };
    p.pseudonym = pseudonymOf(p.ca);
    p.ca3 = CertBuilder::ca(p.root).crlSeries(3).build();
    p.pseudonym3 = pseudonymOf(p.ca3);
    // A pseudonym of period 1, j = 5, linked by the seeds of two authorities.
    const Bytes lv2 = testpki::linkageValue(testpki::Hash::Sm3, testpki::SymmAlg::Sm4Ccm, kLa1, kSeed, kLa2, kSeed2, 0, 1, 5);
    p.pseudonym2 = CertBuilder(CertBuilder::pseudonym(p.ca))
                       .validity(testpki::time32Now() - 86400, testpki::Duration{testpki::Duration::Hours, 169})
                       .id(testpki::CertId::linkage(1, lv2))
                       .craca(p.root->hashedId3())
                       .crlSeries(kLinkageSeries)
                       .build();
    return p;
}

Bytes hashCrl(const CertPtr& signer, const CertPtr& victim, std::uint32_t issueDate)
{
    return CrlBuilder(signer).series(kHashSeries).issueDate(issueDate).nextCrl(issueDate + 7 * 86400).revoke(victim)
        .build()
        .oer;
}

// Revokes both pseudonyms.
CrlBuilder linkageCrlBuilder(const CertPtr& signer, std::uint32_t issueDate)
{
    return CrlBuilder(signer)
        .series(kLinkageSeries)
        .issueDate(issueDate)
        .nextCrl(issueDate + 7 * 86400)
        .linkageBased(0)
        .revokeLinkage({20, kLa1, {}, 10, kSeed, {}})
        .revokeLinkage({20, kLa1, kLa2, 10, kSeed, kSeed2});
}

Bytes linkageCrl(const CertPtr& signer, std::uint32_t issueDate)
{
    return linkageCrlBuilder(signer, issueDate).build().oer;
}

OctStr composite(const std::vector<Bytes>& securedCrls)
{
    return oct(testpki::compositeCrlContents(securedCrls));
}

class CrlveTest : public ssme_test::TrustTest {
protected:
    // The entity built again with delta CRLs applied or not.
    void deltaCrls(bool applied)
    {
        deltaApplied = applied;
        restart();
    }
    void SetUp() override
    {
        road_test::resetOptions();
        TrustTest::SetUp();
        ssme_test::keyDb()->del(kovra::CrlveRepository::kRecordKey);
        pki = makePki();
        now = kovra::getTime32();
        ASSERT_EQ(ssme->addTrustAnchor(oerOf(pki.root)), kovra::AddTrustAnchorResult::Stored);
        start();
    }
    void TearDown() override
    {
        crlve.reset();
        sds.reset();
        TrustTest::TearDown();
    }

    // The services as the security facade builds them, on the certificate store of the test.
    void start()
    {
        add({pki.ca, pki.ca3});
        sds = std::make_unique<kovra::SecureDataService>(*ssme, ssme_test::dbPath());
        crlve = std::make_unique<Crlve>(*sds, *ssme, profiles, ssme_test::dbPath(), !deltaApplied);
    }
    // Everything built again on the same key database and repository.
    void restart()
    {
        crlve.reset();
        sds.reset();
        ssme.reset();
        ssme = std::make_unique<kovra::StationSecurityManagementEntity>(ssme_test::dbPath());
        start();
    }

    // A fresh message of the certificate, verified through the secure data service.
    ResultCode messageFrom(const CertPtr& cert)
    {
        const auto oer = testpki::SignedDataBuilder(cert).payload(testpki::bytes("hello")).build().oer;
        testpki::Decoded<v2xasn::ASN1T_Ieee1609Dot2Data> message(oer);
        const std::any data(&*message);
        EXPECT_EQ(sds->secureDataPreprocessing(data, 0, kAppAid, false).resultCode,
                  kovra::Preprocessing::ResultCode::SUCCESS);
        auto profile = road_test::strictProfile();
        profile.receiving.relevance.replayDetect = false;
        return sds->verifySignedData(0, kAppAid, data, {}, 0, 60, 0, 0, 0, {}, 0, {}, profile);
    }

    OctStr record() { return kovra::CrlveRepository(ssme_test::dbPath()).getCompositeCrl(); }

    Pki pki;
    std::uint32_t now = 0;
    bool deltaApplied = true;
    kovra::ProfileCache profiles;
    std::unique_ptr<kovra::SecureDataService> sds;
    std::unique_ptr<Crlve> crlve;
};

TEST_F(CrlveTest, CompositeCrlRevokesAndIsAppliedAgainAfterARestart)
{
    for (const auto& cert : {pki.revoked, pki.other, pki.pseudonym, pki.pseudonym2})
        EXPECT_EQ(messageFrom(cert), ResultCode::SUCCESS);
    EXPECT_TRUE(record().empty());

    const auto hash = hashCrl(pki.signer, pki.revoked, now - 3600);
    const auto linkage = linkageCrl(pki.signer, now - 3600);
    ASSERT_TRUE(crlve->storeCompositeCrl(composite({hash, linkage})));
    EXPECT_EQ(messageFrom(pki.revoked), ResultCode::SPDU_CERTIFICATE_CERTIFICATE_REVOKED);
    EXPECT_EQ(messageFrom(pki.pseudonym), ResultCode::SPDU_CERTIFICATE_CERTIFICATE_REVOKED);
    EXPECT_EQ(messageFrom(pki.pseudonym2), ResultCode::SPDU_CERTIFICATE_CERTIFICATE_REVOKED);
    EXPECT_EQ(messageFrom(pki.other), ResultCode::SUCCESS);
    // The record holds the two secured CRLs as they came.
    EXPECT_EQ(record(), composite({hash, linkage}));
    EXPECT_EQ(crlve->crlsInForce().size(), 2u);

    restart();
    EXPECT_EQ(messageFrom(pki.revoked), ResultCode::SPDU_CERTIFICATE_CERTIFICATE_REVOKED);
    EXPECT_EQ(messageFrom(pki.pseudonym), ResultCode::SPDU_CERTIFICATE_CERTIFICATE_REVOKED);
    EXPECT_EQ(messageFrom(pki.pseudonym2), ResultCode::SPDU_CERTIFICATE_CERTIFICATE_REVOKED);
    EXPECT_EQ(messageFrom(pki.other), ResultCode::SUCCESS);
    EXPECT_EQ(crlve->crlsInForce().size(), 2u);
}

// An accepted CRL is stored with the CRLs in force (one synced write) before it is applied: when
// the key database refuses the record, the CRL revokes nothing and the call fails; of a composite
// CRL, what was stored before the refused record stays applied and what comes after is not taken.
TEST_F(CrlveTest, AnAcceptedCrlIsStoredBeforeItIsApplied)
{
    const auto hash = hashCrl(pki.signer, pki.revoked, now - 3600);
    const auto linkage = linkageCrl(pki.signer, now - 3600);
    const auto refuseFrom = [](int n) {
        auto writes = std::make_shared<int>(0);
        kovra::KeyDB::setSeam([n, writes](kovra::KeyDB::Access access, const std::string& key) {
            return access == kovra::KeyDB::Access::Write && key == kovra::CrlveRepository::kRecordKey && ++*writes >= n
                       ? kovra::KeyDB::Fate::Fail
                       : kovra::KeyDB::Fate::Go;
        });
    };
    refuseFrom(1);
    EXPECT_FALSE(crlve->storeCompositeCrl(composite({hash, linkage})));
    kovra::KeyDB::setSeam({});
    EXPECT_TRUE(crlve->crlsInForce().empty());
    EXPECT_TRUE(record().empty());
    EXPECT_EQ(messageFrom(pki.revoked), ResultCode::SUCCESS);
    EXPECT_EQ(messageFrom(pki.pseudonym), ResultCode::SUCCESS);

    refuseFrom(2);
    EXPECT_FALSE(crlve->storeCompositeCrl(composite({hash, linkage})));
    kovra::KeyDB::setSeam({});
    EXPECT_EQ(record(), composite({hash}));
    EXPECT_EQ(crlve->crlsInForce().size(), 1u);
    EXPECT_EQ(messageFrom(pki.revoked), ResultCode::SPDU_CERTIFICATE_CERTIFICATE_REVOKED);
    EXPECT_EQ(messageFrom(pki.pseudonym), ResultCode::SUCCESS);

    std::vector<std::string> events;
    {
        quern_test::WriteLog log;
        EXPECT_TRUE(crlve->storeCompositeCrl(composite({hash, linkage})));
        events = log.events();
    }
    EXPECT_EQ(messageFrom(pki.pseudonym), ResultCode::SPDU_CERTIFICATE_CERTIFICATE_REVOKED);
    EXPECT_EQ(record(), composite({hash, linkage}));
    const auto written = std::find(events.rbegin(), events.rend(), kovra::CrlveRepository::kRecordKey);
    ASSERT_NE(written, events.rend());
    EXPECT_NE(std::find(events.rbegin(), written, std::string("sync")), written) << "the record is not synced";
    restart();
    EXPECT_EQ(messageFrom(pki.pseudonym), ResultCode::SPDU_CERTIFICATE_CERTIFICATE_REVOKED);
}

TEST_F(CrlveTest, RefusedCrlsLeaveTheCrlInForceAndReportFailure)
{
    const auto good = hashCrl(pki.signer, pki.revoked, now - 7200);
    ASSERT_TRUE(crlve->storeCompositeCrl(composite({good})));
    const OctStr inForce = record();
    ASSERT_FALSE(inForce.empty());

    const auto otherRoot = CertBuilder::root(Curve::Sm2, Standard::Ydt).build();
    const auto expired = CertBuilder(CertBuilder::crlSigner(pki.root))
                             .appPermissions(std::vector<testpki::PsidSsp>{
                                 {testpki::kYdtCrlAid, testpki::Ssp::opaque(testpki::crlSsp(true, {kHashSeries}))}})
                             .validity(now - 3 * 86400, testpki::Duration{testpki::Duration::Hours, 1})
                             .build();
    // Each newer than the CRL in force unless said otherwise; each would revoke `other`.
    const std::uint32_t later = now - 60;
    const auto crl = [&](const CertPtr& signer) { return CrlBuilder(signer).issueDate(later).revoke(pki.other); };
    const auto plainEe = CertBuilder::endEntity(pki.root).build();
    struct Case {
        const char* name;
        OctStr composite;
    };
    const std::vector<Case> cases = {
        {"not a composite CRL", OctStr{0x01, 0x02, 0x03, 0x04}},
        {"signature corrupted", composite({crl(pki.signer).corruptSignature().build().oer})},
        {"signer under an unknown root", composite({crl(crlSigner(otherRoot)).craca(pki.root->hashedId8()).build().oer})},
        {"signer is not the CRACA (isCraca)", composite({crl(crlSigner(pki.root, false)).build().oer})},
        {"series not in the signer's CrlSsp", composite({crl(crlSigner(pki.root, true, {kLinkageSeries})).build().oer})},
        {"CRACA other than the signer's issuer", composite({crl(pki.signer).craca(pki.ca->hashedId8()).build().oer})},
        {"signer without the CRL AID", composite({crl(plainEe).build().oer})},
        {"signer expired before the issue date", composite({CrlBuilder(expired).revoke(pki.other).build().oer})},
        {"older than the CRL in force", composite({hashCrl(pki.signer, pki.other, now - 10800)})},
        {"issued in the future", composite({CrlBuilder(pki.signer).issueDate(now + 3600).revoke(pki.other).build().oer})},
        {"hash entries in a linkage series", composite({crl(pki.signer).series(kLinkageSeries).build().oer})},
        {"a kind of a later version of the module",
         composite({crl(pki.signer).series(kLinkageSeries).unknownKind(testpki::bytes("later kind")).build().oer})},
        {"other AID", composite({testpki::SignedDataBuilder(pki.signer)
                                     .psid(kAppAid)
                                     .generationTime(std::nullopt)
                                     .payload(crl(pki.signer).contents())
                                     .build()
                                     .oer})},
        {"unsecured", composite({testpki::unsecuredData(Standard::Ydt, crl(pki.signer).contents())})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(crlve->storeCompositeCrl(c.composite));
        EXPECT_EQ(record(), inForce);
        EXPECT_EQ(messageFrom(pki.other), ResultCode::SUCCESS);
        EXPECT_EQ(messageFrom(pki.revoked), ResultCode::SPDU_CERTIFICATE_CERTIFICATE_REVOKED);
    }

    // One refused CRL among good ones: the good ones are applied, the answer is still failure.
    const auto newer = hashCrl(pki.signer, pki.other, later);
    EXPECT_FALSE(crlve->storeCompositeCrl(composite({crl(pki.signer).corruptSignature().build().oer, newer})));
    EXPECT_EQ(messageFrom(pki.other), ResultCode::SPDU_CERTIFICATE_CERTIFICATE_REVOKED);
    EXPECT_EQ(record(), composite({newer}));
}

TEST_F(CrlveTest, NewerCrlsReplaceOlderOnesAndDeltasFollowTheirFull)
{
    const auto full1 = hashCrl(pki.signer, pki.revoked, now - 7200);
    ASSERT_TRUE(crlve->storeCompositeCrl(composite({full1})));
    // The same CRL again changes nothing and is no failure.
    EXPECT_TRUE(crlve->storeCompositeCrl(composite({full1})));
    EXPECT_EQ(record(), composite({full1}));

    const auto delta = CrlBuilder(pki.signer).delta().issueDate(now - 3600).revoke(pki.other).build().oer;
    ASSERT_TRUE(crlve->storeCompositeCrl(composite({delta})));
    EXPECT_EQ(messageFrom(pki.other), ResultCode::SPDU_CERTIFICATE_CERTIFICATE_REVOKED);
    EXPECT_EQ(record(), composite({full1, delta}));

    // A full CRL issued after the delta holds what it added: the delta leaves the record.
    const auto full2 = CrlBuilder(pki.signer).issueDate(now - 60).revoke(pki.revoked).revoke(pki.other).build().oer;
    ASSERT_TRUE(crlve->storeCompositeCrl(composite({full2})));
    EXPECT_EQ(record(), composite({full2}));
    EXPECT_FALSE(crlve->storeCompositeCrl(composite({full1})));
    EXPECT_EQ(record(), composite({full2}));

    restart();
    EXPECT_EQ(messageFrom(pki.revoked), ResultCode::SPDU_CERTIFICATE_CERTIFICATE_REVOKED);
    EXPECT_EQ(messageFrom(pki.other), ResultCode::SPDU_CERTIFICATE_CERTIFICATE_REVOKED);
}

// The CRL signer is itself in series 1 of the root. A station that missed series 1's next CRL
// holds the signer as dubious, yet must still take the CRL that renews series 1, and nothing else.
TEST_F(CrlveTest, OverdueSeriesIsRenewedByASignerItMadeDubious)
{
    constexpr std::uint32_t kDay = 86400;
    const auto overdue = CrlBuilder(pki.signer).series(kHashSeries).issueDate(now - 10 * kDay)
                             .nextCrl(now - 3 * kDay).revoke(pki.revoked).build().oer;
    ASSERT_TRUE(crlve->storeCompositeCrl(composite({overdue})));
    EXPECT_EQ(messageFrom(pki.other), ResultCode::SPDU_CERTIFICATE_OVERDUE_CRL);

    // Refused: another series from the same signer, and a series 1 CRL older than the one in
    // force (its verification passes, so nothing of that may stay behind for the next one).
    const auto linkage = linkageCrl(pki.signer, now - 3600);
    const auto older = CrlBuilder(pki.signer).series(kHashSeries).issueDate(now - 12 * kDay)
                           .nextCrl(now - 5 * kDay).revoke(pki.other).build().oer;
    EXPECT_FALSE(crlve->storeCompositeCrl(composite({older})));
    EXPECT_FALSE(crlve->storeCompositeCrl(composite({linkage})));
    EXPECT_EQ(messageFrom(pki.other), ResultCode::SPDU_CERTIFICATE_OVERDUE_CRL);
    EXPECT_EQ(record(), composite({overdue}));

    const auto renewal = hashCrl(pki.signer, pki.revoked, now - 60);
    ASSERT_TRUE(crlve->storeCompositeCrl(composite({renewal})));
    EXPECT_EQ(messageFrom(pki.other), ResultCode::SUCCESS);
    EXPECT_EQ(messageFrom(pki.revoked), ResultCode::SPDU_CERTIFICATE_CERTIFICATE_REVOKED);
    EXPECT_EQ(statusOf(pki.signer), kovra::GetCertificateInfo::ResultCode::Verified);
    // Its own series current again, the signer issues the other one too.
    ASSERT_TRUE(crlve->storeCompositeCrl(composite({linkage})));
    EXPECT_EQ(messageFrom(pki.pseudonym), ResultCode::SPDU_CERTIFICATE_CERTIFICATE_REVOKED);
    EXPECT_EQ(record(), composite({renewal, linkage}));
}

TEST_F(CrlveTest, RevokedSignerCannotRenewItsOverdueSeries)
{
    constexpr std::uint32_t kDay = 86400;
    const auto overdue = CrlBuilder(pki.signer).series(kHashSeries).issueDate(now - 10 * kDay)
                             .nextCrl(now - 3 * kDay).revoke(pki.signer).build().oer;
    ASSERT_TRUE(crlve->storeCompositeCrl(composite({overdue})));
    EXPECT_FALSE(crlve->storeCompositeCrl(composite({hashCrl(pki.signer, pki.revoked, now - 60)})));
    EXPECT_EQ(messageFrom(pki.other), ResultCode::SPDU_CERTIFICATE_OVERDUE_CRL);
    EXPECT_EQ(record(), composite({overdue}));

    // A successor first seen with its CRL renews the series.
    const auto successor = crlSigner(pki.root);
    ASSERT_TRUE(crlve->storeCompositeCrl(composite({hashCrl(successor, pki.revoked, now - 60)})));
    EXPECT_EQ(messageFrom(pki.other), ResultCode::SUCCESS);
    EXPECT_EQ(messageFrom(pki.revoked), ResultCode::SPDU_CERTIFICATE_CERTIFICATE_REVOKED);
}

// Series 1's next CRL passed while the station was off: its CRL signer (itself in series 1) is
// dubious by then, yet what that signer issued and the station took stays in force.
TEST_F(CrlveTest, AcceptedCrlsStayInForceAfterARestartWithAnOverdueSeries)
{
    constexpr std::uint32_t kDay = 86400;
    const auto overdue = CrlBuilder(pki.signer).series(kHashSeries).issueDate(now - 10 * kDay)
                             .nextCrl(now - 3 * kDay).revoke(pki.revoked).build().oer;
    // The linkage CRL first: taken while series 1 was still current on this station.
    const auto linkage = linkageCrl(pki.signer, now - 3600);
    ASSERT_TRUE(crlve->storeCompositeCrl(composite({linkage, overdue})));
    const OctStr stored = record();
    EXPECT_EQ(stored, composite({overdue, linkage}));

    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "as taken" : "after a restart");
        EXPECT_EQ(crlve->crlsInForce().size(), 2u);
        EXPECT_EQ(messageFrom(pki.pseudonym3), ResultCode::SPDU_CERTIFICATE_CERTIFICATE_REVOKED);
        EXPECT_EQ(messageFrom(pki.other), ResultCode::SPDU_CERTIFICATE_OVERDUE_CRL);
        EXPECT_EQ(record(), stored);
        if (run == 0)
            restart();
    }

    // Start-up excused nothing for later: the signer is still dubious for a new linkage CRL and
    // renews series 1 as before.
    EXPECT_NE(statusOf(pki.signer), kovra::GetCertificateInfo::ResultCode::Verified);
    const auto newerLinkage = linkageCrl(pki.signer, now - 60);
    EXPECT_FALSE(crlve->storeCompositeCrl(composite({newerLinkage})));
    const auto renewal = hashCrl(pki.signer, pki.revoked, now - 60);
    ASSERT_TRUE(crlve->storeCompositeCrl(composite({renewal})));
    EXPECT_EQ(messageFrom(pki.other), ResultCode::SUCCESS);
    EXPECT_EQ(messageFrom(pki.pseudonym), ResultCode::SPDU_CERTIFICATE_CERTIFICATE_REVOKED);
    EXPECT_EQ(record(), composite({renewal, linkage}));
}

// What start-up still refuses of a stored record, with series 1 overdue: a CRL whose signer a CRL
// in force lists, whose bytes no longer verify, or whose signer had expired when it was issued.
TEST_F(CrlveTest, RestartWithAnOverdueSeriesStillRefusesStoredCrlsThatNoLongerHold)
{
    constexpr std::uint32_t kDay = 86400;
    const auto listed = crlSigner(pki.root);
    const auto overdue = CrlBuilder(pki.signer).series(kHashSeries).issueDate(now - 10 * kDay)
                             .nextCrl(now - 3 * kDay).revoke(pki.revoked).revoke(listed).build().oer;
    // The listed signer's linkage CRL was taken before the CRL that lists it.
    ASSERT_TRUE(crlve->storeCompositeCrl(composite({linkageCrl(listed, now - 3600), overdue})));
    EXPECT_EQ(messageFrom(pki.pseudonym3), ResultCode::SPDU_CERTIFICATE_CERTIFICATE_REVOKED);
    // Held as revoked in the store; dropped, it comes back with its CRL and only the listing in
    // force can refuse it.
    ASSERT_EQ(statusOf(listed), kovra::GetCertificateInfo::ResultCode::Revoked);
    ASSERT_TRUE(ssme->deleteCertificate(kovra::CertIdType::CERTIFICATE, oerOf(listed)));

    const auto expired = CertBuilder(CertBuilder::crlSigner(pki.root))
                             .appPermissions(std::vector<testpki::PsidSsp>{
                                 {testpki::kYdtCrlAid, testpki::Ssp::opaque(testpki::crlSsp(true, {kLinkageSeries}))}})
                             .validity(now - 3 * kDay, testpki::Duration{testpki::Duration::Hours, 1})
                             .build();
    struct Case {
        const char* name;
        OctStr record;
        CertPtr signer;  // of the refused CRL
    };
    const std::vector<Case> cases = {
        {"signer listed by a CRL in force", record(), listed},
        {"signature no longer verifies",
         composite({overdue, linkageCrlBuilder(pki.signer, now - 3600).corruptSignature().build().oer}), pki.signer},
        {"signer expired before the issue date", composite({overdue, linkageCrl(expired, now - 3600)}), expired},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(kovra::CrlveRepository(ssme_test::dbPath()).storeCompositeCrl(c.record));
        restart();
        const auto inForce = crlve->crlsInForce();
        ASSERT_EQ(inForce.size(), 1u);
        EXPECT_EQ(inForce.begin()->first.second, kHashSeries);
        EXPECT_EQ(messageFrom(pki.pseudonym3), ResultCode::SUCCESS);
        EXPECT_EQ(messageFrom(pki.other), ResultCode::SPDU_CERTIFICATE_OVERDUE_CRL);
        // The record is kept as it stands; what start-up excused of the signer was not stored.
        EXPECT_EQ(record(), c.record);
        EXPECT_NE(statusOf(c.signer), kovra::GetCertificateInfo::ResultCode::Verified);
    }
}

TEST_F(CrlveTest, RelevanceFollowsTheCrlsOwnTimesNotTheMessageProfile)
{
    // A default profile as strict as a message profile can be: a CRL carries no generation time.
    profiles.setDefaultProfile(road_test::strictProfile());
    // The signer was valid when it issued the CRL and has expired since.
    const auto signer = CertBuilder(CertBuilder::crlSigner(pki.root))
                            .appPermissions(std::vector<testpki::PsidSsp>{
                                {testpki::kYdtCrlAid, testpki::Ssp::opaque(testpki::crlSsp(true, {kHashSeries}))}})
                            .validity(now - 3 * 86400, testpki::Duration{testpki::Duration::Hours, 48})
                            .build();
    const auto crl = CrlBuilder(signer).issueDate(now - 2 * 86400).nextCrl(now + 5 * 86400).revoke(pki.revoked);
    ASSERT_TRUE(crlve->storeCompositeCrl(composite({crl.build().oer})));
    EXPECT_EQ(messageFrom(pki.revoked), ResultCode::SPDU_CERTIFICATE_CERTIFICATE_REVOKED);
    restart();
    EXPECT_EQ(crlve->crlsInForce().size(), 1u);
    EXPECT_EQ(messageFrom(pki.revoked), ResultCode::SPDU_CERTIFICATE_CERTIFICATE_REVOKED);
}

TEST_F(CrlveTest, DeltaCrlsCanBeSwitchedOff)
{
    deltaCrls(false);
    const auto delta = CrlBuilder(pki.signer).delta().issueDate(now - 3600).revoke(pki.other).build().oer;
    const auto full = hashCrl(pki.signer, pki.revoked, now - 3600);
    EXPECT_TRUE(crlve->storeCompositeCrl(composite({delta, full})));
    EXPECT_EQ(messageFrom(pki.other), ResultCode::SUCCESS);
    EXPECT_EQ(messageFrom(pki.revoked), ResultCode::SPDU_CERTIFICATE_CERTIFICATE_REVOKED);
    EXPECT_EQ(record(), composite({full}));
}

TEST_F(CrlveTest, LogLinesNameCrlsWithoutPrintingThem)
{
    const auto bad = CrlBuilder(pki.signer).corruptSignature().revoke(pki.other).build().oer;
    const OctStr garbage(std::string(300, '\x5a').data(), 300);
    quern_test::CapturedLog log(spdlog::level::debug);
    EXPECT_FALSE(crlve->storeCompositeCrl(composite({bad})));
    EXPECT_FALSE(crlve->storeCompositeCrl(garbage));
    const std::string text = log.text();
    EXPECT_NE(text.find("Verification failed"), std::string::npos);
    for (const auto& printed : {testpki::hex(bad), garbage.hexlify()}) {
        std::string upper = printed;
        for (auto& ch : upper)
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        // Neither case of a long stretch of the CRL's hex appears.
        EXPECT_EQ(text.find(printed.substr(0, 64)), std::string::npos);
        EXPECT_EQ(text.find(upper.substr(0, 64)), std::string::npos);
    }
}

}  // namespace
