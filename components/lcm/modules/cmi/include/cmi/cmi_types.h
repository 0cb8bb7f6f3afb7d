#pragma once
// Vocabulary of the certificate management interface: the stages of the SCMS exchange, their install
// status, the network operations that group them, the packed result pair and one job's response.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "lcm/lcm_types.h"
#include "system_service/serializer.h"
#include "zel_config/config.h"

namespace kovra::lcm {

enum class CmiStage : std::uint32_t {
    UNKNOWN = 0,
    UPDATE_TRCL = 1,
    UPDATE_TDCL = 2,
    UPDATE_CTL = 3,
    UPDATE_RCA = 4,
    UPDATE_ECA = 5,
    UPDATE_RA = 6,
    ENROLL = 8,
    CONNECT_PROXY = 9,
    DISCONNECT_PROXY = 10,
    REQUEST_CERTIFICATE = 11,
    DOWNLOAD_CERTIFICATE = 12,
    UPDATE_CRL = 13,
};

// Ordered: a lower value is less advanced. Stored as one byte.
enum class CmiInstallStatus : std::uint8_t {
    NOT_DOWNLOADED = 0,
    DOWNLOAD_REQUESTED = 1,
    DOWNLOADED = 2,
    INSTALLED = 3,
};

enum class NetworkOperation : std::uint32_t {
    CONFIGURATION = 0,
    CERTIFICATE_REQUEST = 1,
    CERTIFICATE_DOWNLOAD = 2,
    CRL_DOWNLOAD = 3,
};

using LcmResultPair = std::pair<LcmResultCode, NetworkOperationResponseCode>;

// The result of one management-interface job.
struct CmiResponse {
    std::uint32_t serviceId = 0;
    CmiStage stage = CmiStage::UNKNOWN;
    LcmResultCode resultCode = LcmResultCode::SUCCESS;
    NetworkOperationResponseCode responseCode = NetworkOperationResponseCode::UNKNOWN;
};

// Request, download and CRL stages map to their operations; every other stage to CONFIGURATION.
NetworkOperation convertCmiStageToOperation(CmiStage stage);
// The stage a response to a service carries: it follows the service (policy) id alone. 0xa000 ENROLL
// (a CTL-only request included), 0xb000 REQUEST_CERTIFICATE, 0xc000 DOWNLOAD_CERTIFICATE, 0xd000
// UPDATE_CRL, every other id UNKNOWN.
CmiStage convertServiceIdToCmiStage(std::uint32_t serviceId);
std::string convertCmiStageToString(const CmiStage& stage);
std::string convertCmiInstallStatusToString(const CmiInstallStatus& status);

// Result code in the upper 16 bits, response code in the lower 16 bits.
constexpr std::uint32_t packingLcmResultPair(LcmResultCode code, NetworkOperationResponseCode response)
{
    return (static_cast<std::uint32_t>(code) << 16) | static_cast<std::uint32_t>(response);
}

constexpr LcmResultPair unpackingLcmResultPair(std::uint32_t value)
{
    return {static_cast<LcmResultCode>(value >> 16), static_cast<NetworkOperationResponseCode>(value & 0xFFFFu)};
}

// The kind of a back-end request: kept with the pending request and handed back with its response.
enum class ScmsRequestType : std::uint32_t {
    UNKNOWN = 0,
    RETRIEVE_CONFIG = 6,  // "retrieve_config", "retrieve_config_only_ctl"
    REQUEST_CERT = 9,     // "request_cert"
    DOWNLOAD_CERT = 10,   // "download_cert"
    DOWNLOAD_CRL = 11,    // "download_crl"
};

// What a job hands to the SCMS connector. Data-field values are byte strings (any byte).
struct ScmsRequestData {
    std::string url;  // the API name for the proxy client
    std::map<std::string, std::string> headers;
    std::map<std::string, std::string> requestData;
    Serializer userData;
};

// What the connector publishes for a matched response.
struct ScmsResponseData {
    std::uint32_t requestIndex = 0;
    ScmsRequestType requestType = ScmsRequestType::UNKNOWN;
    std::uint32_t resultPair = 0;
    std::map<std::string, std::string> headers;
    std::string body;  // raw bytes
    Serializer userData;
};

// REST path elements per certificate type ("Unknown", with a warning, for any other type).
std::string getCertProvisionEntryPoint(EeCertType type);
std::string getCertDownloadEntryPoint(EeCertType type);

// The bundle types the bundle loader accepts: "default" and "new4Layer".
const std::set<config::BundleType>& supportedBundleTypes();

}  // namespace kovra::lcm
