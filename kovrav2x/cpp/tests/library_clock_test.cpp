// The library clock: dates, shifts, their limits and the calendar conversions; and the version.
#include <gtest/gtest.h>

#include <ctime>
#include <limits>
#include <random>
#include <stdexcept>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kovrav2x/library_clock.h"
#include "kovrav2x/version.h"
#include "quern/time_util.h"
#include "test_support.h"

namespace {

using kovra::Duration;

// 2025-01-01T00:00:00Z on the Time32 scale (seconds since 2004-01-01, no leap seconds).
constexpr std::uint32_t k20250101 = 662774400;

// Library clock minus system clock, in seconds.
long offset()
{
    long system = 0;
    const long library = kovra::getTimeFromBaseTime(&system);
    return library - system;
}

class LibraryClock : public ::testing::Test {
protected:
    void TearDown() override
    {
        kovra::shiftTime(0, Duration::SECONDS);
        kovra::setLeapSec(0);
    }
    // The clock read right after fn, retried when a second boundary fell between setting and reading.
    static std::uint32_t readAfter(const std::function<bool()>& fn, std::uint32_t expected)
    {
        std::uint32_t t = 0;
        for (int i = 0; i < 5; ++i) {
            EXPECT_TRUE(fn());
            t = kovra::getTime32();
            if (t == expected)
                break;
        }
        return t;
    }
};

TEST_F(LibraryClock, ChangeTimeReadsTheDateNow)
{
    struct Row {
        std::string text;
        std::uint32_t time32;
    };
    const std::vector<Row> rows = {
        {"20250101", k20250101},
        {"2025-01-01", k20250101},
        {"20250101 12:30", k20250101 + 45000},
        {"2025-01-01 12:30", k20250101 + 45000},
        {"20250101 12:30:15", k20250101 + 45015},
        {"2025-01-01 23:59:59", k20250101 + 86399},
        {"20040101", 0},
        {"2024-02-29", 636249600},  // leap years
        {"21040229 23:59:59", 3160771200u + 86399},
    };
    for (const auto& row : rows)
        EXPECT_EQ(readAfter([&] { return kovra::changeTime(row.text); }, row.time32), row.time32) << row.text;

    kovra::setLeapSec(5);
    EXPECT_EQ(readAfter([] { return kovra::changeTime("20250101"); }, k20250101 + 5), k20250101 + 5);
}

TEST_F(LibraryClock, BadDatesLeaveTheClockAlone)
{
    kovra::shiftTime(-3, Duration::HOURS);
    const long before = offset();
    quern_test::CapturedLog log;
    const std::vector<std::string> texts = {"2025/01/01", "2025-1-1", "202501011", "2025-01-01 12:30:15Z", "",
                                            "2025-13-01", "abcdefgh", "2025-01-01T12:30"};
    for (const auto& text : texts) {
        EXPECT_FALSE(kovra::changeTime(text)) << text;
        EXPECT_NEAR(offset(), before, 2) << text;
    }
    const std::string text = log.text();
    const auto first = text.find("error Changing time has failed. Input should be like YYYYMMDD, YYYYMMDD HH:MM,\n");
    const auto second = text.find("error YYYYMMDD HH:MM:SS, YYYY-MM-DD, YYYY-MM-DD HH:MM or YYYY-MM-DD HH:MM:SS.\n");
    ASSERT_NE(first, std::string::npos) << text;
    ASSERT_NE(second, std::string::npos) << text;
    EXPECT_LT(first, second);
    EXPECT_EQ(text.find("Device time has changed"), std::string::npos);
}

// The whole text is read, and it has to name a date and time of the calendar: fields that a
// calendar would carry into the next one (February 30th, second 60) are refused, not moved on.
TEST_F(LibraryClock, TextsThatNameNoDateAreRefused)
{
    kovra::shiftTime(-3, Duration::HOURS);
    const long before = offset();
    const std::vector<std::string> texts = {
        "2026-02-30",          "2026-04-31",          "2026-02-29",          "2100-02-29",          "20250132",
        "2025-00-10",          "2025-01-00",          "2025-01-01 23:59:60", "2025-01-01 24:00",    "2025-01-01 12:60",
        "2025-01-01 00:00:1x", "2025-01-01 0:00:001", "2025-01-01 00:00 1", "+025-01-01",          " 2025-1-01",
        "2025-01-01 00:00:-1", "20250101 1:300",
        // a non-digit read as a digit would name another day of the calendar: 2025-01-09, 2025-01-10
        "2025-01-1/",          "2025-01-0:",          "20250101 12:3/",
    };
    for (const auto& text : texts) {
        quern_test::CapturedLog log;
        EXPECT_FALSE(kovra::changeTime(text)) << text;
        EXPECT_NEAR(offset(), before, 2) << text;
        EXPECT_NE(log.text().find("error Changing time has failed"), std::string::npos) << text;
        EXPECT_EQ(log.text().find("Device time has changed"), std::string::npos) << text;
    }
    quern_test::CapturedLog log;
    EXPECT_FALSE(kovra::changeTime("2026-02-30"));
    EXPECT_NE(log.text().find("error Changing time has failed: 2026-02-30 is no date and time of the calendar.\n"),
              std::string::npos)
        << log.text();
}

TEST_F(LibraryClock, ShiftsAreTakenFromTheSystemClock)
{
    struct Row {
        std::int64_t amount;
        std::uint32_t unit;
        long seconds;
    };
    const std::vector<Row> rows = {
        {5, 0, 5},          {-2, 1, -120},          {3, 2, 10800},        {-1, 3, -86400},
        {2, 4, 1209600},    {1, 5, 2592000},        {1, 6, 31536000},     {7, 9, 7},  // unknown unit: seconds
        {100, 6, 3153600000L},  // beyond 32 bits
    };
    for (const auto& row : rows) {
        EXPECT_TRUE(kovra::shiftTime(row.amount, static_cast<Duration>(row.unit)));
        EXPECT_NEAR(offset(), row.seconds, 2) << row.amount << " x unit " << row.unit;
    }
    // Twice one day back is still one day back.
    kovra::shiftTime(-1, Duration::DAYS);
    kovra::shiftTime(-1, Duration::DAYS);
    EXPECT_NEAR(offset(), -86400, 2);
}

// Time32 wraps after 2^32 - 1 seconds (2140-02-07T06:28:15Z without leap seconds) while Time64
// goes on, and reads every instant before 2004 as the leap seconds: a date or shift there is
// refused with the reason, the clock left as it was.
TEST_F(LibraryClock, TimesThatTime32CannotHoldAreRefused)
{
    kovra::shiftTime(-3, Duration::HOURS);
    const long before = offset();
    quern_test::CapturedLog log;
    const std::vector<std::string> dates = {"9999-12-31 23:59:59", "2140-02-07 06:28:16", "2003-12-31 23:59:59",
                                            "19700101"};
    for (const auto& text : dates) {
        EXPECT_FALSE(kovra::changeTime(text)) << text;
        EXPECT_NEAR(offset(), before, 2) << text;
    }
    struct Shift {
        std::int64_t amount;
        Duration unit;
    };
    const std::vector<Shift> shifts = {
        {200, Duration::YEARS},      {-30, Duration::YEARS},        {INT64_MAX, Duration::YEARS},
        {INT64_MIN, Duration::DAYS}, {INT64_MAX, Duration::SECONDS}, {INT64_MIN, Duration::SECONDS},
    };
    for (const auto& shift : shifts) {
        EXPECT_FALSE(kovra::shiftTime(shift.amount, shift.unit)) << shift.amount;
        EXPECT_NEAR(offset(), before, 2) << shift.amount;
    }
    const std::string text = log.text();
    EXPECT_NE(text.find("error Changing time has failed: the clock would read 9999-12-31T23:59:59Z, outside what "
                        "Time32 holds (2004-01-01T00:00:00Z to 2140-02-07T06:28:15Z).\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("error Shifting time has failed: the clock would read "), std::string::npos) << text;
    EXPECT_EQ(text.find("Device time has changed"), std::string::npos) << text;

    // A shift far beyond any calendar year std::tm holds still logs the date it would give.
    for (const std::int64_t seconds : {INT64_MAX / 2, INT64_MIN / 2}) {
        quern_test::CapturedLog far;
        EXPECT_FALSE(kovra::shiftTime(seconds, Duration::SECONDS));
        EXPECT_TRUE(std::regex_search(far.text(), std::regex("error Shifting time has failed: the clock would read "
                                                             "-?[0-9]{11,12}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z, outside")))
            << far.text();
    }

    // Inside the range both read the same second (read twice: a second may pass in between).
    EXPECT_TRUE(kovra::changeTime("2140-02-07 06:00:00"));
    const std::uint32_t t32 = kovra::getTime32();
    EXPECT_NEAR(static_cast<double>(kovra::getTime64() / 1000000), t32, 2);
    EXPECT_GT(t32, 4294967295u - 1800);
}

TEST_F(LibraryClock, ZeroShiftResetsWithoutMessage)
{
    kovra::changeTime("20250101");
    quern_test::CapturedLog log;
    EXPECT_TRUE(kovra::shiftTime(0, Duration::YEARS));
    EXPECT_NEAR(offset(), 0, 2);
    EXPECT_EQ(log.text().find("Device time has changed"), std::string::npos);
    EXPECT_TRUE(kovra::shiftTime(1, Duration::HOURS));
    EXPECT_NE(log.text().find("warning Device time has changed to "), std::string::npos) << log.text();
}

TEST_F(LibraryClock, CalendarDates)
{
    struct Row {
        std::uint32_t leap;
        std::uint64_t time;
        bool is64;
        std::uint16_t year, month, day;
    };
    const std::vector<Row> rows = {
        {0, 0, false, 2004, 1, 1},
        {0, 1000000, true, 2004, 1, 1},
        {0, k20250101, false, 2025, 1, 1},
        {0, k20250101 - 1, false, 2024, 12, 31},
        {0, 4294967295u, false, 2140, 2, 7},
        {0, std::uint64_t{k20250101} * 1000000 + 999999, true, 2025, 1, 1},
        {5, 4, false, 2003, 12, 31},  // before the leap seconds: the year before the scale starts
        {5, k20250101 + 4, false, 2024, 12, 31},
        {5, k20250101 + 5, false, 2025, 1, 1},
    };
    for (const auto& row : rows) {
        kovra::setLeapSec(row.leap);
        const kovra::HumanReadableDate d = row.is64 ? kovra::time64ToHumanReadable(row.time)
                                                    : kovra::time32ToHumanReadable(static_cast<std::uint32_t>(row.time));
        EXPECT_EQ(d.year, row.year) << row.time;
        EXPECT_EQ(d.month, row.month) << row.time;
        EXPECT_EQ(d.day, row.day) << row.time;
    }
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar, and back: counted here
// in 400-year eras, apart from the C library the conversions use.
constexpr std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d)
{
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
    std::int64_t year;
    unsigned month, day;
};

constexpr Civil civilFromDays(std::int64_t z)
{
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

// Time64 of the first microsecond of a date (no leap seconds).
constexpr std::uint64_t time64Of(std::int64_t y, unsigned m, unsigned d)
{
    return static_cast<std::uint64_t>(daysFromCivil(y, m, d) * 86400 - kovra::kTime32Epoch) * 1000000u;
}

static_assert(daysFromCivil(2004, 1, 1) * 86400 == kovra::kTime32Epoch);

// A date's year is 16 bits: a time whose year does not fit is refused, never cut to another year.
TEST_F(LibraryClock, Time64DatesPastTheLastYearAreRefused)
{
    struct Row {
        std::uint64_t time64;
        std::uint16_t year = 0, month = 0, day = 0;  // 0: refused
    };
    const std::uint64_t lastSecond = time64Of(65536, 1, 1) - 1;
    const std::vector<Row> rows = {
        {time64Of(2276, 3, 15), 2276, 3, 15},
        {time64Of(65535, 1, 1), 65535, 1, 1},
        {lastSecond, 65535, 12, 31},  // the last microsecond of the last year
        {lastSecond + 1},
        {time64Of(65536, 1, 18)},
        {time64Of(131072, 6, 1)},  // 65,536 years on: the same year when cut to 16 bits
        {std::numeric_limits<std::uint64_t>::max()},  // 586558-01-18
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.time64);
        if (row.year != 0) {
            const kovra::HumanReadableDate d = kovra::time64ToHumanReadable(row.time64);
            EXPECT_EQ(d.year, row.year);
            EXPECT_EQ(d.month, row.month);
            EXPECT_EQ(d.day, row.day);
            continue;
        }
        quern_test::CapturedLog log;
        EXPECT_THROW(kovra::time64ToHumanReadable(row.time64), std::out_of_range);
        EXPECT_NE(log.text().find("past the last year a date holds (65535)"), std::string::npos) << log.text();
    }
    // With 5 leap seconds the scale is 5 seconds ahead: the last year ends 5 seconds later.
    kovra::setLeapSec(5);
    EXPECT_EQ(kovra::time64ToHumanReadable(lastSecond + 5000000).year, 65535);
    EXPECT_THROW(kovra::time64ToHumanReadable(lastSecond + 5000001), std::out_of_range);

    // A sample across the whole range against the calendar counted here.
    kovra::setLeapSec(0);
    std::mt19937_64 random(79);
    for (int k = 0; k < 20000; ++k) {
        const std::uint64_t t = random() >> (k % 16);  // the early years too
        const Civil c = civilFromDays(static_cast<std::int64_t>(t / 1000000u / 86400u) + kovra::kTime32Epoch / 86400);
        if (c.year > 65535) {
            EXPECT_THROW(kovra::time64ToHumanReadable(t), std::out_of_range) << t;
            continue;
        }
        const kovra::HumanReadableDate d = kovra::time64ToHumanReadable(t);
        ASSERT_EQ(d.year, c.year) << t;
        ASSERT_EQ(d.month, c.month) << t;
        ASSERT_EQ(d.day, c.day) << t;
    }
}

// Past 2^32 - 1 seconds Time64 goes on while Time32 would wrap to 0: the clock's Time32 is refused
// from the first second Time32 cannot hold.
TEST_F(LibraryClock, Time32PastItsLastSecondIsRefused)
{
    for (const std::uint32_t leap : {0u, 5u}) {
        SCOPED_TRACE(leap);
        kovra::setLeapSec(leap);
        kovra::HeldSystemTime held;
        const long long start = kovra::systemTimeMicroseconds() / 1000000 * 1000000;  // on a whole second
        kovra::holdSystemTime(start);
        ASSERT_TRUE(kovra::changeTime(leap == 0 ? "2140-02-07 06:28:14" : "2140-02-07 06:28:09"));
        EXPECT_EQ(kovra::libraryTime32(), 4294967294u);
        kovra::holdSystemTime(start + 1999999);  // the last microsecond of the last second
        EXPECT_EQ(kovra::libraryTime32(), 4294967295u);
        kovra::holdSystemTime(start + 2000000);
        quern_test::CapturedLog log;
        EXPECT_THROW(kovra::libraryTime32(), std::out_of_range);
        const std::string last = leap == 0 ? "2140-02-07T06:28:15Z" : "2140-02-07T06:28:10Z";
        EXPECT_NE(log.text().find("past what Time32 holds (" + last + ")"), std::string::npos) << log.text();
        EXPECT_EQ(kovra::getTime64(), 4294967296ull * 1000000u);
        kovra::holdSystemTime(start + 86400000000LL);
        EXPECT_THROW(kovra::libraryTime32(), std::out_of_range);
    }
}

TEST(Version, EachKind)
{
    const std::vector<std::pair<std::uint32_t, std::string>> rows = {
        {1, "5"},  {2, "3"}, {3, "39"}, {4, "hotfix.1"}, {5, "23457f44e"}, {0, "5.3.39-hotfix.1"},
        {6, "5.3.39-hotfix.1"}, {0xFFFFFFFFu, "5.3.39-hotfix.1"},
    };
    for (const auto& [kind, text] : rows)
        EXPECT_EQ(kovra::getVersion(static_cast<kovra::VersionType>(kind)), text) << kind;
    kovra::V2XPackageInfo info;
    EXPECT_EQ(info.buildDate(), "2025-Sep-08");
    EXPECT_EQ(info.version(), "5.3.39-hotfix.1");
    EXPECT_EQ(info.detailedVersion().size(), 6u);
}

TEST(Version, FirstUseFromTwoThreads)
{
    std::string a, b;
    std::thread ta([&] { a = kovra::getVersion(kovra::VersionType::COMMIT_ID); });
    std::thread tb([&] { b = kovra::getVersion(kovra::VersionType::SUFFIX); });
    ta.join();
    tb.join();
    EXPECT_EQ(a, "23457f44e");
    EXPECT_EQ(b, "hotfix.1");
    kovra::V2XPackageInfo one, two;
    EXPECT_EQ(&one.detailedVersion(), &two.detailedVersion());
}

}  // namespace
