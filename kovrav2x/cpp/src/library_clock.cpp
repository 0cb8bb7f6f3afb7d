#include "kovrav2x/library_clock.h"

#include <algorithm>
#include <ctime>
#include <iomanip>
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
    setBaseTime(static_cast<long>(timegm(&tm)));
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
    // 64-bit arithmetic, limited so that the offset stays far inside the range of long.
    const std::int64_t limit = kMaxShiftSeconds;
    const std::int64_t perUnit = durationSeconds(unit);
    std::int64_t seconds = 0;
    if (__builtin_mul_overflow(amount, perUnit, &seconds))
        seconds = amount < 0 ? -limit : limit;
    seconds = std::clamp<std::int64_t>(seconds, -limit, limit);
    setBaseTime(static_cast<long>(now + seconds));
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
