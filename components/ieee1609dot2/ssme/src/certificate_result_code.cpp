/*
 * Turns certificate verification results into text, and translates the status codes of a
 * certificate lookup into those same results.
 */
#include "ssme/certificate_result_code.h"

#include <array>
#include <vector>

#include "quern/string_util.h"

namespace kovra {

namespace VerifyCertificate {

// The numeric value of the code is its position in the list, so the names must stay in the order
// of the enum values.
std::string convertResultCodeToString(ResultCode code)
{
    // Split once (a constant table for the process); a function-local static is safe against
    // concurrent first use.
    static const std::vector<std::string> names =
        split("Verified, NoTrustAnchor, ChainTooLongForImplementation, NotCryptographicallyValid, "
              "InconsistentPermissionsInChain, Revoked, Dubious, UnsupportedCriticalInformationFields, "
              "InvalidEncoding",
              ", ");
    // A negative value would wrap to a huge index here, so the single upper bound below also
    // catches it and gives "UNKNOWN".
    const auto index = static_cast<std::size_t>(code);
    return index < names.size() ? names[index] : "UNKNOWN";
}

}  // namespace VerifyCertificate

namespace GetCertificateInfo {

VerifyCertificate::ResultCode toVerifyResultCode(ResultCode status)
{
    using V = VerifyCertificate::ResultCode;
    // Indexed by status - 10.
    static constexpr std::array<V, 10> kByStatus = {
        V::Verified,                              // 10 Verified
        V::NoTrustAnchor,                         // 11
        V::ChainTooLongForImplementation,         // 12
        V::NotCryptographicallyValid,             // 13
        V::UnsupportedCriticalInformationFields,  // 14 NotYetVerified
        V::InconsistentPermissionsInChain,        // 15
        V::Revoked,                               // 16
        V::Dubious,                               // 17
        V::UnsupportedCriticalInformationFields,  // 18
        V::InvalidEncoding,                       // 19
    };
    const auto value = static_cast<std::int64_t>(status);
    // The range is checked before the subtraction, so 9 and 20 both give the fallback and never
    // reach the table.
    if (value < 10 || value > 19)
        return V::UnsupportedCriticalInformationFields;
    // Status 16 reads entry 6, which is Revoked.
    return kByStatus[static_cast<std::size_t>(value - 10)];
}

}  // namespace GetCertificateInfo

}  // namespace kovra
