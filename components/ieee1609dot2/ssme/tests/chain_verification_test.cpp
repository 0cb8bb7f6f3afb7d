// Chain verification over test-PKI chains: valid chains on every curve, copies whose issuer
// identifier names another hash, one row per rule a mutated certificate breaks, what is kept as a
// certificate's status and what is decided again,
// implicit certificates proven by the message they signed, trust anchors, and a region that cannot
// be checked because the certificate holding it left the store or is too far up the chain, also
// above an anchor that another certificate issued.
#include <functional>
#include <string>
#include <vector>

#include "ssme_trust_support.h"
#include "v2xbase/hash_certificate.h"
#include "v2xbase/v2xbase.h"

namespace {

using namespace ssme_test;
using testpki::CertBuilder;
using testpki::CertPtr;
using testpki::Curve;
using testpki::GroupPermissions;
using testpki::Region;

using ChainTest = TrustTest;

// Chains on every curve, also with the CA and end entity on 256-bit curves under a 384-bit root;
// each certificate is stored under the HashedId8 the test PKI gives it.
TEST_F(ChainTest, TestPkiChainsVerifyOnEveryCurve)
{
    struct Row {
        Curve root, ca, ee;
    };
    const std::vector<Row> rows = {
        {Curve::NistP256, Curve::NistP256, Curve::NistP256},
        {Curve::NistP384, Curve::NistP384, Curve::NistP384},
        {Curve::BrainpoolP256r1, Curve::BrainpoolP256r1, Curve::BrainpoolP256r1},
        {Curve::BrainpoolP384r1, Curve::BrainpoolP384r1, Curve::BrainpoolP384r1},
        {Curve::BrainpoolP384r1, Curve::NistP256, Curve::NistP256},
        {Curve::NistP384, Curve::BrainpoolP256r1, Curve::NistP256},
        {Curve::NistP256, Curve::NistP384, Curve::BrainpoolP256r1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(testpki::curveName(row.root)) + " " + testpki::curveName(row.ca) + " " +
                     testpki::curveName(row.ee));
        const auto root = CertBuilder::root(row.root).build();
        const auto ca = CertBuilder::ca(root).curve(row.ca).build();
        const auto ee = CertBuilder::endEntity(ca).curve(row.ee).build();
        ASSERT_EQ(ssme->addTrustAnchor(oerOf(root)), kovra::AddTrustAnchorResult::Stored);
        for (const auto& c : {ca, ee})
            EXPECT_EQ(ssme->addCertificate(oerOf(c), false, false), idOf(c));
        EXPECT_EQ(statusOf(ee), Status::NotYetVerified);
        EXPECT_EQ(verify(ee), Verify::Verified);
        EXPECT_EQ(statusOf(ee), Status::Verified);
        EXPECT_EQ(statusOf(ca), Status::Verified);  // verified as a link of the chain
        EXPECT_EQ(verify(ee), Verify::Verified);
    }
}

// An explicit certificate is hashed with the algorithm of its own key's curve (SHA-256 here),
// not the one its issuer identifier names (its issuer's, SHA-384): that digest names it in digest
// signers, issuer identifiers and CRLs. Its own certificates name it by sha256AndDigest.
TEST_F(ChainTest, ExplicitCertificateIsHashedWithItsOwnKeysAlgorithm)
{
    const auto root = CertBuilder::root(Curve::BrainpoolP384r1).build();
    const auto ca = CertBuilder::ca(root).key(testpki::Key::generate(Curve::NistP256)).build();
    const auto ee = CertBuilder::endEntity(ca).build();
    const auto implicitEe = CertBuilder::endEntity(ca).implicit().build();
    // OpenSSL alone: the CA's certificate is signed by the brainpoolP384r1 root over SHA-384.
    ASSERT_TRUE(ca->signature.has_value());
    EXPECT_TRUE(testpki::verifyData(root->key, ca->canonicalTbsOer, root->hash, *ca->signature));
    const testpki::Bytes sha256 = testpki::digest(testpki::Hash::Sha256, ca->canonicalOer);
    EXPECT_EQ(kovra::v2x_base::hashCertificate(oerOf(ca), false), oct(sha256));
    for (const auto& c : {ee, implicitEe}) {
        testpki::Decoded<v2xasn::ASN1T_CertificateBase> decoded(c->oer);
        EXPECT_EQ(decoded->issuer.t, v2xasn::T_IssuerIdentifier_sha256AndDigest);
        EXPECT_EQ(testpki::octets(*decoded->issuer.u.sha256AndDigest), testpki::hashedId8(sha256));
    }

    ASSERT_EQ(ssme->addTrustAnchor(oerOf(root)), kovra::AddTrustAnchorResult::Stored);
    EXPECT_EQ(ssme->addCertificate(oerOf(ca), false, false),
              kovra::v2x_base::convertHashedId8ToInt(oct(testpki::hashedId8(sha256))));
    add({ee, implicitEe});
    EXPECT_EQ(verify(ee), Verify::Verified);
    EXPECT_EQ(verify(implicitEe, kAny, testpki::SignedDataBuilder(implicitEe).build().oer), Verify::Verified);
    const auto byDigest = ssme->getCertificateInfo(kovra::CertIdType::HASHED_ID_8, oct(testpki::hashedId8(sha256)));
    EXPECT_EQ(byDigest.resultCode, Status::Verified);
}

// A P-256 CA under a brainpoolP384r1 root as a store wrote it while an explicit certificate was
// hashed with its issuer's algorithm: under its SHA-384 HashedId8, beside the root (an anchor).
// Cut off: a start before wrote its record under its digest too, and stopped there.
struct FormerDigestStore {
    CertPtr root = CertBuilder::root(Curve::BrainpoolP384r1).build();
    CertPtr ca = CertBuilder::ca(root).curve(Curve::NistP256).build();
    testpki::Bytes former = testpki::digest(testpki::Hash::Sha384, ca->canonicalOer);
    std::uint64_t formerId = kovra::v2x_base::convertHashedId8ToInt(oct(testpki::hashedId8(former)));

