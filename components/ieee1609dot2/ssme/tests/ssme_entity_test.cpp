// The station security management entity: revocation reaching stored certificates (hash-id and
// linkage entries, issuers, trust anchors, dubious and recovered), the look-ups and conversions
// of the certificate manager, and the entity's life over the key database.
#include <string>
#include <vector>

#include "ssme_trust_support.h"

namespace {

using namespace ssme_test;
using kovra::CertIdType;
using kovra::CRLType;
using testpki::CertBuilder;
using testpki::CertPtr;

using EntityTest = TrustTest;

constexpr std::uint32_t kSeries = 1;  // the test PKI's series (hash-id based)

// root (anchor) -> ca -> ee, all stored and the end entity verified.
struct Chain {
    CertPtr root, ca, ee;
};

// TrustTest empties the key database and builds a new entity before each test, so no certificate
// or revocation entry carries over from one test to the next.
class RevocationTest : public TrustTest {
protected:
    // Uses EXPECT because gtest's ASSERT macros need a function returning void; a failed step is
    // reported but the test runs on. Only the root goes in as an anchor. The CA and end entity are
    // memory-only, and verifying the end entity is what brings the CA to Verified as well.
    Chain verifiedChain()
    {
        Chain c;
        c.root = CertBuilder::root().build();
        c.ca = CertBuilder::ca(c.root).build();
        c.ee = CertBuilder::endEntity(c.ca).build();
        EXPECT_EQ(ssme->addTrustAnchor(oerOf(c.root)), kovra::AddTrustAnchorResult::Stored);
        add({c.ca, c.ee});
        EXPECT_EQ(verify(c.ee), Verify::Verified);
        return c;
    }
    // A hash-id CRL of the issuer's CRACA listing the certificate.
    void revoke(const CertPtr& c)
    {
        // The CRACA is named by the issuer's HashedId3. A self-signed root has no issuer, so three
        // zero octets stand in for it. The entry and the revocation information below must carry
        // the same CRACA and series to belong together.
        const OctStr craca = oct(c->issuer ? c->issuer->hashedId3() : testpki::Bytes(3, 0));
        // The entry goes in before the information, since it is the addRevocationInfo call that
        // goes over the stored certificates and must already find the entry. ASSERT leaves only
        // this helper on failure; the calling test continues.
        ASSERT_TRUE(ssme->addHashIdBasedRevocation({oct(c->hashedId10())}, craca, kSeries, c->end));
        // The window runs from a minute ago to an hour ahead, so the CRL counts as current. The
        // overdue cases below use now() - 7200 to now() - 60 instead.
        ssme->addRevocationInfo(CRLType::FULL, kSeries, craca, now() - 60, now() + 3600);
    }
};

TEST_F(RevocationTest, HashIdEntryRevokesTheCertificate)
{
    const Chain c = verifiedChain();
    revoke(c.ee);
    // statusOf only reads what the store holds, while verify takes a decision. Reading the status
    // first shows that the revocation reached the stored certificate without any new verification.
    EXPECT_EQ(statusOf(c.ee), Status::Revoked);
    EXPECT_EQ(verify(c.ee), Verify::Revoked);
    EXPECT_EQ(statusOf(c.ca), Status::Verified);
    // Only issuers are looked at.
    EXPECT_EQ(ssme->checkIssuerCertRevocation({oerOf(c.ee)}), Status::Verified);
    EXPECT_EQ(ssme->checkIssuerCertRevocation({}), Status::Verified);
}

TEST_F(RevocationTest, RevokedCaReachesItsVerifiedSubordinates)
{
    const Chain c = verifiedChain();
    // Built now but not stored until after the revocation. No entry lists it, so its Revoked
    // verdict can come only from its issuer.
    const auto later = CertBuilder::endEntity(c.ca).build();
    revoke(c.ca);
    EXPECT_EQ(statusOf(c.ca), Status::Revoked);
    EXPECT_EQ(statusOf(c.ee), Status::Revoked);
    EXPECT_EQ(verify(c.ee), Verify::Revoked);
    // The same call answers Verified in the test above, where the end entity itself was revoked;
    // here its issuer is, and the answer changes.
    EXPECT_EQ(ssme->checkIssuerCertRevocation({oerOf(c.ee)}), Status::Revoked);
    // One issued by it and received afterwards.
    add({later});
    EXPECT_EQ(verify(later), Verify::Revoked);
    EXPECT_EQ(statusOf(later), Status::Revoked);
}

TEST_F(RevocationTest, RevokedTrustAnchorIsUnusable)
{
    const Chain c = verifiedChain();
    // Only the root is listed, under the all-zero CRACA. The end entity sits two levels below it,
    // so the verdict has to pass through the CA to reach it.
    revoke(c.root);
    EXPECT_EQ(statusOf(c.root), Status::Revoked);
    EXPECT_EQ(statusOf(c.ee), Status::Revoked);
    // Installed again: still revoked.
    EXPECT_EQ(ssme->addTrustAnchor(oerOf(c.root)), kovra::AddTrustAnchorResult::Revoked);
    // Issued directly by the root, not by the CA, so the anchor's own revocation is the only thing
    // that can refuse it.
    const auto fresh = CertBuilder::endEntity(c.root).build();
    add({fresh});
    EXPECT_EQ(verify(fresh), Verify::Revoked);
}

TEST_F(RevocationTest, AnchorRevokedBeforeItIsInstalled)
{
    const auto root = CertBuilder::root().build();
    const auto ee = CertBuilder::endEntity(root).build();
    const OctStr craca = oct(testpki::Bytes(3, 0));
    ASSERT_TRUE(ssme->addHashIdBasedRevocation({oct(root->hashedId10())}, craca, kSeries, root->end));
    ssme->addRevocationInfo(CRLType::FULL, kSeries, craca, now() - 60, now() + 3600);
    // The root was not in the store when the CRL came, so there was nothing to re-check then.
    // addTrustAnchor has to ask for the revocation itself, and the refused root still stays known
    // with status Revoked.
    EXPECT_EQ(ssme->addTrustAnchor(oerOf(root)), kovra::AddTrustAnchorResult::Revoked);
    EXPECT_EQ(statusOf(root), Status::Revoked);
    add({ee});
    EXPECT_EQ(verify(ee), Verify::Revoked);
}

// A refused anchor keeps the verdict it got in memory, so what it issued is refused alike, but no
// record of it reaches the key database: a new entity over the store no longer knows it. A
// certificate the store held before, offered as an anchor and refused, keeps its record.
TEST_F(RevocationTest, RefusedAnchorsWriteNoRecord)
{
    const auto revokedRoot = CertBuilder::root().build();
    const OctStr craca = oct(testpki::Bytes(3, 0));
    ASSERT_TRUE(ssme->addHashIdBasedRevocation({oct(revokedRoot->hashedId10())}, craca, kSeries, revokedRoot->end));
    ssme->addRevocationInfo(CRLType::FULL, kSeries, craca, now() - 60, now() + 3600);
    const auto root = CertBuilder::root().build();
    // This root has no issuer either, so it falls under the same zero CRACA as the CRL just added.
    // Being accepted shows that a current CRL affects only the certificates it lists.
    ASSERT_EQ(ssme->addTrustAnchor(oerOf(root)), kovra::AddTrustAnchorResult::Stored);
    struct Row {
        const char* what;
        CertPtr anchor;
        kovra::AddTrustAnchorResult result;
        // Status the refused certificate has in memory after the attempt; the key database gets
        // nothing.
        Status kept;
    };
    const Row rows[] = {
        {"self-signature that does not verify", CertBuilder::root().corruptSignature().build(),
         kovra::AddTrustAnchorResult::SignatureInvalid, Status::NotCryptographicallyValid},
        {"issued by an anchor, with another key's signature",
         CertBuilder::ca(root).signWith(testpki::Key::generate(testpki::Curve::NistP256)).build(),
         kovra::AddTrustAnchorResult::SignatureInvalid, Status::NotCryptographicallyValid},
        {"revoked before it was offered", revokedRoot, kovra::AddTrustAnchorResult::Revoked, Status::Revoked},
    };
    auto& cache = ssme->certificateManager().cache();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Writes may still be pending from earlier calls, so they are flushed before the keys are
        // counted. The second flush, after the refused call, brings out any record that call had
        // queued; without it an unwanted write could go unnoticed.
        cache.flush();
        const std::size_t records = storedKeys();
        EXPECT_EQ(ssme->addTrustAnchor(oerOf(row.anchor)), row.result);
        cache.flush();
        EXPECT_EQ(storedKeys(), records);
        EXPECT_FALSE(cache.isPersistent(idOf(row.anchor)));
        EXPECT_EQ(statusOf(row.anchor), row.kept);
        const auto under = CertBuilder::endEntity(row.anchor).build();
        add({under});
        // The rows are refused for different reasons, so the result code under them may differ.
        // What matters is that nothing issued by a refused anchor comes out Verified.
        EXPECT_NE(verify(under), Verify::Verified);
    }

