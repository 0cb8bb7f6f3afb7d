// The certificate cache: indexes and copies, the LRU bound of memory-only certificates, the
// write-behind records (checked in the key database itself), a restart in a new process, and
// what memory holds when the key database refuses a write (and what a trust anchor's caller hears).

#include "ssme_test_support.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "../../../../quern/tests/keydb_seams.h"
#include "../../../../quern/tests/test_support.h"
#include "ssme/certificate_cache.h"
#include "ssme/certificate_manager.h"
#include "testpki/testpki.hpp"

namespace {

using namespace ssme_test;
using kovra::CertificateCache;
using kovra::CertificateDatabse;
using kovra::GetCertificateInfo::buildCertificateInfo;
using kovra::GetCertificateInfo::CertificateInfo;
using kovra::GetCertificateInfo::ResultCode;
using testpki::CertBuilder;
using testpki::Curve;
using nlohmann::json;

std::uint64_t idOf(const testpki::CertPtr& c)
{
    std::uint64_t v = 0;
    for (auto b : c->hashedId8())
        v = (v << 8) | b;
    return v;
}

std::string readText(const std::string& path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool recordExists(std::uint64_t id)
{
    bool found = false;
    rawRecord(recordKey(id), &found);
    return found;
}

using CacheTest = StoreTest;

TEST_F(CacheTest, LookupsByEveryIdentifierAndMisses)
{
    const auto root = CertBuilder::root(Curve::NistP256).build();
    const auto ca = CertBuilder::ca(root).build();
    const auto ee = CertBuilder::endEntity(ca).build();
    CertificateCache cache(dbPath());

    const std::uint64_t rootId = cache.put(oct(root->oer), true, true);
    const std::uint64_t caId = cache.put(oct(ca->oer), false, true);
    const std::uint64_t eeId = cache.put(oct(ee->oer), false, false);
    EXPECT_EQ(rootId, idOf(root));
    EXPECT_EQ(caId, idOf(ca));
    EXPECT_EQ(eeId, idOf(ee));

    const auto byId = cache.get(eeId);
    ASSERT_EQ(byId.size(), 1u);
    EXPECT_EQ(byId[0].certificate, oct(ee->oer));
    EXPECT_EQ(byId[0].status, ResultCode::NotYetVerified);
    EXPECT_FALSE(byId[0].isTrustAnchor);
    EXPECT_EQ(cache.get(rootId)[0].status, ResultCode::Verified);
    EXPECT_TRUE(cache.get(rootId)[0].isTrustAnchor);
    EXPECT_EQ(cache.get(static_cast<std::uint32_t>(eeId & 0xFFFFFF)).at(0).id, eeId);
    EXPECT_EQ(cache.get(oct(ee->oer)).at(0).id, eeId);
    EXPECT_TRUE(cache.exists(eeId));
    EXPECT_TRUE(cache.exists(oct(ca->oer)));
    EXPECT_EQ(cache.findHashedId8ByCertOer(oct(ca->oer)), caId);
    EXPECT_EQ(cache.findHashedId8ByCert(*byId[0].decodedCertificate), eeId);
    EXPECT_EQ(cache.getAllHashedId8(), (std::set<std::uint64_t>{0, rootId, caId, eeId}));
    EXPECT_TRUE(cache.isPersistent(caId));
    EXPECT_FALSE(cache.isPersistent(eeId));
    EXPECT_EQ(cache.getLruCacheSize(), 1u);

    // Misses: empty, never an exception.
    const auto other = CertBuilder::endEntity(ca).build();
    EXPECT_TRUE(cache.get(std::uint64_t{0}).empty());
    EXPECT_TRUE(cache.get(idOf(other)).empty());
    EXPECT_TRUE(cache.get(oct(other->oer)).empty());
    EXPECT_FALSE(cache.exists(std::uint64_t{0}));
    EXPECT_FALSE(cache.exists(oct(other->oer)));
    EXPECT_EQ(cache.findHashedId8ByCertOer(oct(other->oer)), 0u);
    testpki::Decoded<v2xasn::ASN1T_CertificateBase> otherCert(other->oer);
    EXPECT_EQ(cache.findHashedId8ByCert(*otherCert), 0u);
    EXPECT_EQ(cache.put(OctStr{0x80, 0x03}, false, true), 0u);

    // The same OER again: the same id, one entry; its flags stay as they were.
    EXPECT_EQ(cache.put(oct(root->oer), false, false), rootId);
    EXPECT_EQ(cache.get(rootId).size(), 1u);
    EXPECT_TRUE(cache.get(rootId)[0].isTrustAnchor);
    EXPECT_TRUE(cache.isPersistent(rootId));
}

// A key of one curve never matches the same octets as a key of another curve.
TEST_F(CacheTest, VerificationKeyMatchTakesTheCurve)
{
    const auto root = CertBuilder::root(Curve::NistP256).build();
    CertificateCache cache(dbPath());
    const auto id = cache.put(oct(root->oer), true, false);
    testpki::Decoded<v2xasn::ASN1T_CertificateBase> copy(root->oer);
    EXPECT_EQ(cache.findHashedId8ByCert(*copy), id);
    copy->toBeSigned.verifyKeyIndicator.u.verificationKey->t = 2;  // brainpoolP256r1, same octets
    EXPECT_EQ(cache.findHashedId8ByCert(*copy), 0u);
}

// Variants of one certificate (one key): as the indexes grow and entries go (evicted oldest first,
// erased), each stored one is found by its OER, HashedId8 and HashedId3 with its own record, none
// gone is found, and the key finds the one put first among those still stored.
TEST_F(CacheTest, IndexesFindEachRecordAsTheyGrowAndShrink)
{
    const auto certs = certificateVariants(300);
    CertificateCache cache(dbPath());
    cache.setLruCacheSize(200);
    std::vector<std::uint64_t> ids;
    for (const auto& c : certs)
        ids.push_back(cache.put(c, false, false));
    std::vector<bool> kept(certs.size(), true);
    for (std::size_t i = 0; i < 100; ++i)
        kept[i] = false;  // evicted
    for (std::size_t i = 100; i < certs.size(); i += 3) {
        EXPECT_TRUE(cache.erase(certs[i]));
        kept[i] = false;
    }
    std::size_t count = 0;
    std::uint64_t firstKept = 0;
    for (std::size_t i = 0; i < certs.size(); ++i) {
        if (!kept[i]) {
            EXPECT_FALSE(cache.exists(certs[i])) << i;
            EXPECT_EQ(cache.findHashedId8ByCertOer(certs[i]), 0u) << i;
            EXPECT_TRUE(cache.get(ids[i]).empty()) << i;
            continue;
        }
        ++count;
        if (firstKept == 0)
            firstKept = ids[i];
        const auto byOer = cache.get(certs[i]);
        ASSERT_EQ(byOer.size(), 1u) << i;
        EXPECT_EQ(byOer[0].certificate, certs[i]) << i;
        EXPECT_EQ(cache.findHashedId8ByCertOer(certs[i]), ids[i]) << i;
        EXPECT_EQ(cache.get(static_cast<std::uint32_t>(ids[i] & 0xFFFFFF)).at(0).id, ids[i]) << i;
    }
    EXPECT_EQ(cache.getLruCacheSize(), count);
    EXPECT_EQ(cache.findHashedId8ByCert(*kovra::decodeCertificate(certs[0])), firstKept);
}

// A caller's octets go into a new record only, which starts with the marks given; they are left to
// the caller for a certificate stored already and for one that does not decode.
TEST_F(CacheTest, PutTakingTakesTheOctetsOfANewRecordOnly)
{
    const auto certs = certificateVariants(1);
    CertificateCache cache(dbPath());
    const CertificateCache::Marks marks{ResultCode::Verified, 7, 9};
    bool taken = false;
    OctStr octets = certs[0];
    const auto id = cache.putTaking(std::move(octets), marks, taken);
    EXPECT_TRUE(taken);
    const auto stored = cache.get(id);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].certificate, certs[0]);
    EXPECT_EQ(stored[0].status, ResultCode::Verified);
    EXPECT_EQ(stored[0].lastReceivedInfoTime, 7u);
    EXPECT_EQ(stored[0].nextExpectedInfoTime, 9u);
    EXPECT_FALSE(cache.isPersistent(id));
    EXPECT_EQ(cache.getLruCacheSize(), 1u);

