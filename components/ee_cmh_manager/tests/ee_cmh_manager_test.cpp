// End-entity handle manager over handles holding test-PKI certificates and keys: selection per
// PSID and SPDU lifetime, the fills, the pseudonym change, the loadable window and clean-ups, the
// enrolment handle and excluded set records, bundle keys and implicit certificates.
#include <gtest/gtest.h>

#include "crlve/crlve.h"
#include "cryptofunction/crypto_function.h"
#include "ee_test_support.h"
#include "keydb_seams.h"
#include "profile/profile_cache.h"
#include "quern/exception.h"
#include "quern/time_util.h"
#include "sds/secure_data_service.h"
#include "test_support.h"

namespace ee_test {
namespace {

using kovra::IValueHandler;
using kovra::IValueType;
using kovra::PubkeyAlgorithmType;
using kovra::SecurityServiceResultCode;

// The code of getCmh's refusal, or 0 when it gives `expected`.
int outcome(EeCmhManager& m, std::uint32_t psid, std::uint32_t lifetime, std::uint32_t expected)
{
    try {
        EXPECT_EQ(m.getCmh(psid, lifetime), expected);
        return 0;
    } catch (const kovra::SecurityServiceException& e) {
        return static_cast<int>(e.code());
    }
}

TEST_F(EeTest, SelectionFollowsTheCertificateAndTheSpduLifetime)
{
    const kovra::HeldSystemTime held;  // the bounds are checked to the second
    const std::uint32_t start = weekStart(testWeek());
    const std::uint32_t end = start + 169 * 3600;
    const std::uint32_t h = certified(pseudonymOf(testWeek()).build());
    auto& m = make();
    struct Case {
        const char* name;
        std::uint32_t now;
        std::uint32_t lifetime;
        int code;
    };
    const Case cases[] = {
        {"starts now, expires at now + lifetime", start, end - start, 0},
        {"inside, no lifetime", start + 10, 0, 0},
        {"before the start", start - 1, 0, 21},
        {"before the start and expired for the SPDU", start - 1, 0xFFFFFFFFu, 21},
        {"SPDU outlives the certificate", start + 10, end - start - 9, 24},
        {"lifetime beyond every expiry time (no wrap)", start + 10, 0xFFFFFFFFu, 24},
        {"after the end", end + 1, 0, 22},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setClock(c.now);
        EXPECT_EQ(outcome(m, static_cast<std::uint32_t>(kPsidA), c.lifetime, h), c.code);
    }
    setClock(end + 5);
    try {
        m.getCmh(kPsidB, 7);
        ADD_FAILURE() << "no refusal";
    } catch (const kovra::SecurityServiceException& e) {
        EXPECT_EQ(std::string(e.what()),
                  fmt::format("No Certificate Available for PSID (112), ErrorCode: "
                              "CurrentTimeAfterCertificateValidityPeriod (22), Current Time: {}, Start Time: {}, "
                              "Expiry Time: {}, SPDU Life Time: 7",
                              end + 5, start, end));
    }
    EXPECT_THROW(
        {
            try {
                m.getCmh(999, 0);
            } catch (const kovra::SysException& e) {
                EXPECT_STREQ(e.what(), "No Certificate Available for PSID (999)");
                throw;
            }
        },
        kovra::SysException);
}

TEST_F(EeTest, FillTakesTheValidSigningHandlesOfEveryPsid)
{
    const kovra::HeldSystemTime held;  // the bounds are checked to the second
    const std::uint32_t now = weekStart(testWeek()) + 3600;
    const std::uint32_t three = certified(pseudonymOf(testWeek(), {kPsidA, kPsidB, 200}).build());
    const std::uint32_t future = certified(pseudonymOf(testWeek() + 1).build());
    (void)future;
    setClock(now - 7200);
    const std::uint32_t expired =
        certified(CertBuilder::pseudonym(chain().pca).validity(now - 7200, Duration::minutes(30)).build());
    (void)expired;
    setClock(now);
    auto& m = make();
    EXPECT_EQ(m.getAllPsid(), (std::vector<std::uint32_t>{kPsidA, kPsidB, 200}));
    for (auto psid : {kPsidA, kPsidB, std::uint64_t{200}})
        EXPECT_EQ(m.getEeCmhs(static_cast<std::uint32_t>(psid)), EeCmhManager::CmhSet{three});
    const auto cert = cmhs->cmhGetCertificate(three);
    const OctStr id8 = ssme->getCertificateInfo(kovra::CertIdType::CERTIFICATE, cert).certificateInfos.back().hashedId8;
    EXPECT_EQ(m.getSignCmhFromHashedId8(id8), EeCmhManager::CmhSet{three});
    EXPECT_TRUE(m.getDecryptCmhFromHashedId8(id8).empty());
    {
        quern_test::CapturedLog log;
        EXPECT_TRUE(m.getSignCmhFromHashedId8(oct(Bytes(8, 0xAB))).empty());
        EXPECT_NE(log.text().find("No Ceritificate Available for hashed id8 (ABABABABABABABAB)"), std::string::npos);
    }
    EXPECT_THROW(m.getSignCmhFromHashedId8(oct(Bytes(7, 0xAB))), std::invalid_argument);

    // the same week again: nothing is read, even with a new handle stored meanwhile; after a
    // clear the fill runs again
    const std::uint32_t added = certified(pseudonymOf(testWeek(), {kPsidA}).build());
    m.loadCmhFromDb(0);
    EXPECT_EQ(m.getEeCmhs(static_cast<std::uint32_t>(kPsidA)).count(added), 0u);
    m.clearCache();
    m.loadCmhFromDb(0);
    EXPECT_EQ(m.getEeCmhs(static_cast<std::uint32_t>(kPsidA)), (EeCmhManager::CmhSet{three, added}));

    // an entry expiring exactly now still counts; a load with a lifetime shortens the period
    setClock(weekStart(testWeek()) + 169 * 3600);
    EXPECT_EQ(m.getEeCmhs(200), EeCmhManager::CmhSet{three});
    for (std::uint32_t algorithm = 0; algorithm < 8; ++algorithm) {
        const auto [h, key] = m.getNewCmh(static_cast<PubkeyAlgorithmType>(algorithm), true, false);
        EXPECT_EQ(m.isDecryptCmh(h), algorithm >= 5) << algorithm;
    }
}

// The fill itself takes a certificate from its start on, and only while an SPDU of the load's
// lifetime still fits into it: the PSID list and the signing index show what it took (getEeCmhs
// would filter a second time).
TEST_F(EeTest, FillTakesCertificatesFromTheirStartWhileTheLifetimeFits)
{
    const kovra::HeldSystemTime held;  // the bounds are checked to the second
    const std::uint32_t now = weekStart(testWeek()) + 7200;
    constexpr std::uint32_t kLifetime = 600;
    struct Case {
        const char* name;
        std::uint32_t start;  // every certificate lasts an hour
        bool loads;
    };
    const Case cases[] = {
        {"starts now", now, true},
        {"starts a second from now", now + 1, false},
        {"ends one lifetime from now", now + kLifetime - 3600, true},
        {"ends a second sooner", now + kLifetime - 3600 - 1, false},
    };
    setClock(now);
    std::vector<std::uint32_t> handles;
    std::vector<std::uint32_t> expectedPsids;
    std::vector<OctStr> ids;
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        const auto psid = static_cast<std::uint32_t>(300 + k);  // one PSID per certificate
        const auto cert = CertBuilder::pseudonym(chain().pca)
                              .validity(cases[k].start, Duration::hours(1))
                              .appPermissions(std::vector<testpki::PsidSsp>{{psid, std::nullopt}})
                              .build();
        handles.push_back(certified(cert));
        ids.push_back(oct(cert->hashedId8()));
        if (cases[k].loads)
            expectedPsids.push_back(psid);
    }
    auto& m = make();
    m.reloadCmhFromDb(kLifetime);
    EXPECT_EQ(m.getAllPsid(), expectedPsids);
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        SCOPED_TRACE(cases[k].name);
        EXPECT_EQ(m.getSignCmhFromHashedId8(ids[k]).count(handles[k]), cases[k].loads ? 1u : 0u);
    }
}

