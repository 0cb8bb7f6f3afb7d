/*
 * Runs the periodic certificate load and answers its own execution. An execution walks the
 * i-values from the first not yet loaded to the end of the configured window, hands each to the
 * loader, then may queue a start of the download service. It ends by posting a response through
 * completion, which comes back on a scheduler worker and leads to onFinish, where the next status
 * is chosen. Revocation is checked at both ends, since the state can change between the execution
 * and its answer.
 */
#include "policy/autoupdate_policy.h"

#include "cmi/cmi_stage_handler.h"
#include "lcm_service/policy_ids.h"
#include "lcm_service/service_controller.h"
#include "policy/start_later.h"
#include "quern/keydb.h"
#include "quern/logger.h"
#include "repository/lcm_repository.h"

namespace kovra::lcm {

namespace {

IValueHandler& listsOf(LcmRepository& repository)
{
    return IValueHandler::instance(*KeyDB::inst(repository.getRepositoryPath()));
}

}  // namespace

AutoUpdatePolicy::AutoUpdatePolicy(PolicyGenParams& params, std::unique_ptr<CertificateLoader> loader)
    : AutoUpdatePolicy(params, std::move(loader), listsOf(params.repository))
{
}

AutoUpdatePolicy::AutoUpdatePolicy(PolicyGenParams& params, std::unique_ptr<CertificateLoader> loader,
                                   IValueHandler& iValueHandler)
    : ServicePolicy(params), loader(std::move(loader)), iValueHandler(iValueHandler), completion(service)
{
    // The member is tested through this-> because the parameter of the same name has already been
    // moved from and is empty here.
    if (!this->loader)
        throw std::invalid_argument("AutoUpdatePolicy needs a certificate loader.");
}

void AutoUpdatePolicy::onRegistered(const LcmServiceInfo&)
{
    KOVRA_LOG_DEBUG("AutoUpdate policy has been registered.");
    service.setRequestInterval(config.autoUpdateInterval);
    service.setTimeout(0);
}

void AutoUpdatePolicy::onDeregistered(const LcmServiceInfo&)
{
    KOVRA_LOG_DEBUG("AutoUpdate policy has been deregistered.");
    // Clears the ticket as well as the job, so a delivery that has already fired but not yet
    // checked its ticket delivers nothing.
    completion.withdraw();
}

void AutoUpdatePolicy::onStarted(const LcmServiceInfo&) { KOVRA_LOG_DEBUG("AutoUpdate policy has been started."); }

void AutoUpdatePolicy::onStopped(const LcmServiceInfo&) { KOVRA_LOG_DEBUG("AutoUpdate policy has been stopped."); }

bool AutoUpdatePolicy::onExecuted(const LcmServiceInfo&, std::uint32_t)
{
    // Must exist before the post below: a worker may pick the delivery up while this function is
    // still running, and this mark makes it reschedule itself. Each return path clears the mark.
    OwnResponse::Execution running(completion);
    KOVRA_LOG_DEBUG("AutoUpdate policy has been executed.");
    if (repository.getLcmState() == LcmState::REVOKED) {
        KOVRA_LOG_INFO("AutoUpdate policy - The vehicle is revoked. Stop auto update.");
        // Leaves before anything is posted, so this execution gets no response of its own.
        return false;
    }

    const std::uint32_t current = iValueHandler.getCurrentIValue();
    const std::uint32_t first = iValueHandler.getToBeLoadedIValue();
    // Exclusive end of the window, counted from the current week. With current 100, weeksToLoad 3
    // and first 101, end is 103 and the loop loads 101 and 102; when first is 103 or more it loads
    // nothing.
    const std::uint32_t end = current + config.weeksToLoad;
    for (std::uint32_t i = first; i < end; ++i) {
        KOVRA_LOG_DEBUG("AutoUpdate - load certificate with i-value({:X}) [Current i-value: {:X}, Max: {:X}]", i,
                        current, end - 1);
        // The loaders' results are not looked at, so one failed week does not keep the later ones
        // from being tried.
        switch (config.certType) {
        case 1: loader->loadPseudonymCertificate(i, 0); break;
        case 2: loader->loadApplicationCertificate(i, 0); break;
        default:
            KOVRA_LOG_DEBUG("AutoUpdate - load certificate with i-value({}) failed. Not specified cert type.", i);
            break;
        }
    }

    if (stageHandler.getStatus(CmiStage::DOWNLOAD_CERTIFICATE) == CmiInstallStatus::INSTALLED) {
        if (ServiceController::getInstance().getService(policy::kRetrieveCertsPolicyId)) {
            // The service itself, not the controller, so its drop flag stays as it is; it starts only
            // when stopped.
            startLater(service.getScheduler(), policy::kRetrieveCertsPolicyId, StartMode::Start);
            KOVRA_LOG_DEBUG("RetrieveCert service started by AutoUpdatePolicy.");
        } else {
            KOVRA_LOG_DEBUG("RetrieveCert service was not registered. Skipping auto-update.");
        }
    } else {
        KOVRA_LOG_DEBUG("EE certificates were not installed yet. AutoUpdatePolicy will be executed after specified "
                        "time in zel.conf.");
    }

    // Delivered once this execution has returned (a pending one already answers it).
    completion.post({serviceId, CmiStage::UNKNOWN, LcmResultCode::SUCCESS, NetworkOperationResponseCode::SUCCESS});
    return true;
}

NextServiceStatus AutoUpdatePolicy::onFinish(const LcmServiceInfo&, const CmiResponse&)
{
    // The response is not read; only the repository's state decides.
    return repository.getLcmState() == LcmState::REVOKED ? NextServiceStatus::STOPPED : NextServiceStatus::SUSPENDED;
}

}  // namespace kovra::lcm
