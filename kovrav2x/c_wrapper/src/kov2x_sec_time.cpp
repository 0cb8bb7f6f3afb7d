// The library clock across the C interface.
#include "ee_util.h"
#include "kov2x_sec.h"
#include "kovrav2x/library_clock.h"
#include "kovrav2x/security_services.h"
#include "quern/logger.h"

using namespace kovra::ee_util;

namespace {

// Lets C callers read, shift and set the library clock and turn clock values into calendar dates.
// The clock functions work through the facade behind the handle, while the two converters need no
// handle and share this template. It runs the given conversion, stores year, month and day
// together, and zeroes all three if the conversion throws.
template <typename Convert>
int humanReadable(Convert convert, uint16_t* year, uint16_t* month, uint16_t* day)
{
    KOVRA_LOG_ENTRY();
    if (year == nullptr || month == nullptr || day == nullptr)
        return kFailure;
    try {
        const kovra::HumanReadableDate date = convert();
        *year = date.year;
        *month = date.month;
        *day = date.day;
        return kSuccess;
    } catch (...) {
        *year = 0;
        *month = 0;
        *day = 0;
        return handleV2XException();
    }
}

}  // namespace

extern "C" {

int KOV2X_SEC_GetTime32(void* handle, uint32_t* time32)
{
    KOVRA_LOG_ENTRY();
    if (handle == nullptr || time32 == nullptr)
        return kFailure;
    // When getTime32 throws, the assignment does not happen and the caller's value stays.
    try {
        *time32 = services(handle)->getTime32();
        return kSuccess;
    } catch (...) {
        return handleV2XException();
    }
}

int KOV2X_SEC_GetTime64(void* handle, uint64_t* time64)
{
    KOVRA_LOG_ENTRY();
    if (handle == nullptr || time64 == nullptr)
        return kFailure;
    try {
        *time64 = services(handle)->getTime64();
        return kSuccess;
    } catch (...) {
        return handleV2XException();
    }
}

int KOV2X_SEC_ShiftTime(void* handle, int64_t amount, int unit)
{
    KOVRA_LOG_ENTRY();
    if (handle == nullptr)
        return kFailure;
    try {
        return services(handle)->shiftTime(amount, static_cast<kovra::Duration>(unit)) ? kSuccess : kFailure;
    } catch (...) {
        return handleV2XException();
    }
}

int KOV2X_SEC_ChangeTime(void* handle, const char* date)
{
    KOVRA_LOG_ENTRY();
    if (handle == nullptr)
        return kFailure;
    try {
        // A null date means back to system time. That is done with a shift of 0, because a shift
        // replaces the earlier one instead of adding to it.
        const bool changed = date == nullptr ? services(handle)->shiftTime(0, kovra::Duration::SECONDS)
                                             : services(handle)->changeTime(date);
        return changed ? kSuccess : kFailure;
    } catch (...) {
        return handleV2XException();
    }
}

int KOV2X_SEC_Time32ToHumanReadable(uint32_t time32, uint16_t* year, uint16_t* month, uint16_t* day)
{
    // The conversion is handed over as a lambda so that it runs inside humanReadable's try, where
    // a throw zeroes the date.
    return humanReadable([time32] { return kovra::time32ToHumanReadable(time32); }, year, month, day);
}

int KOV2X_SEC_Time64ToHumanReadable(uint64_t time64, uint16_t* year, uint16_t* month, uint16_t* day)
{
    // A time whose year does not fit 16 bits takes the throwing path too and leaves 0, 0, 0.
    return humanReadable([time64] { return kovra::time64ToHumanReadable(time64); }, year, month, day);
}

}  // extern "C"