// Handles just stored join the tables as a start would load them, and no other handle is visited:
// one whose key went since the fill is left to the next fill.
TEST_F(EeTest, TakenHandlesJoinTheTablesAsAStartLoadsThem)
{
    certified(pseudonymOf(testWeek(), {kPsidA}).build());
    const std::uint32_t keyless = certified(pseudonymOf(testWeek(), {kPsidA}).build());
    auto& m = make();
    kovra::getCrypto()->deletePrivateKey(cmhs->cmhGetKeyId(keyless));

    const Key encryption = Key::fromSeed(Curve::Sm2, "ee/taken");
    const auto added = pseudonymOf(testWeek(), {kPsidA, 200}).encryptionKey(encryption).build();
    const auto later = pseudonymOf(testWeek() + 1).build();
    const std::uint32_t signing = certified(added);
    const std::uint32_t decrypting = cmhs->cmhNew();
    ASSERT_TRUE(cmhs->cmhStoreKeyPair(decrypting, PubkeyAlgorithmType::ecencSm2256, oct(encryption.privateKey()), {}));
    ASSERT_TRUE(cmhs->cmhStoreCertificate(decrypting, oerOf(added), kovra::PrivateKeyTransformation::NONE));
    m.takeCmhs({signing, decrypting, certified(later)}, 0);
    EXPECT_TRUE(handleExists(*cmhs, keyless));
    EXPECT_EQ(m.getSignCmhFromHashedId8(oct(added->hashedId8())), EeCmhManager::CmhSet{signing});
    m.deleteCmhs({keyless});

    const auto view = [&](EeCmhManager& e) {
        std::vector<EeCmhManager::CmhSet> out;
        for (const std::uint32_t psid : e.getAllPsid())
            out.push_back(e.getEeCmhs(psid));
        for (const auto& cert : {added, later})
            for (const auto& index : {e.getSignCmhFromHashedId8(oct(cert->hashedId8())),
                                      e.getDecryptCmhFromHashedId8(oct(cert->hashedId8()))})
                out.push_back(index);
        return std::pair{e.getAllPsid(), out};
    };
    const auto taken = view(m);
    EXPECT_EQ(taken, view(restart()));
    EXPECT_EQ(taken.first, (std::vector<std::uint32_t>{static_cast<std::uint32_t>(kPsidA), 200}));
}

// Takes the handle into the tables while the record under `key` cannot be read.
void takeWhileUnreadable(EeCmhManager& m, std::uint32_t handle, const std::string& key)
{
    kovra::KeyDB::setSeam([&](kovra::KeyDB::Access access, const std::string& k) {
        return access == kovra::KeyDB::Access::Read && k == key ? kovra::KeyDB::Fate::Fail : kovra::KeyDB::Fate::Go;
    });
    m.takeCmhs({handle}, 0);
    kovra::KeyDB::setSeam({});
}

// A stored handle that could not be taken (its key's record unreadable at the time) leaves the
// tables stale: the next look-up by certificate fills them again and finds it, and the pseudonym in
// use stays in use (a fill by look-up is no pseudonym change).
TEST_F(EeTest, AHandleThatCouldNotBeTakenIsFoundByTheNextLookUp)
{
    EeCmhManager::CmhSet handles;
    for (int i = 0; i < 4; ++i)
        handles.insert(certified(pseudonymOf(testWeek(), {kPsidA}).build()));
    auto& m = make();
    const std::uint32_t inUse = m.getCmh(static_cast<std::uint32_t>(kPsidA), 0);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const auto added = pseudonymOf(testWeek(), {kPsidA}).build();
        const std::uint32_t taken = certified(added);
        handles.insert(taken);
        const std::string key = kovra::KeyDB::kKeyPrefix + std::to_string(cmhs->cmhGetKeyId(taken));
        takeWhileUnreadable(m, taken, key);
        EXPECT_TRUE(m.tablesStale());
        EXPECT_EQ(m.getSignCmhFromHashedId8(oct(added->hashedId8())), EeCmhManager::CmhSet{taken});
        EXPECT_FALSE(m.tablesStale());
        EXPECT_EQ(m.getCmh(static_cast<std::uint32_t>(kPsidA), 0), inUse);
        EXPECT_EQ(m.getEeCmhs(static_cast<std::uint32_t>(kPsidA)), handles);
    }
}