    for (const OctStr& again : {certs[0], OctStr{0x80, 0x03}}) {
        OctStr kept = again;
        EXPECT_EQ(cache.putTaking(std::move(kept), marks, taken), again == certs[0] ? id : 0u);
        EXPECT_FALSE(taken);
        EXPECT_EQ(kept, again);  // left to the caller
    }
}

TEST_F(CacheTest, TheEntryAfterCapacityEvictsTheLeastRecentlyUsed)
{
    const auto certs = certificateVariants(CertificateCache::kDefaultLruCapacity + 1);
    CertificateCache cache(dbPath());
    std::vector<std::uint64_t> ids;
    for (std::size_t i = 0; i < CertificateCache::kDefaultLruCapacity; ++i)
        ids.push_back(cache.put(certs[i], false, false));
    EXPECT_EQ(cache.getLruCacheSize(), 1000u);
    EXPECT_TRUE(cache.exists(ids[0]));  // used: now the most recent, so ids[1] is the oldest
    const auto last = cache.put(certs.back(), false, false);
    EXPECT_EQ(cache.getLruCacheSize(), 1000u);
    EXPECT_TRUE(cache.exists(last));
    EXPECT_TRUE(cache.exists(ids[0]));
    EXPECT_FALSE(cache.exists(certs[1]));
    EXPECT_TRUE(cache.get(ids[1]).empty());
    EXPECT_EQ(cache.put(certs[1], false, false), ids[1]);  // stored anew
    EXPECT_FALSE(cache.exists(ids[2]));
    cache.flush();
    EXPECT_EQ(storedKeys(), 0u);  // memory-only certificates are never written
}