    // Stored before as an ordinary certificate: offered as an anchor, refused, left as it was.
    const auto forged = CertBuilder::root().corruptSignature().build();
    // The last argument asks for a persistent record, which is accepted despite the bad signature
    // because adding does not verify. That gives a record whose exact value can be compared after
    // the refused anchor call.
    ASSERT_NE(ssme->addCertificate(oerOf(forged), false, true), 0u);
    cache.flush();
    const std::string record = rawRecord(oerKey(oerOf(forged)));
    const std::size_t records = storedKeys();
    EXPECT_EQ(ssme->addTrustAnchor(oerOf(forged)), kovra::AddTrustAnchorResult::SignatureInvalid);
    cache.flush();
    EXPECT_EQ(storedKeys(), records);
    EXPECT_EQ(rawRecord(oerKey(oerOf(forged))), record);
    EXPECT_TRUE(cache.isPersistent(idOf(forged)));

    // A new entity over the store: the refused anchors are gone, the stored ones stay.
    ssme.reset();
    ssme = std::make_unique<StationSecurityManagementEntity>(dbPath());
    for (const Row& row : rows)
        EXPECT_EQ(statusOf(row.anchor), Status::CertificateNotFound) << row.what;
    EXPECT_EQ(statusOf(root), Status::Verified);
    EXPECT_NE(statusOf(forged), Status::CertificateNotFound);
}

