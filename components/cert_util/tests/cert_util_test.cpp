/*
 * Checks the cert_util helpers that name, convert and compute certificate, lifecycle, curve and
 * time values, mostly by running tables of inputs against expected results. Error cases go through
 * thrownMessage, which turns an exception into text so that the exact wording can be compared. The
 * clock, the leap seconds, the key database and the crypto facade are shared by the whole test
 * program, so a test that changes them has to put them back: ClockAt does it for the clock,
 * CryptoFixture for the database and crypto. The random generator tests need that fixture, because
 * the generator draws through the crypto facade.
 */
#include "cert_util/cert_util.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "cryptofunction/crypto_function.h"
#include "quern/exception.h"
#include "quern/keydb.h"
#include "quern/time_util.h"
#include "test_support.h"

using namespace kovra;
using namespace kovra::cert_util;
using lcm::DownloadedCertType;
using lcm::LcmState;

namespace {

// Returns the text of whatever std::exception f raises; the result of f is dropped. A call that
// returns normally gives the marker text instead, so a missing exception shows up as a readable
// mismatch. Exceptions not derived from std::exception pass through.
template <typename F>
std::string thrownMessage(F&& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<nothing thrown>";
}

// The library clock set to a Unix time for the scope of one test.
class ClockAt {
public:
    explicit ClockAt(long unix, unsigned leap = 0)
    {
        setLeapSec(leap);
        setBaseTime(unix);
    }
    // Goes back to the system time and zero leap seconds, not to the values found by the
    // constructor, so nested objects would not restore the outer one. As a destructor it also runs
    // when an ASSERT leaves the test early.
    ~ClockAt()
    {
        setBaseTime(static_cast<long>(std::time(nullptr)));
        setLeapSec(0);
    }
};

}  // namespace

TEST(CertUtil, BatchKeys)
{
    // The index is written as upper-case hex padded to four digits: 163 is 0xA3, hence 00A3. Four
    // is a minimum width, not a limit: 74565 is 0x12345 and keeps all five digits, so large
    // indexes do not collide.
    EXPECT_EQ(getPcZipOerKey(0), "pseudonym_cert_zip_oer_0000");
    EXPECT_EQ(getPcZipOerKey(163), "pseudonym_cert_zip_oer_00A3");
    EXPECT_EQ(getPcZipOerKey(0xBEEF), "pseudonym_cert_zip_oer_BEEF");
    EXPECT_EQ(getPcZipOerKey(74565), "pseudonym_cert_zip_oer_12345");
    EXPECT_EQ(getAcZipOerKey(163), "application_cert_zip_oer_00A3");
}

TEST(CertUtil, LifecycleNames)
{
    EXPECT_EQ(toString(LcmState::REVOKED), "REVOKED");
    // A number without a name still gives text, with the number in it, where the opposite
    // direction, toLcmState, throws.
    EXPECT_EQ(toString(static_cast<LcmState>(8)), "Unknown LcmState(8)");
    EXPECT_EQ(toString(lcm::LcmResultCode::TRMS_VERIFICATION_ERROR), "TRMS_VERIFICATION_ERROR");
    EXPECT_EQ(toString(lcm::LcmResultCode::FAILURE), "FAILURE");
    EXPECT_EQ(toString(static_cast<lcm::LcmResultCode>(1234)), "Unknown LcmResultCode(1234)");
    EXPECT_EQ(toString(lcm::NetworkOperationResponseCode::PSEUDO_VIN_NOT_EXISTS), "PSEUDO_VIN_NOT_EXISTS");
    EXPECT_EQ(toString(lcm::NetworkOperationResponseCode::UNKNOWN), "UNKNOWN");
    EXPECT_EQ(toString(static_cast<lcm::NetworkOperationResponseCode>(402)),
              "Unknown NetworkOperationResponseCode(402)");

    // Names and states must convert both ways for each of the values 0 to 7; a renamed state that
    // only one direction knows fails here.
    for (unsigned v = 0; v < 8; ++v)
        EXPECT_EQ(toLcmState(toString(static_cast<LcmState>(v))), static_cast<LcmState>(v));
    EXPECT_EQ(thrownMessage([] { toLcmState("revoked"); }), "Unknown certificate state: revoked");
    EXPECT_EQ(thrownMessage([] { toLcmState(""); }), "Unknown certificate state: ");
    // The match is exact: neither case nor a trailing blank is forgiven.
    EXPECT_THROW(toLcmState("REVOKED "), std::runtime_error);
}