TEST_F(CacheTest, UseProtectsFromEvictionHashedId3LookupDoesNot)
{
    const auto certs = certificateVariants(5);
    CertificateCache cache(dbPath());
    cache.setLruCacheSize(3);
    const auto a = cache.put(certs[0], false, false);
    const auto b = cache.put(certs[1], false, false);
    const auto c = cache.put(certs[2], false, false);
    const auto persistent = cache.put(certs[3], false, true);  // never in the list
    EXPECT_EQ(cache.getLruCacheSize(), 3u);
    EXPECT_FALSE(cache.get(static_cast<std::uint32_t>(a & 0xFFFFFF)).empty());  // no use
    EXPECT_TRUE(cache.exists(certs[1]));                                        // use: b protected
    cache.put(certs[4], false, false);
    EXPECT_FALSE(cache.exists(a));
    EXPECT_TRUE(cache.exists(b));
    EXPECT_TRUE(cache.exists(c));
    EXPECT_TRUE(cache.exists(persistent));

    cache.setLruCacheSize(1);  // shrinking evicts the oldest beyond it
    EXPECT_EQ(cache.getLruCacheSize(), 1u);
    EXPECT_TRUE(cache.exists(c));
    EXPECT_TRUE(cache.exists(persistent));
}

TEST_F(CacheTest, CapacityZeroKeepsOnlyTheNewest)
{
    const auto certs = certificateVariants(3);
    CertificateCache cache(dbPath());
    cache.setLruCacheSize(0);  // nothing to evict: no harm
    const auto a = cache.put(certs[0], false, false);
    EXPECT_TRUE(cache.exists(a));
    const auto b = cache.put(certs[1], false, false);
    EXPECT_FALSE(cache.exists(a));
    EXPECT_TRUE(cache.exists(b));
    EXPECT_EQ(cache.getLruCacheSize(), 1u);
    cache.setLruCacheSize(0);
    EXPECT_EQ(cache.getLruCacheSize(), 0u);
    EXPECT_NE(cache.put(certs[2], false, true), 0u);
}

TEST_F(CacheTest, ImplicitKeyFromTheStoredIssuer)
{
    const auto root = CertBuilder::root(Curve::BrainpoolP256r1).build();
    const auto ca = CertBuilder::ca(root).build();
    const auto ee = CertBuilder::endEntity(ca).implicit().build();
    const auto early = CertBuilder::endEntity(ca).implicit().build();
    CertificateCache cache(dbPath());
    // Before its issuer is known no key can be had.
    const auto earlyId = cache.put(oct(early->oer), false, false);
    EXPECT_TRUE(cache.get(earlyId).at(0).verificationPublicKey.point.empty());

    cache.put(oct(root->oer), true, true);
    cache.put(oct(ca->oer), false, true);
    const auto info = cache.get(cache.put(oct(ee->oer), false, false)).at(0);
    const auto& key = info.verificationPublicKey;
    ASSERT_FALSE(key.point.empty());
    EXPECT_EQ(key.curve, kovra::EccCurve::BRAINPOOLP256R1);
    const OctStr xy = key.form == kovra::EccCurvePointForm::UNCOMPRESSED
                          ? key.point
                          : v2xbase_test::uncompressedXY(key.curve, OctStr{static_cast<unsigned char>(key.form)} + key.point);
    EXPECT_EQ(xy, oct(ee->key.publicKey()).substr(1));
}

// Status and revocation times reach the stored certificate with the same OER (here the second of
// two under one HashedId8, loaded that way from the key database), and its record holds what
// memory holds.
TEST_F(CacheTest, UpdateChangesTheCertificateWithTheSameOer)
{
    const auto certs = certificateVariants(2);
    CertificateInfo a = buildCertificateInfo(certs[0], false);
    CertificateInfo b = buildCertificateInfo(certs[1], false);
    b.id = a.id;
    {
        CertificateDatabse db(dbPath());
        ASSERT_TRUE(db.put(a));
        ASSERT_TRUE(db.put(b));
    }
    CertificateCache cache(dbPath());
    ASSERT_EQ(cache.get(a.id).size(), 2u);

    CertificateInfo change = cache.get(a.id)[1];
    ASSERT_EQ(change.certificate, certs[1]);
    change.status = ResultCode::Revoked;
    change.lastReceivedInfoTime = 11;
    change.nextExpectedInfoTime = 22;
    change.startTime = 1;            // not the store's business: ignored
    change.isTrustAnchor = true;
    cache.update(change);
    const auto after = cache.get(a.id);
    EXPECT_EQ(after[1].status, ResultCode::Revoked);
    EXPECT_EQ(after[1].lastReceivedInfoTime, 11u);
    EXPECT_EQ(after[1].nextExpectedInfoTime, 22u);
    EXPECT_EQ(after[1].startTime, b.startTime);
    EXPECT_FALSE(after[1].isTrustAnchor);
    EXPECT_EQ(after[0].status, ResultCode::NotYetVerified);

    cache.flush();
    const json record = json::parse(rawRecord(recordKey(a.id)));
    ASSERT_EQ(record.size(), 2u);
    EXPECT_EQ(record[1]["status"], 16);
    EXPECT_EQ(record[1]["next_expected_info_time"], 22);
    EXPECT_EQ(record[1]["start_time"], b.startTime);
    EXPECT_EQ(record[1]["is_trust_anchor"], false);
    EXPECT_EQ(record[0]["status"], 14);

    // No stored certificate with that OER: nothing changes.
    CertificateInfo stranger = buildCertificateInfo(certificateVariants(1, 77)[0], false);
    stranger.id = a.id;
    stranger.status = ResultCode::Dubious;
    cache.update(stranger);
    EXPECT_EQ(cache.get(a.id)[0].status, ResultCode::NotYetVerified);
    EXPECT_EQ(cache.get(a.id)[1].status, ResultCode::Revoked);
}

