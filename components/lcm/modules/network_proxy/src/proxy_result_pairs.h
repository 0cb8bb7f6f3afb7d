#pragma once
// The result pairs the proxy's listener and client publish.

#include <cstdint>

#include "cmi/cmi_types.h"

namespace kovra::proxy_pairs {

using lcm::LcmResultCode;
using lcm::NetworkOperationResponseCode;

// The proxy's own error, or no connection to it.
inline constexpr std::uint32_t kSomeIpError =
    lcm::packingLcmResultPair(LcmResultCode::SOME_IP_ERROR, NetworkOperationResponseCode::UNKNOWN);
inline constexpr std::uint32_t kTimedOut =
    lcm::packingLcmResultPair(LcmResultCode::NETWORK_ERROR_CONNECTION_TIMEOUT, NetworkOperationResponseCode::REQUEST_TIMEOUT);
inline constexpr std::uint32_t kRootRefused =
    lcm::packingLcmResultPair(LcmResultCode::TRMS_VERIFICATION_ERROR, NetworkOperationResponseCode::SUCCESS);

// With the back end's HTTP-like response code as it came.
inline constexpr std::uint32_t pairOf(LcmResultCode code, std::uint16_t responseCode)
{
    return lcm::packingLcmResultPair(code, static_cast<NetworkOperationResponseCode>(responseCode));
}

}  // namespace kovra::proxy_pairs
