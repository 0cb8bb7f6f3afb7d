#pragma once
// Vocabulary of the certificate lifecycle: states, results, back-end response codes, certificate types,
// the network event's record and the bootstrap and policy-set selectors. The numbers are part of the
// interface (they are stored, packed into result pairs and handed to C callers).

#include <array>
#include <cstdint>
#include <string>

namespace kovra::lcm {

// Defined with the management-interface types (cmi/cmi_types.h); the network event names it.
enum class NetworkOperation : std::uint32_t;

enum class LcmState : std::uint8_t {
    BEFORE_INITIALIZATION = 0,
    INITIALISED_AND_UNENROLLED = 1,
    ENROLLED_AND_UNAUTHORISED = 2,
    WAITING_FOR_AUTHORISATION = 3,
    AUTHORISED_FOR_SERVICE = 4,
    END_OF_LIFE = 5,
    REVOKED = 6,
    BUNDLE_CERTIFICATE = 7,
};

enum class LcmResultCode : std::uint16_t {
    SUCCESS = 0,
    USER_CONFIRMATION_REQUIRED = 100,
    NETWORK_ERROR_UNKNOWN = 1000,
    NETWORK_ERROR_CONNECTION = 1001,
    NETWORK_ERROR_CONNECTION_TIMEOUT = 1002,
    NETWORK_ERROR_SSL = 1003,
    NETWORK_ERROR_SCMS = 1004,
    SOME_IP_ERROR = 2000,
    TRMS_VERIFICATION_ERROR = 2001,
    REQUEST_HASH_UNAVAILABLE = 3000,
    INVALID_CERTIFICATE_TYPE = 3001,
    INVALID_RESPONSE = 3002,
    VERIFICATION_FAILED = 3003,
    FAILED_TO_LOAD_CERTIFICATE = 4000,
    CERTIFICATE_CHAIN_REVOKED = 4001,
    FAILURE = 9999,
};

// HTTP-like; 414 and 415 carry the back end's own meanings.
enum class NetworkOperationResponseCode : std::uint16_t {
    UNKNOWN = 0,
    SUCCESS = 200,
    BAD_REQUEST = 400,
    UNAUTHORIZED = 401,
    LOCKED = 403,
    NO_RESOURCE_FOUND = 404,
    METHOD_NOT_ALLOWED = 405,
    REQUEST_TIMEOUT = 408,
    INCORRECT_REQUEST_HASH = 414,
    PSEUDO_VIN_NOT_EXISTS = 415,
    TOO_MANY_REQUESTS = 429,
    INTERNAL_SERVER_ERROR = 500,
    SERVICE_UNAVAILABLE = 503,
};

enum class EeCertType : std::uint8_t {
    NONE = 0,
    PSEUDONYM = 1,
    APPLICATION = 2,
    IDENTIFICATION = 3,
    ENROLLMENT = 4,
};

// Kind of a stored list of downloaded certificate ids; 4 has no name.
enum class DownloadedCertType : std::uint8_t {
    ELECTOR = 0,
    RCA = 1,
    ECA = 2,
    ENROLLMENT = 3,
    RA = 5,
    CA = 6,
    EE = 7,
};

// One element of the network event; handed unchanged to C subscribers (three 32-bit fields).
struct NetworkConnectionStatus {
    NetworkOperation operation;
    std::uint32_t connectionState;  // 2 answered 200, 1 failed and retrying, 0 failed for good
    std::uint32_t responseCode;     // a NetworkOperationResponseCode in the low 16 bits
};
static_assert(sizeof(NetworkConnectionStatus) == 12);

inline constexpr std::uint32_t kConnectionFailed = 0;
inline constexpr std::uint32_t kConnectionRetrying = 1;
inline constexpr std::uint32_t kConnectionSucceeded = 2;

enum class BootstrapType : std::uint32_t {
    ALL_POLICIES = 0,
    POLICY_SELECTION = 1,
};

// A set of policy generators; not config::PolicyType (the kind of one configured update policy).
enum class PolicyType : std::uint32_t {
    NONE = 0,
    SCMS = 2,
};

// The four network operations in the order the state derivation walks them.
inline constexpr std::array<NetworkOperation, 4> kNetworkOperations = {
    static_cast<NetworkOperation>(0), static_cast<NetworkOperation>(1), static_cast<NetworkOperation>(2),
    static_cast<NetworkOperation>(3)};

std::string convertLcmStateToString(const LcmState& state);
std::string convertEeCertTypeToString(const EeCertType& type);
std::string convertDownloadedCertTypeToString(const DownloadedCertType& type);

}  // namespace kovra::lcm