TEST_F(CacheTest, EraseAndPersistence)
{
    const auto certs = certificateVariants(4);
    CertificateCache cache(dbPath());
    const auto kept = cache.put(certs[0], true, true);
    const auto erased = cache.put(certs[1], false, true);
    const auto memoryOnly = cache.put(certs[2], false, false);
    cache.flush();
    EXPECT_TRUE(recordExists(kept));
    EXPECT_TRUE(recordExists(erased));
    EXPECT_FALSE(recordExists(memoryOnly));

    EXPECT_TRUE(cache.erase(certs[1]));
    EXPECT_FALSE(cache.erase(certs[1]));
    EXPECT_TRUE(cache.erase(memoryOnly));
    EXPECT_FALSE(cache.erase(memoryOnly));
    EXPECT_FALSE(cache.erase(std::uint64_t{0}));
    EXPECT_FALSE(cache.exists(erased));
    EXPECT_EQ(cache.getLruCacheSize(), 0u);
    cache.flush();
    EXPECT_FALSE(recordExists(erased));
    bool found = true;
    rawRecord(oerKey(certs[1]), &found);
    EXPECT_FALSE(found);
    EXPECT_TRUE(recordExists(kept));

    // A memory-only certificate put again for keeps becomes persistent and is written.
    const auto promoted = cache.put(certs[3], false, false);
    EXPECT_EQ(cache.put(certs[3], false, true), promoted);
    EXPECT_TRUE(cache.isPersistent(promoted));
    EXPECT_EQ(cache.getLruCacheSize(), 0u);
    cache.flush();
    EXPECT_TRUE(recordExists(promoted));
}

// A certificate a call holds is never evicted by the memory-only bound, however many come after
// it; it goes with the last hold, when the holds brought it.
TEST_F(CacheTest, AHeldCertificateIsNeverEvicted)
{
    const auto certs = certificateVariants(6);
    CertificateCache cache(dbPath());
    cache.setLruCacheSize(2);
    const auto held = cache.hold(certs[0]);
    ASSERT_NE(held, 0u);
    for (std::size_t i = 1; i < certs.size(); ++i)
        cache.put(certs[i], false, false);
    EXPECT_TRUE(cache.exists(certs[0]));
    cache.setLruCacheSize(0);
    EXPECT_TRUE(cache.exists(certs[0]));
    EXPECT_EQ(cache.getLruCacheSize(), 1u);
    cache.release(certs[0]);
    EXPECT_FALSE(cache.exists(certs[0]));
    cache.flush();
    EXPECT_EQ(storedKeys(), 0u);
}

// Holds count: a certificate held by two calls stays until the second release. One the holds did
// not bring stays after the last.
TEST_F(CacheTest, ACertificateHeldTwiceStaysUntilTheSecondRelease)
{
    const auto certs = certificateVariants(2);
    CertificateCache cache(dbPath());
    ASSERT_NE(cache.hold(certs[0]), 0u);
    ASSERT_NE(cache.hold(certs[0]), 0u);
    cache.release(certs[0]);
    EXPECT_TRUE(cache.exists(certs[0]));
    cache.release(certs[0]);
    EXPECT_FALSE(cache.exists(certs[0]));

    const auto received = cache.put(certs[1], false, false);
    cache.hold(certs[1]);
    cache.hold(certs[1]);
    cache.release(certs[1]);
    cache.release(certs[1]);
    EXPECT_TRUE(cache.exists(received));
    cache.release(certs[1]);  // one release too many changes nothing
    EXPECT_TRUE(cache.exists(received));
}

// A trust anchor written in place of the memory-only entry a message brought is persistent: no
// longer bound by the memory-only list, and there at the next start.
TEST_F(CacheTest, ATrustAnchorReplacingAReceivedCertificateIsPersistent)
{
    const auto root = CertBuilder::root(Curve::NistP256).build();
    const auto others = certificateVariants(4);
    {
        CertificateCache cache(dbPath());
        cache.setLruCacheSize(2);
        const auto id = cache.put(oct(root->oer), false, false);
        ASSERT_FALSE(cache.isPersistent(id));
        CertificateInfo anchor = buildCertificateInfo(oct(root->oer), true);
        anchor.status = ResultCode::Verified;
        ASSERT_TRUE(cache.putWritten(anchor));
        EXPECT_TRUE(cache.isPersistent(id));
        EXPECT_EQ(cache.getLruCacheSize(), 0u);
        for (const auto& c : others)
            cache.put(c, false, false);
        ASSERT_EQ(cache.get(id).size(), 1u);
        EXPECT_TRUE(cache.get(id)[0].isTrustAnchor);
    }
    CertificateCache restarted(dbPath());
    const auto stored = restarted.get(idOf(root));
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_TRUE(stored[0].isTrustAnchor);
    EXPECT_TRUE(restarted.isPersistent(idOf(root)));
}