TEST_F(RevocationTest, LinkageValueOfThePublishedVectorsRevokes)
{
    // The SCMS linkage vectors: two authorities, period 0, j = 8 gives 688ACF70E25EC01F32.
    constexpr std::uint32_t kLinkageSeries = 20;
    const auto root = CertBuilder::root().build();
    const auto pca = CertBuilder::ca(root).build();
    // The two pseudonym certificates differ in the last octet of the linkage value, 32 against 33,
    // so a match on anything less than the full value would revoke both.
    auto pseudonym = [&](const char* lv) {
        return CertBuilder::pseudonym(pca).crlSeries(kLinkageSeries).id(testpki::CertId::linkage(0, testpki::unhex(lv))).build();
    };
    const auto revoked = pseudonym("688ACF70E25EC01F32");
    const auto other = pseudonym("688ACF70E25EC01F33");
    ASSERT_EQ(ssme->addTrustAnchor(oerOf(root)), kovra::AddTrustAnchorResult::Stored);
    add({pca, revoked, other});

    kovra::LinkageRevocationInfo info;
    // These bounds take in the vector's position: period 0 lies between iRev 0 and iMax 1, and j =
    // 8 lies below jMax 9. Narrowing them past that point would leave the certificate unrevoked.
    info.iRev = 0;
    info.iMax = 1;
    info.jMax = 9;
    info.laId1 = oct(testpki::unhex("8E09"));
    info.linkageSeed1 = oct(testpki::unhex("4840ED221502D9AB6786BF68FBA9F210"));
    info.laId2 = oct(testpki::unhex("59CE"));
    info.linkageSeed2 = oct(testpki::unhex("6B71A7EB5755F16E89981D2189A6DAEA"));
    const OctStr craca = oct(pca->hashedId3());
    ASSERT_TRUE(ssme->addIndividualLinkageBasedRevocation(craca, kLinkageSeries, info, false));
    ssme->addRevocationInfo(CRLType::FULL, kLinkageSeries, craca, now() - 60, now() + 3600);
    // Neither pseudonym has been verified yet. The listed one goes straight from NotYetVerified to
    // Revoked when the information arrives, and the other keeps its status.
    EXPECT_EQ(statusOf(revoked), Status::Revoked);
    EXPECT_EQ(statusOf(other), Status::NotYetVerified);
    EXPECT_EQ(verify(revoked), Verify::Revoked);
    EXPECT_EQ(verify(other), Verify::Verified);
}