TEST(CertUtil, TypeConversions)
{
    // Numbers beyond the known types become NONE, the same as 0, so a caller cannot tell an
    // unknown type from an absent one.
    const std::pair<std::uint32_t, lcm::EeCertType> certTypes[] = {
        {0, lcm::EeCertType::NONE},        {1, lcm::EeCertType::PSEUDONYM},
        {2, lcm::EeCertType::APPLICATION}, {3, lcm::EeCertType::IDENTIFICATION},
        {4, lcm::EeCertType::NONE},        {0xFFFFFFFF, lcm::EeCertType::NONE}};
    for (const auto& [in, out] : certTypes)
        EXPECT_EQ(toEeCertType(in), out) << in;

    EXPECT_FALSE(isCompressed(EccCurvePointForm::X_ONLY));
    EXPECT_TRUE(isCompressed(EccCurvePointForm::COMPRESSED_Y_0));
    EXPECT_TRUE(isCompressed(EccCurvePointForm::COMPRESSED_Y_1));
    EXPECT_FALSE(isCompressed(EccCurvePointForm::UNCOMPRESSED));
    EXPECT_FALSE(isCompressed(static_cast<EccCurvePointForm>(1)));

    using A = PubkeyAlgorithmType;
    EXPECT_EQ(toVerificationAlgorithmType(EccCurve::NISTP256), A::ecdsaNistP256withSha256);
    EXPECT_EQ(toVerificationAlgorithmType(EccCurve::BRAINPOOLP256R1), A::ecdsaBrainpoolP256r1withSha256);
    EXPECT_EQ(toVerificationAlgorithmType(EccCurve::BRAINPOOLP384R1), A::ecdsaBrainpoolP384r1withSha384);
    EXPECT_EQ(toVerificationAlgorithmType(EccCurve::SM2), A::ecsigSm2256withSm3);
    {
        // A curve without a signature algorithm of its own falls back to NIST P-256 and only
        // leaves a log line with its number. The ECIES conversion below throws in the same
        // situation.
        quern_test::CapturedLog log;
        EXPECT_EQ(toVerificationAlgorithmType(EccCurve::NISTP384), A::ecdsaNistP256withSha256);
        EXPECT_EQ(toVerificationAlgorithmType(static_cast<EccCurve>(9)), A::ecdsaNistP256withSha256);
        EXPECT_NE(log.text().find("Unknown id(1) of EccCurve. Using default"), std::string::npos) << log.text();
        EXPECT_NE(log.text().find("Unknown id(9) of EccCurve"), std::string::npos);
    }

    EXPECT_EQ(toEciesAlgorithmType(EccCurve::NISTP256), A::eciesNistP256);
    EXPECT_EQ(toEciesAlgorithmType(EccCurve::BRAINPOOLP256R1), A::eciesBrainpoolP256r1);
    EXPECT_EQ(toEciesAlgorithmType(EccCurve::SM2), A::ecencSm2256);
    EXPECT_EQ(thrownMessage([] { toEciesAlgorithmType(EccCurve::BRAINPOOLP384R1); }),
              "EciesBrainpoolP384r1 is not supported!");
    EXPECT_EQ(thrownMessage([] { toEciesAlgorithmType(EccCurve::NISTP384); }), "Unknown type(1) is requested!");
    EXPECT_THROW(toEciesAlgorithmType(static_cast<EccCurve>(7)), SysException);

    // Several algorithms share a curve, so this conversion cannot be reversed: signing and
    // encryption on NIST P-256 both give NISTP256.
    const std::pair<A, EccCurve> curves[] = {
        {A::ecdsaNistP256withSha256, EccCurve::NISTP256},        {A::eciesNistP256, EccCurve::NISTP256},
        {A::ecdsaBrainpoolP256r1withSha256, EccCurve::BRAINPOOLP256R1},
        {A::eciesBrainpoolP256r1, EccCurve::BRAINPOOLP256R1},   {A::ecdsaBrainpoolP384r1withSha384, EccCurve::BRAINPOOLP384R1},
        {A::ecsigSm2256withSm3, EccCurve::SM2},                  {A::ecencSm2256, EccCurve::SM2}};
    for (const auto& [algorithm, curve] : curves)
        EXPECT_EQ(toEccCurve(algorithm), curve) << static_cast<int>(algorithm);
    EXPECT_EQ(thrownMessage([] { toEccCurve(A::ecdsaNistP384r1withSha384); }), "NistP384 is not supported!");
    EXPECT_EQ(thrownMessage([] { toEccCurve(static_cast<A>(8)); }), "Unknown type(8) is requested!");
}