// A fill made for a look-up is not the week's load: the load of the week that follows it still reads
// the stored handles (and shuffles them), as it does when no look-up came first.
TEST_F(EeTest, AFillForALookUpLeavesTheWeeksLoadToBeDone)
{
    const kovra::HeldSystemTime held;
    setClock(weekStart(testWeek()) + 3600);
    const std::uint32_t first = certified(pseudonymOf(testWeek(), {kPsidA}).build());
    auto& m = make();
    m.loadCmhFromDb(0);
    const auto looked = pseudonymOf(testWeek(), {kPsidA}).build();
    const std::uint32_t taken = certified(looked);
    const std::string key = kovra::KeyDB::kKeyPrefix + std::to_string(cmhs->cmhGetKeyId(taken));
    takeWhileUnreadable(m, taken, key);
    ASSERT_TRUE(m.tablesStale());
    // the next week begins (this week's certificates still valid for the hour they overlap it)
    setClock(weekStart(testWeek() + 1) + 1800);
    ASSERT_EQ(m.getSignCmhFromHashedId8(oct(looked->hashedId8())), EeCmhManager::CmhSet{taken});
    const std::uint32_t later = certified(pseudonymOf(testWeek() + 1, {kPsidA}).build());
    m.loadCmhFromDb(0);
    EXPECT_EQ(m.getEeCmhs(static_cast<std::uint32_t>(kPsidA)), (EeCmhManager::CmhSet{first, taken, later}));
}

// Handles deleted with their records leave the tables as a start would find them, without a fill
// of every stored handle; on an application station the fill runs again.
TEST_F(EeTest, DeletedHandlesLeaveTheTablesAsAStartFindsThem)
{
    const auto deleted = pseudonymOf(testWeek(), {kPsidA}).build();
    const auto kept = pseudonymOf(testWeek(), {kPsidA, 200}).build();
    const std::uint32_t gone = certified(deleted);
    const std::uint32_t stays = certified(kept);
    const auto deleteWithRecords = [&](std::uint32_t handle) {
        ASSERT_TRUE(cmhs->cmhDeleteWith({handle}, [](const kovra::KeyDB::Batch& records) {
            kovra::KeyDB::inst("")->write(records, true);
            return true;
        }));
    };
    auto& m = make();
    deleteWithRecords(gone);
    m.dropDeletedCmhs({gone}, 0);
    const auto view = [&](EeCmhManager& e) {
        std::vector<EeCmhManager::CmhSet> out;
        for (const std::uint32_t psid : e.getAllPsid())
            out.push_back(e.getEeCmhs(psid));
        for (const auto& cert : {deleted, kept})
            out.push_back(e.getSignCmhFromHashedId8(oct(cert->hashedId8())));
        return out;
    };
    const auto after = view(m);
    EXPECT_EQ(m.getCmh(static_cast<std::uint32_t>(kPsidA), 0), stays);
    EXPECT_TRUE(m.getSignCmhFromHashedId8(oct(deleted->hashedId8())).empty());
    EXPECT_EQ(after, view(restart()));

    auto& app = make(2);
    EXPECT_EQ(app.getCmh(static_cast<std::uint32_t>(kPsidA), 0), stays);
    deleteWithRecords(stays);
    app.dropDeletedCmhs({stays}, 0);
    EXPECT_THROW(app.getCmh(static_cast<std::uint32_t>(kPsidA), 0), std::exception);
}

// A certificate with an encryption key is held by a signing and a decryption handle: the signing
// handle serves the PSIDs and the signing index, the decryption handle only the decryption index.
TEST_F(EeTest, DecryptionHandlesStayOutOfTheSigningTables)
{
    const Key encryption = Key::fromSeed(Curve::Sm2, "ee/decryption");
    const auto cert = pseudonymOf(testWeek()).encryptionKey(encryption).build();
    const std::uint32_t signing = certified(cert);
    const std::uint32_t decrypting = cmhs->cmhNew();
    ASSERT_TRUE(cmhs->cmhStoreKeyPair(decrypting, PubkeyAlgorithmType::ecencSm2256, oct(encryption.privateKey()), {}));
    ASSERT_TRUE(cmhs->cmhStoreCertificate(decrypting, oerOf(cert), kovra::PrivateKeyTransformation::NONE));
    const auto other = pseudonymOf(testWeek()).build();
    const std::uint32_t second = certified(other);

    auto& m = make();
    ASSERT_TRUE(m.isDecryptCmh(decrypting));
    const OctStr id8 = oct(cert->hashedId8());
    EXPECT_EQ(m.getDecryptCmhFromHashedId8(id8), EeCmhManager::CmhSet{decrypting});
    EXPECT_EQ(m.getSignCmhFromHashedId8(id8), EeCmhManager::CmhSet{signing});
    EXPECT_TRUE(m.getDecryptCmhFromHashedId8(oct(other->hashedId8())).empty());
    EXPECT_EQ(m.getAllPsid(), (std::vector<std::uint32_t>{kPsidA, kPsidB}));
    for (auto psid : {kPsidA, kPsidB})
        EXPECT_EQ(m.getEeCmhs(static_cast<std::uint32_t>(psid)), (EeCmhManager::CmhSet{signing, second}));
    // no pseudonym change ever signs with the decryption handle
    for (int k = 0; k < 8; ++k) {
        EXPECT_NE(m.getCmh(static_cast<std::uint32_t>(kPsidA), 0), decrypting);
        ASSERT_TRUE(m.shuffle());
    }
}

// Handles that hold certificates but are not the station's signing material: an excluded handle
// and the enrolment handle never reach the tables, and the application fill (which deletes every
// end-entity handle but the one it keeps) leaves both alone.
TEST_F(EeTest, ExcludedAndEnrolmentHandlesWithCertificatesStayOut)
{
    const std::uint32_t plain = certified(pseudonymOf(testWeek(), {kPsidA}).build());
    // both expire after the plain one: an application fill would keep them instead of it
    const std::uint32_t excluded = certified(pseudonymOf(testWeek(), {kPsidA, kPsidB}, Duration::hours(300)).build());
    const std::uint32_t enrolment = certified(pseudonymOf(testWeek(), {kPsidA, kPsidB}, Duration::hours(300)).build());
    std::string record;
    for (int shift = 0; shift < 32; shift += 8)
        record.push_back(static_cast<char>((excluded >> shift) & 0xFF));
    keyDb()->put("excluded_cmhs", record);
    keyDb()->put("enrollment_cmh", std::to_string(enrolment));
    for (std::uint32_t type : {1u, 2u}) {
        SCOPED_TRACE(type == 1 ? "pseudonym" : "application");
        auto& m = make(type);
        EXPECT_EQ(m.getAllPsid(), std::vector<std::uint32_t>{kPsidA});
        EXPECT_EQ(m.getEeCmhs(static_cast<std::uint32_t>(kPsidA)), EeCmhManager::CmhSet{plain});
        EXPECT_EQ(m.getCmh(static_cast<std::uint32_t>(kPsidA), 0), plain);
        EXPECT_TRUE(handleExists(*cmhs, excluded));
        EXPECT_TRUE(handleExists(*cmhs, enrolment));
    }
}

