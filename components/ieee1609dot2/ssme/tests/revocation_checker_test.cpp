// Revocation checker: CRL series kinds, hash-id and linkage entries, the time rules that keep the
// answer on the safe side, and linkage values against the public SCMS vectors (lv.txt).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../../../v2xbase/tests/v2xbase_test_support.h"
#include "quern/time_util.h"
#include "ssme/revocation_checker.h"
#include "testpki/testpki.hpp"

namespace {

using kovra::LinkageRevocationInfo;
using kovra::LinkageValueTable;
using kovra::OctStr;
using kovra::RevocationType;
using kovra::StandardRevocationChecker;
using kovra::GetCertificateInfo::ResultCode;
using Status = kovra::RevocationInfoStatus::Status;

// The explicit length matters: identifiers and encodings may contain zero octets, and a conversion
// that stopped at the first one would cut them short.
OctStr oct(const testpki::Bytes& b) { return OctStr(b.data(), static_cast<OctStr::size_type>(b.size())); }
OctStr hex(const char* h) { return oct(testpki::unhex(h)); }

// Three octets is the length makeRevocationKey takes; the tests pass one or two octets, such as
// A1B2, when they want a refusal.
const OctStr kCraca = hex("A1B2C3");
// The series number alone picks the kind of entry a series can hold: 3 takes hash identifiers and
// 20 takes linkage seeds. Several tests hand the wrong one of the two to a call to provoke a
// refusal.
constexpr std::uint32_t kHashSeries = 3;
constexpr std::uint32_t kLinkageSeries = 20;

// The SCMS linkage vectors: two linkage authorities, period 0 and 1.
const OctStr kLa1 = hex("8E09");
const OctStr kLa2 = hex("59CE");
const OctStr kLs1 = hex("4840ED221502D9AB6786BF68FBA9F210");
const OctStr kLs2 = hex("6B71A7EB5755F16E89981D2189A6DAEA");
// Nine-octet values expected from the two seeds above: the first belongs to period 0 at j = 8, the
// second to period 1 at j = 6. Each is a match in its own period and must not be one in the other.
const OctStr kLv0j8 = hex("688ACF70E25EC01F32");
const OctStr kLv1j6 = hex("38479FDA0B161A5357");

// Both period bounds are inclusive, so the defaults cover periods 0 and 1 with nine values each,
// 18 in total, and iMax = 0 still means one period. A jMax of 9 is large enough to include the j =
// 8 and j = 6 vectors.
LinkageRevocationInfo scmsSeeds(std::uint16_t iMax = 1, std::uint8_t jMax = 9)
{
    LinkageRevocationInfo info;
    info.iRev = 0;
    info.iMax = iMax;
    info.jMax = jMax;
    info.linkageSeed1 = kLs1;
    info.laId1 = kLa1;
    info.linkageSeed2 = kLs2;
    info.laId2 = kLa2;
    return info;
}

// A certificate of the test PKI under the given CRACA and series.
struct Cert {
    // The built certificate supplies the encoding and the HashedId10, while the decoded form is
    // what the checker reads the series, CRACA and linkage data from. Both are held by pointer, so
    // a Cert can be copied into vectors and pairs cheaply.
    testpki::CertPtr cert;
    std::shared_ptr<testpki::Decoded<v2xasn::ASN1T_CertificateBase>> decoded;
};

// The CRACA is written into the certificate from the argument and not taken from the root, so a
// test chooses the exact revocation key it falls under. Tests call this twice with equal arguments
// and count on two different HashedId10 values; otherwise listing one certificate would revoke its
// unlisted partner too.
Cert makeCert(std::uint32_t series, testpki::CertId id = testpki::CertId::none(), const OctStr& craca = kCraca)
{
    // Built on the first call and shared by every later one, so certificates differ in their own
    // fields and not in their issuer.
    static const auto root = testpki::CertBuilder::root().build();
    auto c = testpki::CertBuilder::endEntity(root)
                 .crlSeries(static_cast<std::uint16_t>(series))
                 .craca(testpki::Bytes(craca.begin(), craca.end()))
                 .id(std::move(id))
                 .build();
    return {c, std::make_shared<testpki::Decoded<v2xasn::ASN1T_CertificateBase>>(c->oer)};
}

// Leaves out the optional fourth argument, the excused revocation key, so an overdue next CRL
// counts against the certificate. Tests of the excuse call checkRevocation directly.
ResultCode check(const StandardRevocationChecker& checker, const Cert& c)
{
    return checker.checkRevocation(**c.decoded, oct(c.cert->hashedId10()), oct(c.cert->oer));
}

// GoogleTest constructs a new fixture object for each test, so the checker starts without entries,
// CRL times or changed linkage limits, and no test depends on another having run.
class RevocationCheckerTest : public ::testing::Test {
protected:
    void SetUp() override { v2xbase_test::startCrypto(); }
    // Reads the library clock and not the system one, so a test that holds or sets that clock
    // moves these times together with the checker's.
    std::uint32_t now() const { return kovra::getTime32(); }
    StandardRevocationChecker checker;
};

TEST(RevocationType, SeriesKindsAndKeys)
{
    // The samples sit on the edges of the accepted numbers: 7 is taken and 8 refused, 20 stands
    // alone between the refused 19 and 21, 30 between 29 and 31, and 256 between 255 and 257.
    for (std::uint32_t s : {0u, 1u, 7u, 30u, 256u})
        EXPECT_EQ(kovra::getRevocationType(s), RevocationType::HASH_ID_BASED) << s;
    EXPECT_EQ(kovra::getRevocationType(20), RevocationType::LINKAGE_BASED);
    for (std::uint32_t s : {8u, 19u, 21u, 29u, 31u, 255u, 257u, 0xFFFFFFFFu})
        EXPECT_EQ(kovra::getRevocationType(s), RevocationType::INVALID) << s;
    // The key holds the CRACA above the low 32 bits and the series within them: A1B2C3 followed by
    // 00000014, which is 20. Two CRACAs therefore never share a key for the same series number.
    EXPECT_EQ(kovra::makeRevocationKey(kCraca, 20), 0x00A1B2C300000014ull);
    EXPECT_THROW(kovra::makeRevocationKey(hex("A1B2"), 20), std::invalid_argument);
    // The casts pass bare numbers where the SM3 and SM4 cases pass named functions. They raise no
    // error: 5 answers SHA-256 and 9 answers AES-128 in ECB mode.
    EXPECT_EQ(kovra::getHashName(static_cast<kovra::SeedEvolutionFunctionId>(5)), kovra::HashName::SHA256);
    EXPECT_EQ(kovra::getHashName(kovra::SeedEvolutionFunctionId::SM3), kovra::HashName::SM3);
    EXPECT_EQ(kovra::getSymmMode(static_cast<kovra::LinkageValueGenerationFunctionId>(9)),
              kovra::SymmMode::AES_128_ECB);
    EXPECT_EQ(kovra::getSymmMode(kovra::LinkageValueGenerationFunctionId::SM4_ECB), kovra::SymmMode::SM4_ECB);
}

// Takes one CRACA and series through its states in order: unknown, listed without CRL times,
// current, overdue, and issued in the future. The steps share one checker, so each builds on what
// the previous one installed and they can't be reordered freely.
TEST_F(RevocationCheckerTest, HashIdRevocationAndTimes)
{
    const Cert revoked = makeCert(kHashSeries);
    const Cert other = makeCert(kHashSeries);
    // Same series number under another CRACA, hence another key: what is installed for kCraca must
    // not touch it.
    const Cert elsewhere = makeCert(kHashSeries, testpki::CertId::none(), hex("000001"));

    // No CRL for the CRACA and series yet: nothing to say (a fresh station works).
    EXPECT_EQ(check(checker, revoked), ResultCode::Verified);

    ASSERT_TRUE(checker.addHashIdBasedRevocation({oct(revoked.cert->hashedId10())}, kCraca, kHashSeries, now() + 3600));
    // Listed, and not yet any CRL times: revoked all the same; the unlisted one is dubious.
    EXPECT_EQ(check(checker, revoked), ResultCode::Revoked);
    EXPECT_EQ(check(checker, other), ResultCode::Dubious);

    // Entries and CRL times arrive through separate calls. With the issue 60 seconds back and the
    // next CRL due in 600 seconds, the clock lies inside the window, and absence from the list now
    // means not revoked.
    checker.addRevocationInfo(kovra::CRLType::FULL, kHashSeries, kCraca, now() - 60, now() + 600);
    EXPECT_EQ(check(checker, revoked), ResultCode::Revoked);
    EXPECT_EQ(check(checker, other), ResultCode::Verified);
    EXPECT_EQ(check(checker, elsewhere), ResultCode::Verified);
    EXPECT_EQ(checker.getLastReceivedInfoTime(), now() - 60);

    // The next CRL is overdue: never "not revoked", and the listed one stays revoked.
    checker.addRevocationInfo(kovra::CRLType::FULL, kHashSeries, kCraca, now() - 60, now() - 1);
    // The times given last for a key replace the earlier ones: the window that still had 600
    // seconds to run is gone, and the next CRL now counts as due one second ago.
    EXPECT_EQ(check(checker, other), ResultCode::Dubious);
    EXPECT_EQ(check(checker, revoked), ResultCode::Revoked);
    EXPECT_EQ(checker.getRevocationInfoStatus(kHashSeries, kCraca).status, Status::EXPIRED);

    // A CRL issued after the station's clock.
    checker.addRevocationInfo(kovra::CRLType::FULL, kHashSeries, kCraca, now() + 600, now() + 1200);
    EXPECT_EQ(checker.getRevocationInfoStatus(kHashSeries, kCraca).status, Status::NOT_ISSUED_YET);
    // An issue time ahead of the clock changes the reported status but not the verdict for the
    // unlisted certificate, because the next CRL, due in 1200 seconds, is not overdue.
    EXPECT_EQ(check(checker, other), ResultCode::Verified);
    EXPECT_EQ(check(checker, revoked), ResultCode::Revoked);
}

// The next CRL is overdue from the second after its announced time, not at it: the library clock
// held, so the bound is met exactly.
TEST_F(RevocationCheckerTest, NextCrlTimeIsOverdueOnlyAfterItsSecond)
{
    // Has to come before the clock is read. If time ran on, a second could pass between taking t
    // and the checks, and the answer expected at t would already be the one for t + 1.
    const kovra::HeldSystemTime held;
    const std::uint32_t t = now();
    const Cert byHash = makeCert(kHashSeries);
    // The value is none of those the seeds give, and period 0 is computed below, so the list has
    // nothing against this certificate and the times alone decide.
    const Cert byLinkage = makeCert(kLinkageSeries, testpki::CertId::linkage(0, testpki::unhex("000000000000000001")));
    // An empty group is accepted and lists nobody, which leaves the verdict for byHash to the
    // times.
    ASSERT_TRUE(checker.addHashIdBasedRevocation({}, kCraca, kHashSeries, t + 3600));
    // iMax 0 and jMax 1 give a single value for period 0, the least that makes the certificate's
    // period a computed one.
    ASSERT_TRUE(checker.addIndividualLinkageBasedRevocation(kCraca, kLinkageSeries, scmsSeeds(0, 1), false));
    for (const auto& [series, cert] : {std::pair{kHashSeries, byHash}, std::pair{kLinkageSeries, byLinkage}}) {
        SCOPED_TRACE(series);
        // The previous round left the clock at t + 1, so it is put back before the second series
        // is tried.
        kovra::setBaseTime(kovra::time32Totime(t));
        checker.addRevocationInfo(kovra::CRLType::FULL, series, kCraca, t - 60, t);
        EXPECT_EQ(checker.getRevocationInfoStatus(series, kCraca).status, Status::VALID);
        EXPECT_EQ(check(checker, cert), ResultCode::Verified);
        // With the next CRL announced for t, the status is VALID at t and EXPIRED at t + 1, which
        // pins the comparison down to one second.
        kovra::setBaseTime(kovra::time32Totime(t + 1));
        EXPECT_EQ(checker.getRevocationInfoStatus(series, kCraca).status, Status::EXPIRED);
        EXPECT_EQ(check(checker, cert), ResultCode::Dubious);
    }
}

// The fourth argument of checkRevocation names the key whose overdue next CRL is overlooked.
// Without it, the signer of the CRL that would renew a series could be dubious because that same
// series is overdue. The excuse lifts the time rule and nothing else: listed certificates stay
// revoked, and linkage periods that were never computed stay dubious.
TEST_F(RevocationCheckerTest, OverdueSeriesIsNotHeldAgainstTheSignerOfItsRenewal)
{
    const Cert revoked = makeCert(kHashSeries);
    const Cert other = makeCert(kHashSeries);
    // Passes the key through as given, so it serves both for one series and for
    // kEveryRevocationKey.
    const auto excused = [&](const Cert& c, std::uint64_t key) {
        return checker.checkRevocation(**c.decoded, oct(c.cert->hashedId10()), oct(c.cert->oer), key);
    };
    const auto renewing = [&](const Cert& c, std::uint32_t series) {
        return excused(c, kovra::makeRevocationKey(kCraca, series));
    };
    ASSERT_TRUE(checker.addHashIdBasedRevocation({oct(revoked.cert->hashedId10())}, kCraca, kHashSeries, now() + 3600));
    // Issued two hours ago and due again one second ago: overdue, so the checks below differ only
    // in the key they excuse.
    checker.addRevocationInfo(kovra::CRLType::FULL, kHashSeries, kCraca, now() - 7200, now() - 1);
    EXPECT_EQ(check(checker, other), ResultCode::Dubious);
    EXPECT_EQ(renewing(other, kHashSeries), ResultCode::Verified);
    // The excuse is tied to the exact key. Series 4 is excused here, the certificate is in series
    // 3, and so the overdue time still counts.
    EXPECT_EQ(renewing(other, kHashSeries + 1), ResultCode::Dubious);
    EXPECT_EQ(renewing(revoked, kHashSeries), ResultCode::Revoked);
    // Every key excused (stored CRLs applied again): the time rule only.
    EXPECT_EQ(excused(other, kovra::kEveryRevocationKey), ResultCode::Verified);
    EXPECT_EQ(excused(revoked, kovra::kEveryRevocationKey), ResultCode::Revoked);

    // Periods the linkage bounds left out stay dubious whatever the times.
    const testpki::Bytes lv0 = testpki::unhex("688ACF70E25EC01F32");
    // The first limit is the number of periods computed per seed, the second the number of values
    // the checker may hold. With 2, the seed below covers periods 0 to 5 but has values for 0 and
    // 1 alone.
    checker.setLinkageLimits(2, 1000);
    ASSERT_TRUE(checker.addIndividualLinkageBasedRevocation(kCraca, kLinkageSeries, scmsSeeds(5, 9), false));
    checker.addRevocationInfo(kovra::CRLType::FULL, kLinkageSeries, kCraca, now() - 7200, now() - 1);
    // Period 3 lies in the seed's range but was not computed, so the checker can't tell whether
    // the value is revoked. Answering Verified here would let a revoked certificate pass.
    EXPECT_EQ(renewing(makeCert(kLinkageSeries, testpki::CertId::linkage(3, lv0)), kLinkageSeries),
              ResultCode::Dubious);
    EXPECT_EQ(excused(makeCert(kLinkageSeries, testpki::CertId::linkage(3, lv0)), kovra::kEveryRevocationKey),
              ResultCode::Dubious);
    // Period 0 was computed and holds this value, so the excuse doesn't help.
    EXPECT_EQ(renewing(makeCert(kLinkageSeries, testpki::CertId::linkage(0, lv0)), kLinkageSeries),
              ResultCode::Revoked);
    // Period 1 was computed and lacks this value. With the overdue time excused as well, nothing
    // is left against the certificate.
    EXPECT_EQ(renewing(makeCert(kLinkageSeries, testpki::CertId::linkage(1, testpki::unhex("000000000000000001"))),
                       kLinkageSeries),
              ResultCode::Verified);
}

// Hash entries match on the HashedId10 whatever identifier the certificate carries. The first one
// has linkage data, yet it is in a hash series and must be found by its hash. The CRL times are
// installed before the entries here, the reverse of the earlier test, and the order makes no
// difference.
TEST_F(RevocationCheckerTest, HashIdEntriesCoverEveryCertificateKind)
{
    const Cert linked = makeCert(kHashSeries, testpki::CertId::linkage(4, testpki::unhex("010203040506070809")));
    const Cert named = makeCert(kHashSeries, testpki::CertId::named("host"));
    checker.addRevocationInfo(kovra::CRLType::FULL, kHashSeries, kCraca, now() - 60, now() + 600);
    ASSERT_TRUE(checker.addHashIdBasedRevocation({oct(linked.cert->hashedId10()), oct(named.cert->hashedId10())},
                                                 kCraca, kHashSeries, now() + 60));
    EXPECT_EQ(check(checker, linked), ResultCode::Revoked);
    EXPECT_EQ(check(checker, named), ResultCode::Revoked);
}

TEST_F(RevocationCheckerTest, ExpiryIsKeptPerIdentifier)
{
    const Cert early = makeCert(kHashSeries);
    const Cert late = makeCert(kHashSeries);
    checker.addRevocationInfo(kovra::CRLType::FULL, kHashSeries, kCraca, now() - 60, now() + 600);
    // Listed first with two hours to run, then again below in a group with five seconds to run.
    // The repeated identifier must keep the longer expiry.
    ASSERT_TRUE(checker.addHashIdBasedRevocation({oct(late.cert->hashedId10())}, kCraca, kHashSeries, now() + 7200));
    // A later group that expires sooner shortens nothing.
    ASSERT_TRUE(checker.addHashIdBasedRevocation({oct(early.cert->hashedId10()), oct(late.cert->hashedId10())},
                                                 kCraca, kHashSeries, now() + 5));
    EXPECT_EQ(check(checker, early), ResultCode::Revoked);
    EXPECT_EQ(check(checker, late), ResultCode::Revoked);
    // The short expiry of the second group belongs to its identifiers and not to the series, whose
    // status still follows the CRL times.
    EXPECT_EQ(checker.getRevocationInfoStatus(kHashSeries, kCraca).status, Status::VALID);

    // A group whose expiry is the current second is taken, one second earlier it is refused.
    bool accepted = false;
    // The second can change between reading t and the call, which would then be refused for being
    // one second late. Such a refusal proves nothing and is tried again, at most three times; a
    // refusal while the clock still reads t is a real failure and ends the loop.
    for (int attempt = 0; attempt < 3 && !accepted; ++attempt) {
        const std::uint32_t t = now();
        accepted = checker.addHashIdBasedRevocation({hex("00112233445566778899")}, kCraca, kHashSeries, t);
        if (!accepted && now() == t)
            break;
    }
    EXPECT_TRUE(accepted);
    EXPECT_FALSE(checker.addHashIdBasedRevocation({hex("99887766554433221100")}, kCraca, kHashSeries, now() - 1));
}

TEST_F(RevocationCheckerTest, MalformedIdentifierRejectsItsGroupOnly)
{
    const Cert installed = makeCert(kHashSeries);
    const Cert inGroup = makeCert(kHashSeries);
    checker.addRevocationInfo(kovra::CRLType::FULL, kHashSeries, kCraca, now() - 60, now() + 600);
    ASSERT_TRUE(checker.addHashIdBasedRevocation({oct(installed.cert->hashedId10())}, kCraca, kHashSeries, now() + 60));
    // The third identifier has eight octets where a HashedId10 has ten. The group is taken as a
    // whole or not at all, so the two well-formed identifiers before it must not be installed
    // either.
    EXPECT_FALSE(checker.addHashIdBasedRevocation(
        {oct(inGroup.cert->hashedId10()), hex("00112233445566778899"), hex("0011223344556677")}, kCraca, kHashSeries,
        now() + 60));
    EXPECT_EQ(check(checker, installed), ResultCode::Revoked);
    // Verified and not Dubious because the CRL times set above are current; the answer thus shows
    // that the identifier is absent.
    EXPECT_EQ(check(checker, inGroup), ResultCode::Verified);

    // Other refusals, none of which installs anything.
    EXPECT_FALSE(checker.addHashIdBasedRevocation({oct(inGroup.cert->hashedId10())}, hex("A1B2"), kHashSeries, now() + 60));
    // A linkage series can't take hash identifiers, and 8 on the next line belongs to no kind of
    // series.
    EXPECT_FALSE(checker.addHashIdBasedRevocation({oct(inGroup.cert->hashedId10())}, kCraca, kLinkageSeries, now() + 60));
    EXPECT_FALSE(checker.addHashIdBasedRevocation({oct(inGroup.cert->hashedId10())}, kCraca, 8, now() + 60));
    EXPECT_EQ(check(checker, inGroup), ResultCode::Verified);
    // An empty group is not a malformed one: a CRL that revokes nobody is accepted.
    EXPECT_TRUE(checker.addHashIdBasedRevocation({}, kCraca, kHashSeries, now() + 60));
}

TEST_F(RevocationCheckerTest, LinkageValuesEqualThePublishedVectors)
{
    LinkageValueTable table;
    ASSERT_TRUE(kovra::calculateLinkageValue(table, scmsSeeds(), false));
    // The table maps a period to its values, which must be sorted for the binary search to be
    // valid. A period missing from the table makes at() throw, which fails the test instead of
    // reading as a value not found.
    auto holds = [&](std::uint16_t i, const OctStr& lv) {
        kovra::LinkageValue v{};
        std::copy(lv.begin(), lv.end(), v.begin());
        const auto& values = table.at(i);
        return std::binary_search(values.begin(), values.end(), v);
    };
    // iRev 0 to iMax 1 gives two periods, and jMax 9 gives nine values in each.
    EXPECT_EQ(table.size(), 2u);
    EXPECT_EQ(table.at(0).size(), 9u);
    EXPECT_TRUE(holds(0, kLv0j8));
    EXPECT_TRUE(holds(1, kLv1j6));
    EXPECT_FALSE(holds(0, kLv1j6));

    // One linkage authority: its pre-linkage values (lv.txt: plv1(0, 8) = 61F391B5D930E103ED).
    LinkageRevocationInfo single = scmsSeeds(0);
    // Both fields of the second authority are emptied, since a single-authority entry with either
    // of them set is refused by the checker.
    single.laId2 = OctStr();
    single.linkageSeed2 = OctStr();
    LinkageValueTable singleTable;
    // With one authority there is no second pre-linkage value to combine with, so the table holds
    // the first authority's values unchanged.
    ASSERT_TRUE(kovra::calculateLinkageValue(singleTable, single, true));
    kovra::LinkageValue plv{};
    const OctStr plv1 = hex("61F391B5D930E103ED");
    std::copy(plv1.begin(), plv1.end(), plv.begin());
    EXPECT_TRUE(std::binary_search(singleTable.at(0).begin(), singleTable.at(0).end(), plv));

    // iRev above iMax computes nothing; jMax 0 gives no values.
    LinkageRevocationInfo none = scmsSeeds();
    none.iRev = 5;
    none.iMax = 4;
    LinkageValueTable empty;
    EXPECT_TRUE(kovra::calculateLinkageValue(empty, none, false));
    // Both calls succeed and write into the same table, which must remain empty: a jMax of 0
    // doesn't even leave a period with an empty list behind.
    EXPECT_TRUE(kovra::calculateLinkageValue(empty, scmsSeeds(3, 0), false));
    EXPECT_TRUE(empty.empty());
}

TEST_F(RevocationCheckerTest, CertificateCarryingAPublishedLinkageValueIsRevoked)
{
    const Cert revoked0 = makeCert(kLinkageSeries, testpki::CertId::linkage(0, testpki::unhex("688ACF70E25EC01F32")));
    const Cert revoked1 = makeCert(kLinkageSeries, testpki::CertId::linkage(1, testpki::unhex("38479FDA0B161A5357")));
    // The value published for period 1, carried under period 0: a value counts only together with
    // its period.
    const Cert wrongPeriod = makeCert(kLinkageSeries, testpki::CertId::linkage(0, testpki::unhex("38479FDA0B161A5357")));
    // Period 9 lies past the seed's last period, 1. That differs from a period inside the range
    // that was left uncomputed: here the seed says nothing, and the answer is Verified.
    const Cert beyond = makeCert(kLinkageSeries, testpki::CertId::linkage(9, testpki::unhex("38479FDA0B161A5357")));
    // Without linkage data there is nothing to compare with the entries, so a current series
    // leaves this certificate Verified.
    const Cert noLinkage = makeCert(kLinkageSeries);

    ASSERT_TRUE(checker.addIndividualLinkageBasedRevocation(kCraca, kLinkageSeries, scmsSeeds(), false));
    checker.addRevocationInfo(kovra::CRLType::FULL, kLinkageSeries, kCraca, now() - 60, now() + 600);
    EXPECT_EQ(check(checker, revoked0), ResultCode::Revoked);
    EXPECT_EQ(check(checker, revoked1), ResultCode::Revoked);
    EXPECT_EQ(check(checker, wrongPeriod), ResultCode::Verified);
    EXPECT_EQ(check(checker, beyond), ResultCode::Verified);
    EXPECT_EQ(check(checker, noLinkage), ResultCode::Verified);
    // A linkage entry has no identifier expiry: only an overdue next CRL makes it dubious.
    EXPECT_EQ(checker.getRevocationInfoStatus(kLinkageSeries, kCraca).status, Status::VALID);
    checker.addRevocationInfo(kovra::CRLType::FULL, kLinkageSeries, kCraca, now() - 60, now() - 1);
    EXPECT_EQ(check(checker, wrongPeriod), ResultCode::Dubious);
    EXPECT_EQ(check(checker, revoked1), ResultCode::Revoked);
}

// Each case departs from a well-formed entry in one respect, so a refusal points to that respect.
// They all go to the same checker, and the closing checks show that none of them left values or a
// known series behind.
TEST_F(RevocationCheckerTest, LinkageInputRefusals)
{
    LinkageRevocationInfo single = scmsSeeds();
    EXPECT_FALSE(checker.addIndividualLinkageBasedRevocation(kCraca, kLinkageSeries, single, true));  // laId2 set
    // The seed is gone but laId2 is still set; one leftover field of the second authority is
    // enough for a refusal.
    single.linkageSeed2 = OctStr();
    EXPECT_FALSE(checker.addIndividualLinkageBasedRevocation(kCraca, kLinkageSeries, single, true));
    LinkageRevocationInfo two = scmsSeeds();
    // The reverse case: two authorities are announced and one identifier is missing.
    two.laId2 = OctStr();
    EXPECT_FALSE(checker.addIndividualLinkageBasedRevocation(kCraca, kLinkageSeries, two, false));
    LinkageRevocationInfo shortSeed = scmsSeeds();
    // Fifteen octets, one short of the 16-octet seeds used elsewhere.
    shortSeed.linkageSeed1 = kLs1.substr(0, 15);
    EXPECT_FALSE(checker.addIndividualLinkageBasedRevocation(kCraca, kLinkageSeries, shortSeed, false));
    EXPECT_FALSE(checker.addIndividualLinkageBasedRevocation(hex("A1B2"), kLinkageSeries, scmsSeeds(), false));
    EXPECT_FALSE(checker.addIndividualLinkageBasedRevocation(kCraca, kHashSeries, scmsSeeds(), false));
    // A linkage authority id the crypto layer refuses: nothing is installed.
    LinkageRevocationInfo badLa = scmsSeeds();
    // Three octets where the identifiers of the vectors have two.
    badLa.laId1 = hex("010203");
    EXPECT_FALSE(checker.addIndividualLinkageBasedRevocation(kCraca, kLinkageSeries, badLa, false));
    EXPECT_EQ(checker.linkageValueCount(), 0u);
    EXPECT_EQ(checker.getRevocationInfoStatus(kLinkageSeries, kCraca).status, Status::NO_INFORMATION);
}

// A CRL's seeds prepared and installed together give what installing them one by one gives:
// the same answers per seed (refusals included), the same values (checked against the published
// vectors), the same count with repeated seeds.
TEST_F(RevocationCheckerTest, SeedsInstalledTogetherEqualSeedsInstalledOneByOne)
{
    using kovra::LinkageSeeds;
    LinkageRevocationInfo single = scmsSeeds(0);
    single.laId2 = OctStr();
    single.linkageSeed2 = OctStr();
    // Exchanging the seeds while keeping the authority identifiers gives a different entry from
    // the first one, with its own range: periods 0 to 2 and four values in each.
    LinkageRevocationInfo swapped = scmsSeeds(2, 4);
    swapped.linkageSeed1 = kLs2;
    swapped.linkageSeed2 = kLs1;
    LinkageRevocationInfo shortSeed = scmsSeeds();
    shortSeed.linkageSeed1 = kLs1.substr(0, 15);
    LinkageRevocationInfo nothingToCompute = scmsSeeds();
    nothingToCompute.iRev = 5;
    nothingToCompute.iMax = 4;
    // The order matters, since answers come back by position. Index 4 repeats index 0, and index 5
    // is the single-authority entry passed as a two-authority one.
    const std::vector<LinkageSeeds> seeds{{scmsSeeds(), false}, {single, true},  {shortSeed, false},
                                          {swapped, false},     {scmsSeeds(), false}, {single, false},
                                          {nothingToCompute, false}};

    StandardRevocationChecker oneByOne;
    std::vector<bool> answers;
    for (const auto& s : seeds)
        answers.push_back(oneByOne.addIndividualLinkageBasedRevocation(kCraca, kLinkageSeries, s.info, s.single));
    // Refused are index 2, for its short seed, and index 5, for its missing second authority.
    // Index 6 has iRev 5 above iMax 4 and is accepted though it yields no values.
    EXPECT_EQ(answers, (std::vector<bool>{true, true, false, true, true, false, true}));

    // A static step that gets the limits and the remaining room as arguments and doesn't touch the
    // checker, so the costly computation can run apart from the installation. The room is what the
    // checker had when it was asked.
    kovra::PreparedLinkage prepared = StandardRevocationChecker::prepareLinkage(
        kCraca, kLinkageSeries, seeds, checker.linkagePeriodsPerSeed(), checker.linkageRoom());
    EXPECT_TRUE(prepared.valid);
    EXPECT_EQ(prepared.accepted, answers);
    EXPECT_EQ(checker.linkageValueCount(), 0u);  // preparing installs nothing
    checker.installLinkage(std::move(prepared));
    EXPECT_EQ(checker.linkageValueCount(), oneByOne.linkageValueCount());

    // Both checkers get the same current times; without them the certificate that matches nothing
    // would not come out as Verified.
    for (StandardRevocationChecker* c : {&checker, &oneByOne})
        c->addRevocationInfo(kovra::CRLType::FULL, kLinkageSeries, kCraca, now() - 60, now() + 600);
    // The first two values come from the two-authority seeds and the third from the
    // single-authority entry. The last is the period 1 value under period 0 and must match
    // nothing, in either checker.
    const std::vector<Cert> certs{
        makeCert(kLinkageSeries, testpki::CertId::linkage(0, testpki::unhex("688ACF70E25EC01F32"))),
        makeCert(kLinkageSeries, testpki::CertId::linkage(1, testpki::unhex("38479FDA0B161A5357"))),
        makeCert(kLinkageSeries, testpki::CertId::linkage(0, testpki::unhex("61F391B5D930E103ED"))),
        makeCert(kLinkageSeries, testpki::CertId::linkage(0, testpki::unhex("38479FDA0B161A5357")))};
    const std::vector<ResultCode> expected{ResultCode::Revoked, ResultCode::Revoked, ResultCode::Revoked,
                                           ResultCode::Verified};
    for (std::size_t k = 0; k < certs.size(); ++k) {
        EXPECT_EQ(check(checker, certs[k]), expected[k]) << k;
        EXPECT_EQ(check(oneByOne, certs[k]), expected[k]) << k;
    }

    // A CRACA id or series the checker refuses: nothing is accepted, nothing installed.
    StandardRevocationChecker other;
    for (const auto& [craca, series] : {std::pair{hex("A1B2"), kLinkageSeries}, std::pair{kCraca, kHashSeries}}) {
        kovra::PreparedLinkage refused = StandardRevocationChecker::prepareLinkage(craca, series, seeds, 64, 1000);
        EXPECT_FALSE(refused.valid);
        // Even a wholesale refusal answers once per seed, so a caller can index the answers by
        // seed without looking at valid first.
        EXPECT_EQ(refused.accepted, std::vector<bool>(seeds.size(), false));
        // Installing a refused preparation is allowed and changes nothing, which the two checks
        // after the loop confirm.
        other.installLinkage(std::move(refused));
    }
    EXPECT_EQ(other.linkageValueCount(), 0u);
    EXPECT_EQ(other.getRevocationInfoStatus(kLinkageSeries, kCraca).status, Status::NO_INFORMATION);
}

TEST_F(RevocationCheckerTest, LinkagePrecomputationIsBounded)
{
    const testpki::Bytes lv0 = testpki::unhex("688ACF70E25EC01F32");
    // Two periods per seed: periods 2..5 of the seed are left out and decide nothing.
    checker.setLinkageLimits(2, 1000);
    ASSERT_TRUE(checker.addIndividualLinkageBasedRevocation(kCraca, kLinkageSeries, scmsSeeds(5, 9), false));
    checker.addRevocationInfo(kovra::CRLType::FULL, kLinkageSeries, kCraca, now() - 60, now() + 600);
    // Two of the six periods with nine values each: 18 and not 54.
    EXPECT_EQ(checker.linkageValueCount(), 18u);
    EXPECT_EQ(check(checker, makeCert(kLinkageSeries, testpki::CertId::linkage(0, lv0))), ResultCode::Revoked);
    EXPECT_EQ(check(checker, makeCert(kLinkageSeries, testpki::CertId::linkage(1, testpki::unhex("000000000000000001")))),
              ResultCode::Verified);
    // Both ends of the left-out periods and their neighbours: 1 was computed, 6 is past the seed's.
    for (const auto& [period, expected] :
         std::vector<std::pair<std::uint16_t, ResultCode>>{{1, ResultCode::Verified},
                                                           {2, ResultCode::Dubious},
                                                           {3, ResultCode::Dubious},
                                                           {5, ResultCode::Dubious},
                                                           {6, ResultCode::Verified}}) {
        SCOPED_TRACE(period);
        // The same value is tried under each period. It belongs to period 0, so for the others the
        // answer shows whether the period was computed, left out or outside the range.
        EXPECT_EQ(check(checker, makeCert(kLinkageSeries, testpki::CertId::linkage(period, lv0))), expected);
    }

    // The checker's total: a second seed finds room for one period only, whether the two seeds
    // come one by one or in one CRL.
    LinkageRevocationInfo other = scmsSeeds(3, 9);
    // Exchanged seeds give the second entry values of its own. It asks for periods 0 to 3, 36
    // values.
    other.linkageSeed1 = kLs2;
    other.linkageSeed2 = kLs1;
    for (const bool together : {false, true}) {
        SCOPED_TRACE(together);
        StandardRevocationChecker bounded;
        // The per-seed limit of 64 plays no part; the total of 20 does. The first seed takes 9 and
        // leaves 11, the second fits one period of 9, and the remaining 2 can't hold another.
        // Periods are taken whole, hence a count of 18.
        bounded.setLinkageLimits(64, 20);
        if (together) {
            auto prepared = StandardRevocationChecker::prepareLinkage(
                kCraca, kLinkageSeries, {{scmsSeeds(0, 9), false}, {other, false}}, bounded.linkagePeriodsPerSeed(),
                bounded.linkageRoom());
            // A seed that was cut short by the limits still counts as accepted; the cut shows up
            // as Dubious answers for its missing periods.
            EXPECT_EQ(prepared.accepted, (std::vector<bool>{true, true}));
            bounded.installLinkage(std::move(prepared));
        } else {
            ASSERT_TRUE(bounded.addIndividualLinkageBasedRevocation(kCraca, kLinkageSeries, scmsSeeds(0, 9), false));
            ASSERT_TRUE(bounded.addIndividualLinkageBasedRevocation(kCraca, kLinkageSeries, other, false));
        }
        EXPECT_EQ(bounded.linkageValueCount(), 18u);
        bounded.addRevocationInfo(kovra::CRLType::FULL, kLinkageSeries, kCraca, now() - 60, now() + 600);
        // The first seed ends at period 0, so it is the second seed's uncomputed period 1 that
        // makes this dubious, although the CRL times are current.
        EXPECT_EQ(check(bounded, makeCert(kLinkageSeries, testpki::CertId::linkage(1, lv0))), ResultCode::Dubious);
        EXPECT_EQ(check(bounded, makeCert(kLinkageSeries, testpki::CertId::linkage(0, lv0))), ResultCode::Revoked);
    }
}

TEST_F(RevocationCheckerTest, RevocationInfoAndClearing)
{
    EXPECT_EQ(checker.getRevocationInfoStatus(kHashSeries, kCraca).status, Status::NO_INFORMATION);
    // A series of no known kind, or a CRACA of the wrong length on the next line, is told apart
    // from a valid key about which nothing has been received.
    EXPECT_EQ(checker.getRevocationInfoStatus(8, kCraca).status, Status::INVALID_PARAMETER);
    EXPECT_EQ(checker.getRevocationInfoStatus(kHashSeries, hex("A1")).status, Status::INVALID_PARAMETER);

    // An invalid series stores nothing, yet the two times follow every call.
    checker.addRevocationInfo(kovra::CRLType::FULL, 8, kCraca, 100, 200);
    EXPECT_EQ(checker.getLastReceivedInfoTime(), 100u);
    EXPECT_EQ(checker.getNextExpectedInfoTime(), 200u);
    EXPECT_THROW(checker.addRevocationInfo(kovra::CRLType::FULL, kHashSeries, hex("A1B2"), 300, 400),
                 std::invalid_argument);
    // The time moved to 300 although the call threw, so the two times are recorded before the key
    // is built from the CRACA.
    EXPECT_EQ(checker.getLastReceivedInfoTime(), 300u);

    // Read once and kept, because the same number is compared again below and a fresh reading of
    // the clock could differ.
    const std::uint32_t issue = now() - 60;
    checker.addRevocationInfo(kovra::CRLType::FULL, kHashSeries, kCraca, issue, now() + 600);
    const auto status = checker.getRevocationInfoStatus(kHashSeries, kCraca);
    EXPECT_EQ(status.status, Status::VALID);
    EXPECT_EQ(status.issueDate, issue);

    ASSERT_TRUE(checker.addIndividualLinkageBasedRevocation(kCraca, kLinkageSeries, scmsSeeds(), false));
    // Clearing drops the entries and CRL times of both kinds of series, while the last received
    // time, checked at the end, survives it.
    EXPECT_TRUE(checker.clearCache());
    EXPECT_EQ(checker.getRevocationInfoStatus(kHashSeries, kCraca).status, Status::NO_INFORMATION);
    EXPECT_EQ(checker.getRevocationInfoStatus(kLinkageSeries, kCraca).status, Status::NO_INFORMATION);
    EXPECT_EQ(checker.linkageValueCount(), 0u);
    EXPECT_EQ(checker.getLastReceivedInfoTime(), issue);
}

}  // namespace