TEST_F(RevocationTest, CertificateFirstSeenAfterItsCrlIsRevoked)
{
    const auto root = CertBuilder::root().build();
    const auto ca = CertBuilder::ca(root).build();
    const auto ee = CertBuilder::endEntity(ca).build();
    const auto other = CertBuilder::endEntity(ca).build();
    ASSERT_EQ(ssme->addTrustAnchor(oerOf(root)), kovra::AddTrustAnchorResult::Stored);
    add({ca});
    // The end entity is revoked while the store does not know it, so the re-check finds nothing to
    // mark. The verdict has to come from the check made when it is first used.
    revoke(ee);
    add({ee, other});
    EXPECT_EQ(verify(ee), Verify::Revoked);
    EXPECT_EQ(statusOf(ee), Status::Revoked);
    EXPECT_EQ(verify(other), Verify::Verified);

    // Overdue information seen on first use: dubious, decided again later.
    const auto late = CertBuilder::endEntity(ca).build();
    // This replaces the information that was valid for another hour: the latest call counts, even
    // though its window ended a minute ago.
    ssme->addRevocationInfo(CRLType::FULL, kSeries, oct(ca->hashedId3()), now() - 7200, now() - 60);
    add({late});
    EXPECT_EQ(verify(late), Verify::Dubious);
    ssme->addRevocationInfo(CRLType::FULL, kSeries, oct(ca->hashedId3()), now() - 60, now() + 3600);
    EXPECT_EQ(verify(late), Verify::Verified);
}

TEST_F(RevocationTest, OverdueCrlMakesDubiousUntilTheNextOne)
{
    const Chain c = verifiedChain();
    // The CA's HashedId3 is the CRACA of what the CA issued, so the lapse touches the end entity
    // and not the CA, whose own CRACA is the root.
    const OctStr craca = oct(c.ca->hashedId3());
    ssme->addRevocationInfo(CRLType::FULL, kSeries, craca, now() - 7200, now() - 60);
    EXPECT_EQ(statusOf(c.ee), Status::Dubious);
    EXPECT_EQ(verify(c.ee), Verify::Dubious);
    EXPECT_EQ(ssme->getRevocationInfoStatus(kSeries, craca).status, kovra::RevocationInfoStatus::Status::EXPIRED);

    // The next CRL arrives: the explicit certificate is verified again.
    ssme->addRevocationInfo(CRLType::FULL, kSeries, craca, now() - 60, now() + 3600);
    EXPECT_EQ(statusOf(c.ee), Status::Verified);
    EXPECT_EQ(verify(c.ee), Verify::Verified);
}

TEST_F(RevocationTest, DubiousIssuerIsDecidedAgainOnEveryUse)
{
    const Chain c = verifiedChain();
    // Here the lapse is one level higher: the root's HashedId3 is the CA's CRACA. The end entity's
    // own information is not overdue, so its Dubious result comes from its issuer alone.
    const OctStr rootCraca = oct(c.root->hashedId3());
    ssme->addRevocationInfo(CRLType::FULL, kSeries, rootCraca, now() - 7200, now() - 60);
    EXPECT_EQ(statusOf(c.ca), Status::Dubious);
    EXPECT_EQ(verify(c.ee), Verify::Dubious);
    EXPECT_EQ(statusOf(c.ee), Status::NotYetVerified);  // not kept: decided again next time
    ssme->addRevocationInfo(CRLType::FULL, kSeries, rootCraca, now() - 60, now() + 3600);
    EXPECT_EQ(verify(c.ee), Verify::Verified);
}