// The station's own certificates as the management interface reads them to know the CA of its end
// entities: every week's, each once (a signing and a decryption handle hold the same one), never
// the enrolment or an excluded handle's, none from a handle without a certificate.
TEST_F(EeTest, TheStationsOwnCertificatesAreThoseOfItsEndEntityHandles)
{
    const Key encryption = Key::fromSeed(Curve::Sm2, "ee/own-decryption");
    const auto current = pseudonymOf(testWeek()).encryptionKey(encryption).build();
    certified(current);
    const std::uint32_t decrypting = cmhs->cmhNew();
    ASSERT_TRUE(cmhs->cmhStoreKeyPair(decrypting, PubkeyAlgorithmType::ecencSm2256, oct(encryption.privateKey()), {}));
    ASSERT_TRUE(cmhs->cmhStoreCertificate(decrypting, oerOf(current), kovra::PrivateKeyTransformation::NONE));
    const auto later = pseudonymOf(testWeek() + 2).build();
    certified(later);
    const std::uint32_t keyOnly = cmhs->cmhNew();
    ASSERT_TRUE(cmhs->cmhStoreKeyPair(keyOnly, PubkeyAlgorithmType::ecencSm2256,
                                      oct(Key::fromSeed(Curve::Sm2, "ee/own-key-only").privateKey()), {}));
    const std::uint32_t excluded = certified(pseudonymOf(testWeek()).build());
    const std::uint32_t enrolment = certified(pseudonymOf(testWeek()).build());
    std::string record;
    for (int shift = 0; shift < 32; shift += 8)
        record.push_back(static_cast<char>((excluded >> shift) & 0xFF));
    keyDb()->put("excluded_cmhs", record);
    keyDb()->put("enrollment_cmh", std::to_string(enrolment));

    const std::vector<OctStr> own = make().getEeCertificatesFromDb();
    EXPECT_EQ(own.size(), 2u);
    EXPECT_EQ(std::set<OctStr>(own.begin(), own.end()), (std::set<OctStr>{oerOf(current), oerOf(later)}));
}

// The station's certificate against CRLs installed by the CRL entity (signed by a CRL signer
// under the pseudonyms' CA, their CRACA).
TEST_F(EeTest, OwnCertificateRevokedByAnInstalledCrl)
{
    const auto ours = pseudonymOf(testWeek()).build();
    const auto stranger = pseudonymOf(testWeek()).build();
    const std::uint32_t handle = certified(ours);
    auto& m = make();
    ASSERT_EQ(m.getCmh(static_cast<std::uint32_t>(kPsidA), 0), handle);

    const auto signer = CertBuilder::crlSigner(chain().pca)
                            .appPermissions(std::vector<testpki::PsidSsp>{
                                {testpki::kYdtCrlAid, testpki::Ssp::opaque(testpki::crlSsp(true, {1}))}})
                            .build();
    keyDb()->del(kovra::CrlveRepository::kRecordKey);
    kovra::SecureDataService sds(*ssme, ssme_test::dbPath());
    kovra::ProfileCache profiles;
    kovra::Crlve crlve(sds, *ssme, profiles, ssme_test::dbPath(), false);
    const std::uint32_t now = kovra::getTime32();
    const auto crlOf = [&](const CertPtr& victim, std::uint32_t issued) {
        const auto crl = testpki::CrlBuilder(signer).issueDate(issued).nextCrl(issued + 7 * 86400).revoke(victim).build();
        return oct(testpki::compositeCrlContents({crl.oer}));
    };
    ASSERT_TRUE(crlve.storeCompositeCrl(crlOf(stranger, now - 3600)));
    EXPECT_FALSE(m.isEeRevoked());
    ASSERT_TRUE(crlve.storeCompositeCrl(crlOf(ours, now - 60)));
    EXPECT_TRUE(m.isEeRevoked());
    keyDb()->del(kovra::CrlveRepository::kRecordKey);
}

// A handle that cannot be read does not stop the others (nor the start of the manager).
TEST_F(EeTest, OneUnreadableHandleLeavesTheOthersLoaded)
{
    const std::uint32_t good = certified(pseudonymOf(testWeek()).build());
    // a handle record whose certificate starts before the i-value origin, written by hand
    const auto old = pseudonymOf(testWeek()).validity(kovra::kIValueOrigin - 100, Duration::years(10)).build();
    ASSERT_NE(ssme->addCertificate(oerOf(old), false, false), 0u);
    const std::uint32_t keyId =
        kovra::getCrypto()->importPrivateKey(oct(old->key.privateKey()), kovra::EccCurve::SM2, kovra::PrivateKeyType::SIGNING);
    const std::uint32_t bad = good + 100;
    keyDb()->put("cmh:" + std::to_string(bad),
                 fmt::format(R"({{"asymm_alg_type": "ecsig-sm2256-with-sm3", "certificate": "{}", "cmh": {}, )"
                             R"("key_id": {}, "status": 2}})",
                             oerOf(old).hexlify(), bad, keyId));
    auto& m = make();
    EXPECT_EQ(m.getCmh(static_cast<std::uint32_t>(kPsidA), 0), good);
    EXPECT_EQ(m.getEeCmhs(static_cast<std::uint32_t>(kPsidB)), EeCmhManager::CmhSet{good});
}

TEST_F(EeTest, OnlyPseudonymAndApplicationTypesLoad)
{
    certified(pseudonymOf(testWeek()).build());
    quern_test::CapturedLog log;
    auto& m = make(3);
    EXPECT_NE(log.text().find("Loading cmh from db has been failed. Invalid certificate type was given."),
              std::string::npos);
    EXPECT_TRUE(m.getAllPsid().empty());
    EXPECT_THROW(m.getCmh(static_cast<std::uint32_t>(kPsidA), 0), kovra::SysException);
    EXPECT_FALSE(m.loadPseudonymCertificate(testWeek(), 0));
    EXPECT_FALSE(m.loadApplicationCertificate(testWeek(), 0));
}