// Calendar days, i-values and their Time32 values as Python's datetime computed them
// (testdata/cert_util/make_time_table.py).
TEST(CertUtil, TimeArithmeticAgainstTable)
{
    std::ifstream in(v2x_test::testdata_dir() + "/cert_util/time_table.csv");
    ASSERT_TRUE(in.is_open());
    std::string line;
    // The header has to be consumed first, since std::stoul would throw on its column names.
    std::getline(in, line);  // header
    int rows = 0;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        for (std::string cell; std::getline(ss, cell, ',');)
            f.push_back(cell);
        // std::getline yields no final empty cell: "a,b," splits into two cells, not three. The
        // lost one is added back so that the column count holds.
        if (!line.empty() && line.back() == ',')
            f.emplace_back();
        // Stops before the indexing below can run past the end of a short row.
        ASSERT_EQ(f.size(), 8u) << line;
        const auto t = static_cast<Time32>(std::stoul(f[0]));
        const unsigned leap = static_cast<unsigned>(std::stoul(f[1]));
        const int days = std::stoi(f[2]);
        // The leap seconds belong to the library, not to the call, so they must be set before any
        // conversion of this row.
        setLeapSec(leap);
        EXPECT_EQ(getCalendarDay(t), std::stoul(f[3])) << line;
        const Time32 next = getNextCalendarDay(t, days);
        EXPECT_EQ(next, std::stoul(f[4])) << line;
        if (!f[5].empty()) {
            EXPECT_EQ(time32ToHuman(next), f[5]) << line;
        }
        // A negative i-value cell marks a time that has no i-value; asking for the next download
        // time must then raise.
        if (std::stol(f[6]) >= 0) {
            EXPECT_EQ(time32ToIvalue(t), std::stol(f[6])) << line;
            EXPECT_EQ(getNextDownloadITime(t), std::stoul(f[7])) << line;
        } else {
            EXPECT_THROW(getNextDownloadITime(t), SysException) << line;
        }
        ++rows;
    }
    setLeapSec(0);
    // Without a minimum, an empty or cut-off table would pass with nothing compared.
    EXPECT_GT(rows, 50);
}