TEST_F(RevocationTest, DubiousIsAskedAgainOnItsNextUse)
{
    const Chain c = verifiedChain();
    ssme->addRevocationInfo(CRLType::FULL, kSeries, oct(c.ca->hashedId3()), now() - 7200, now() - 60);
    ASSERT_EQ(statusOf(c.ee), Status::Dubious);
    // The checker forgets its information (no CRL ever received): the next use decides anew.
    ASSERT_TRUE(ssme->revocationChecker().clearCache());
    EXPECT_EQ(verify(c.ee), Verify::Verified);
    EXPECT_EQ(statusOf(c.ee), Status::Verified);
}

TEST_F(RevocationTest, RefusedRevocationInformationStillRechecksTheStore)
{
    const Chain c = verifiedChain();
    // The entry alone, without the information call that revoke() makes after it. The call below
    // is refused, yet it still sets off the re-check that finds this entry.
    ASSERT_TRUE(ssme->addHashIdBasedRevocation({oct(c.ee->hashedId10())}, oct(c.ca->hashedId3()), kSeries, c.ee->end));
    // A series of no known kind: refused by the checker, the store is re-checked all the same.
    ssme->addRevocationInfo(CRLType::FULL, 9999, oct(c.ca->hashedId3()), now() - 60, now() + 3600);
    EXPECT_EQ(statusOf(c.ee), Status::Revoked);
}

TEST_F(EntityTest, LookUpsByEveryIdentifier)
{
    const auto root = CertBuilder::root().build();
    const auto ee = CertBuilder::endEntity(root).build();
    // The root is stored like any received certificate, not as an anchor. Look-ups need no trust,
    // so NotYetVerified here means found.
    add({root, ee});
    const OctStr h8 = oct(ee->hashedId8());
    const OctStr h10 = oct(ee->hashedId10());

    EXPECT_EQ(ssme->getCertificateInfo(idOf(ee)).resultCode, Status::NotYetVerified);
    EXPECT_EQ(ssme->getCertificateInfo(CertIdType::HASHED_ID_8, h8).certificateInfos.size(), 1u);
    // A HashedId8 is the last eight octets of a HashedId10. Inverting the first two leaves those
    // eight intact, and the certificate is still found, so the look-up goes by them and ignores
    // the prefix.
    OctStr otherPrefix = h10;
    otherPrefix[0] ^= 0xFF;
    otherPrefix[1] ^= 0xFF;
    EXPECT_EQ(ssme->getCertificateInfo(CertIdType::HASHED_ID_10, otherPrefix).resultCode, Status::NotYetVerified);
    EXPECT_EQ(ssme->getCertificateInfo(CertIdType::HASHED_ID_3, oct(ee->hashedId3())).certificateInfos.back().id,
              idOf(ee));
    // An identifier of the wrong length is InvalidInput; one of the right length that matches
    // nothing, as in the next check, is CertificateNotFound.
    EXPECT_EQ(ssme->getCertificateInfo(CertIdType::HASHED_ID_8, OctStr("\x01", 1)).resultCode, Status::InvalidInput);
    EXPECT_EQ(ssme->getCertificateInfo(CertIdType::HASHED_ID_8, OctStr("\x01\x01\x01\x01\x01\x01\x01\x01", 8)).resultCode,
              Status::CertificateNotFound);
    testpki::Decoded<v2xasn::ASN1T_CertificateBase> decoded(ee->oer);
    EXPECT_EQ(ssme->getCertificateInfo(&*decoded).certificateInfos.back().id, idOf(ee));

    EXPECT_EQ(ssme->getCertificateId(CertIdType::HASHED_ID_8, oerOf(ee)), h8);
    EXPECT_EQ(ssme->getCertificateId(CertIdType::HASHED_ID_10, oerOf(ee)), h10);
    EXPECT_EQ(ssme->getCertificateId(CertIdType::HASHED_ID_3, oerOf(ee)), oct(ee->hashedId3()));
    const auto unknown = CertBuilder::endEntity(root).build();
    // Asked for the CERTIFICATE kind, the call hands the octets back even for a certificate the
    // store does not hold. The hashed kinds need a stored one and give an empty string otherwise.
    EXPECT_EQ(ssme->getCertificateId(CertIdType::CERTIFICATE, oerOf(unknown)), oerOf(unknown));
    EXPECT_TRUE(ssme->getCertificateId(CertIdType::HASHED_ID_8, oerOf(unknown)).empty());

    auto& manager = ssme->certificateManager();
    // The mask keeps the last three octets of the HashedId8, which form the HashedId3: an id of
    // E7A4B2B045E7ACF9 would give E7ACF9.
    EXPECT_EQ(manager.findHashedId8ByHashedId3(idOf(ee) & 0xFFFFFF), idOf(ee));
    // One above the end entity's value, wrapped to three octets so that FFFFFF becomes 0. Should
    // that happen to be the root's value, the next one is taken, since a stored certificate would
    // be found.
    std::uint64_t absent = (idOf(ee) + 1) & 0xFFFFFF;
    if (absent == (idOf(root) & 0xFFFFFF))
        ++absent;
    EXPECT_EQ(manager.findHashedId8ByHashedId3(absent), 0u);

    // The certificate's digest, independent of the library; hashing stores it persistently.
    EXPECT_EQ(ssme->hashCertificate(oerOf(unknown)), oct(unknown->hash));
    EXPECT_TRUE(manager.cache().isPersistent(idOf(unknown)));
}