// The current handles over a run of pseudonym changes.
std::vector<std::uint32_t> changes(EeCmhManager& m, std::uint32_t psid, int n)
{
    std::vector<std::uint32_t> out{m.getCmh(psid, 0)};
    for (int k = 0; k < n; ++k) {
        EXPECT_TRUE(m.shuffle());
        out.push_back(m.getCmh(psid, 0));
    }
    return out;
}

TEST_F(EeTest, PseudonymChangeUsesEveryHandleOnceBeforeAnyAgain)
{
    const std::set<std::uint32_t> all = {certified(pseudonymOf(testWeek()).build()),
                                         certified(pseudonymOf(testWeek()).build()),
                                         certified(pseudonymOf(testWeek()).build())};
    auto& m = make();
    const auto seen = changes(m, static_cast<std::uint32_t>(kPsidA), 30);
    for (std::size_t k = 0; k + 3 <= seen.size(); k += 3)
        EXPECT_EQ(std::set<std::uint32_t>(seen.begin() + static_cast<std::ptrdiff_t>(k),
                                          seen.begin() + static_cast<std::ptrdiff_t>(k + 3)),
                  all)
            << "cycle from change " << k;
    for (std::size_t k = 1; k < seen.size(); ++k)
        EXPECT_NE(seen[k], seen[k - 1]) << "change " << k << " kept the identity";
}

TEST_F(EeTest, PseudonymChangeKeepsEachPsidToItsCertificates)
{
    const std::uint32_t both = certified(pseudonymOf(testWeek(), {kPsidA, kPsidB}).build());
    const std::uint32_t onlyA = certified(pseudonymOf(testWeek(), {kPsidA}).build());
    const std::uint32_t onlyB = certified(pseudonymOf(testWeek(), {kPsidB}).build());
    auto& m = make();
    std::set<std::uint32_t> usedA, usedB;
    for (int k = 0; k < 20; ++k) {
        usedA.insert(m.getCmh(static_cast<std::uint32_t>(kPsidA), 0));
        usedB.insert(m.getCmh(static_cast<std::uint32_t>(kPsidB), 0));
        ASSERT_TRUE(m.shuffle());
    }
    EXPECT_EQ(usedA, (std::set<std::uint32_t>{both, onlyA}));
    EXPECT_EQ(usedB, (std::set<std::uint32_t>{both, onlyB}));
}

TEST_F(EeTest, PseudonymChangeNeedsTwoPseudonyms)
{
    const std::uint32_t single = certified(pseudonymOf(testWeek()).build());
    {
        auto& m = make(1);
        EXPECT_FALSE(m.shuffle());
        EXPECT_EQ(m.getCmh(static_cast<std::uint32_t>(kPsidA), 0), single);
    }
    auto& app = make(2);
    EXPECT_TRUE(app.shuffle());
    EXPECT_EQ(app.getCmh(static_cast<std::uint32_t>(kPsidA), 0), single);
}

TEST_F(EeTest, ApplicationFillKeepsTheCertificateExpiringLast)
{
    const std::uint32_t shorter = certified(pseudonymOf(testWeek(), {kPsidA}, Duration::hours(100)).build());
    const std::uint32_t longer = certified(pseudonymOf(testWeek(), {kPsidA}, Duration::hours(200)).build());
    const std::size_t keys = storedKeys();
    auto& m = make(2);
    EXPECT_EQ(m.getCmh(static_cast<std::uint32_t>(kPsidA), 0), longer);
    EXPECT_FALSE(handleExists(*cmhs, shorter));
    EXPECT_EQ(storedKeys(), keys - 1);
    // the indexes belong to pseudonyms only
    EXPECT_TRUE(m.getSignCmhFromHashedId8(oct(Bytes(8, 1))).empty());
}

// A handle whose private key is gone behind its record counts as none in every fill: the
// application fill deletes it instead of choosing it, and an enrolment handle without its key is
// no enrolment handle (one warning, however often the tables are filled).
TEST_F(EeTest, HandlesWhoseKeysAreGoneCountAsNone)
{
    const std::string enrolmentWarning = "has no key in the key store: it counts as no enrolment handle";
    for (std::uint32_t type : {1u, 2u}) {
        SCOPED_TRACE(type == 1 ? "pseudonym" : "application");
        const std::uint32_t usable = certified(pseudonymOf(testWeek(), {kPsidA}, Duration::hours(100)).build());
        // expires last: the application fill would keep it
        const std::uint32_t keyless = certified(pseudonymOf(testWeek(), {kPsidA}, Duration::hours(200)).build());
        const std::uint32_t enrolment = certified(pseudonymOf(testWeek(), {kPsidB}).build());
        keyDb()->put("enrollment_cmh", std::to_string(enrolment));
        for (std::uint32_t cmh : {keyless, enrolment})
            kovra::getCrypto()->deletePrivateKey(cmhs->cmhGetKeyId(cmh));

        quern_test::CapturedLog log(spdlog::level::warn);
        auto& m = make(type);
        m.reloadCmhFromDb(0);
        m.reloadCmhFromDb(0);
        EXPECT_EQ(m.getAllPsid(), std::vector<std::uint32_t>{static_cast<std::uint32_t>(kPsidA)});
        EXPECT_EQ(m.getCmh(static_cast<std::uint32_t>(kPsidA), 0), usable);
        EXPECT_FALSE(handleExists(*cmhs, keyless));
        EXPECT_EQ(m.getEnrollCmh(std::nullopt, true).first, 0u);
        const std::string text = log.text();
        const auto first = text.find(enrolmentWarning);
        EXPECT_NE(first, std::string::npos) << text;
        EXPECT_EQ(text.find(enrolmentWarning, first + 1), std::string::npos) << text;
        ee.reset();
        for (std::uint32_t cmh : {usable, keyless, enrolment})
            if (handleExists(*cmhs, cmh))
                cmhs->cmhDelete(cmh);
        keyDb()->del("enrollment_cmh");
    }
}