TEST(CertUtil, NextState)
{
    // Input 4 and everything tried above it ends in END_OF_LIFE, including 200, which is far
    // outside the 0 to 7 that have names.
    const std::pair<unsigned, LcmState> table[] = {{0, LcmState::INITIALISED_AND_UNENROLLED},
                                                   {1, LcmState::ENROLLED_AND_UNAUTHORISED},
                                                   {2, LcmState::WAITING_FOR_AUTHORISATION},
                                                   {3, LcmState::AUTHORISED_FOR_SERVICE},
                                                   {4, LcmState::END_OF_LIFE},
                                                   {5, LcmState::END_OF_LIFE},
                                                   {6, LcmState::END_OF_LIFE},
                                                   {7, LcmState::END_OF_LIFE},
                                                   {200, LcmState::END_OF_LIFE}};
    for (const auto& [in, out] : table)
        EXPECT_EQ(getNextState(static_cast<LcmState>(in)), out) << in;
}

TEST(CertUtil, BytesTextAndSubstrings)
{
    // The explicit length keeps the zero byte: built from the literal alone, the string would end
    // after "a". The last byte checks that values above 0x7f survive both conversions.
    const std::string raw("a\0\xff", 3);
    const OctStr oct = strToOct(raw);
    EXPECT_EQ(oct, (OctStr{'a', 0x00, 0xff}));
    EXPECT_EQ(OctToStr(oct), raw);
    EXPECT_TRUE(strToOct("").empty());

    // Lower case and no padding, unlike the batch keys above.
    EXPECT_EQ(toHex(255), "ff");
    EXPECT_EQ(toHex(0), "0");
    EXPECT_EQ(toHex(4096), "1000");
    EXPECT_EQ(toHex(0xFFFFFFFF), "ffffffff");

    // The last argument asks for a case-sensitive search. One matching entry is enough, and an
    // empty list matches nothing.
    EXPECT_TRUE(isIncluded("ABC", {"b"}, false));
    EXPECT_FALSE(isIncluded("ABC", {"b"}, true));
    EXPECT_TRUE(isIncluded("ABC", {"B"}, true));
    EXPECT_FALSE(isIncluded("ABC", {}, false));
    EXPECT_TRUE(isIncluded("ABC", {""}, true));
    EXPECT_TRUE(isIncluded("", {"x", ""}, false));
    EXPECT_FALSE(isIncluded("", {"x"}, false));
}

TEST(CertUtil, SelectCertType)
{
    // Several rows fit more than one pattern and so pin the precedence: "ECA-ra" counts as ECA (2)
    // despite its "-ra", and "ee-RA" gives 5 where "eeRA" gives 6, so the hyphen matters.
    // Reordering the checks in selectCertType would show up here.
    const std::pair<const char*, unsigned> table[] = {
        {"MyECA", 2},   {"root-RA-01", 5}, {"device-ee", 7}, {"MaServer", 6}, {"root-rca", 8},
        {"cra-era", 6}, {"PG-1", 6},       {"sub-ICA", 6},   {"ACA", 6},      {"pca", 6},
        {"CRL", 6},     {"dcm", 6},        {"LA2", 6},       {"lop", 6},      {"xyz", 8},
        {"", 8},        {"ECA-ra", 2},     {"ee-RA", 5}, {"eeRA", 6}};
    for (const auto& [name, type] : table) {
        EXPECT_EQ(static_cast<unsigned>(selectCertType(std::string(name))), type) << name;
        EXPECT_EQ(static_cast<unsigned>(selectCertType(reinterpret_cast<const std::uint8_t*>(name))), type) << name;
    }
    EXPECT_THROW(selectCertType(static_cast<const std::uint8_t*>(nullptr)), std::logic_error);
    EXPECT_EQ(lcm::convertDownloadedCertTypeToString(selectCertType(std::string("none"))), "Unknown certificate type");
}

