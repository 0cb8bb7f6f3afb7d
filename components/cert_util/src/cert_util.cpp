/*
 * Converts between the enumerations, texts, times and byte strings of the certificate code, and
 * keeps no changing state between calls. Day arithmetic goes from Time32 to Unix time and back,
 * while interval lengths come from the config helpers and pass through one saturating cast to 32
 * bits. Random numbers are built from the crypto facade's bytes by way of deserialize, so the byte
 * count is checked before that call. Values outside the known ones are answered differently from
 * function to function: a placeholder text, a default value or an exception, so a caller has to
 * know which one applies.
 */
#include "cert_util/cert_util.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "cryptofunction/crypto_function.h"
#include "quern/exception.h"
#include "quern/logger.h"
#include "quern/string_util.h"
#include "quern/time_util.h"

namespace kovra::cert_util {

namespace {

// Signed and 64 bits wide, so that negative day counts and large products stay exact in
// getNextCalendarDay.
constexpr std::int64_t kSecondsPerDay = 86400;

// Highest state number that toString and toLcmState accept. Both treat 0 up to this value as one
// range, so a state numbered above it stays unknown to them until this constant is moved.
constexpr unsigned kLastState = static_cast<unsigned>(lcm::LcmState::BUNDLE_CERTIFICATE);

// Gives nullptr for a number that is no enumerator, which toString turns into a text with the
// number. There is no default label, so a compiler's switch warning can point out an enumerator
// that has no name here.
const char* resultName(lcm::LcmResultCode code)
{
    using C = lcm::LcmResultCode;
    switch (code) {
    case C::SUCCESS: return "SUCCESS";
    case C::USER_CONFIRMATION_REQUIRED: return "USER_CONFIRMATION_REQUIRED";
    case C::NETWORK_ERROR_UNKNOWN: return "NETWORK_ERROR_UNKNOWN";
    case C::NETWORK_ERROR_CONNECTION: return "NETWORK_ERROR_CONNECTION";
    case C::NETWORK_ERROR_CONNECTION_TIMEOUT: return "NETWORK_ERROR_CONNECTION_TIMEOUT";
    case C::NETWORK_ERROR_SSL: return "NETWORK_ERROR_SSL";
    case C::NETWORK_ERROR_SCMS: return "NETWORK_ERROR_SCMS";
    case C::SOME_IP_ERROR: return "SOME_IP_ERROR";
    case C::TRMS_VERIFICATION_ERROR: return "TRMS_VERIFICATION_ERROR";
    case C::REQUEST_HASH_UNAVAILABLE: return "REQUEST_HASH_UNAVAILABLE";
    case C::INVALID_CERTIFICATE_TYPE: return "INVALID_CERTIFICATE_TYPE";
    case C::INVALID_RESPONSE: return "INVALID_RESPONSE";
    case C::VERIFICATION_FAILED: return "VERIFICATION_FAILED";
    case C::FAILED_TO_LOAD_CERTIFICATE: return "FAILED_TO_LOAD_CERTIFICATE";
    case C::CERTIFICATE_CHAIN_REVOKED: return "CERTIFICATE_CHAIN_REVOKED";
    case C::FAILURE: return "FAILURE";
    }
    return nullptr;
}

const char* responseName(lcm::NetworkOperationResponseCode code)
{
    using C = lcm::NetworkOperationResponseCode;
    switch (code) {
    case C::UNKNOWN: return "UNKNOWN";
    case C::SUCCESS: return "SUCCESS";
    case C::BAD_REQUEST: return "BAD_REQUEST";
    case C::UNAUTHORIZED: return "UNAUTHORIZED";
    case C::LOCKED: return "LOCKED";
    case C::NO_RESOURCE_FOUND: return "NO_RESOURCE_FOUND";
    case C::METHOD_NOT_ALLOWED: return "METHOD_NOT_ALLOWED";
    case C::REQUEST_TIMEOUT: return "REQUEST_TIMEOUT";
    case C::INCORRECT_REQUEST_HASH: return "INCORRECT_REQUEST_HASH";
    case C::PSEUDO_VIN_NOT_EXISTS: return "PSEUDO_VIN_NOT_EXISTS";
    case C::TOO_MANY_REQUESTS: return "TOO_MANY_REQUESTS";
    case C::INTERNAL_SERVER_ERROR: return "INTERNAL_SERVER_ERROR";
    case C::SERVICE_UNAVAILABLE: return "SERVICE_UNAVAILABLE";
    }
    return nullptr;
}

// Clamps instead of truncating: 2^32 + 5 seconds become 4294967295, where a plain cast would give
// a wait of 5 seconds.
std::uint32_t saturate(std::uint64_t seconds)
{
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(seconds, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

// The width of four is a minimum, not a cut: 0x2A ends the key in "002A", 0x12345 in "12345".
// Records are found by this exact text, so another format would no longer reach those already
// stored.
std::string getPcZipOerKey(std::uint32_t iValue) { return fmt::format("{}{:04X}", "pseudonym_cert_zip_oer_", iValue); }

std::string getAcZipOerKey(std::uint32_t iValue)
{
    return fmt::format("{}{:04X}", "application_cert_zip_oer_", iValue);
}

std::string toString(lcm::LcmState state)
{
    const auto v = static_cast<unsigned>(state);
    // The range is checked before the library's converter is called, so a number cast from
    // elsewhere still gives a printable text.
    return v <= kLastState ? lcm::convertLcmStateToString(state) : fmt::format("Unknown LcmState({})", v);
}

std::string toString(lcm::LcmResultCode code)
{
    const char* name = resultName(code);
    return name != nullptr ? name : fmt::format("Unknown LcmResultCode({})", static_cast<unsigned>(code));
}

std::string toString(lcm::NetworkOperationResponseCode code)
{
    const char* name = responseName(code);
    return name != nullptr ? name
                           : fmt::format("Unknown NetworkOperationResponseCode({})", static_cast<unsigned>(code));
}

lcm::LcmState toLcmState(const std::string& text)
{
    // Searches by converting each state to its name, so the names have one source and both
    // directions agree. The "Unknown LcmState(n)" placeholder is not among them and ends in the
    // exception.
    for (unsigned v = 0; v <= kLastState; ++v) {
        const auto state = static_cast<lcm::LcmState>(v);
        if (text == lcm::convertLcmStateToString(state))
            return state;
    }
    throw std::runtime_error("Unknown certificate state: " + text);
}

lcm::EeCertType toEeCertType(std::uint32_t type)
{
    return type >= 1 && type <= 3 ? static_cast<lcm::EeCertType>(type) : lcm::EeCertType::NONE;
}

bool isCompressed(EccCurvePointForm form)
{
    return form == EccCurvePointForm::COMPRESSED_Y_0 || form == EccCurvePointForm::COMPRESSED_Y_1;
}

Time32 getCalendarDay(Time32 t) { return getNextCalendarDay(t, 0); }

Time32 getNextCalendarDay(Time32 t, std::int32_t days)
{
    // UTC has no daylight saving: a calendar day is 86400 seconds of Unix time.
    const std::int64_t unix = time32Totime(t);
    // The remainder in C++ takes the sign of the dividend, so a day is added and the remainder
    // taken again to round down before 1970 too. For 100000 the remainder is 13600 and the day
    // starts at 86400; for -1 it is 86399 and the day starts at -86400.
    const std::int64_t dayStart = unix - ((unix % kSecondsPerDay) + kSecondsPerDay) % kSecondsPerDay;
    // The day count is widened before the multiplication, as 24856 days in seconds already exceed
    // a signed 32-bit number.
    return timeToTime32(static_cast<long>(dayStart + std::int64_t{days} * kSecondsPerDay));
}

Time32 getNextDownloadITime(Time32 t)
{
    const auto next = static_cast<unsigned short>(time32ToIvalue(t) + 1u);
    return iValueToTime32(next);
}

lcm::LcmState getNextState(lcm::LcmState state)
{
    const auto v = static_cast<unsigned>(state);
    // State 3 still advances to 4; from 4 on the result no longer depends on the input.
    return v <= 3 ? static_cast<lcm::LcmState>(v + 1) : lcm::LcmState::END_OF_LIFE;
}

OctStr strToOct(const std::string& text) { return OctStr(text.data(), static_cast<OctStr::size_type>(text.size())); }

// The length is passed explicitly, so zero bytes inside the data are kept and no terminator is
// needed.
std::string OctToStr(const OctStr& bytes) { return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()); }

bool isIncluded(const std::string& text, const std::vector<std::string>& words, bool caseSensitive)
{
    const std::string haystack = caseSensitive ? text : to_lower(text);
    for (const auto& word : words) {
        // This is a substring search, not a whole-word match. An empty word is found in every
        // text, while an empty word list gives false.
        if (haystack.find(caseSensitive ? word : to_lower(word)) != std::string::npos)
            return true;
    }
    return false;
}

std::uint32_t calculateRemainTime(config::IntervalType type, std::uint32_t count)
{
    // The clock is read once, so both forms of the time handed on describe the same instant.
    const std::uint32_t now = getTime32();
    return saturate(config::requestDelaySeconds({type, count}, time32Totime(now), now));
}

std::uint32_t retryIntervalToSeconds(const config::RetryInfo& retry)
{
    // Only the trace line depends on this test; the length itself comes from
    // config::retryDelaySeconds below.
    if (retry.intervalType == config::IntervalType::calendarDays || retry.intervalType == config::IntervalType::fromScms)
        KOVRA_LOG_TRACE("It is not supported yet");
    return saturate(config::retryDelaySeconds(retry));
}

std::string toHex(std::uint32_t value) { return fmt::format("{:x}", value); }

lcm::DownloadedCertType selectCertType(const std::string& name)
{
    using T = lcm::DownloadedCertType;
    struct Row {
        std::vector<std::string> words;
        T type;
    };
    // A constant table; order matters: the first row with a matching word decides ("cra-era" is a
    // CA by "cra").
    static const Row rows[] = {
        {{"pg"}, T::CA},  {{"ica"}, T::CA},        {{"eca"}, T::ECA}, {{"aca", "pca"}, T::CA},
        {{"crl", "cra"}, T::CA}, {{"dcm", "era"}, T::CA}, {{"la"}, T::CA},  {{"lop"}, T::CA},
        {{"ma"}, T::CA},  {{"ra"}, T::RA},         {{"ee"}, T::EE},
    };
    // Words match anywhere in the name: "Relay-EE" is a CA, because "la" is found before the "ee"
    // row is reached. The "ra" row has to stay behind "cra" and "era", which contain it.
    for (const auto& row : rows) {
        if (isIncluded(name, row.words, false))
            return row.type;
    }
    return static_cast<T>(8);
}

lcm::DownloadedCertType selectCertType(const std::uint8_t* name)
{
    if (name == nullptr)
        throw std::logic_error("selectCertType: null certificate name");
    // Reads up to the first zero byte, so the name must be zero-terminated.
    return selectCertType(std::string(reinterpret_cast<const char*>(name)));
}

std::uint32_t randomGenerator(std::uint32_t minimum, std::uint32_t maximum)
{
    if (minimum > maximum)
        throw std::invalid_argument(fmt::format("randomGenerator: minimum {} above maximum {}", minimum, maximum));
    OctStr bytes;
    try {
        // Whatever standard exception the facade raises leaves here as a SysException, so callers
        // have one type to handle for a failed source.
        bytes = getCrypto()->random(4);
    } catch (const std::exception& e) {
        throw SysException(__func__, __LINE__, true, fmt::format("No random number: {}", e.what()));
    }
    // Must come before the conversion: for 3 bytes deserialize returns an empty list, and front()
    // on that is undefined.
    if (bytes.size() != 4)
        throw SysException(__func__, __LINE__, true, fmt::format("No random number: {} bytes", bytes.size()));
    const std::uint32_t r = deserialize<std::uint32_t>(bytes).front();
    // Minimum 10 and maximum 15 give a range of 6, so r = 20 becomes 10 + 2 = 12. For 0 to 2^32 -
    // 1 the sum wraps to 0; r is then returned as it is, since a remainder by 0 is undefined.
    const std::uint32_t range = maximum - minimum + 1u;
    return range == 0 ? r : minimum + r % range;
}

PubkeyAlgorithmType toVerificationAlgorithmType(EccCurve curve)
{
    switch (curve) {
    case EccCurve::NISTP256: return PubkeyAlgorithmType::ecdsaNistP256withSha256;
    case EccCurve::BRAINPOOLP256R1: return PubkeyAlgorithmType::ecdsaBrainpoolP256r1withSha256;
    case EccCurve::BRAINPOOLP384R1: return PubkeyAlgorithmType::ecdsaBrainpoolP384r1withSha384;
    case EccCurve::SM2: return PubkeyAlgorithmType::ecsigSm2256withSm3;
    default: break;
    }
    KOVRA_LOG_WARN("Unknown id({}) of EccCurve. Using default(PubkeyAlgorithmType::ecdsaNistP256withSha256).",
                   static_cast<int>(curve));
    return PubkeyAlgorithmType::ecdsaNistP256withSha256;
}

PubkeyAlgorithmType toEciesAlgorithmType(EccCurve curve)
{
    // Has no fallback, unlike toVerificationAlgorithmType: BRAINPOOLP384R1 has a signing algorithm
    // there but raises here.
    switch (curve) {
    case EccCurve::NISTP256: return PubkeyAlgorithmType::eciesNistP256;
    case EccCurve::BRAINPOOLP256R1: return PubkeyAlgorithmType::eciesBrainpoolP256r1;
    case EccCurve::SM2: return PubkeyAlgorithmType::ecencSm2256;
    case EccCurve::BRAINPOOLP384R1:
        throw SysException(__func__, __LINE__, true, "EciesBrainpoolP384r1 is not supported!");
    default: break;
    }
    throw SysException(__func__, __LINE__, true,
                       fmt::format("Unknown type({}) is requested!", static_cast<int>(curve)));
}

EccCurve toEccCurve(PubkeyAlgorithmType algorithm)
{
    using A = PubkeyAlgorithmType;
    // Signing and encryption algorithms of one curve share a result, so the curve survives a round
    // trip through either function above wherever that function has a case returning its
    // algorithm.
    switch (algorithm) {
    case A::ecdsaNistP256withSha256:
    case A::eciesNistP256: return EccCurve::NISTP256;
    case A::ecdsaBrainpoolP256r1withSha256:
    case A::eciesBrainpoolP256r1: return EccCurve::BRAINPOOLP256R1;
    case A::ecdsaBrainpoolP384r1withSha384: return EccCurve::BRAINPOOLP384R1;
    case A::ecsigSm2256withSm3:
    case A::ecencSm2256: return EccCurve::SM2;
    case A::ecdsaNistP384r1withSha384: throw SysException(__func__, __LINE__, true, "NistP384 is not supported!");
    }
    throw SysException(__func__, __LINE__, true,
                       fmt::format("Unknown type({}) is requested!", static_cast<unsigned>(algorithm)));
}

template <>
std::vector<std::uint32_t> deserialize<std::uint32_t>(const OctStr& bytes)
{
    std::vector<std::uint32_t> out;
    // The loop reads four bytes per step, so this check keeps its last step inside the data. Empty
    // input passes and gives an empty list without an error line, so the result alone does not
    // tell it from a bad length.
    if (bytes.size() % 4 != 0) {
        KOVRA_LOG_ERROR("Input size is not multiples of output type size! Check input size.");
        return out;
    }
    out.reserve(bytes.size() / 4);
    // Bytes 01 02 00 00 give 1 + 2 * 256 = 513 on any host, as shifts do not depend on its byte
    // order. Each byte is widened to unsigned first, because 0x80 or more shifted by 24 would not
    // fit a signed int.
    for (std::uint32_t k = 0; k < bytes.size(); k += 4)
        out.push_back(static_cast<std::uint32_t>(bytes[k]) | (static_cast<std::uint32_t>(bytes[k + 1]) << 8) |
                      (static_cast<std::uint32_t>(bytes[k + 2]) << 16) |
                      (static_cast<std::uint32_t>(bytes[k + 3]) << 24));
    return out;
}

}  // namespace kovra::cert_util