TEST_F(EeTest, LoadableWeeksAndTheCleanUpOfOldWeeks)
{
    const std::uint16_t w = testWeek();
    {
        auto& m = make(1, 3, true);  // bundle mode: a load in range refills without a batch
        for (int d : {0, 1, 2})
            EXPECT_TRUE(m.loadPseudonymCertificate(w + d, 0)) << d;
        EXPECT_FALSE(m.loadPseudonymCertificate(w + 3, 0));
        EXPECT_FALSE(m.loadPseudonymCertificate(w - 1, 0));
    }
    // handles starting in weeks w-2 .. w+3, each attached while its week runs
    std::map<int, std::uint32_t> byWeek;
    for (int d : {-2, -1, 0, 1, 3}) {
        setClock(weekStart(w + d) + 60);
        byWeek[d] = certified(pseudonymOf(w + d, {kPsidA}, Duration::hours(6 * 169)).build());
    }
    setClock(weekStart(w) + 3600);
    auto& iValues = IValueHandler::instance(*keyDb());
    iValues.appendIList(IValueType::LOADED, {static_cast<std::uint16_t>(w - 2), static_cast<std::uint16_t>(w - 1),
                                             w, static_cast<std::uint16_t>(w + 1)});
    auto& m = make(1, 3, true);
    m.setEnrollCmh(byWeek[-2]);  // the enrolment handle is never cleaned up
    EXPECT_TRUE(m.loadPseudonymCertificate(w, 0));
    EXPECT_EQ(iValues.readIList(IValueType::LOADED), (IValueHandler::IList{w, static_cast<std::uint16_t>(w + 1)}));
    for (const auto& [d, h] : byWeek)
        EXPECT_EQ(handleExists(*cmhs, h), d != -1 && d != 3) << "week " << d;
    // signing never meets a deleted handle
    for (int k = 0; k < 4; ++k) {
        const std::uint32_t h = m.getCmh(static_cast<std::uint32_t>(kPsidA), 0);
        EXPECT_TRUE(h == byWeek[0] || h == byWeek[1]) << h;
        m.shuffle();
    }
    // fewer loaded weeks than the window: nothing goes
    EXPECT_TRUE(m.loadPseudonymCertificate(w + 1, 0));
    EXPECT_TRUE(handleExists(*cmhs, byWeek[0]) && handleExists(*cmhs, byWeek[1]));
}

// A batch loaded in a week whose tables are filled already (here after a certificate inserted by
// hand) is in use at once: every batch load refills the tables.
TEST_F(EeTest, ABatchOfAWeekAlreadyFilledIsUsedAtOnce)
{
    auto& m = make();
    const std::uint16_t i = testWeek();
    const std::uint32_t byHand = certified(pseudonymOf(i, {kPsidB}).build());
    m.reloadCmhFromDb(0);
    ASSERT_EQ(m.getCmh(static_cast<std::uint32_t>(kPsidB), 0), byHand);
    const Batch batch = storeBatch(m, i, 2, pseudonymOf(i, {kPsidA}));
    ASSERT_TRUE(m.loadPseudonymCertificate(i, 0));
    EeCmhManager::CmhSet expected;
    for (std::uint32_t j = 0; j < 2; ++j)
        for (const std::uint32_t h : m.getSignCmhFromHashedId8(oct(batch.entries[j].cert->hashedId8())))
            expected.insert(h);
    EXPECT_EQ(expected.size(), 2u);
    EXPECT_EQ(m.getEeCmhs(static_cast<std::uint32_t>(kPsidA)), expected);
    EXPECT_EQ(m.getCmh(static_cast<std::uint32_t>(kPsidB), 0), byHand);
}

// A handle whose certificate starts before the i-value origin belongs to no week: the clean-up of
// a full window leaves it (with a warning) and the batch loads go on.
TEST_F(EeTest, AHandleFromBeforeTheIValueOriginDoesNotStopTheLoads)
{
    const std::uint16_t w = testWeek();
    const std::uint32_t early = kovra::kIValueOrigin - 7 * 86400;
    const auto root = CertBuilder::root(Curve::NistP256).validity(early - 86400, Duration::years(40)).build();
    const auto ca = CertBuilder::ca(root).validity(early - 86400, Duration::years(40)).build();
    const auto before = CertBuilder::endEntity(ca).validity(early, Duration::years(30)).build();
    ASSERT_EQ(ssme->addTrustAnchor(oerOf(root)), kovra::AddTrustAnchorResult::Stored);
    ASSERT_NE(ssme->addCertificate(oerOf(ca), false, false), 0u);
    const std::uint32_t handle = certified(before);
    IValueHandler::instance(*keyDb()).appendIList(
        IValueType::LOADED, {static_cast<std::uint16_t>(w - 1), w, static_cast<std::uint16_t>(w + 1)});

    quern_test::CapturedLog log(spdlog::level::warn);
    auto& m = make(1, 3, true);
    EXPECT_TRUE(m.loadPseudonymCertificate(w, 0));
    EXPECT_TRUE(m.loadPseudonymCertificate(w + 1, 0));
    EXPECT_TRUE(handleExists(*cmhs, handle));
    EXPECT_EQ(IValueHandler::instance(*keyDb()).readIList(IValueType::LOADED),
              (IValueHandler::IList{w, static_cast<std::uint16_t>(w + 1)}));
    EXPECT_NE(log.text().find(fmt::format("CMH({}) is skipped: its certificate starts at", handle)), std::string::npos)
        << log.text();
}

TEST_F(EeTest, DuplicateCertificatesKeepTheLowestHandle)
{
    const auto cert = pseudonymOf(testWeek()).build();
    const std::uint32_t first = certified(cert);
    const std::uint32_t second = certified(cert);
    ASSERT_LT(first, second);
    auto& m = make();
    m.deleteDuplicateCmh();
    EXPECT_TRUE(handleExists(*cmhs, first));
    EXPECT_FALSE(handleExists(*cmhs, second));
}