// A certificate erased while a call holds it stays for that call, memory-only and without records,
// and goes with its last release; one kept again meanwhile (an insertion) stays persistent.
TEST_F(CacheTest, AHeldCertificateErasedStaysForItsHolderUntilTheLastRelease)
{
    const auto certs = certificateVariants(3);
    CertificateCache cache(dbPath());
    struct Row {
        const char* name;
        std::function<bool(std::uint64_t, const OctStr&)> erase;
    };
    const Row rows[] = {
        {"by HashedId8, written behind", [&](std::uint64_t id, const OctStr&) { return cache.erase(id); }},
        {"by OER, written behind", [&](std::uint64_t, const OctStr& oer) { return cache.erase(oer); }},
        {"by HashedId8, written by the caller",
         [&](std::uint64_t id, const OctStr&) { return cache.eraseWith(id, kovra::KeyDB::Batch{}); }},
        {"by OER, written by the caller",
         [&](std::uint64_t, const OctStr& oer) { return cache.eraseWith(oer, kovra::KeyDB::Batch{}); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto id = cache.put(certs[0], false, true);
        ASSERT_NE(cache.hold(certs[0]), 0u);
        ASSERT_TRUE(row.erase(id, certs[0]));
        cache.flush();
        EXPECT_FALSE(recordExists(id));
        EXPECT_TRUE(cache.exists(certs[0]));
        EXPECT_FALSE(cache.isPersistent(id));
        cache.release(certs[0]);
        EXPECT_FALSE(cache.exists(certs[0]));

        // Kept again while held: it stays after the release, and so do its records.
        cache.put(certs[0], false, true);
        cache.hold(certs[0]);
        ASSERT_TRUE(row.erase(id, certs[0]));
        EXPECT_EQ(cache.put(certs[0], false, true), id);
        cache.release(certs[0]);
        EXPECT_TRUE(cache.isPersistent(id));
        cache.flush();
        EXPECT_TRUE(recordExists(id));
        ASSERT_TRUE(row.erase(id, certs[0]));  // not held: gone at once
        EXPECT_FALSE(cache.exists(certs[0]));
        cache.flush();
        EXPECT_FALSE(recordExists(id));
    }
}

// A removal written by its caller takes the caller's records with it in one synced write; a write
// the key database refuses leaves memory and records as they were.
TEST_F(CacheTest, ARemovalWithOtherRecordsIsOneWrite)
{
    const auto certs = certificateVariants(2);
    CertificateCache cache(dbPath());
    const auto id = cache.put(certs[0], false, true);
    const auto memoryOnly = cache.put(certs[1], false, false);
    cache.flush();
    kovra::KeyDB::Batch others;
    others.put("removal_test_other", "1");
    {
        kovra::KeyDB::setSeam([](kovra::KeyDB::Access access, const std::string& key) {
            return access == kovra::KeyDB::Access::Write && key == "removal_test_other" ? kovra::KeyDB::Fate::Fail
                                                                                       : kovra::KeyDB::Fate::Go;
        });
        EXPECT_THROW(cache.eraseWith(id, others), std::exception);
        kovra::KeyDB::setSeam({});
    }
    EXPECT_TRUE(cache.isPersistent(id));
    EXPECT_TRUE(recordExists(id));
    EXPECT_TRUE(rawRecord(oerKey(certs[0])).size() > 0);
    bool found = true;
    rawRecord("removal_test_other", &found);
    EXPECT_FALSE(found);

    quern_test::WriteLog log;
    EXPECT_TRUE(cache.eraseWith(certs[0], others));
    EXPECT_EQ(log.events(), (std::vector<std::string>{recordKey(id), oerKey(certs[0]), "removal_test_other", "sync"}));
    EXPECT_FALSE(cache.exists(id));
    EXPECT_FALSE(recordExists(id));
    EXPECT_EQ(rawRecord("removal_test_other"), "1");
    // Nothing stored under the id: the caller's records alone, and false.
    EXPECT_FALSE(cache.eraseWith(id, others));
    EXPECT_TRUE(cache.eraseWith(memoryOnly, kovra::KeyDB::Batch{}));
    EXPECT_FALSE(cache.exists(memoryOnly));
    keyDb()->del("removal_test_other");
}

TEST_F(CacheTest, HashingAReceivedCertificateDoesNotStoreIt)
{
    const auto root = CertBuilder::root(Curve::NistP384).build();
    const auto ee = CertBuilder::endEntity(CertBuilder::ca(root).build()).build();
    CertificateCache cache(dbPath());
    const auto rootId = cache.put(oct(root->oer), true, true);
    EXPECT_EQ(cache.hashCertificate(oct(ee->oer)), oct(ee->hash));
    EXPECT_EQ(cache.hashCertificate(oct(root->oer)), oct(root->hash));
    EXPECT_TRUE(cache.hashCertificate(OctStr{1, 2, 3}).empty());
    EXPECT_FALSE(cache.exists(oct(ee->oer)));
    EXPECT_EQ(cache.getAllHashedId8(), (std::set<std::uint64_t>{0, rootId}));
    cache.flush();
    EXPECT_FALSE(recordExists(idOf(ee)));
}

TEST_F(CacheTest, DestroyedRightAfterPutTheRecordIsWritten)
{
    const auto certs = certificateVariants(20);
    std::vector<std::uint64_t> ids;
    {
        CertificateCache cache(dbPath());
        for (const auto& c : certs)
            ids.push_back(cache.put(c, false, true));
    }
    for (const auto id : ids)
        EXPECT_TRUE(recordExists(id));
}

TEST_F(CacheTest, ClearForgetsMemoryAndRecords)
{
    const auto certs = certificateVariants(30);
    CertificateCache cache(dbPath());
    cache.put(certs[0], true, true);
    cache.flush();
    for (std::size_t i = 1; i < certs.size(); ++i)
        cache.put(certs[i], false, i % 2 == 0);  // jobs may still be pending
    EXPECT_TRUE(cache.clear());
    EXPECT_EQ(cache.getAllHashedId8(), std::set<std::uint64_t>{0});
    EXPECT_FALSE(cache.exists(certs[0]));
    EXPECT_EQ(cache.getLruCacheSize(), 0u);
    cache.flush();
    EXPECT_EQ(storedKeys(), 0u);
    // Still usable, and a new cache finds nothing to load.
    const auto id = cache.put(certs[5], false, true);
    cache.flush();
    EXPECT_TRUE(recordExists(id));
    EXPECT_TRUE(cache.clear());
    CertificateCache next(dbPath());
    EXPECT_EQ(next.getAllHashedId8(), std::set<std::uint64_t>{0});
}

// A key database that refuses writes on demand.
class RefusingDatabase : public CertificateDatabse {
public:
    using CertificateDatabse::CertificateDatabse;
    std::atomic<bool> refusePut{false};
    std::atomic<bool> refuseDel{false};
    bool put(const CertificateInfo& info, bool synced) override
    {
        return !refusePut && CertificateDatabse::put(info, synced);
    }
    void putWith(const std::vector<CertificateInfo>& infos, const kovra::KeyDB::Batch& others) override
    {
        if (refusePut)
            throw std::runtime_error("the write is refused");
        CertificateDatabse::putWith(infos, others);
    }
    bool del(std::uint64_t id) override { return !refuseDel && CertificateDatabse::del(id); }
    bool del(std::uint64_t id, const OctStr& oer) override { return !refuseDel && CertificateDatabse::del(id, oer); }
};

// After a refused write memory holds what the key database holds: what could not be written is
// memory-only (and no older record of it is left), what could not be removed is back.
TEST_F(CacheTest, RefusedWritesLeaveMemoryAsTheDatabase)
{
    const auto certs = certificateVariants(3);
    auto database = std::make_unique<RefusingDatabase>(dbPath());
    RefusingDatabase& db = *database;
    CertificateCache cache(std::move(database));

    // A record that is not JSON cannot be extended: the add fails for real.
    const CertificateInfo first = buildCertificateInfo(certs[0], false);
    keyDb()->put(recordKey(first.id), "not json");
    EXPECT_EQ(cache.put(certs[0], false, true), first.id);
    cache.flush();
    EXPECT_FALSE(cache.isPersistent(first.id));
    EXPECT_TRUE(cache.exists(first.id));
    EXPECT_EQ(cache.getLruCacheSize(), 1u);
    EXPECT_FALSE(recordExists(first.id));

    // A refused update: memory keeps the new status as memory-only, the old record is removed.
    const auto second = cache.put(certs[1], false, true);
    cache.flush();
    ASSERT_TRUE(recordExists(second));
    db.refusePut = true;
    CertificateInfo change = cache.get(second)[0];
    change.status = ResultCode::Revoked;
    cache.update(change);
    cache.flush();
    db.refusePut = false;
    EXPECT_FALSE(cache.isPersistent(second));
    EXPECT_EQ(cache.get(second).at(0).status, ResultCode::Revoked);
    EXPECT_FALSE(recordExists(second));

    // A refused removal: the certificate is loaded back as the database holds it.
    const auto third = cache.put(certs[2], true, true);
    cache.flush();
    db.refuseDel = true;
    EXPECT_TRUE(cache.erase(third));
    cache.flush();
    db.refuseDel = false;
    EXPECT_TRUE(cache.exists(third));
    EXPECT_TRUE(cache.isPersistent(third));
    EXPECT_EQ(cache.get(third).at(0).status, ResultCode::Verified);
    EXPECT_TRUE(recordExists(third));
}

// Taking or dropping a trust anchor is answered once the key database holds the change: a refused
// write is reported and memory stays as the database. Each way of naming the anchor to remove.
TEST_F(CacheTest, TrustAnchorChangesAreAnsweredOnceWritten)
{
    using kovra::AddTrustAnchorResult;
    using kovra::CertIdType;
    const auto root = CertBuilder::root(Curve::NistP256).build();
    const OctStr oer = oct(root->oer);
    auto database = std::make_unique<RefusingDatabase>(dbPath());
    RefusingDatabase& db = *database;
    kovra::StandardRevocationChecker checker;
    kovra::StandardCertificateManager manager(std::move(database), checker);
    const auto status = [&] { return manager.getCertificateInfo(CertIdType::CERTIFICATE, oer).resultCode; };

    db.refusePut = true;
    EXPECT_EQ(manager.addTrustAnchor(oer), AddTrustAnchorResult::NotUsable);
    db.refusePut = false;
    EXPECT_EQ(status(), ResultCode::CertificateNotFound);
    manager.cache().flush();
    EXPECT_FALSE(recordExists(idOf(root)));

    ASSERT_EQ(manager.addTrustAnchor(oer), AddTrustAnchorResult::Stored);
    EXPECT_TRUE(recordExists(idOf(root)));  // no flush: written before the answer

    struct Removal {
        const char* name;
        std::function<bool()> remove;
    };
    const Removal removals[] = {
        {"by certificate", [&] { return manager.deleteCertificate(CertIdType::CERTIFICATE, oer); }},
        {"by HashedId8", [&] { return manager.deleteCertificate(CertIdType::HASHED_ID_8, oct(root->hashedId8())); }},
        {"by its number", [&] { return manager.deleteCertificate(idOf(root)); }},
    };
    for (const Removal& r : removals) {
        SCOPED_TRACE(r.name);
        db.refuseDel = true;
        EXPECT_FALSE(r.remove());
        db.refuseDel = false;
        EXPECT_EQ(status(), ResultCode::Verified);
        EXPECT_TRUE(recordExists(idOf(root)));
    }
    EXPECT_TRUE(manager.deleteCertificate(CertIdType::CERTIFICATE, oer));
    EXPECT_FALSE(recordExists(idOf(root)));  // no flush: removed before the answer
    EXPECT_EQ(status(), ResultCode::CertificateNotFound);
}

// A certificate another call stored, offered as a trust anchor whose record the key database
// refuses: the store is left as it was, the ordinary certificate found now and after a restart.
TEST_F(CacheTest, ARefusedAnchorLeavesTheCertificateStoredBefore)
{
    using kovra::AddTrustAnchorResult;
    using kovra::CertIdType;
    using kovra::KeyDB;
    const auto root = CertBuilder::root(Curve::NistP256).build();
    const OctStr oer = oct(root->oer);
    const std::uint64_t id = idOf(root);
    kovra::StandardRevocationChecker checker;
    const auto ordinary = [&](kovra::StandardCertificateManager& manager) {
        const auto found = manager.getCertificateInfo(CertIdType::CERTIFICATE, oer).certificateInfos;
        ASSERT_EQ(found.size(), 1u);
        EXPECT_FALSE(found[0].isTrustAnchor);
        EXPECT_TRUE(manager.cache().isPersistent(id));
    };
    {
        kovra::StandardCertificateManager manager(dbPath(), checker);
        ASSERT_EQ(manager.addCertificate(oer, false, true), id);
        KeyDB::setSeam([&](KeyDB::Access access, const std::string& key) {
            return access == KeyDB::Access::Write && key == recordKey(id) ? KeyDB::Fate::Fail : KeyDB::Fate::Go;
        });
        EXPECT_EQ(manager.addTrustAnchor(oer), AddTrustAnchorResult::NotUsable);
        KeyDB::setSeam({});
        ordinary(manager);
        manager.cache().flush();
        EXPECT_TRUE(recordExists(id));
    }
    kovra::StandardCertificateManager restarted(dbPath(), checker);
    ordinary(restarted);
    ASSERT_EQ(restarted.addTrustAnchor(oer), AddTrustAnchorResult::Stored);
    const auto found = restarted.getCertificateInfo(CertIdType::CERTIFICATE, oer).certificateInfos;
    ASSERT_EQ(found.size(), 1u);
    EXPECT_TRUE(found[0].isTrustAnchor);
}

// A certificate added for keeps is written before the answer, also one the store held in memory
// only (as a received message leaves it): a refused write is answered 0 and leaves the store as it
// was, an accepted one is found by the next start.
TEST_F(CacheTest, CertificatesAddedForKeepsAreAnsweredOnceWritten)
{
    struct Row {
        const char* name;
        bool receivedFirst;
        bool verified;
    };
    const Row rows[] = {
        {"new", false, false},
        {"new, own", false, true},
        {"received first", true, false},
        {"received first, own", true, true},
    };
    const auto certs = certificateVariants(std::size(rows));
    kovra::StandardRevocationChecker checker;
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.name);
        const OctStr& oer = certs[i];
        const std::uint64_t id = buildCertificateInfo(oer, false).id;
        {
            auto database = std::make_unique<RefusingDatabase>(dbPath());
            RefusingDatabase& db = *database;
            kovra::StandardCertificateManager manager(std::move(database), checker);
            if (row.receivedFirst)
                ASSERT_EQ(manager.addCertificate(oer, false, false), id);

            db.refusePut = true;
            EXPECT_EQ(manager.addCertificate(oer, row.verified, true), 0u);
            db.refusePut = false;
            EXPECT_EQ(manager.cache().exists(id), row.receivedFirst);
            EXPECT_FALSE(manager.cache().isPersistent(id));
            EXPECT_FALSE(recordExists(id));

            std::atomic<int> syncs{0};
            kovra::KeyDB::setSyncObserver([&](const std::string&) { ++syncs; });
            EXPECT_EQ(manager.addCertificate(oer, row.verified, true), id);
            kovra::KeyDB::setSyncObserver({});
            EXPECT_TRUE(recordExists(id));  // no flush: written before the answer
            EXPECT_GT(syncs.load(), 0) << "answered before its record was on the device";
        }
        kovra::StandardCertificateManager restarted(dbPath(), checker);
        const auto found = restarted.getCertificateInfo(id);
        ASSERT_EQ(found.certificateInfos.size(), 1u);
        EXPECT_EQ(found.certificateInfos[0].certificate, oer);
        EXPECT_EQ(found.resultCode, row.verified ? ResultCode::Verified : ResultCode::NotYetVerified);
    }
}

