#pragma once
// The library clock and its time scales.
//   Time32: seconds since 2004-01-01 00:00:00 UTC plus the configured leap seconds.
//   Time64: Time32 * 1000000 + microseconds.
// The clock can be shifted from the system clock (setBaseTime); every getTime32/getTime64 follows it.
// Tests can hold the system time it is read from (HeldSystemTime), so that a rule is checked at
// exactly the instant of its bound.
// Instants before 2004 all read as the leap-second count: never schedule on this clock.

#include <cstdint>
#include <string>

namespace kovra {

inline constexpr long kTime32Epoch = 1072915200L;          // 2004-01-01T00:00:00Z
inline constexpr unsigned int kIValueOrigin = 505425600u;  // Time32 of 2020-01-06T20:00:00Z
inline constexpr unsigned int kIValueLength = 604800u;     // one week

void setLeapSec(unsigned int leapSeconds);
unsigned int getLeapSec();
void setBaseTime(long base);
// The system time as the library clock reads it, in microseconds since 1970 (held or running).
long long systemTimeMicroseconds();
// Holds the system time under the library clock at the given instant (microseconds since 1970),
// or lets it run again with a negative value. setBaseTime and shifts still move the library clock
// while it is held, and then read exactly the moment they set.
void holdSystemTime(long long unixMicroseconds);
long getTimeFromBaseTime(long* out);
unsigned int getTime32();
unsigned long long getTime64();

unsigned int timeToTime32(long t);
long time32Totime(unsigned int t);
unsigned long long time32ToTime64(unsigned int t);
unsigned int time64ToTime32(unsigned long long t);
unsigned long long timeToTime64(long t);
long time64Totime(unsigned long long t);

std::string timeToHuman(long t);  // "%Y-%m-%dT%H:%M:%SZ", also for years beyond std::tm's
std::string time32ToHuman(unsigned int t);
std::string time64ToHuman(unsigned long long t);
std::string timeToString(long t);  // "%Y%m%dT%H%M%SZ"
long stringToTime(const std::string& text);  // 0 when the text is not in the compact form
unsigned int stringToTime32(const std::string& text);

unsigned int iValueToTime32(unsigned short i);
// Throws kovra::SysException for a time before the i-value origin.
unsigned short time32ToIvalue(unsigned int t);

// Holds the system time at the present instant for its lifetime (tests); the library clock's
// offset from the system clock is put back as it was when the hold ends.
class HeldSystemTime {
public:
    HeldSystemTime();
    ~HeldSystemTime();
    HeldSystemTime(const HeldSystemTime&) = delete;
    HeldSystemTime& operator=(const HeldSystemTime&) = delete;

private:
    long m_offset;
};

}  // namespace kovra