TEST(CertUtil, DeserializeLittleEndianNumbers)
{
    EXPECT_EQ(deserialize<std::uint32_t>(OctStr{1, 0, 0, 0, 2, 0, 0, 0}), (std::vector<std::uint32_t>{1, 2}));
    // 70000 is 0x011170, stored lowest byte first: 0x70 + 0x11 * 256 + 0x01 * 65536.
    EXPECT_EQ(deserialize<std::uint32_t>(OctStr{0x03, 0, 0, 0, 0x70, 0x11, 0x01, 0}),
              (std::vector<std::uint32_t>{3, 70000}));
    // One log serves both cases, so the empty input, which must stay silent, has to come before
    // the six bytes that do log. Six is no multiple of four, and the whole input is refused rather
    // than its first number returned.
    quern_test::CapturedLog log;
    EXPECT_TRUE(deserialize<std::uint32_t>(OctStr{}).empty());
    EXPECT_EQ(log.text().find("Input size"), std::string::npos);
    EXPECT_TRUE(deserialize<std::uint32_t>(OctStr{1, 2, 3, 4, 5, 6}).empty());
    EXPECT_NE(log.text().find("Input size is not multiples of output type size! Check input size."), std::string::npos);
}

TEST(CertUtil, IntervalsInSeconds)
{
    using config::IntervalType;
    EXPECT_EQ(calculateRemainTime(IntervalType::seconds, 90), 90u);
    EXPECT_EQ(calculateRemainTime(IntervalType::minutes, 2), 120u);
    EXPECT_EQ(calculateRemainTime(IntervalType::hours, 2), 7200u);
    EXPECT_EQ(calculateRemainTime(IntervalType::days, 3), 259200u);
    // An unknown interval type returns the value as it is, as if it were seconds.
    EXPECT_EQ(calculateRemainTime(static_cast<IntervalType>(9), 7), 7u);
    // a product beyond 32 bits waits as long as can be said, not a wrapped short time
    EXPECT_EQ(calculateRemainTime(IntervalType::days, 50000), 0xFFFFFFFFu);
    // For fromScms the value is a point in time, not a length, so one already past leaves nothing
    // to wait.
    EXPECT_EQ(calculateRemainTime(IntervalType::fromScms, 0), 0u);  // long past
    EXPECT_EQ(calculateRemainTime(IntervalType::calendarDays, 0), 0u);

    using config::RetryInfo;
    // Only the type and the interval decide the result: 2 days give 172800. Types that depend on
    // the clock give 0, and so does an unknown type, unlike in calculateRemainTime. 50000 days are
    // 4320000000 seconds, over the 32-bit limit of 4294967295, so the result stays at the maximum;
    // wrapped, it would be 25032704.
    const std::pair<RetryInfo, std::uint32_t> retries[] = {
        {{IntervalType::seconds, 10, 2}, 10},      {{IntervalType::minutes, 2, 2}, 120},
        {{IntervalType::hours, 1, 2}, 3600},       {{IntervalType::days, 2, 2}, 172800},
        {{IntervalType::calendarDays, 3, 2}, 0},   {{IntervalType::fromScms, 3, 2}, 0},
        {{static_cast<IntervalType>(6), 3, 2}, 0}, {{IntervalType::days, 50000, 1}, 0xFFFFFFFFu}};
    for (const auto& [retry, seconds] : retries)
        EXPECT_EQ(retryIntervalToSeconds(retry), seconds) << static_cast<int>(retry.intervalType);
}

TEST(CertUtil, IntervalsFromTheLibraryClock)
{
    using config::IntervalType;
    // 2024-01-31T23:59:30Z, with leap seconds: the calendar works on UTC
    ClockAt clock(1706745570, 5);
    // The clock keeps running, so it is read before and after the calls, and the results are
    // checked against that span instead of one exact value.
    const std::uint32_t before = getTime32();
    const std::uint32_t toMidnight = calculateRemainTime(IntervalType::calendarDays, 1);
    const std::uint32_t toSecondMidnight = calculateRemainTime(IntervalType::calendarDays, 2);
    const std::uint32_t untilLater = calculateRemainTime(IntervalType::fromScms, before + 1000);
    const std::uint32_t after = getTime32();
    const std::uint32_t elapsed = after - before;  // the clock may tick meanwhile
    EXPECT_LE(toMidnight, 30u);
    // Written as a sum because 30 - elapsed could wrap below zero in unsigned arithmetic. With one
    // tick in between, 29 and 30 both pass.
    EXPECT_GE(toMidnight + elapsed, 30u);
    // The second midnight lies one full day after the first: 30 + 86400 seconds.
    EXPECT_LE(toSecondMidnight, 30u + 86400u);
    EXPECT_GE(toSecondMidnight + elapsed, 30u + 86400u);
    EXPECT_LE(untilLater, 1000u);
    EXPECT_GE(untilLater + elapsed, 1000u);
    EXPECT_EQ(calculateRemainTime(IntervalType::fromScms, before - 1), 0u);
}

