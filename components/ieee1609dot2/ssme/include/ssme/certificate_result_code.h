#pragma once
// Results of the certificate store: the status kept with every stored certificate (also the result
// of a certificate look-up) and the result callers of certificate verification receive, with the
// fixed mapping from the first to the second.

#include <cstdint>
#include <string>

namespace kovra {

namespace VerifyCertificate {

enum class ResultCode : std::uint32_t {
    Verified = 0,
    NoTrustAnchor = 1,
    ChainTooLongForImplementation = 2,
    NotCryptographicallyValid = 3,
    InconsistentPermissionsInChain = 4,
    Revoked = 5,
    Dubious = 6,
    UnsupportedCriticalInformationFields = 7,
    InvalidEncoding = 8,
};

// Name of a value for log lines; values outside the enumeration give "UNKNOWN".
std::string convertResultCodeToString(ResultCode code);

}  // namespace VerifyCertificate

namespace GetCertificateInfo {

enum class ResultCode : std::int32_t {
    InvalidInput = 0,         // the look-up identifier could not be converted
    CertificateNotFound = 1,  // the look-up found nothing
    Verified = 10,            // trust anchor, own certificate, or chain verified
    NoTrustAnchor = 11,
    ChainTooLongForImplementation = 12,
    NotCryptographicallyValid = 13,
    NotYetVerified = 14,      // stored, never verified
    InconsistentPermissionsInChain = 15,
    Revoked = 16,
    Dubious = 17,             // revocation state cannot be decided
    UnsupportedCriticalInformationFields = 18,
    InvalidEncoding = 19,
};

// The verification result a stored status stands for; statuses outside 10..19 (and 14, never
// verified) give UnsupportedCriticalInformationFields.
VerifyCertificate::ResultCode toVerifyResultCode(ResultCode status);

}  // namespace GetCertificateInfo

}  // namespace kovra