// ---- restart in a new process ------------------------------------------------------------------------

// Both processes build the same certificates (fixed seeds and times).
struct RestartSet {
    testpki::CertPtr root, ca, ee, received;
};

RestartSet restartSet()
{
    RestartSet s;
    s.root = CertBuilder::root(Curve::NistP256).seed("restart-root").validity(600000000, testpki::Duration::years(5)).build();
    s.ca = CertBuilder::ca(s.root).seed("restart-ca").build();
    s.ee = CertBuilder::endEntity(s.ca).seed("restart-ee").implicit().build();
    s.received = CertBuilder::endEntity(s.ca).seed("restart-received").build();
    return s;
}

const char* kRestartDir = "V2X_SSME_RESTART_DIR";

// Runs one phase of the restart test in a process of its own; its result is the exit status.
int runPhase(const std::string& dir, const std::string& phase)
{
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string command = std::string(kRestartDir) + "='" + dir + "' '" + self + "' --gtest_also_run_disabled_tests " +
                                "--gtest_filter='CacheRestart.DISABLED_" + phase + "' > '" + dir + "/" + phase +
                                ".log' 2>&1";
    return std::system(command.c_str());
}

// Opens the key database of the phase's directory before anything else does.
std::string phaseDir()
{
    const char* dir = std::getenv(kRestartDir);
    if (dir == nullptr)
        throw std::runtime_error("phase run without its directory");
    kovra::KeyDB::inst(std::string(dir) + "/db");
    startCrypto();
    return std::string(dir) + "/db";
}