    void write(bool cutOff) const
    {
        kovra::CertificateDatabse db(dbPath());
        ASSERT_TRUE(db.clear());
        ASSERT_TRUE(db.put(kovra::GetCertificateInfo::buildCertificateInfo(oerOf(root), true)));
        auto info = kovra::GetCertificateInfo::buildCertificateInfo(oerOf(ca), false);
        info.status = Status::Verified;
        auto moved = info;
        info.hashedCertificate = oct(former);
        info.hashedId10 = oct(testpki::hashedId10(former));
        info.hashedId8 = oct(testpki::hashedId8(former));
        info.hashedId3 = oct(testpki::hashedId3(former));
        info.id = formerId;
        ASSERT_TRUE(db.put(info));
        moved.formerId = formerId;
        if (cutOff) {
            ASSERT_TRUE(db.put(moved));
        }
    }
};

// At the next start the CA's record moves under the certificate's digest (also when a start
// before was cut off between writing the new record and removing the old one), and the HashedId8
// it had still finds it for a caller, also after a later start, until the caller deletes it by
// it. Nothing that certificates or messages carry reaches it by that HashedId8.
TEST_F(ChainTest, RecordsOfTheFormerDigestAreFoundAgain)
{
    using kovra::IdSource;
    using kovra::v2x_base::convertIntToHashedId8;
    const FormerDigestStore store;
    const auto& ca = store.ca;
    const std::uint64_t formerId = store.formerId;
    const auto ee = CertBuilder::endEntity(ca).build();
    const auto recorded = [](std::uint64_t id) {
        bool found = false;
        rawRecord(recordKey(id), &found);
        return found;
    };
    for (const bool cutOff : {false, true}) {
        SCOPED_TRACE(cutOff ? "moved half-way before" : "as written before");
        ssme.reset();
        store.write(cutOff);
        if (HasFatalFailure())
            return;
        for (const char* start : {"first start", "second start"}) {
            SCOPED_TRACE(start);
            ssme = std::make_unique<StationSecurityManagementEntity>(dbPath());
            EXPECT_TRUE(ssme->getCertificateInfo(formerId).certificateInfos.empty());
            EXPECT_TRUE(
                ssme->getCertificateInfo(kovra::CertIdType::HASHED_ID_8, convertIntToHashedId8(formerId)).certificateInfos.empty());
            for (const std::uint64_t id : {idOf(ca), formerId}) {
                const auto found = ssme->getCertificateInfo(kovra::CertIdType::HASHED_ID_8, convertIntToHashedId8(id),
                                                            IdSource::Caller);
                ASSERT_EQ(found.certificateInfos.size(), 1u);
                EXPECT_EQ(found.resultCode, Status::Verified);
                EXPECT_EQ(found.certificateInfos[0].id, idOf(ca));
                EXPECT_EQ(found.certificateInfos[0].hashedCertificate, oct(ca->hash));
            }
            EXPECT_TRUE(recorded(idOf(ca)));
            EXPECT_FALSE(recorded(formerId));
            EXPECT_EQ(rawRecord(oerKey(oerOf(ca))), oct(ca->hashedId8()).hexlify());
            // A certificate it issued names it by its digest.
            add({ee});
            EXPECT_EQ(verify(ee), Verify::Verified);
            ssme.reset();
        }
    }

    ssme = std::make_unique<StationSecurityManagementEntity>(dbPath());
    EXPECT_FALSE(ssme->deleteCertificate(formerId));
    EXPECT_TRUE(ssme->deleteCertificate(formerId, IdSource::Caller));
    EXPECT_EQ(statusOf(ca), Status::CertificateNotFound);
    EXPECT_EQ(ssme->getCertificateInfo(idOf(ca)).resultCode, Status::CertificateNotFound);
    ssme.reset();
    EXPECT_FALSE(recorded(idOf(ca)));
    ssme = std::make_unique<StationSecurityManagementEntity>(dbPath());
    EXPECT_EQ(ssme->getCertificateInfo(formerId, IdSource::Caller).resultCode, Status::CertificateNotFound);
}

// A copy of an end entity whose issuer identifier carries the CA's former HashedId8 (its label
// kept) would be a second issuance with another digest, outside the CRL that lists the genuine
// one: its issuer is not found, before and after a hash-id CRL revokes the genuine certificate.
TEST_F(ChainTest, ACertificateNamingItsIssuerByTheFormerDigestIsRefused)
{
    const FormerDigestStore store;
    const auto ee = CertBuilder::endEntity(store.ca).build();
    testpki::Decoded<v2xasn::ASN1T_CertificateBase> decoded(ee->oer);
    ASSERT_EQ(decoded->issuer.t, v2xasn::T_IssuerIdentifier_sha256AndDigest);
    const testpki::Bytes formerId8 = testpki::hashedId8(store.former);
    std::copy(formerId8.begin(), formerId8.end(), decoded->issuer.u.sha256AndDigest->data);
    auto forged = std::make_shared<testpki::Cert>(*ee);
    forged->oer = testpki::encode(*decoded);  // the same signature: the identifier is not signed
    const CertPtr copy = forged;
    for (const bool cutOff : {false, true}) {
        SCOPED_TRACE(cutOff ? "moved half-way before" : "as written before");
        ssme.reset();
        store.write(cutOff);
        if (HasFatalFailure())
            return;
        ssme = std::make_unique<StationSecurityManagementEntity>(dbPath());
        add({ee, copy});
        EXPECT_EQ(verify(ee), Verify::Verified);
        EXPECT_EQ(verify(copy), Verify::NoTrustAnchor);
        const OctStr craca = oct(store.ca->hashedId3());
        ASSERT_TRUE(ssme->addHashIdBasedRevocation({oct(ee->hashedId10())}, craca, 1, ee->end));
        ssme->addRevocationInfo(kovra::CRLType::FULL, 1, craca, now() - 60, now() + 3600);
        EXPECT_EQ(verify(ee), Verify::Revoked);
        EXPECT_EQ(verify(copy), Verify::NoTrustAnchor);
        EXPECT_EQ(statusOf(copy), Status::NotYetVerified);
    }
}

// The issuer identifier is not covered by the issuer's signature. A copy of a certificate whose
// identifier names another hash than the one of its issuer's signature algorithm (its own, when
// self-signed), the digest kept, would still verify under another digest, so another HashedId8 and
// HashedId10: refused as a certificate and as an anchor, nothing stored, the genuine one unaffected.
// An implicit certificate carries no signature: it is held to its issuer's key.
TEST_F(ChainTest, IssuerIdentifierNamingAnotherHashThanTheIssuersIsRefused)
{
    using testpki::Hash;
    const auto ydtRoot = CertBuilder::root(Curve::Sm2, testpki::Standard::Ydt).build();
    const auto pca = CertBuilder::ca(ydtRoot).build();
    const auto p384Root = CertBuilder::root(Curve::NistP384).build();
    const auto p384Ca = CertBuilder::ca(p384Root).build();
    const auto p256Root = CertBuilder::root().build();
    const auto p256Ca = CertBuilder::ca(p256Root).build();
    struct Row {
        std::string name;
        std::vector<CertPtr> above;  // the anchor first
        CertPtr cert;
        std::vector<Hash> named;
    };
    const std::vector<Row> rows = {
        {"YD/T pseudonym under SM2", {ydtRoot, pca}, CertBuilder::pseudonym(pca).build(), {Hash::Sha256, Hash::Sha384}},
        {"YD/T root", {}, ydtRoot, {Hash::Sha256, Hash::Sha384}},
        {"P-256 key under P-384",
         {p384Root, p384Ca},
         CertBuilder::endEntity(p384Ca).key(testpki::Key::generate(Curve::NistP256)).build(),
         {Hash::Sha256, Hash::Sm3}},
        {"P-256 root", {}, p256Root, {Hash::Sha384, Hash::Sm3}},
        {"implicit under P-256", {p256Root, p256Ca}, CertBuilder::endEntity(p256Ca).implicit().build(),
         {Hash::Sha384, Hash::Sm3}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        freshStore();
        if (!row.above.empty()) {
            ASSERT_EQ(ssme->addTrustAnchor(oerOf(row.above.front())), kovra::AddTrustAnchorResult::Stored);
        }
        for (std::size_t i = 1; i < row.above.size(); ++i)
            add({row.above[i]});
        const std::size_t keys = storedKeys();
        for (const Hash named : row.named) {
            const testpki::Bytes copy = testpki::withIssuerHash(row.cert->oer, named);
            ASSERT_NE(copy, row.cert->oer);
            EXPECT_EQ(ssme->addCertificate(oct(copy), false, true), 0u);
            EXPECT_EQ(ssme->addTrustAnchor(oct(copy)), kovra::AddTrustAnchorResult::NotUsable);
            EXPECT_EQ(ssme->getCertificateInfo(kovra::CertIdType::CERTIFICATE, oct(copy)).resultCode,
                      Status::CertificateNotFound);
        }
        EXPECT_EQ(storedKeys(), keys);

        if (row.above.empty()) {
            EXPECT_EQ(ssme->addTrustAnchor(oerOf(row.cert)), kovra::AddTrustAnchorResult::Stored);
            continue;
        }
        add({row.cert});
        const testpki::Bytes message =
            row.cert->implicit ? testpki::SignedDataBuilder(row.cert).build().oer : testpki::Bytes{};
        EXPECT_EQ(verify(row.cert, kAny, message), Verify::Verified);
    }
}

using Edit = std::function<void(CertBuilder&)>;

struct Row {
    std::string rule;
    Edit root, ca, ee;
    Verify result;
    Status kept;  // status of the end entity afterwards
};

TEST_F(ChainTest, EachRuleOfAMutatedCertificate)
{
    const Region city = Region::circle({310000000, 1210000000}, 5000);
    const Region inside = Region::circle({310000000, 1210000000}, 1000);
    const Region outside = Region::circle({320000000, 1210000000}, 1000);
    const Edit none;
    const std::vector<Row> rows = {
        {"valid", none, none, none, Verify::Verified, Status::Verified},
        {"end-entity signature by another key", none, none,
         [](CertBuilder& b) { b.signWith(testpki::Key::generate(Curve::NistP256)); },
         Verify::NotCryptographicallyValid, Status::NotCryptographicallyValid},
        {"intermediate signature corrupted", none, [](CertBuilder& b) { b.corruptSignature(); }, none,
         Verify::NotCryptographicallyValid, Status::NotCryptographicallyValid},
        {"region outside the issuer's", none, [&](CertBuilder& b) { b.region(city); },
         [&](CertBuilder& b) { b.region(outside); }, Verify::InconsistentPermissionsInChain,
         Status::InconsistentPermissionsInChain},
        {"region inside the issuer's", none, [&](CertBuilder& b) { b.region(city); },
         [&](CertBuilder& b) { b.region(inside); }, Verify::Verified, Status::Verified},
        {"absent region is the issuer's issuer's", [&](CertBuilder& b) { b.region(city); },
         [](CertBuilder& b) { b.region(std::nullopt); }, [&](CertBuilder& b) { b.region(outside); },
         Verify::InconsistentPermissionsInChain, Status::InconsistentPermissionsInChain},
        {"validity beyond the issuer's", none,
         [](CertBuilder& b) { b.validity(testpki::time32Now() - 86400, testpki::Duration::years(1)); },
         [](CertBuilder& b) { b.validity(testpki::time32Now() - 3600, testpki::Duration::years(2)); },
         Verify::InconsistentPermissionsInChain, Status::InconsistentPermissionsInChain},
        {"PSID the issuer does not grant", none,
         [](CertBuilder& b) {
             b.issuePermissions(std::vector<GroupPermissions>{GroupPermissions::only({{0x20, std::nullopt}}, 1, 0)});
         },
         [](CertBuilder& b) { b.appPermissions(std::vector<testpki::PsidSsp>{{0x21, std::nullopt}}); },
         Verify::InconsistentPermissionsInChain, Status::InconsistentPermissionsInChain},
        {"issuer without issuing permissions", none, [](CertBuilder& b) { b.issuePermissions(std::nullopt); }, none,
         Verify::InconsistentPermissionsInChain, Status::InconsistentPermissionsInChain},
        {"intermediate claims a longer chain than the root allows", none,
         [](CertBuilder& b) { b.issuePermissions(std::vector<GroupPermissions>{GroupPermissions::all(1, 5)}); }, none,
         Verify::ChainTooLongForImplementation, Status::NotYetVerified},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.rule);
        auto rootB = CertBuilder::root();
        if (row.root)
            row.root(rootB);
        const auto root = rootB.build();
        auto caB = CertBuilder::ca(root);
        if (row.ca)
            row.ca(caB);
        const auto ca = caB.build();
        auto eeB = CertBuilder::endEntity(ca);
        if (row.ee)
            row.ee(eeB);
        const auto ee = eeB.build();

        ASSERT_EQ(ssme->addTrustAnchor(oerOf(root)), kovra::AddTrustAnchorResult::Stored);
        add({ca, ee});
        EXPECT_EQ(verify(ee), row.result);
        EXPECT_EQ(statusOf(ee), row.kept);
        // Asked again, the same answer.
        EXPECT_EQ(verify(ee), row.result);
    }
}

// root -> caA (5 km circle) -> caB (no region) -> end entity 111 km away: caB is verified first,
// then caA leaves the store by deletion or by eviction from the recent list. The end entity's
// region can then not be checked: refused, nothing recorded, and refused for its region once caA
// is back.
TEST_F(ChainTest, RegionHolderMissingAboveAVerifiedIssuer)
{
    for (const Removal road : {Removal::Deleted, Removal::Evicted}) {
        SCOPED_TRACE(removalName(road));
        freshStore();
        const auto [root, caA, caB, ee] = regionChain(kAway);
        ASSERT_EQ(ssme->addTrustAnchor(oerOf(root)), kovra::AddTrustAnchorResult::Stored);
        add({caA, caB});
        ASSERT_EQ(verify(caB), Verify::Verified);
        add({ee});
        remove(caA, road, caB, ee);

        EXPECT_EQ(verify(ee), Verify::NoTrustAnchor);
        EXPECT_EQ(statusOf(ee), Status::NotYetVerified);
        EXPECT_EQ(statusOf(caB), Status::Verified);

        add({caA});
        EXPECT_EQ(verify(ee), Verify::InconsistentPermissionsInChain);
        EXPECT_EQ(statusOf(ee), Status::InconsistentPermissionsInChain);
    }
}

// root -> caA (5 km circle) -> caB (no region, made a trust anchor) -> end entity 111 km away. An
// anchor that another certificate issued does not end the region walk: caA's region decides, and
// while caA is not stored (deleted, evicted, or gone with a restart as a memory-only certificate)
// the end entity is refused with nothing recorded, as for a missing issuer.
TEST_F(ChainTest, IntermediateAnchorWithoutARegionLeavesTheRegionToItsIssuer)
{
    struct Road {
        std::string name;
        std::function<void(const RegionChain&)> removeCaA;
    };
    const std::vector<Road> roads = {
        {"stored", nullptr},
        {"deleted", [&](const RegionChain& c) { remove(c.caA, Removal::Deleted, c.caB, c.ee); }},
        {"evicted", [&](const RegionChain& c) { remove(c.caA, Removal::Evicted, c.caB, c.ee); }},
        {"restarted", [&](const RegionChain& c) {
             ssme.reset();
             ssme = std::make_unique<kovra::StationSecurityManagementEntity>(dbPath());
             add({c.ee});
         }},
    };
    for (const auto& road : roads) {
        SCOPED_TRACE(road.name);
        freshStore();
        const auto [root, caA, caB, ee] = regionChain(kAway);
        add({caA});
        ASSERT_EQ(ssme->addTrustAnchor(oerOf(caB)), kovra::AddTrustAnchorResult::Stored);
        add({ee});
        if (road.removeCaA) {
            road.removeCaA({root, caA, caB, ee});
            ASSERT_EQ(statusOf(caA), Status::CertificateNotFound);
            ASSERT_EQ(statusOf(caB), Status::Verified);

            EXPECT_EQ(verify(ee), Verify::NoTrustAnchor);
            EXPECT_EQ(statusOf(ee), Status::NotYetVerified);
            EXPECT_EQ(statusOf(caB), Status::Verified);
            add({caA});
        }
        EXPECT_EQ(verify(ee), Verify::InconsistentPermissionsInChain);
        EXPECT_EQ(statusOf(ee), Status::InconsistentPermissionsInChain);
        EXPECT_EQ(statusOf(caB), Status::Verified);
    }

    // A self-signed certificate ends the walk: a chain without any region permits every region.
    // Without it, an anchor it issued can no longer vouch for a certificate that names a region.
    freshStore();
    const auto root = CertBuilder::root().build();
    const auto anchor = CertBuilder::ca(root).build();
    const auto ee = CertBuilder::endEntity(anchor).region(kAway).build();
    const auto other = CertBuilder::endEntity(anchor).region(kCity).build();
    ASSERT_EQ(ssme->addTrustAnchor(oerOf(root)), kovra::AddTrustAnchorResult::Stored);
    ASSERT_EQ(ssme->addTrustAnchor(oerOf(anchor)), kovra::AddTrustAnchorResult::Stored);
    add({ee});
    EXPECT_EQ(verify(ee), Verify::Verified);
    ASSERT_TRUE(ssme->deleteCertificate(idOf(root)));
    add({other});
    EXPECT_EQ(verify(other), Verify::NoTrustAnchor);
    EXPECT_EQ(statusOf(other), Status::NotYetVerified);
}

// root -> caA (5 km circle) -> 33 CAs without a region -> end entity 111 km away: the walk up to
// caA is longer than it may go, so the region cannot be checked. Each CA is verified under the one
// before, so that only the region walk is long.
TEST_F(ChainTest, RegionHolderBeyondTheWalkLimit)
{
    constexpr int kRegionless = 33;
    const auto root = CertBuilder::root()
                          .issuePermissions(std::vector<GroupPermissions>{GroupPermissions::all(1, kRegionless + 2)})
                          .build();
    CertPtr issuer = CertBuilder::ca(root).region(kCity).build();
    ASSERT_EQ(ssme->addTrustAnchor(oerOf(root)), kovra::AddTrustAnchorResult::Stored);
    add({issuer});
    ASSERT_EQ(verify(issuer), Verify::Verified);
    for (int i = 0; i < kRegionless; ++i) {
        issuer = CertBuilder::ca(issuer).build();
        add({issuer});
        ASSERT_EQ(verify(issuer), Verify::Verified);
    }
    const auto ee = CertBuilder::endEntity(issuer).region(kAway).build();
    add({ee});
    EXPECT_EQ(verify(ee), Verify::NoTrustAnchor);
    EXPECT_EQ(statusOf(ee), Status::NotYetVerified);
}

TEST_F(ChainTest, MissingIssuerAndChainLengthAreDecidedAgain)
{
    const auto root = CertBuilder::root().build();
    const auto ca = CertBuilder::ca(root).build();
    const auto ee = CertBuilder::endEntity(ca).build();
    ASSERT_EQ(ssme->addTrustAnchor(oerOf(root)), kovra::AddTrustAnchorResult::Stored);
    add({ee});
    EXPECT_EQ(verify(ee), Verify::NoTrustAnchor);
    EXPECT_EQ(statusOf(ee), Status::NotYetVerified);

    add({ca});
    // A certificate issued directly by a verified one passes with length 1; one more
    // not-yet-verified link does not, and nothing is recorded.
    EXPECT_EQ(verify(ee, 1), Verify::ChainTooLongForImplementation);
    EXPECT_EQ(statusOf(ee), Status::NotYetVerified);
    EXPECT_EQ(statusOf(ca), Status::NotYetVerified);
    EXPECT_EQ(verify(ee, 2), Verify::Verified);
    EXPECT_EQ(statusOf(ca), Status::Verified);
}

TEST_F(ChainTest, SelfSignedNotAnchorAndUnknownCertificates)
{
    const auto other = CertBuilder::root().build();
    add({other});
    EXPECT_EQ(verify(other), Verify::NoTrustAnchor);

    const auto root = CertBuilder::root().build();
    const auto ee = CertBuilder::endEntity(root).build();
    EXPECT_EQ(verify(ee), Verify::UnsupportedCriticalInformationFields);  // well-formed, not stored
    EXPECT_EQ(ssme->verifyCertificate(OctStr("\x01\x02", 2), kAny, OctStr()), Verify::InvalidEncoding);
    add({ee});
    EXPECT_EQ(ssme->verifyCertificate(oerOf(ee), kAny, OctStr("\x03\x80", 2)), Verify::InvalidEncoding);
}

TEST_F(ChainTest, IssuerFailureReachesTheSubordinate)
{
    const auto root = CertBuilder::root().build();
    const auto badCa = CertBuilder::ca(root).corruptSignature().build();
    const auto ee = CertBuilder::endEntity(badCa).build();
    ASSERT_EQ(ssme->addTrustAnchor(oerOf(root)), kovra::AddTrustAnchorResult::Stored);
    add({badCa});
    EXPECT_EQ(verify(badCa), Verify::NotCryptographicallyValid);
    add({ee});
    EXPECT_EQ(verify(ee), Verify::NotCryptographicallyValid);
    EXPECT_EQ(statusOf(ee), Status::NotCryptographicallyValid);
}

TEST_F(ChainTest, ImplicitCertificateIsProvenByTheMessageItSigned)
{
    const auto root = CertBuilder::root().build();
    const auto ca = CertBuilder::ca(root).build();
    const auto ee = CertBuilder::endEntity(ca).implicit().build();
    ASSERT_EQ(ssme->addTrustAnchor(oerOf(root)), kovra::AddTrustAnchorResult::Stored);
    add({ca, ee});

    EXPECT_EQ(verify(ee), Verify::UnsupportedCriticalInformationFields);
    EXPECT_EQ(statusOf(ee), Status::NotYetVerified);

    // A forged message carrying the genuine certificate fails that message only.
    const auto forged = testpki::SignedDataBuilder(ee).corruptSignature().build();
    EXPECT_EQ(verify(ee, kAny, forged.oer), Verify::NotCryptographicallyValid);
    EXPECT_EQ(statusOf(ee), Status::NotYetVerified);

    const auto genuine = testpki::SignedDataBuilder(ee).build();
    EXPECT_EQ(verify(ee, kAny, genuine.oer), Verify::Verified);
    EXPECT_EQ(statusOf(ee), Status::Verified);
}

TEST_F(ChainTest, TrustAnchors)
{
    // Self-signature that does not verify: kept with status 13 (in memory only), unusable.
    const auto badRoot = CertBuilder::root().corruptSignature().build();
    EXPECT_EQ(ssme->addTrustAnchor(oerOf(badRoot)), kovra::AddTrustAnchorResult::SignatureInvalid);
    EXPECT_EQ(statusOf(badRoot), Status::NotCryptographicallyValid);
    const auto underBad = CertBuilder::endEntity(badRoot).build();
    add({underBad});
    EXPECT_EQ(verify(underBad), Verify::NotCryptographicallyValid);

    // An anchor issued by another certificate is checked under it; without it, not taken.
    const auto root = CertBuilder::root().build();
    const auto ca = CertBuilder::ca(root).build();
    const auto forgedCa = CertBuilder::ca(root).signWith(testpki::Key::generate(Curve::NistP256)).build();
    EXPECT_EQ(ssme->addTrustAnchor(oerOf(ca)), kovra::AddTrustAnchorResult::NotUsable);
    EXPECT_EQ(statusOf(ca), Status::CertificateNotFound);
    add({root});
    EXPECT_EQ(ssme->addTrustAnchor(oerOf(forgedCa)), kovra::AddTrustAnchorResult::SignatureInvalid);

    // An ordinary certificate promoted to anchor becomes one, persistently.
    EXPECT_EQ(ssme->addTrustAnchor(oerOf(ca)), kovra::AddTrustAnchorResult::Stored);
    const auto info = ssme->getCertificateInfo(kovra::CertIdType::CERTIFICATE, oerOf(ca));
    ASSERT_EQ(info.certificateInfos.size(), 1u);
    EXPECT_TRUE(info.certificateInfos.back().isTrustAnchor);
    EXPECT_EQ(info.resultCode, Status::Verified);
    EXPECT_TRUE(ssme->certificateManager().cache().isPersistent(idOf(ca)));
    const auto ee = CertBuilder::endEntity(ca).build();
    add({ee});
    EXPECT_EQ(verify(ee, 1), Verify::Verified);
}

TEST_F(ChainTest, VerifiedFlagNeverClearsAFailure)
{
    const auto root = CertBuilder::root().build();
    const auto own = CertBuilder::endEntity(root).build();
    const auto bad = CertBuilder::endEntity(root).corruptSignature().build();
    ASSERT_EQ(ssme->addTrustAnchor(oerOf(root)), kovra::AddTrustAnchorResult::Stored);
    ASSERT_NE(ssme->addCertificate(oerOf(own), true, true), 0u);
    EXPECT_EQ(statusOf(own), Status::Verified);

    add({bad});
    EXPECT_EQ(verify(bad), Verify::NotCryptographicallyValid);
    EXPECT_EQ(ssme->addCertificate(oerOf(bad), true, true), idOf(bad));
    EXPECT_EQ(statusOf(bad), Status::NotCryptographicallyValid);
}

}  // namespace

