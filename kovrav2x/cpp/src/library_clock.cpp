#include "kovrav2x/library_clock.h"

#include <ctime>
#include <limits>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include "quern/logger.h"
#include "quern/time_util.h"

namespace kovra {

namespace {

// The forms by length: Y, M, D, h, m and s stand for one digit of the year, month, day, hour,
// minute and second; any other character for itself.
const char* shapeForLength(std::size_t length)
{
    switch (length) {
    case 8:
        return "YYYYMMDD";
    case 10:
        return "YYYY-MM-DD";
    case 14:
        return "YYYYMMDD hh:mm";
    case 16:
        return "YYYY-MM-DD hh:mm";
    case 17:
        return "YYYYMMDD hh:mm:ss";
    case 19:
        return "YYYY-MM-DD hh:mm:ss";
    default:
        return nullptr;
    }
}

// The fields of the text when every character is what its form asks for; fields the form does not
// carry are 0.
std::optional<std::tm> readFields(const std::string& text)
{
    const char* shape = shapeForLength(text.size());
    if (shape == nullptr)
        return std::nullopt;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        int* field = nullptr;
        switch (shape[i]) {
        case 'Y': field = &year; break;
        case 'M': field = &month; break;
        case 'D': field = &day; break;
        case 'h': field = &hour; break;
        case 'm': field = &minute; break;
        case 's': field = &second; break;
        default:
            if (c != shape[i])
                return std::nullopt;
            continue;
        }
        if (c < '0' || c > '9')
            return std::nullopt;
        *field = *field * 10 + (c - '0');
    }
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return tm;
}

// timegm carries a field beyond its range into the next one (February 30th into March, second 60
// into the next minute): a text is a date only when nothing was carried.
bool sameFields(const std::tm& a, const std::tm& b)
{
    return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday && a.tm_hour == b.tm_hour &&
           a.tm_min == b.tm_min && a.tm_sec == b.tm_sec;
}

void logBadDate()
{
    KOVRA_LOG_ERROR("Changing time has failed. Input should be like YYYYMMDD, YYYYMMDD HH:MM,");
    KOVRA_LOG_ERROR("YYYYMMDD HH:MM:SS, YYYY-MM-DD, YYYY-MM-DD HH:MM or YYYY-MM-DD HH:MM:SS.");
}

// Time32 wraps after 2^32 - 1 seconds while Time64 goes on, and reads every instant before 2004 as
// the leap seconds: a clock set outside that range would give the two different times.
bool outsideTime32(std::int64_t unixSeconds, const char* what)
{
    const std::int64_t time32 = unixSeconds - kTime32Epoch + static_cast<std::int64_t>(getLeapSec());
    if (unixSeconds >= kTime32Epoch && time32 <= std::numeric_limits<std::uint32_t>::max())
        return false;
    KOVRA_LOG_ERROR("{} has failed: the clock would read {}, outside what Time32 holds ({} to {}).", what,
                    timeToHuman(static_cast<long>(unixSeconds)), timeToHuman(kTime32Epoch),
                    time32ToHuman(std::numeric_limits<std::uint32_t>::max()));
    return true;
}

HumanReadableDate dateOf(long unixSeconds)
{
    const std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm tm{};
    HumanReadableDate date;
    // A year cut to 16 bits would name another date.
    if (gmtime_r(&t, &tm) == nullptr || tm.tm_year + 1900L > std::numeric_limits<std::uint16_t>::max()) {
        const std::string why = fmt::format("{} is past the last year a date holds ({})", timeToHuman(unixSeconds),
                                            std::numeric_limits<std::uint16_t>::max());
        KOVRA_LOG_ERROR("No date: {}.", why);
        throw std::out_of_range(why);
    }
    date.year = static_cast<std::uint16_t>(tm.tm_year + 1900);
    date.month = static_cast<std::uint16_t>(tm.tm_mon + 1);
    date.day = static_cast<std::uint16_t>(tm.tm_mday);
    return date;
}

}  // namespace

std::int64_t durationSeconds(Duration unit)
{
    switch (unit) {
    case Duration::MINUTES:
        return 60;
    case Duration::HOURS:
        return 3600;
    case Duration::DAYS:
        return 86400;
    case Duration::WEEKS:
        return 604800;
    case Duration::MONTHS:
        return 2592000;
    case Duration::YEARS:
        return 31536000;
    case Duration::SECONDS:
    default:
        return 1;
    }
}

bool changeTime(const std::string& text)
{
    KOVRA_LOG_ENTRY();
    const std::optional<std::tm> fields = readFields(text);
    if (!fields) {
        logBadDate();
        return false;
    }
    std::tm tm = *fields;
    const std::time_t date = timegm(&tm);
    if (!sameFields(tm, *fields)) {
        KOVRA_LOG_ERROR("Changing time has failed: {} is no date and time of the calendar.", text);
        return false;
    }
    if (outsideTime32(date, "Changing time"))
        return false;
    setBaseTime(static_cast<long>(date));
    // A moved security clock moves certificate validity, replay windows and i-values for the
    // whole process: it is worth a warning.
    KOVRA_LOG_WARN("Device time has changed to {}.", text);
    return true;
}

bool shiftTime(std::int64_t amount, Duration unit)
{
    KOVRA_LOG_ENTRY();
    long now = 0;
    getTimeFromBaseTime(&now);
    if (amount == 0) {
        setBaseTime(now);
        return true;
    }
    std::int64_t seconds = 0;
    std::int64_t shifted = 0;
    if (__builtin_mul_overflow(amount, durationSeconds(unit), &seconds) ||
        __builtin_add_overflow(std::int64_t{now}, seconds, &shifted)) {
        KOVRA_LOG_ERROR("Shifting time has failed: {} units of {} seconds are beyond any clock.", amount,
                        durationSeconds(unit));
        return false;
    }
    if (outsideTime32(shifted, "Shifting time"))
        return false;
    setBaseTime(static_cast<long>(shifted));
    KOVRA_LOG_WARN("Device time has changed to {}.", time64ToHuman(getTime64()));
    return true;
}

std::uint32_t libraryTime32()
{
    // Time64 goes on past 2^32 - 1 seconds while Time32 would wrap to 0.
    const std::uint64_t seconds = getTime64() / 1000000u;
    if (seconds > std::numeric_limits<std::uint32_t>::max()) {
        const std::string why = fmt::format("the clock reads {}, past what Time32 holds ({})",
                                            time64ToHuman(seconds * 1000000u),
                                            time32ToHuman(std::numeric_limits<std::uint32_t>::max()));
        KOVRA_LOG_ERROR("No Time32: {}.", why);
        throw std::out_of_range(why);
    }
    return static_cast<std::uint32_t>(seconds);
}

HumanReadableDate time32ToHumanReadable(std::uint32_t time32)
{
    KOVRA_LOG_DEBUG("Input time: {}", time32ToHuman(time32));
    return dateOf(time32Totime(time32));
}

HumanReadableDate time64ToHumanReadable(std::uint64_t time64)
{
    KOVRA_LOG_DEBUG("Input time: {}", time64ToHuman(time64));
    return dateOf(time64Totime(time64));
}

}  // namespace kovra
