#include "kovrav2x/library_clock.h"

#include <ctime>
#include <iomanip>
#include <limits>
#include <sstream>

#include "quern/logger.h"
#include "quern/time_util.h"

namespace kovra {

namespace {

const char* formatForLength(std::size_t length)
{
    switch (length) {
    case 8:
        return "%Y%m%d";
    case 10:
        return "%Y-%m-%d";
    case 14:
        return "%Y%m%d %H:%M";
    case 16:
        return "%Y-%m-%d %H:%M";
    case 17:
        return "%Y%m%d %H:%M:%S";
    case 19:
        return "%Y-%m-%d %H:%M:%S";
    default:
        return nullptr;
    }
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
    if (gmtime_r(&t, &tm) == nullptr)
        return date;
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
    const char* format = formatForLength(text.size());
    if (format == nullptr) {
        logBadDate();
        return false;
    }
    std::tm tm{};
    std::istringstream in(text);
    in >> std::get_time(&tm, format);
    if (in.fail() || in.bad()) {
        logBadDate();
        return false;
    }
    const std::time_t date = timegm(&tm);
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