namespace {
// The crypto facade over a private key database, for the random source.
class CryptoFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Drops a database left open by an earlier test, so that this one works on its own
        // directory. The database is opened before cryptoInit, with the same path as in the
        // configuration.
        KeyDB::reset();
        CryptoFunctionConfig c;
        // Both hardware paths are off, so the tests need no such device.
        c.signHSM.activate = false;
        c.verifyHWAccelerator.activate = false;
        c.enableTraceLog = false;
        c.dbPath = dir.path() + "/keys";
        KeyDB::inst(c.dbPath);
        cryptoInit(c);
    }
    // Takes things down in the reverse order of SetUp. The last test has already called
    // cryptoDeinit itself, so the call must bear being repeated.
    void TearDown() override
    {
        cryptoDeinit();
        KeyDB::reset();
    }
    // A member outlives TearDown, so the database is released before the directory object is
    // destroyed.
    quern_test::TempDir dir;
};
}  // namespace

TEST_F(CryptoFixture, RandomGeneratorStaysInItsRangeAndCoversIt)
{
    // Both bounds belong to the range, so equal bounds leave a single possible value.
    EXPECT_EQ(randomGenerator(5, 5), 5u);
    std::set<std::uint32_t> seen;
    for (int k = 0; k < 200; ++k) {
        const std::uint32_t v = randomGenerator(10, 20);
        ASSERT_GE(v, 10u);
        ASSERT_LE(v, 20u);
        seen.insert(v);
    }
    EXPECT_EQ(seen.size(), 11u);  // missing one of 11 values in 200 draws: about 1e-7
    std::set<std::uint32_t> bits;
    // Both ends must turn up; 64 fair draws miss one of them with a chance of about 2^-63.
    for (int k = 0; k < 64; ++k)
        bits.insert(randomGenerator(0, 1));
    EXPECT_EQ(bits, (std::set<std::uint32_t>{0, 1}));
    // One comparison checks both bounds: a value below the lower one would wrap to a huge number
    // in the unsigned subtraction.
    EXPECT_LE(randomGenerator(0xFFFFFFF0u, 0xFFFFFFFFu) - 0xFFFFFFF0u, 15u);
    std::set<std::uint32_t> full;
    // The full range holds 2^32 values, a count that does not fit in 32 bits, so a width computed
    // as high - low + 1 in that type would become 0. It is enough here that the eight draws are
    // not all equal.
    for (int k = 0; k < 8; ++k)
        full.insert(randomGenerator(0, 0xFFFFFFFFu));
    EXPECT_GT(full.size(), 1u);
    // Reversed bounds are the caller's error and raise another type than a missing random source
    // does.
    EXPECT_THROW(randomGenerator(2, 1), std::invalid_argument);
}

TEST_F(CryptoFixture, RandomGeneratorFailsWithoutARandomSource)
{
    // Undoes the cryptoInit of SetUp; the generator must then raise instead of returning a
    // predictable number.
    cryptoDeinit();
    EXPECT_THROW(randomGenerator(0, 10), SysException);
    const std::string message = thrownMessage([] { randomGenerator(0, 10); });
    EXPECT_NE(message.find("getCrypto() is called before cryptoInit()"), std::string::npos) << message;
}