// A read of the enrolment handle's or the excluded set's record that fails is no absent record:
// no manager is made without them (an excluded handle would sign, an enrolment be made anew).
TEST_F(EeTest, AFailedReadOfTheEnrolmentOrExcludedRecordMakesNoManager)
{
    const std::uint32_t plain = certified(pseudonymOf(testWeek(), {kPsidA}).build());
    const std::uint32_t excluded = certified(pseudonymOf(testWeek(), {kPsidA}, Duration::hours(300)).build());
    std::string record;
    for (int shift = 0; shift < 32; shift += 8)
        record.push_back(static_cast<char>((excluded >> shift) & 0xFF));
    keyDb()->put("excluded_cmhs", record);
    for (const std::string& failing : {EeCmhManager::kEnrollCmhKey, EeCmhManager::kExcludedCmhsKey}) {
        SCOPED_TRACE(failing);
        kovra::KeyDB::setSeam([&](kovra::KeyDB::Access access, const std::string& key) {
            return access == kovra::KeyDB::Access::Read && key == failing ? kovra::KeyDB::Fate::Fail
                                                                          : kovra::KeyDB::Fate::Go;
        });
        EXPECT_ANY_THROW(make());
        kovra::KeyDB::setSeam({});
    }
    EXPECT_EQ(make().getEeCmhs(static_cast<std::uint32_t>(kPsidA)), EeCmhManager::CmhSet{plain});
}

TEST_F(EeTest, EnrolmentHandleAndExcludedSetRecords)
{
    keyDb()->put("excluded_cmhs", std::string("\x03\x00\x00\x00\x70\x11\x01\x00", 8));
    {
        auto& m = make();
        EXPECT_EQ(m.getExcludedCmhs(), (EeCmhManager::CmhSet{3, 70000}));
        m.saveExcludedCmhs();
        EXPECT_EQ(ssme_test::rawRecord("excluded_cmhs"), std::string("\x03\x00\x00\x00\x70\x11\x01\x00", 8));
    }
    // the enrolment handle (one with its key) is never excluded
    const std::uint32_t enrolment = cmhs->cmhNew();
    cmhs->cmhGenerateKeyPair(enrolment, PubkeyAlgorithmType::ecsigSm2256withSm3, true);
    std::string record = std::string("\x70\x11\x01\x00", 4);
    for (int shift = 0; shift < 32; shift += 8)
        record.push_back(static_cast<char>((enrolment >> shift) & 0xFF));
    keyDb()->put("excluded_cmhs", record);
    keyDb()->put("enrollment_cmh", std::to_string(enrolment));
    EXPECT_EQ(make().getExcludedCmhs(), EeCmhManager::CmhSet{70000});
    cmhs->cmhDelete(enrolment);
    keyDb()->put("excluded_cmhs", "12345");  // not a multiple of 4: nothing read
    keyDb()->del("enrollment_cmh");
    EXPECT_TRUE(make().getExcludedCmhs().empty());

    auto& m = make();
    const auto [excluded, key] = m.getNewCmh(PubkeyAlgorithmType::ecsigSm2256withSm3, true, true);
    EXPECT_EQ(m.getExcludedCmhs().count(excluded), 1u);
    {
        quern_test::CapturedLog log;
        const auto none = m.getEnrollCmh(std::nullopt, true);
        EXPECT_EQ(none.first, 0u);
        EXPECT_TRUE(none.second.point.empty());
        EXPECT_NE(log.text().find("Enroll cmh is not initialized. Public key Algorithm type should be given."),
                  std::string::npos);
    }
    const auto first = m.getEnrollCmh(PubkeyAlgorithmType::ecsigSm2256withSm3, true);
    EXPECT_EQ(ssme_test::rawRecord("enrollment_cmh"), std::to_string(first.first));
    const auto second = m.getEnrollCmh(PubkeyAlgorithmType::ecdsaNistP256withSha256, false);
    EXPECT_FALSE(handleExists(*cmhs, first.first));
    EXPECT_EQ(ssme_test::rawRecord("enrollment_cmh"), std::to_string(second.first));
    const auto again = m.getEnrollCmh(std::nullopt, true);
    EXPECT_EQ(again.first, second.first);
    EXPECT_EQ(again.second.form == kovra::EccCurvePointForm::COMPRESSED_Y_0 ||
                  again.second.form == kovra::EccCurvePointForm::COMPRESSED_Y_1,
              true);
    EXPECT_TRUE(Key::fromPublic(Curve::NistP256, sec1(again.second))
                    .samePublic(Key::fromPublic(Curve::NistP256, sec1(second.second))));
    // deleting the enrolment handle forgets it
    m.deleteCmhs({second.first});
    bool found = true;
    ssme_test::rawRecord("enrollment_cmh", &found);
    EXPECT_FALSE(found);
    EXPECT_EQ(m.getEnrollCmh(std::nullopt, true).first, 0u);
}

// The enrolment handle changes in memory once its record is written: a refused record leaves the
// station without a new enrolment handle (the one made for it taken back), and names no handle it
// was given.
TEST_F(EeTest, ARefusedEnrolmentRecordLeavesTheEnrolmentHandleAsStored)
{
    auto& m = make();
    const std::uint32_t given = m.getNewCmh(PubkeyAlgorithmType::ecsigSm2256withSm3, true, false).first;
    const std::size_t handles = handleRecords();
    kovra::KeyDB::setSeam([](kovra::KeyDB::Access access, const std::string& key) {
        return access == kovra::KeyDB::Access::Write && key == EeCmhManager::kEnrollCmhKey ? kovra::KeyDB::Fate::Fail
                                                                                          : kovra::KeyDB::Fate::Go;
    });
    EXPECT_THROW(m.getEnrollCmh(PubkeyAlgorithmType::ecsigSm2256withSm3, true), kovra::SysException);
    EXPECT_THROW(m.setEnrollCmh(given), kovra::SysException);
    kovra::KeyDB::setSeam({});
    EXPECT_EQ(m.getEnrollCmh(std::nullopt, true).first, 0u);
    EXPECT_EQ(handleRecords(), handles);
    bool found = true;
    ssme_test::rawRecord("enrollment_cmh", &found);
    EXPECT_FALSE(found);
}