TEST_F(EntityTest, AddAndDelete)
{
    const auto root = CertBuilder::root().build();
    const auto ee = CertBuilder::endEntity(root).build();
    // A single octet does not decode as a certificate. An id of 0 is the failure value, which is
    // why the helpers check against 0u.
    EXPECT_EQ(ssme->addCertificate(OctStr("\x05", 1), false, false), 0u);
    testpki::Decoded<v2xasn::ASN1T_CertificateBase> decoded(ee->oer);
    EXPECT_EQ(ssme->addCertificate(&*decoded, false, true), idOf(ee));
    const auto info = ssme->getCertificateInfo(idOf(ee)).certificateInfos.back();
    EXPECT_EQ(info.status, Status::NotYetVerified);
    // Added from the decoded structure, the certificate must be encoded again, and the result has
    // to equal the original octets or its hashes would change.
    EXPECT_EQ(info.certificate, oerOf(ee));
    // Stored again with the verified flag: promoted, never demoted.
    EXPECT_EQ(ssme->addCertificate(oerOf(ee), true, false), idOf(ee));
    EXPECT_EQ(statusOf(ee), Status::Verified);
    EXPECT_EQ(ssme->addCertificate(oerOf(ee), false, false), idOf(ee));
    EXPECT_EQ(statusOf(ee), Status::Verified);

    // Deleting by HashedId3 is refused although the certificate is present; the HashedId10
    // deletion that follows succeeds, so it was still there.
    EXPECT_FALSE(ssme->deleteCertificate(CertIdType::HASHED_ID_3, oct(ee->hashedId3())));
    EXPECT_TRUE(ssme->deleteCertificate(CertIdType::HASHED_ID_10, oct(ee->hashedId10())));
    EXPECT_FALSE(ssme->deleteCertificate(idOf(ee)));
    // The same one-octet identifier that getCertificateInfo answers with InvalidInput makes
    // deletion throw, so callers passing outside input must be ready for the exception.
    EXPECT_THROW(ssme->deleteCertificate(CertIdType::HASHED_ID_8, OctStr("\x01", 1)), std::invalid_argument);
    add({ee});
    EXPECT_TRUE(ssme->deleteCertificate(CertIdType::CERTIFICATE, oerOf(ee)));
}

