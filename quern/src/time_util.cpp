/*
 * Reads the system clock and converts between Unix seconds, the Time32 and Time64 scales and text.
 * The clock can be held at a fixed time and shifted by an offset; both settings and the leap
 * seconds are process-wide atomics. A current time flows from systemTimeMicroseconds() through the
 * offset into secondsOfScale(), which adds the leap seconds. A value converts back correctly only
 * under the leap seconds it was made with, so these must be set before the first conversion.
 */
#include "quern/time_util.h"

#include <sys/time.h>

#include <atomic>
#include <cstring>
#include <ctime>

#include "quern/exception.h"
#include <fmt/format.h>

namespace kovra {

namespace {
// Process lifetime: the leap seconds are set by each start from its file; the clock offset is
// the process's (ShiftTime, ChangeTime); the held time is a test seam.
std::atomic<unsigned int> g_leapSeconds{0};
// System seconds minus the wanted seconds; readers subtract it. Relaxed order is enough for these
// atomics as none of them announces another one.
std::atomic<long> g_clockOffset{0};
std::atomic<long long> g_heldMicroseconds{-1};  // negative: the system time runs

// Seconds of the Time32 scale, not cut to 32 bits: Time64 goes on past 2140.
unsigned long long secondsOfScale(long t)
{
    const unsigned int leap = g_leapSeconds.load(std::memory_order_relaxed);
    // Times before the epoch all map to the leap seconds, as the unsigned difference would wrap.
    // With 5 leap seconds, epoch + 10 gives 15 and epoch - 10 gives 5.
    if (t < kTime32Epoch)
        return leap;
    return static_cast<unsigned long long>(t - kTime32Epoch) + leap;
}

// Keeps the low 32 bits, so a later time wraps around.
unsigned int secondsToTime32(long t) { return static_cast<unsigned int>(secondsOfScale(t)); }

std::string formatUtc(long t, const char* format)
{
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    // Fails when the year does not fit the int in std::tm; the caller then gets an empty string.
    if (gmtime_r(&tt, &tm) == nullptr)
        return {};
    char buf[32] = {};
    // Returns 0 when the text does not fit the buffer, which also ends as an empty string.
    const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

}  // namespace

void setLeapSec(unsigned int leapSeconds) { g_leapSeconds.store(leapSeconds, std::memory_order_relaxed); }
unsigned int getLeapSec() { return g_leapSeconds.load(std::memory_order_relaxed); }

long long systemTimeMicroseconds()
{
    const long long held = g_heldMicroseconds.load(std::memory_order_relaxed);
    if (held >= 0)
        return held;
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<long long>(tv.tv_sec) * 1000000LL + tv.tv_usec;
}

void holdSystemTime(long long unixMicroseconds)
{
    // Every negative argument becomes -1 and lets the clock run again; 0 is a valid time to hold.
    g_heldMicroseconds.store(unixMicroseconds < 0 ? -1 : unixMicroseconds, std::memory_order_relaxed);
}

namespace {
long systemSeconds() { return static_cast<long>(systemTimeMicroseconds() / 1000000LL); }
}  // namespace

// Makes the shifted clock show base now and run on from there. At system time 1000 a base of 400
// stores 600; three seconds later the clock reads 1003 - 600 = 403.
void setBaseTime(long base) { g_clockOffset.store(systemSeconds() - base, std::memory_order_relaxed); }

HeldSystemTime::HeldSystemTime() : m_offset(g_clockOffset.load(std::memory_order_relaxed))
{
    // Freezes the clock at its present reading; an earlier hold is kept at its value, since that
    // is what the reading returns.
    holdSystemTime(systemTimeMicroseconds());
}

HeldSystemTime::~HeldSystemTime()
{
    // Ends any hold, also one that was set before this object existed, while the offset returns to
    // its saved value.
    holdSystemTime(-1);
    g_clockOffset.store(m_offset, std::memory_order_relaxed);
}

long getTimeFromBaseTime(long* out)
{
    const long now = systemSeconds();
    // The caller's variable receives the system seconds without the offset; the return value has
    // it subtracted.
    if (out != nullptr)
        *out = now;
    return now - g_clockOffset.load(std::memory_order_relaxed);
}

unsigned int getTime32() { return timeToTime32(getTimeFromBaseTime(nullptr)); }

unsigned long long getTime64()
{
    // One reading supplies both the seconds and the fraction. Two readings could fall on either
    // side of a full second and not belong together.
    const long long micros = systemTimeMicroseconds();
    const long s = static_cast<long>(micros / 1000000LL) - g_clockOffset.load(std::memory_order_relaxed);
    return secondsOfScale(s) * 1000000ULL + static_cast<unsigned long long>(micros % 1000000LL);
}

unsigned int timeToTime32(long t) { return secondsToTime32(t); }

long time32Totime(unsigned int t)
{
    // Signed arithmetic, so a value smaller than the leap seconds gives a time before the epoch
    // instead of wrapping.
    return static_cast<long>(t) - static_cast<long>(g_leapSeconds.load(std::memory_order_relaxed)) + kTime32Epoch;
}

unsigned long long time32ToTime64(unsigned int t) { return static_cast<unsigned long long>(t) * 1000000ULL; }
unsigned int time64ToTime32(unsigned long long t) { return static_cast<unsigned int>(t / 1000000ULL); }
unsigned long long timeToTime64(long t) { return secondsOfScale(t) * 1000000ULL; }
long time64Totime(unsigned long long t)
{
    return static_cast<long>(t / 1000000ULL) - static_cast<long>(g_leapSeconds.load(std::memory_order_relaxed)) +
           kTime32Epoch;
}

// "%Y-%m-%dT%H:%M:%SZ" from the day count of the proleptic Gregorian calendar (400-year eras of
// 146097 days): std::tm and strftime cannot write every year a long holds.
std::string timeToHuman(long t)
{
    const long long seconds = t;
    long long days = seconds / 86400;
    long long second = seconds % 86400;
    // Division rounds towards zero, but a day must start at midnight: t = -1 gives day 0 and
    // second -1, which becomes day -1 and second 86399, 1969-12-31T23:59:59Z.
    if (second < 0) {
        second += 86400;
        --days;
    }
    const long long z = days + 719468;  // days since 0000-03-01
    // Rounds down for negative days as well: z = -1 belongs to era -1, not to era 0.
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long dayOfEra = z - era * 146097;
    // Takes out the leap days so that dividing by 365 gives 0 to 399. The last term keeps the
    // final day of an era, 146096, in year 399.
    const long long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Years start in March here, which puts the leap day last, and five months from March have 153
    // days. For t = 0 the day of the year is 306, so shifted is 10, the day 1 and the month
    // January.
    const long long shifted = (5 * dayOfYear + 2) / 153;  // months from March
    const long long day = dayOfYear - (153 * shifted + 2) / 5 + 1;
    const long long month = shifted < 10 ? shifted + 3 : shifted - 9;
    // January and February still count to the year that began in the March before, so they need
    // one more: 1969 becomes 1970.
    const long long year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month, day, second / 3600, second / 60 % 60,
                       second % 60);
}

std::string time32ToHuman(unsigned int t) { return timeToHuman(time32Totime(t)); }
std::string time64ToHuman(unsigned long long t) { return timeToHuman(time64Totime(t)); }
std::string timeToString(long t) { return formatUtc(t, "%Y%m%dT%H%M%SZ"); }

long stringToTime(const std::string& text)
{
    std::tm tm{};
    // Unreadable text gives 0, the same value as 1970-01-01T00:00:00Z. Text after the final Z is
    // ignored.
    if (strptime(text.c_str(), "%Y%m%dT%H%M%SZ", &tm) == nullptr)
        return 0;
    // timegm takes the fields as UTC; mktime would apply the local time zone.
    return static_cast<long>(timegm(&tm));
}

unsigned int stringToTime32(const std::string& text) { return timeToTime32(stringToTime(text)); }

unsigned int iValueToTime32(unsigned short i) { return static_cast<unsigned int>(i) * kIValueLength + kIValueOrigin; }

unsigned short time32ToIvalue(unsigned int t)
{
    // Below the origin the unsigned subtraction would wrap. The origin itself is accepted and
    // gives 0.
    if (t < kIValueOrigin)
        throw SysException("time32ToIvalue", __LINE__, true,
                           fmt::format("time32({}) for ChinaIValue must be after 2020-01-07 4AM(CST)({})", t,
                                       kIValueOrigin));
    // Every time within one period gives the same number, and iValueToTime32 leads back to the
    // start of that period. The result is cut to 16 bits.
    return static_cast<unsigned short>((t - kIValueOrigin) / kIValueLength);
}

}  // namespace kovra
