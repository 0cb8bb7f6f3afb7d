/*
 * Turns lifecycle enumerators into fixed text, one switch for each type. The switches have no
 * default label, so a compiler that warns about unhandled enumerators can point out a newly added
 * one.
 */
#include "lcm/lcm_types.h"

namespace kovra::lcm {

std::string convertLcmStateToString(const LcmState& state)
{
    switch (state) {
    case LcmState::BEFORE_INITIALIZATION: return "BEFORE_INITIALIZATION";
    case LcmState::INITIALISED_AND_UNENROLLED: return "INITIALISED_AND_UNENROLLED";
    case LcmState::ENROLLED_AND_UNAUTHORISED: return "ENROLLED_AND_UNAUTHORISED";
    case LcmState::WAITING_FOR_AUTHORISATION: return "WAITING_FOR_AUTHORISATION";
    case LcmState::AUTHORISED_FOR_SERVICE: return "AUTHORISED_FOR_SERVICE";
    case LcmState::END_OF_LIFE: return "END_OF_LIFE";
    case LcmState::REVOKED: return "REVOKED";
    case LcmState::BUNDLE_CERTIFICATE: return "BUNDLE_CERTIFICATE";
    }
    // Reached only by a value outside the cases above, such as an integer cast to LcmState; it
    // yields text instead of running off the end.
    return "Unknown lcm state type.";
}

std::string convertEeCertTypeToString(const EeCertType& type)
{
    switch (type) {
    case EeCertType::PSEUDONYM: return "Pseudonym";
    case EeCertType::APPLICATION: return "Application";
    case EeCertType::IDENTIFICATION: return "Identification";
    case EeCertType::ENROLLMENT: return "Enrollment";
    // NONE leaves the switch and shares "Unknown" with values outside the enumeration, so the text
    // cannot tell them apart.
    case EeCertType::NONE: break;
    }
    return "Unknown";
}

std::string convertDownloadedCertTypeToString(const DownloadedCertType& type)
{
    switch (type) {
    case DownloadedCertType::ELECTOR: return "ELECTOR";
    case DownloadedCertType::RCA: return "RCA";
    case DownloadedCertType::ECA: return "ECA";
    case DownloadedCertType::ENROLLMENT: return "ENROLLMENT";
    case DownloadedCertType::RA: return "RA";
    case DownloadedCertType::CA: return "CA";
    case DownloadedCertType::EE: return "EE";
    }
    return "Unknown certificate type";
}

}  // namespace kovra::lcm
