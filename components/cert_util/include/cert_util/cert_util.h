#pragma once
// Helpers shared by the end-entity crypto material, the lifecycle manager and the management
// interface: batch record keys, lifecycle names, type conversions, calendar-day and i-value time
// arithmetic, interval lengths, certificate classification by name and a uniform random number.

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "cryptofunction/crypto_types.h"
#include "lcm/lcm_types.h"
#include "profile/profile_types.h"
#include "quern/octstr.h"
#include "zel_config/config.h"

namespace kovra::cert_util {

using Time32 = std::uint32_t;

// "pseudonym_cert_zip_oer_" / "application_cert_zip_oer_" and the i-value in at least four
// upper-case hexadecimal digits.
std::string getPcZipOerKey(std::uint32_t iValue);
std::string getAcZipOerKey(std::uint32_t iValue);

std::string toString(lcm::LcmState state);
std::string toString(lcm::LcmResultCode code);
std::string toString(lcm::NetworkOperationResponseCode code);
// Exact, case-sensitive state name; throws std::runtime_error "Unknown certificate state: <text>".
lcm::LcmState toLcmState(const std::string& text);

// 1-3 kept, anything else 0.
lcm::EeCertType toEeCertType(std::uint32_t type);
bool isCompressed(EccCurvePointForm form);

// 00:00:00 UTC of the day of t (leap seconds removed for the calendar and added back).
Time32 getCalendarDay(Time32 t);
// 00:00:00 UTC of the day `days` days after the day of t (negative: before).
Time32 getNextCalendarDay(Time32 t, std::int32_t days);
// Start of the i-value period after the one of t; throws for a time before the i-value origin.
Time32 getNextDownloadITime(Time32 t);
// The next state of the enrolment sequence: 0-3 advance by one, every other state gives END_OF_LIFE.
lcm::LcmState getNextState(lcm::LcmState state);

OctStr strToOct(const std::string& text);
std::string OctToStr(const OctStr& bytes);

// True when one of the words occurs in text; without case sensitivity both are lower-cased first.
bool isIncluded(const std::string& text, const std::vector<std::string>& words, bool caseSensitive);

// Seconds to wait for an interval of `count` units from now (library clock); saturates at 2^32 - 1.
std::uint32_t calculateRemainTime(config::IntervalType type, std::uint32_t count);
// Seconds of a retry interval; "calendarDays", "fromScms" and unknown units give 0.
std::uint32_t retryIntervalToSeconds(const config::RetryInfo& retry);

// Lower-case hexadecimal without leading zeros.
std::string toHex(std::uint32_t value);

// Kind of a CA certificate by its name; 8 (no name) when no word matches.
lcm::DownloadedCertType selectCertType(const std::string& name);
// Throws std::logic_error for a null text.
lcm::DownloadedCertType selectCertType(const std::uint8_t* name);

// Uniform in [minimum, maximum] from the crypto facade's random bytes. A failing random source
// raises kovra::SysException (no substitute generator); minimum > maximum raises std::invalid_argument.
std::uint32_t randomGenerator(std::uint32_t minimum, std::uint32_t maximum);

// The signing algorithm of a curve; unknown curves (P-384 included) give ECDSA P-256 with a warning.
PubkeyAlgorithmType toVerificationAlgorithmType(EccCurve curve);
// The encryption algorithm of a curve; throws kovra::SysException for a curve without one.
PubkeyAlgorithmType toEciesAlgorithmType(EccCurve curve);
// The curve of an algorithm; throws kovra::SysException for P-384 and unknown algorithms.
EccCurve toEccCurve(PubkeyAlgorithmType algorithm);

// Numbers of sizeof(T) bytes each, least significant byte first (the "excluded_cmhs" layout). A length
// that is not a multiple of sizeof(T) gives an empty list and an error line.
template <typename T>
std::vector<T> deserialize(const OctStr& bytes);

template <>
std::vector<std::uint32_t> deserialize<std::uint32_t>(const OctStr& bytes);

}  // namespace kovra::cert_util
