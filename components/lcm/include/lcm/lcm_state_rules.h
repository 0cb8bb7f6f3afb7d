#pragma once
// Two rules of the lifecycle core, kept apart so the core and its tests share them: the lifecycle state
// that the install status of the management stages gives, and what the core stores and publishes when
// a policy's finish event arrives.

#include <optional>

#include "cmi/cmi_stage_handler.h"
#include "lcm/lcm_types.h"
#include "lcm_service/service_policy.h"

namespace kovra::lcm {

// REVOKED stays REVOKED. Otherwise the operations 0, 1, 2, 3 are walked while installed: 0, 1, 2 give
// ENROLLED_AND_UNAUTHORISED, WAITING_FOR_AUTHORISATION, AUTHORISED_FOR_SERVICE (3 adds nothing); with
// none installed the state is INITIALISED_AND_UNENROLLED when UPDATE_CTL is installed, else
// BEFORE_INITIALIZATION. Reads only.
LcmState detectChangableLcmState(LcmState current, CmiStageHandler& stages);

// The state after a finish: REVOKED for CERTIFICATE_CHAIN_REVOKED, else the derived one.
LcmState lcmStateAfterFinish(const PolicyEventArg& finish, LcmState current, CmiStageHandler& stages);

// What the core does for one finish event.
struct PolicyFinishReport {
    bool storeUpdatedTime = false;                  // the policy's last updated time := now
    std::optional<NetworkConnectionStatus> network;  // the network event's one record
    std::optional<LcmResultCode> result;            // the result event
};

// By response and result code: (200, 0) stores the updated time and reports the operation answered,
// SUCCESS only once the state is AUTHORISED_FOR_SERVICE; (200, 2000) reports the code without a network
// record; (200, other) the operation answered and the code; any other response the operation failed
// (retrying or for good) and, unless a retry follows, the code - never SUCCESS for a failed exchange.
// Logs the failure warnings.
PolicyFinishReport reportPolicyFinish(const PolicyEventArg& finish, LcmState stateAfter);

}  // namespace kovra::lcm
