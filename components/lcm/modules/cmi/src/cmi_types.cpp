/*
 * Holds the fixed translations between service ids, stages, operations, statuses and entry point
 * strings. Input without a match gets a fallback value instead of an exception, so callers have to
 * know the fallback of the function they use.
 */
#include "cmi/cmi_types.h"

#include "quern/logger.h"

namespace kovra::lcm {

// Stages without an operation of their own, including UNKNOWN and the two proxy stages, count as
// CONFIGURATION.
NetworkOperation convertCmiStageToOperation(CmiStage stage)
{
    switch (stage) {
    case CmiStage::REQUEST_CERTIFICATE: return NetworkOperation::CERTIFICATE_REQUEST;
    case CmiStage::DOWNLOAD_CERTIFICATE: return NetworkOperation::CERTIFICATE_DOWNLOAD;
    case CmiStage::UPDATE_CRL: return NetworkOperation::CRL_DOWNLOAD;
    default: return NetworkOperation::CONFIGURATION;
    }
}

// Not a full inverse of the stage to service relation: 0xa000 gives ENROLL even if the request was
// for UPDATE_CTL, and ids such as 0xa001 or 0xe000 give UNKNOWN.
CmiStage convertServiceIdToCmiStage(std::uint32_t serviceId)
{
    switch (serviceId) {
    case 0xa000: return CmiStage::ENROLL;
    case 0xb000: return CmiStage::REQUEST_CERTIFICATE;
    case 0xc000: return CmiStage::DOWNLOAD_CERTIFICATE;
    case 0xd000: return CmiStage::UPDATE_CRL;
    default: return CmiStage::UNKNOWN;
    }
}

std::string convertCmiStageToString(const CmiStage& stage)
{
    switch (stage) {
    case CmiStage::UNKNOWN: return "UNKNOWN";
    case CmiStage::UPDATE_TRCL: return "UPDATE_TRCL";
    case CmiStage::UPDATE_TDCL: return "UPDATE_TDCL";
    case CmiStage::UPDATE_CTL: return "UPDATE_CTL";
    case CmiStage::UPDATE_RCA: return "UPDATE_RCA";
    case CmiStage::UPDATE_ECA: return "UPDATE_ECA";
    case CmiStage::UPDATE_RA: return "UPDATE_RA";
    case CmiStage::ENROLL: return "ENROLL";
    case CmiStage::REQUEST_CERTIFICATE: return "REQUEST_CERTIFICATE";
    case CmiStage::DOWNLOAD_CERTIFICATE: return "DOWNLOAD_CERTIFICATE";
    case CmiStage::UPDATE_CRL: return "UPDATE_CRL";
    // Both proxy stages end up as "Unknown", which differs in case from the "UNKNOWN" of the
    // UNKNOWN stage. With no default label, compilers can warn when a new stage is not listed.
    case CmiStage::CONNECT_PROXY:
    case CmiStage::DISCONNECT_PROXY: break;
    }
    return "Unknown";
}

std::string convertCmiInstallStatusToString(const CmiInstallStatus& status)
{
    switch (status) {
    case CmiInstallStatus::NOT_DOWNLOADED: return "NOT_DOWNLOADED";
    case CmiInstallStatus::DOWNLOAD_REQUESTED: return "DOWNLOAD_REQUESTED";
    case CmiInstallStatus::DOWNLOADED: return "DOWNLOADED";
    case CmiInstallStatus::INSTALLED: return "INSTALLED";
    }
    // Reached only by a value outside the four statuses, for instance one cast from a bad number.
    return "Unknown";
}

// The "Unknown" fallback is not an entry point, so a caller should pass one of the three listed
// types or check the result before using it in a request.
std::string getCertProvisionEntryPoint(EeCertType type)
{
    switch (type) {
    case EeCertType::PSEUDONYM: return "provision-pseudonym-certificate-batch";
    case EeCertType::APPLICATION: return "provision-application-certificate";
    case EeCertType::IDENTIFICATION: return "provision-identity-certificate";
    default: break;
    }
    KOVRA_LOG_WARN("No EeCertType specified to process provision entryt point. Please set a EeCertType");
    return "Unknown";
}

// Accepts the same three types as getCertProvisionEntryPoint; a type added to one needs an entry
// in the other.
std::string getCertDownloadEntryPoint(EeCertType type)
{
    switch (type) {
    case EeCertType::PSEUDONYM: return "download/batch";
    case EeCertType::APPLICATION: return "download/application-certificate";
    case EeCertType::IDENTIFICATION: return "download/identity-certificate";
    default: break;
    }
    KOVRA_LOG_WARN("No EeCertType specified to process download entry point. Please set a EeCertType");
    return "Unknown";
}

// Callers may keep the reference, and the first call may come from several threads at once,
// because C++ initialises a local static exactly once.
const std::set<config::BundleType>& supportedBundleTypes()
{
    // Process lifetime: a constant table.
    static const std::set<config::BundleType> types{config::BundleType::defaultLayout, config::BundleType::new4Layer};
    return types;
}

}  // namespace kovra::lcm