// A memory-only certificate met again, as every received message carrying it brings it, counts as
// a use: it outlives one met less recently when the cache is full.
TEST_F(EntityTest, ACarriedCertificateMetAgainIsKeptFresh)
{
    const auto root = CertBuilder::root().build();
    const auto older = CertBuilder::endEntity(root).build();
    const auto newer = CertBuilder::endEntity(root).build();
    const auto next = CertBuilder::endEntity(root).build();
    auto& cache = ssme->certificateManager().cache();
    // With room for two, meeting the older one again makes the newer one the least recently met,
    // so adding the third pushes the newer one out. The root is never stored here and takes no
    // place.
    cache.setLruCacheSize(2);
    for (const bool byMove : {false, true}) {
        SCOPED_TRACE(byMove ? "octets handed over" : "octets copied");
        ASSERT_NE(ssme->addCertificate(oerOf(older), false, false), 0u);
        ASSERT_NE(ssme->addCertificate(oerOf(newer), false, false), 0u);
        OctStr again = oerOf(older);
        // The cast to a const reference selects the overload that copies, std::move the one that
        // takes the octets over. Both have to count as a use.
        EXPECT_EQ(byMove ? ssme->addCertificate(std::move(again), false, false)
                         : ssme->addCertificate(static_cast<const OctStr&>(again), false, false),
                  idOf(older));
        ASSERT_NE(ssme->addCertificate(oerOf(next), false, false), 0u);  // evicts the least recently met
        EXPECT_TRUE(cache.exists(idOf(older)));
        EXPECT_FALSE(cache.exists(idOf(newer)));
        cache.setLruCacheSize(0);  // empties the memory-only ones for the next round
        cache.setLruCacheSize(2);
    }
}

TEST_F(EntityTest, StoredCertificatesAreKnownAfterARestart)
{
    const auto root = CertBuilder::root().build();
    const auto ca = CertBuilder::ca(root).build();
    ASSERT_EQ(ssme->addTrustAnchor(oerOf(root)), kovra::AddTrustAnchorResult::Stored);
    // Stored persistently while still unverified. The Verified status expected after the restart
    // therefore has to be written by the verification that follows, not by this call.
    ASSERT_NE(ssme->addCertificate(oerOf(ca), false, true), 0u);
    ASSERT_EQ(ssme->verifyCertificate(oerOf(ca), kAny, OctStr()), Verify::Verified);
    ssme.reset();
    ssme = std::make_unique<StationSecurityManagementEntity>(dbPath());
    EXPECT_EQ(statusOf(root), Status::Verified);
    EXPECT_EQ(statusOf(ca), Status::Verified);
    EXPECT_TRUE(ssme->getCertificateInfo(idOf(root)).certificateInfos.back().isTrustAnchor);
}

TEST_F(EntityTest, ClearCacheEmptiesStoreAndRevocation)
{
    const auto root = CertBuilder::root().build();
    ASSERT_EQ(ssme->addTrustAnchor(oerOf(root)), kovra::AddTrustAnchorResult::Stored);
    // Belongs to no certificate in the test; it only gives the checker something to forget. The
    // VALID check before clearing makes the later NO_INFORMATION a real change.
    const OctStr craca("\xA1\xB2\xC3", 3);
    ssme->addRevocationInfo(CRLType::FULL, kSeries, craca, now() - 60, now() + 3600);
    ASSERT_EQ(ssme->getRevocationInfoStatus(kSeries, craca).status, kovra::RevocationInfoStatus::Status::VALID);
    // The entity's clearCache empties both the certificate store, trust anchors included, and the
    // revocation information. The checker's own clearCache, used in an earlier test, leaves the
    // certificates alone.
    EXPECT_TRUE(ssme->clearCache());
    EXPECT_EQ(statusOf(root), Status::CertificateNotFound);
    EXPECT_EQ(ssme->getRevocationInfoStatus(kSeries, craca).status,
              kovra::RevocationInfoStatus::Status::NO_INFORMATION);
}

TEST_F(EntityTest, PeerToPeerDistributionAnswersEmpty)
{
    // Pins the fixed answers of these calls: the values passed in have no influence, and callers
    // get zeros, a false flag and empty lists instead of an error.
    EXPECT_EQ(ssme->p2pcdResponseGenerationService(true, {1, 2}), (std::array<std::uint32_t, 3>{0, 0, 0}));
    const auto indication = ssme->p2pcdResponseGenerationIndication();
    EXPECT_FALSE(indication.flag);
    EXPECT_TRUE(indication.hashedId8s.empty());
    // Configuring changes nothing in the answers: the calls after it still return 0 and an empty
    // result.
    ssme->p2pcdConfiguration(1, 2);
    EXPECT_EQ(ssme->incomingP2pcdInfo(1, OctStr("a", 1), OctStr("b", 1)), 0);
    EXPECT_TRUE(ssme->outgoingP2pcdInfo(1, OctStr("a", 1)).empty());
}

}  // namespace
