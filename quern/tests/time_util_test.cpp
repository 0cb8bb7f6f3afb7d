#include "quern/time_util.h"

#include "quern/exception.h"

#include <gtest/gtest.h>

#include <ctime>
#include <limits>

using namespace kovra;

namespace {
// Sets the process-wide time settings for one test and restores them.
struct TimeSettings {
    explicit TimeSettings(unsigned leap) { setLeapSec(leap); }
    ~TimeSettings()
    {
        setLeapSec(0);
        setBaseTime(static_cast<long>(std::time(nullptr)));  // offset back to (about) zero
    }
};
}  // namespace

TEST(TimeUtil, Time32EpochAndLeapSeconds)
{
    TimeSettings s(5);
    EXPECT_EQ(timeToTime32(1072915200), 5u);
    EXPECT_EQ(timeToTime32(0), 5u);
    EXPECT_EQ(timeToTime32(-100), 5u);
    EXPECT_EQ(timeToTime32(1072915201), 6u);
    EXPECT_EQ(time32Totime(5), 1072915200);
    EXPECT_EQ(timeToTime64(1072915210), 15000000ull);
    EXPECT_EQ(time64Totime(15000000ull), 1072915210);
    EXPECT_EQ(time32ToHuman(5), "2004-01-01T00:00:00Z");
}

TEST(TimeUtil, Time64)
{
    EXPECT_EQ(time32ToTime64(1), 1000000ull);
    EXPECT_EQ(time64ToTime32(1999999), 1u);
    EXPECT_EQ(time32ToTime64(0xFFFFFFFFu), 4294967295000000ull);
}

TEST(TimeUtil, Time64GoesOnPastTheEndOfTime32)
{
    TimeSettings s(5);
    // 2^33 s after 2004-01-01 is 2276-03-15T12:56:32Z, plus the leap seconds on the scale.
    const long unix2276 = 1072915200L + (1L << 33);
    EXPECT_EQ(timeToTime64(unix2276), ((1ull << 33) + 5) * 1000000ull);
    EXPECT_EQ(time64Totime(((1ull << 33) + 5) * 1000000ull + 999999), unix2276);
    EXPECT_EQ(time64ToHuman(((1ull << 33) + 5) * 1000000ull), "2276-03-15T12:56:32Z");
    setBaseTime(unix2276);
    EXPECT_GE(getTime64() / 1000000ull, (1ull << 33) + 5);
}

TEST(TimeUtil, BaseTimeMovesTheLibraryClock)
{
    TimeSettings s(5);
    setBaseTime(1072915200);
    const unsigned t32 = getTime32();
    EXPECT_GE(t32, 5u);
    EXPECT_LE(t32, 7u);
    const unsigned long long t64 = getTime64();
    EXPECT_GE(t64, 5000000ull);
    EXPECT_LT(t64, 8000000ull);
    long raw = 0;
    getTimeFromBaseTime(&raw);
    EXPECT_GT(raw, 1600000000L);  // the unshifted system time
}

TEST(TimeUtil, HumanAndCompactForms)
{
    EXPECT_EQ(timeToHuman(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(timeToHuman(-1), "1969-12-31T23:59:59Z");
    EXPECT_EQ(timeToHuman(951782400), "2000-02-29T00:00:00Z");
    EXPECT_EQ(timeToHuman(-11670868800L), "1600-03-01T12:00:00Z");
    // Years that std::tm cannot hold (beyond 2^31 - 1 + 1900) are written all the same.
    EXPECT_EQ(timeToHuman(67768036191676799L), "2147485547-12-31T23:59:59Z");
    EXPECT_EQ(timeToHuman(67768036191676800L), "2147485548-01-01T00:00:00Z");
    EXPECT_EQ(timeToHuman(std::numeric_limits<long>::max()), "292277026596-12-04T15:30:07Z");
    EXPECT_EQ(timeToHuman(std::numeric_limits<long>::min()), "-292277022657-01-27T08:29:52Z");
    EXPECT_EQ(timeToString(0), "19700101T000000Z");
    EXPECT_EQ(stringToTime("19700101T000000Z"), 0);
    EXPECT_EQ(stringToTime("20200106T200000Z"), 1578340800L);
    EXPECT_EQ(stringToTime("2020-01-06"), 0);
    EXPECT_EQ(stringToTime(""), 0);
    EXPECT_EQ(stringToTime(timeToString(1700000000L)), 1700000000L);
}

TEST(TimeUtil, IValue)
{
    TimeSettings s(0);
    EXPECT_EQ(iValueToTime32(0), 505425600u);
    EXPECT_EQ(iValueToTime32(1), 506030400u);
    EXPECT_EQ(time32ToIvalue(505425600u), 0);  // the origin itself has i-value 0
    EXPECT_EQ(time32ToIvalue(506030399u), 0);
    EXPECT_EQ(time32ToIvalue(506030400u), 1);
    EXPECT_THROW(time32ToIvalue(505425599u), SysException);
    // The origin is 2020-01-06T20:00:00Z on the Time32 scale without leap seconds.
    EXPECT_EQ(time32ToHuman(iValueToTime32(0)), "2020-01-06T20:00:00Z");
    EXPECT_EQ(iValueToTime32(6265), 505425600u + 6265u * 604800u);
}

TEST(TimeUtil, HeldSystemTimeStandsStillAndStillShifts)
{
    TimeSettings s(0);
    {
        HeldSystemTime held;
        const unsigned long long t = getTime64();
        EXPECT_EQ(getTime64(), t);
        EXPECT_EQ(getTime32(), time64ToTime32(t));
        // A base time set while held is read exactly, with no second slipping by.
        setBaseTime(1072915200L + 1000);
        EXPECT_EQ(getTime32(), 1000u);
        EXPECT_EQ(getTime64(), 1000ull * 1000000ull + t % 1000000ull);
        long system = 0;
        EXPECT_EQ(getTimeFromBaseTime(&system), 1072915200L + 1000);
        EXPECT_EQ(static_cast<long long>(system) * 1000000LL, systemTimeMicroseconds() / 1000000LL * 1000000LL);
    }
    // Released: the system time runs again, and the shift made while held is undone.
    EXPECT_NEAR(static_cast<double>(getTimeFromBaseTime(nullptr)), static_cast<double>(std::time(nullptr)), 5.0);
    EXPECT_NEAR(static_cast<double>(systemTimeMicroseconds() / 1000000LL), static_cast<double>(std::time(nullptr)), 5.0);
}
