/*
 * Derives the lifecycle state from what is installed and turns a policy's finish event into a
 * state and a report. lcmStateAfterFinish settles the state first, and reportPolicyFinish takes
 * such a state as its stateAfter, because success is only put in the report's result for an
 * authorised state. Nothing is stored here: the install status is read from the stage handler on
 * every call.
 */
#include "lcm/lcm_state_rules.h"

#include "cert_util/cert_util.h"
#include "quern/logger.h"

namespace kovra::lcm {

LcmState detectChangableLcmState(LcmState current, CmiStageHandler& stages)
{
    // REVOKED is sticky: no install status is looked at, so finished stages cannot lead out of it.
    if (current == LcmState::REVOKED) {
        KOVRA_LOG_DEBUG("The vehicle has been revoked");
        return LcmState::REVOKED;
    }
    LcmState derived = LcmState::BEFORE_INITIALIZATION;
    for (NetworkOperation operation : kNetworkOperations) {
        const CmiInstallStatus status = stages.getInstallStatusBy(operation);
        if (status != CmiInstallStatus::INSTALLED) {
            KOVRA_LOG_DEBUG("Operation: {} | Install status: {}", static_cast<unsigned>(operation),
                            static_cast<unsigned>(status));
            // The first operation that is not installed ends the walk, so a later one cannot lift
            // the state over a gap. With configuration and request installed but download not,
            // walked in that order, the result is WAITING_FOR_AUTHORISATION.
            break;
        }
        switch (operation) {
        case NetworkOperation::CONFIGURATION: derived = LcmState::ENROLLED_AND_UNAUTHORISED; break;
        case NetworkOperation::CERTIFICATE_REQUEST: derived = LcmState::WAITING_FOR_AUTHORISATION; break;
        case NetworkOperation::CERTIFICATE_DOWNLOAD: derived = LcmState::AUTHORISED_FOR_SERVICE; break;
        default: break;
        }
    }
    // The trust list only counts while no operation has moved the state; otherwise it would pull
    // an enrolled vehicle back.
    if (derived == LcmState::BEFORE_INITIALIZATION &&
        stages.getStatus(CmiStage::UPDATE_CTL) == CmiInstallStatus::INSTALLED)
        derived = LcmState::INITIALISED_AND_UNENROLLED;
    KOVRA_LOG_DEBUG("Current state: {} | Changeable state: {}", static_cast<unsigned>(current),
                    static_cast<unsigned>(derived));
    return derived;
}

LcmState lcmStateAfterFinish(const PolicyEventArg& finish, LcmState current, CmiStageHandler& stages)
{
    // Checked before the stages, which may still read as installed when the chain is revoked.
    if (finish.resultCode == LcmResultCode::CERTIFICATE_CHAIN_REVOKED)
        return LcmState::REVOKED;
    return detectChangableLcmState(current, stages);
}

PolicyFinishReport reportPolicyFinish(const PolicyEventArg& finish, LcmState stateAfter)
{
    PolicyFinishReport report;
    const NetworkOperation operation = convertCmiStageToOperation(finish.stage);
    const auto responseCode = static_cast<std::uint32_t>(finish.responseCode);
    if (finish.responseCode == NetworkOperationResponseCode::SUCCESS) {
        if (finish.resultCode == LcmResultCode::SUCCESS) {
            report.storeUpdatedTime = true;
            report.network = NetworkConnectionStatus{operation, kConnectionSucceeded, responseCode};
            // In any other state the result keeps its initial value, although the network status
            // and updated time are reported.
            if (stateAfter == LcmState::AUTHORISED_FOR_SERVICE)
                report.result = LcmResultCode::SUCCESS;
            return report;
        }
        KOVRA_LOG_WARN("Failed to operate LCM. Result code: {} ({})", static_cast<unsigned>(finish.resultCode),
                       cert_util::toString(finish.resultCode));
        // With SOME_IP_ERROR the network status stays as constructed, even though the response
        // code says SUCCESS.
        if (finish.resultCode != LcmResultCode::SOME_IP_ERROR)
            report.network = NetworkConnectionStatus{operation, kConnectionSucceeded, responseCode};
        report.result = finish.resultCode;
        return report;
    }
    KOVRA_LOG_WARN("Network operation failed. Network response code: {} ({})", responseCode,
                   cert_util::toString(finish.responseCode));
    // While a retry is pending only the network status is filled in; the result waits for the
    // final failure.
    const bool retrying = finish.nextStatus == NextServiceStatus::RETRYING;
    report.network =
        NetworkConnectionStatus{operation, retrying ? kConnectionRetrying : kConnectionFailed, responseCode};
    // A failed exchange is never reported as SUCCESS, whatever result code the answer carried.
    if (!retrying)
        report.result =
            finish.resultCode == LcmResultCode::SUCCESS ? LcmResultCode::NETWORK_ERROR_SCMS : finish.resultCode;
    return report;
}

}  // namespace kovra::lcm
