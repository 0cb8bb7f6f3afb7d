#pragma once
// The library clock as the facade shows it: the system clock shifted by one process-wide offset
// (shared by every facade object, kept when one is destroyed). changeTime makes it read a given
// UTC date now; shiftTime puts it a given amount ahead of or behind the system clock (0 resets it).

#include <cstdint>
#include <string>

namespace kovra {

enum class Duration : std::uint32_t {
    SECONDS = 0,
    MINUTES = 1,
    HOURS = 2,
    DAYS = 3,
    WEEKS = 4,
    MONTHS = 5,  // 30 days
    YEARS = 6,   // 365 days
};

// Seconds of one unit; other values count as seconds.
std::int64_t durationSeconds(Duration unit);

struct HumanReadableDate {
    std::uint16_t year = 0;
    std::uint16_t month = 0;
    std::uint16_t day = 0;
};

// The clock is only ever set inside the range of Time32 (2004-01-01 to 2^32 - 1 seconds later,
// less the leap seconds), so that Time32 and Time64 read the same time: a date or shift outside
// it is refused with a logged reason, and the clock stays as it was.
//
// Text of 8, 10, 14, 16, 17 or 19 bytes: YYYYMMDD, YYYY-MM-DD, either followed by " HH:MM" or
// " HH:MM:SS", in UTC, every field a date and time of the calendar (no February 30th, no hour 24,
// no second 60). False (and the clock unchanged) for any other text.
bool changeTime(const std::string& text);
// The shift is taken from the system clock, never added to an earlier one. Amount 0 puts the
// clock back on the system time.
bool shiftTime(std::int64_t amount, Duration unit);

// The clock's Time32; std::out_of_range once the clock is past what Time32 holds.
std::uint32_t libraryTime32();

// The date of a time; std::out_of_range when its year does not fit in 16 bits.
HumanReadableDate time32ToHumanReadable(std::uint32_t time32);
HumanReadableDate time64ToHumanReadable(std::uint64_t time64);

}  // namespace kovra