TEST_F(EeTest, BundleKeysAreImportedOnceAndNeverLogged)
{
    const Key sign = Key::fromSeed(Curve::Sm2, "ee/bundle-sign");
    const Key enc = Key::fromSeed(Curve::Sm2, "ee/bundle-enc");
    // separators and lower-case digits are read over: "AB:cd" gives AB CD
    auto loose = [](const Bytes& b) {
        std::string out;
        const std::string hex = testpki::hex(b);
        for (std::size_t n = 0; n < hex.size(); n += 2)
            out += (n % 4 == 0 ? hex.substr(n, 2) : kovra::to_lower(hex.substr(n, 2))) + ":";
        return out;
    };
    kovra::config::LcmConfig::BootstrapTest::Keys keys;
    keys.caterpillar.forSign = loose(sign.privateKey());
    keys.caterpillar.forEcies = loose(enc.privateKey());
    keys.expansion.forSign = "00112233445566778899AABBCCDDEEFF";
    keys.expansion.forEcies = "ffeeddccbbaa99887766554433221100";
    auto& m = make();
    quern_test::CapturedLog log;
    m.loadBundleKeys(keys);
    EXPECT_TRUE(Key::fromPublic(Curve::Sm2, sec1(m.getCaterpillarCmhFromDb(KeyType::SIGN, true).second)).samePublic(sign));
    EXPECT_TRUE(Key::fromPublic(Curve::Sm2, sec1(m.getCaterpillarCmhFromDb(KeyType::ECIES, false).second)).samePublic(enc));
    EXPECT_EQ(bytesOf(m.getExpansionKeyFromDb(KeyType::SIGN)), testpki::unhex("00112233445566778899aabbccddeeff"));
    EXPECT_EQ(ssme_test::rawRecord("ecies_expansion_key"), keys.expansion.forEcies);
    // neither the configured texts nor the keys in any spelling reach the log
    const std::string logged = kovra::to_lower(log.text());
    for (const std::string& text : {keys.caterpillar.forSign, keys.caterpillar.forEcies})
        EXPECT_EQ(logged.find(kovra::to_lower(text.substr(0, 12))), std::string::npos);
    for (const Key* k : {&sign, &enc})
        EXPECT_EQ(logged.find(testpki::hex(k->privateKey()).substr(0, 12)), std::string::npos);
    EXPECT_NE(log.text().find("Caterpillar key is imported."), std::string::npos);

    // a second import changes nothing
    const auto handle = m.getCaterpillarCmhFromDb(KeyType::SIGN, true).first;
    keys.expansion.forSign = "ff";
    m.loadBundleKeys(keys);
    EXPECT_NE(log.text().find("Caterpillar key is already been generated. Try after delete data folder."),
              std::string::npos);
    EXPECT_EQ(m.getCaterpillarCmhFromDb(KeyType::SIGN, true).first, handle);
    EXPECT_EQ(ssme_test::rawRecord("sign_expansion_key"), "00112233445566778899AABBCCDDEEFF");

    // clearing removes every handle and the key records
    EXPECT_TRUE(m.cmhClear());
    EXPECT_EQ(handleRecords(), 0u);
    bool found = true;
    ssme_test::rawRecord("sign_caterpillar_cmh", &found);
    EXPECT_FALSE(found);
}

TEST_F(EeTest, ImplicitCertificateGetsTheReconstructedKey)
{
    const auto p = pki(Curve::NistP256);
    auto& m = make();
    const auto [request, requestKey] = m.getNewCmh(PubkeyAlgorithmType::ecdsaNistP256withSha256, true, false);
    const auto cert =
        CertBuilder::endEntity(p.ca).implicit().fromRequest(Key::fromPublic(Curve::NistP256, sec1(requestKey))).build();
    ASSERT_TRUE(cert->implicitData.has_value());
    const OctStr r = oct(cert->implicitData->reconPrivate);
    const std::size_t handles = handleRecords();

    {
        // refused: nothing written, not even a handle or key taken back again
        quern_test::WriteLog log;
        EXPECT_FALSE(m.cmhStoreImplicitCertificate(request, oerOf(cert), r,
                                                   kovra::PrivateKeyTransformation::BUTTERFLY_EXPLICIT));
        EXPECT_EQ(log.events(), std::vector<std::string>{});
    }
    EXPECT_EQ(handleRecords(), handles);

    ASSERT_TRUE(m.cmhStoreImplicitCertificate(request, oerOf(cert), r, kovra::PrivateKeyTransformation::NONE));
    ASSERT_EQ(handleRecords(), handles + 1);
    // the new handle: the one holding the certificate; its key times G is the certificate's key
    // reconstructed by the test PKI (Q_U = e * P_U + Q_CA)
    std::uint32_t holder = 0;
    for (const auto& [rest, value] : keyDb()->getPrefix("cmh:"))
        if (cmhs->cmhGetCertificate(static_cast<std::uint32_t>(std::stoul(rest))) == oerOf(cert))
            holder = static_cast<std::uint32_t>(std::stoul(rest));
    ASSERT_NE(holder, 0u);
    ASSERT_NE(holder, request);
    EXPECT_TRUE(Key::fromPublic(Curve::NistP256, sec1(cmhs->cmhGet(holder).getPublicKey(false))).samePublic(cert->key));
    // the request handle keeps its own key
    EXPECT_TRUE(Key::fromPublic(Curve::NistP256, sec1(cmhs->cmhGet(request).getPublicKey(true)))
                    .samePublic(Key::fromPublic(Curve::NistP256, sec1(requestKey))));
}

}  // namespace
}  // namespace ee_test

namespace ee_test {
namespace {

// A new handle to be excluded whose excluded-set record the key database refuses is taken back:
// the call raises, and neither the set nor the handle records change.
TEST_F(EeTest, ARefusedExcludedSetTakesTheNewHandleBack)
{
    auto& m = make();
    const auto before = m.getExcludedCmhs();
    const std::size_t handles = handleRecords();
    const std::size_t keys = storedKeys();
    kovra::KeyDB::setSeam([](kovra::KeyDB::Access access, const std::string& key) {
        return access == kovra::KeyDB::Access::Write && key == "excluded_cmhs" ? kovra::KeyDB::Fate::Fail
                                                                             : kovra::KeyDB::Fate::Go;
    });
    EXPECT_THROW(m.getNewCmh(kovra::PubkeyAlgorithmType::ecdsaNistP256withSha256, true, true), std::exception);
    kovra::KeyDB::setSeam({});
    EXPECT_EQ(m.getExcludedCmhs(), before);
    EXPECT_EQ(handleRecords(), handles);
    EXPECT_EQ(storedKeys(), keys);
    const auto [made, key] = m.getNewCmh(kovra::PubkeyAlgorithmType::ecdsaNistP256withSha256, true, true);
    EXPECT_EQ(m.getExcludedCmhs().count(made), 1u);
}

}  // namespace
}  // namespace ee_test