TEST(CacheRestart, DISABLED_Write)
{
    const std::string db = phaseDir();
    const auto s = restartSet();
    CertificateCache cache(db);
    ASSERT_NE(cache.put(oct(s.root->oer), true, true), 0u);
    ASSERT_NE(cache.put(oct(s.ca->oer), false, true), 0u);
    const auto ee = cache.put(oct(s.ee->oer), false, true);
    ASSERT_NE(cache.put(oct(s.received->oer), false, false), 0u);
    CertificateInfo verified = cache.get(ee).at(0);
    verified.status = ResultCode::Verified;
    verified.nextExpectedInfoTime = 12345;
    cache.update(verified);
    // Destroyed here at once: the pending records are written on the way out.
}

TEST(CacheRestart, DISABLED_Read)
{
    const std::string db = phaseDir();
    const auto s = restartSet();
    // The records as this process finds them in the key database.
    auto keys = kovra::KeyDB::inst(db);
    const auto records = keys->getPrefix("cert_info_hashed_id:");
    ASSERT_EQ(records.size(), 3u);
    for (const auto& c : {s.root, s.ca, s.ee}) {
        const auto it = records.find(oct(c->hashedId8()).hexlify());
        ASSERT_NE(it, records.end());
        const json record = json::parse(it->second);
        ASSERT_EQ(record.size(), 1u);
        EXPECT_EQ(record[0].size(), 19u);
        EXPECT_EQ(record[0]["certificate"], oct(c->oer).hexlify());
        EXPECT_EQ(record[0]["hashed_certificate"], oct(c->hash).hexlify());
        EXPECT_EQ(keys->get("cert_info_cert_oer:" + oct(c->oer).hexlify()), oct(c->hashedId8()).hexlify());
    }
    EXPECT_EQ(keys->getPrefix("cert_info_cert_oer:").size(), 3u);

    CertificateCache cache(db);
    EXPECT_EQ(cache.getAllHashedId8(), (std::set<std::uint64_t>{0, idOf(s.root), idOf(s.ca), idOf(s.ee)}));
    const auto root = cache.get(idOf(s.root)).at(0);
    EXPECT_TRUE(root.isTrustAnchor);
    EXPECT_EQ(root.status, ResultCode::Verified);
    const auto ee = cache.get(idOf(s.ee)).at(0);
    EXPECT_EQ(ee.status, ResultCode::Verified);
    EXPECT_EQ(ee.nextExpectedInfoTime, 12345u);
    EXPECT_EQ(ee.hashedCertificate, oct(s.ee->hash));
    ASSERT_TRUE(ee.decodedCertificate);
    // The implicit key reconstructed before the restart comes back with the record.
    const OctStr xy = v2xbase_test::uncompressedXY(
        ee.verificationPublicKey.curve,
        OctStr{static_cast<unsigned char>(ee.verificationPublicKey.form)} + ee.verificationPublicKey.point);
    EXPECT_EQ(xy, oct(s.ee->key.publicKey()).substr(1));
    EXPECT_TRUE(cache.isPersistent(idOf(s.ee)));
    EXPECT_FALSE(cache.exists(oct(s.received->oer)));
    EXPECT_EQ(cache.findHashedId8ByCertOer(oct(s.ca->oer)), idOf(s.ca));
}

TEST(CacheRestart, PersistentCertificatesSurviveANewProcess)
{
    v2x_test::TempDir dir;
    ASSERT_EQ(runPhase(dir.path(), "Write"), 0) << readText(dir / "Write.log");
    ASSERT_EQ(runPhase(dir.path(), "Read"), 0) << readText(dir / "Read.log");
    // The phases ran their tests (a filter that matches nothing passes too).
    for (const auto* phase : {"Write", "Read"})
        EXPECT_NE(readText(dir / (std::string(phase) + ".log")).find("[  PASSED  ] 1 test"), std::string::npos)
            << readText(dir / (std::string(phase) + ".log"));
}

}  // namespace