// A verification keeps nothing of its chain, verified or not: once the store lets its
// certificates go, their decoded values go too.
TEST_F(ChainTest, VerificationKeepsNoCertificateOfItsChain)
{
    const auto root = CertBuilder::root().build();
    const auto ca = CertBuilder::ca(root).build();
    const auto ee = CertBuilder::endEntity(ca).build();
    const auto orphan = CertBuilder::endEntity(CertBuilder::ca(root).build()).build();
    ASSERT_EQ(ssme->addTrustAnchor(oerOf(root)), kovra::AddTrustAnchorResult::Stored);
    add({ca, ee, orphan});
    std::vector<std::weak_ptr<const v2xasn::ASN1T_CertificateBase>> decoded;
    for (const auto& c : {ca, ee, orphan})
        decoded.push_back(
            ssme->getCertificateInfo(kovra::CertIdType::CERTIFICATE, oerOf(c)).certificateInfos.back().decodedCertificate);
    EXPECT_EQ(verify(ee), Verify::Verified);
    EXPECT_EQ(verify(orphan), Verify::NoTrustAnchor);
    for (const auto& c : {ca, ee, orphan})
        ASSERT_TRUE(ssme->deleteCertificate(idOf(c)));
    for (const auto& d : decoded)
        EXPECT_TRUE(d.expired());
}
