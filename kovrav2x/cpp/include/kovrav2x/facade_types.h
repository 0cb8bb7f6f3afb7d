#pragma once
// Values the facade hands to its callers and subscribers.

#include <cstdint>
#include <string>
#include <vector>

namespace kovra {

// One network connection record as the facade's subscribers see it.
struct NetworkConnectionRecord {
    std::uint32_t operation = 0;     // kovra::lcm::NetworkOperation
    std::uint32_t responseCode = 0;  // kovra::lcm::NetworkOperationResponseCode
    std::uint32_t retrying = 0;      // the lifecycle record's connection state, unchanged
};
using NetworkConnectionEvent = std::vector<NetworkConnectionRecord>;

// A lifecycle result code (kovra::lcm::LcmResultCode) widened to 32 bits.
using LcmResultCode = std::uint32_t;

// Kinds of identity-change events (the values of KOV2X_SEC_IdChangeEvent).
enum IdChangeEventKind : std::int32_t {
    kIdChangePrepare = 0,
    kIdChangeCommit = 1,
    kIdChangeAbort = 2,
    kIdChangeUnsubscribe = 3,
};

struct IdChangeEvent {
    std::int32_t event = kIdChangePrepare;
    std::string certificateId;  // raw HashedId8 of the current signing certificate, or empty
    std::basic_string<std::uint8_t> subscriberId;
    void* userData = nullptr;
};

// Kind of bootstrap data: every configured update policy, or the one the data select.
enum class BootstrapType : std::uint32_t {
    ALL_POLICIES = 0,
    POLICY_SELECTION = 1,
};

// Whether the station can sign now (0 no, 1 yes, 2 yes but its certificate is revoked) and the
// times (Time32) of the last successful configuration, CRL and certificate downloads.
struct AuthorizationInfo {
    std::uint32_t status = 0;
    std::uint32_t configUpdatedTime = 0;
    std::uint32_t crlUpdatedTime = 0;
    std::uint32_t certsUpdatedTime = 0;
};

// What the lifecycle has downloaded for the current week and on.
struct LcmInfo {
    std::uint32_t startTime = 0;   // Time32, of the last certificate examined
    std::uint32_t expiryTime = 0;  // Time32
    std::uint32_t certCount = 0;   // downloaded certificates of the current i-value
    std::uint32_t ivalueCount = 0; // consecutive i-values with certificates, from the current one
    std::string certType;
    std::string lcmState;
};

struct Location {
    std::int64_t latitude = 0;
    std::int64_t longitude = 0;
    std::int64_t elevation = 0;
};

}  // namespace kovra
