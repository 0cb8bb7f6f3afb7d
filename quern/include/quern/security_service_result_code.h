#pragma once
// Internal result code of the security services, carried by kovra::SecurityServiceException.
// The facade owns the complete table and its conversion to the public codes; the values below are the
// ones the lower layers name.

#include <cstdint>

namespace kovra {

enum class SecurityServiceResultCode : std::int32_t {
    Success = 0,
    NoCertificateProvided = 9,
    CurrentTimeBeforeCertificateValidityPeriod = 21,
    CurrentTimeAfterCertificateValidityPeriod = 22,
    ExpiryTimeBeforeCertificateValidityPeriod = 23,
    ExpiryTimeAfterCertificateValidityPeriod = 24,
    NetworkErrorUnknown = 153,
    NetworkErrorProxy = 250,
    NetworkErrorSCMS = 253,
    Failure = 9999,
};

}  // namespace kovra
